#!/usr/bin/env bash
# Media benchmarks: ferrotune's mp3 conversion, video+audio merge and segment join against the
# ffmpeg command on the same inputs; wall and CPU time (user+system) side by side.
# Not part of CI. Usage: bench/media.sh   (BENCH_SECONDS=60 input length, BENCH_RUNS=3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FERROTUNE_BUILD_DIR:-$top/build}
[ -x "$build/host/ferrotune-host" ] || "$top/tools/build.sh"
host="$build/host/ferrotune-host"
seconds=${BENCH_SECONDS:-60}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

echo "making inputs: ${seconds}s of 1280x720 h264 + stereo aac ..." >&2
ff -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
   -t "$seconds" -c:v libx264 -preset veryfast -g 60 -sc_threshold 0 -pix_fmt yuv420p \
   -c:a aac -ac 2 -shortest "$work/in.mp4"
ff -i "$work/in.mp4" -map 0:v:0 -c copy "$work/v.mp4"
ff -i "$work/in.mp4" -map 0:a:0 -c copy "$work/a.m4a"
mkdir -p "$work/hls"
ff -i "$work/in.mp4" -c copy -f hls -hls_time 2 -hls_list_size 0 \
   -hls_segment_filename "$work/hls/seg%05d.ts" "$work/hls/idx.m3u8"
for s in "$work"/hls/seg*.ts; do printf "file '%s'\n" "$s"; done > "$work/list.txt"

# Runs "$@" once; prints "wall cpu" in seconds.
measure() {
    local TIMEFORMAT='%R %U %S' t
    t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$t"
}

# Best wall time of $runs runs (with that run's CPU); $1 = a function that prepares a run.
best() {
    local prep=$1; shift
    local bw="" bc=""
    for _ in $(seq "$runs"); do
        "$prep"
        read -r w c < <(measure "$@")
        if [ -z "$bw" ] || awk "BEGIN{exit !($w < $bw)}"; then bw=$w; bc=$c; fi
    done
    echo "$bw $bc"
}

prep_convert() { rm -f "$work/in.mp4.mp3" "$work/ref.mp3"; }
prep_merge() { cp "$work/v.mp4" "$work/mv.mp4"; cp "$work/a.m4a" "$work/ma.m4a"; rm -f "$work/ref_merge.mp4"; }
prep_join() { rm -f "$work/hls/result.mp4" "$work/ref_join.mp4"; }

row() { printf "%-12s %-10s %9s %9s\n" "$@"; }
row task tool wall_s cpu_s
read -r w c < <(best prep_convert "$host" convert-mp3 "$work/in.mp4" 128); row convert-mp3 ferrotune "$w" "$c"
read -r w c < <(best prep_convert ff -i "$work/in.mp4" -map 0:a:0 -ac 2 -c:a libmp3lame -b:a 128k "$work/ref.mp3"); row convert-mp3 ffmpeg "$w" "$c"
read -r w c < <(best prep_merge "$host" merge "$work/mv.mp4" "$work/ma.m4a"); row merge ferrotune "$w" "$c"
read -r w c < <(best prep_merge ff -i "$work/v.mp4" -i "$work/a.m4a" -map 0:v:0 -map 1:a:0 -c copy "$work/ref_merge.mp4"); row merge ffmpeg "$w" "$c"
read -r w c < <(best prep_join "$host" join "$work/hls"); row join ferrotune "$w" "$c"
read -r w c < <(best prep_join ff -f concat -safe 0 -i "$work/list.txt" -c copy "$work/ref_join.mp4"); row join ffmpeg "$w" "$c"
