#!/usr/bin/env bash
# DASH benchmark (not part of CI): a VOD manifest (720p video and audio, SegmentList, a few
# hundred segments, made by ffmpeg's dash muxer) served from a loopback server, downloaded by
# this library (flag 8, height 720), yt-dlp and `ffmpeg -i MPD -c copy`; prints wall time,
# CPU seconds and peak memory side by side and checks every output with ffprobe.
#   BENCH_SECONDS      length of the stream (default 200; 1 s segments, so about 2 x that many)
#   BENCH_REPEAT       runs of each tool, taken in turn; medians are printed (default 3)
#   BENCH_COMPARE_LIB  another build's libferrotune.so, run as an extra row ("compared")
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FERROTUNE_BUILD_DIR:-$top/build}
[ -x "$build/host/ferrotune-host" ] || "$top/tools/build.sh"
exec /usr/bin/python3 "$top/bench/dash_bench.py" --host "$build/host/ferrotune-host" \
  --seconds "${BENCH_SECONDS:-200}" --repeat "${BENCH_REPEAT:-3}" --compare-lib "${BENCH_COMPARE_LIB:-}"
