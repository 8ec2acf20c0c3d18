#!/usr/bin/env bash
# Download benchmark (not part of CI): one generated file from one loopback server, fetched
# without and with a per-connection rate limit by this library (high-speed mode), aria2c,
# axel and curl; then several downloads at once in one process (this library through
# bench/multi_host.py, and aria2c -j); prints wall time, CPU seconds per GiB, peak memory and
# peak thread count side by side.
#   BENCH_SIZE   bytes of the file (default 1073741824 = 1 GiB)
#   BENCH_RATE   per-connection limit of the second run in bytes/s (default 8388608 = 8 MiB/s)
#   BENCH_COMPARE  another build's host/ferrotune-host, measured beside this one (optional)
#   BENCH_COPIES, BENCH_COPIES_SIZE  last case: downloads at once in one process and the bytes
#                of each (default 8 and 268435456; BENCH_COPIES=0 leaves the case out)
# The peers are Debian packages (aria2, axel, curl) that this script installs with apt-get
# when missing; they are not test dependencies. A peer that is
# still missing is left out of the table.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
missing=()
command -v aria2c >/dev/null || missing+=(aria2)
command -v axel >/dev/null || missing+=(axel)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  if [ "$(id -u)" = 0 ]; then apt-get install -y -q "${missing[@]}" >/dev/null || true
  else sudo apt-get install -y -q "${missing[@]}" >/dev/null || true; fi
fi
"$top/tools/build.sh" >/dev/null
build=${FERROTUNE_BUILD_DIR:-$top/build}
exec /usr/bin/python3 "$top/bench/run_bench.py" --top "$top" --host "$build/host/ferrotune-host" \
  --size "${BENCH_SIZE:-1073741824}" --rate "${BENCH_RATE:-8388608}" \
  --copies "${BENCH_COPIES:-8}" --copies-size "${BENCH_COPIES_SIZE:-268435456}" \
  ${BENCH_COMPARE:+--compare "$BENCH_COMPARE"}
