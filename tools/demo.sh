#!/usr/bin/env bash
# The main job through the host program: load the library, answer a file query, then
# download a generated file of a few hundred MB in byte ranges from a loopback server that
# this script starts itself, and check the result's SHA-256.
#   DEMO_SIZE  bytes of the generated file (default 314572800 = 300 MiB)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh"
build=${FERROTUNE_BUILD_DIR:-$top/build}
host="$build/host/ferrotune-host"
size=${DEMO_SIZE:-314572800}
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

printf 'ferrotune demo\n' > "$work/sample.txt"
"$host" query "$work/sample.txt"
"$host" size "$work/sample.txt"

/usr/bin/python3 "$top/tools/range_server.py" --size "$size" --port-file "$work/port" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the loopback server did not start" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")/file"
want=$(/usr/bin/python3 "$top/tools/range_server.py" --size "$size" --sha)

echo "downloading $size bytes from $url in byte ranges (high-speed mode)"
start=$(date +%s.%N)
"$host" download "$url" "$work/download.bin" --high-speed --flags 16
end=$(date +%s.%N)
got=$(sha256sum "$work/download.bin" | cut -d' ' -f1)
echo "sha256 expected $want"
echo "sha256 got      $got"
[ "$got" = "$want" ] || { echo "SHA-256 mismatch" >&2; exit 1; }
[ ! -e "$work/download.bin.new1" ] || { echo "the range record file was left behind" >&2; exit 1; }
awk -v s="$size" -v a="$start" -v b="$end" 'BEGIN { printf "ok: %d bytes in %.1f s (%.1f MB/s)\n", s, b - a, s / (b - a) / 1e6 }'
