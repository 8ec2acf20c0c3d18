#!/usr/bin/env bash
# Suggestions and the keyword history through the host program, against the stand-in
# suggestion service on 127.0.0.1 (tools/suggest_standin.py) and a scratch data root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh"
build=${FERROTUNE_BUILD_DIR:-$top/build}
host="$build/host/ferrotune-host"
work=$(mktemp -d)
exec 3> >(/usr/bin/python3 "$top/tools/suggest_standin.py" > "$work/standin.json")
trap 'exec 3>&-; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/standin.json" ] && break; sleep 0.05; done
read -r shost ca < <(/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["host"], d["ca"])' "$work/standin.json")

export FERROTUNE_SUGGEST_HOST="$shost" FERROTUNE_CA_FILE="$ca" FERROTUNE_DATA_ROOT="$work/root"
mkdir -p "$work/root"
"$host" suggest "new music"
"$host" history-save "new music"
"$host" history-save "old songs"
"$host" history-erase "new music"
"$host" history
echo "history file: $(cat "$work/root/.quenby/results/history.txt")"
