#!/usr/bin/env bash
# The whole road from an empty data folder: build the update site (tools/update-site.py), serve
# it over HTTPS on 127.0.0.1 with a test CA (the loopback test server tests/support/ftserver.py),
# let the library install the CA bundle, the Python runtime and the extractor scripts, parse a
# local page with separate video and audio through the installed yt-dlp, download the two
# formats it chose with the merge flag, and check the merged file with ffprobe.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh"
build=${FERROTUNE_BUILD_DIR:-$top/build}
host="$build/host/ferrotune-host"
py=/usr/bin/python3
work=$(mktemp -d)
chmod 755 "$work"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    echo '{"op":"quit"}' >&"${SRV[1]}" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
# The n-th field of a JSON text on stdin (a python expression over the parsed value v).
json() { "$py" -c "import json,sys; v=json.load(sys.stdin); print($1)"; }
# The host prints an answer's whole text after its event lines; that text alone.
answer() { "$py" -c "import sys; t=sys.stdin.read(); i=t.rfind('\n{\n'); print(t[i+1:] if i >= 0 else t)"; }

step "media: a video-only mp4 and an audio-only m4a, and a page that shows both"
mkdir -p "$work/www"
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 6 -c:v libx264 -pix_fmt yuv420p -an "$work/www/video.mp4"
ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -c:a aac -vn "$work/www/audio.m4a"
cat > "$work/www/page.html" <<'HTML'
<html><head><title>ferrotune demo clip</title></head><body>
<video controls><source src="video.mp4" type='video/mp4; codecs="avc1.64000d"'></video>
<audio controls><source src="audio.m4a" type="audio/mp4"></audio>
</body></html>
HTML

step "loopback servers on 127.0.0.1 (HTTPS with a test CA made now)"
coproc SRV { "$py" "$top/tests/support/ftserver.py"; }
server_pid=$SRV_PID
read -r -t 30 ready <&"${SRV[0]}"
https=$(echo "$ready" | json 'v["https"]')
http=$(echo "$ready" | json 'v["http"]')
ca=$(echo "$ready" | json 'v["ca"]')
base="https://127.0.0.1:$https"
echo "update server $base, test CA $ca"

step "update site: tools/update-site.py (runtime from tools/pyruntime.py, Debian's yt-dlp, signed)"
"$py" "$top/tools/update-site.py" "$work/site" --base-url "$base" --extra-ca "$ca" --keys "$work/keys"
ls -l "$work/site/ca" "$work/site/youtube-dl"
for mount in "/ $work/site" "/www/ $work/www"; do
  set -- $mount
  printf '{"op":"static","prefix":"%s","dir":"%s"}\n' "$1" "$2" >&"${SRV[1]}"
  read -r -t 10 _ <&"${SRV[0]}"
done

export FERROTUNE_DATA_ROOT="$work/root"
export FERROTUNE_UPDATE_URL="$base"
export FERROTUNE_UPDATE_PUBKEY="$work/keys/update-pub.pem"
export FERROTUNE_CA_FILE="$ca"  # trusted only until the data folder has its own bundle
mkdir -p "$FERROTUNE_DATA_ROOT"

step "update into the empty data folder $FERROTUNE_DATA_ROOT"
"$host" update
ls "$FERROTUNE_DATA_ROOT/.quenby" "$FERROTUNE_DATA_ROOT/.quenby/youtubedl3"

page="http://127.0.0.1:$http/www/page.html"
step "parse $page through the installed extractor"
"$host" parse "$page" | answer > "$work/parse.json"
json '"videos: %s\naudios: %s" % ([f["url"] for f in v["videos"]], [f["url"] for f in v["audios"]])' < "$work/parse.json"

step "the download the extractor chooses for a 720p video"
mkdir -p "$work/out"
task=$(printf '{"filetpye":2,"sourceUrl":"%s","quality":720,"usehightquality":true,"savelocation":"%s","param":"demo"}' "$page" "$work/out")
"$host" formats "$task" | answer > "$work/task.json"
url=$(json 'v["url"]' < "$work/task.json")
save=$(json 'v["savePath"]' < "$work/task.json")
flags=$(json 'v["flags"]' < "$work/task.json")
echo "url=$url"
echo "savePath=$save"
echo "flags=$flags"
[ "$flags" = 2 ] || { echo "expected separate video and audio (merge flag 2)" >&2; exit 1; }

step "download both with the merge flag"
"$host" download "$url" "$save" --flags "$flags"
merged=${save%%;*}

step "ffprobe $merged"
ffprobe -v error -show_entries stream=codec_type,codec_name:format=duration -of json "$merged" | tee "$work/probe.json"
kinds=$(json '" ".join(sorted(s["codec_type"] for s in v["streams"]))' < "$work/probe.json")
[ "$kinds" = "audio video" ] || { echo "the merged file lacks a stream: $kinds" >&2; exit 1; }
echo "ok: $merged holds one video and one audio stream"
