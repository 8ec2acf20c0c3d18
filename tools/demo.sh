#!/usr/bin/env bash
# The main job through the host program: load the library and answer a file query.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh"
build=${FERROTUNE_BUILD_DIR:-$top/build}
host="$build/host/ferrotune-host"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'ferrotune demo\n' > "$work/sample.txt"
"$host" query "$work/sample.txt"
"$host" size "$work/sample.txt"
