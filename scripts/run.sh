#!/usr/bin/env bash
# Usage: scripts/run.sh [FILE]
# Installs what is missing, builds the Release viewer in build/ and opens it on FILE, or, without
# one, on data/tavi.bmp: it then runs in data/ with no argument, so the default file is loaded.
set -euo pipefail

file=""
if [ $# -ge 1 ]; then
    # Relative to where the caller stands, before this script changes folder.
    case "$1" in
        /*) file="$1" ;;
        *) file="$PWD/$1" ;;
    esac
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}"

cmake --preset release >/dev/null
cmake --build build --target histview -j"$(nproc)"

if [ -n "$file" ]; then
    exec "$root/build/viewer/histview" "$file"
fi
cd data
exec "$root/build/viewer/histview"
