#!/usr/bin/env bash
# HLS benchmark (not part of CI): a VOD of BENCH_SEGMENTS two-second segments (default 300,
# 600 s of 640x360 h264 + aac) from a loopback server, fetched by this library (flags 4), by
# `ffmpeg -i URL -c copy` and by `yt-dlp --hls-prefer-native`; prints wall time, CPU seconds
# and peak memory side by side and checks each output with ffprobe (duration, packets).
#   BENCH_REPEAT       runs of each tool, taken in turn; medians are printed (default 3)
#   BENCH_COMPARE_LIB  another build's libferrotune.so, run as an extra row ("compared")
#   BENCH_CALLGRIND    1: also count each tool's instructions once with valgrind's callgrind
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FERROTUNE_BUILD_DIR:-$top/build}
[ -x "$build/host/ferrotune-host" ] || "$top/tools/build.sh" >/dev/null
exec /usr/bin/python3 "$top/bench/run_hls_bench.py" --host "$build/host/ferrotune-host" \
  --segments "${BENCH_SEGMENTS:-300}" --repeat "${BENCH_REPEAT:-3}" --compare-lib "${BENCH_COMPARE_LIB:-}" \
  ${BENCH_CALLGRIND:+--callgrind}
