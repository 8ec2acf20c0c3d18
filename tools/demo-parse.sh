#!/usr/bin/env bash
# A page URL to its formats through the real extractor: a local page with a <video> element
# is served on 127.0.0.1, the data folder gets the runtime and the scripts where the updater
# puts them, and the host program parses the page, picks a download and classifies URLs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh"
build=${FERROTUNE_BUILD_DIR:-$top/build}
host="$build/host/ferrotune-host"
py=/usr/bin/python3
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The page and its media.
mkdir -p "$work/www"
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 4 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$work/www/clip.mp4"
cat > "$work/www/page.html" <<'HTML'
<html><head><title>ferrotune demo clip</title></head>
<body><video controls><source src="clip.mp4" type="video/mp4"></video></body></html>
HTML

# A file server on 127.0.0.1, on a port the system picks.
"$py" - "$work/www" "$work/port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=sys.argv[1], **k)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
with open(sys.argv[2], "w") as f:
    f.write(str(srv.server_address[1]))
srv.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/page.html"

# The data folder as the updater leaves it: the runtime unpacked from python3.zip, the scripts.
quenby="$work/root/.quenby"
mkdir -p "$quenby"
"$py" -m zipfile -e "$build/pyruntime/python3.zip" "$quenby"
cp -r "$build/pyruntime/scripts" "$quenby/youtubedl3"

export FERROTUNE_DATA_ROOT="$work/root"
echo "== parse $url"
"$host" parse "$url"
echo "== formats (music, low quality)"
"$host" formats "$url\"type*music\"quality*low"
echo "== formats (video, 720)"
"$host" formats "{\"filetpye\":2,\"sourceUrl\":\"$url\",\"quality\":720,\"usehightquality\":true,\"param\":\"demo\"}"
echo "== classify"
"$host" classify "https://www.youtube.com/watch?v=x&list=PL1" age_restricted
