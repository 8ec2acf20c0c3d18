#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/ (or $FERROTUNE_BUILD_DIR).
# FERROTUNE_JOBS limits build parallelism (default: every core); FERROTUNE_WERROR=ON turns
# warnings into errors; FERROTUNE_SANITIZE=address|thread makes a sanitizer build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
build=${FERROTUNE_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DFERROTUNE_WERROR="${FERROTUNE_WERROR:-OFF}" -DFERROTUNE_SANITIZE="${FERROTUNE_SANITIZE:-}" >/dev/null
cmake --build "$build" -j "${FERROTUNE_JOBS:-$(nproc)}"
