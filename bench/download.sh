#!/usr/bin/env bash
# Download benchmark (not part of CI): one generated file from one loopback server, fetched
# without and with a per-connection rate limit by this library (high-speed mode), aria2c,
# axel and curl; prints wall time, CPU seconds per GiB and peak memory side by side.
#   BENCH_SIZE   bytes of the file (default 268435456 = 256 MiB)
#   BENCH_RATE   per-connection limit of the second run in bytes/s (default 8000000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
missing=()
command -v aria2c >/dev/null || missing+=(aria2)
command -v axel >/dev/null || missing+=(axel)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  if [ "$(id -u)" = 0 ]; then apt-get install -y -q "${missing[@]}" >/dev/null
  else sudo apt-get install -y -q "${missing[@]}" >/dev/null; fi
fi
"$top/tools/build.sh" >/dev/null
build=${FERROTUNE_BUILD_DIR:-$top/build}
exec /usr/bin/python3 "$top/bench/run_bench.py" --top "$top" --host "$build/host/ferrotune-host" \
  --size "${BENCH_SIZE:-268435456}" --rate "${BENCH_RATE:-8000000}"
