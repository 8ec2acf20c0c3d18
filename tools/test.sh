#!/usr/bin/env bash
# The test command: install, configure, build, then run every test under CTest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh"
build=${FERROTUNE_BUILD_DIR:-$top/build}
cd "$build"
ctest --output-on-failure --timeout 300 -j "$(( $(nproc) > 8 ? 8 : $(nproc) ))" "$@"
