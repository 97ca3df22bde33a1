#!/usr/bin/env bash
# Installs what is missing, builds the Release viewer, bmpequalize and the Python module in build/
# and opens the viewer on FILE, or, without one, on data/tavi.bmp: it then runs in data/ with no
# argument, so the default file is loaded. scripts/run.sh --help says so.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/run.sh [FILE]
Installs the Debian packages the build needs (as root; otherwise prints the apt-get line to run),
builds the Release viewer, bmpequalize and the Python module in build/ (build/viewer/histview,
build/tools/bmpequalize, build/python/histview) and opens the viewer on FILE (BMP, PNG, JPEG,
TIFF, WebP, GIF or PNM), or without FILE on data/tavi.bmp. A FILE whose name starts with - is
given as ./-name.
  -h, --help  prints this and exits
The viewer needs an X display; its exit status is the script's.
EOF
}

file=""
case "${1-}" in
    -h | --help)
        usage
        exit 0
        ;;
    -*)
        echo "scripts/run.sh: unknown option $1" >&2
        usage >&2
        exit 2
        ;;
esac
if [ $# -gt 1 ]; then
    echo "scripts/run.sh: one FILE at most" >&2
    usage >&2
    exit 2
fi
if [ $# -eq 1 ]; then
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

cmake --preset release -DHISTVIEW_PYTHON3="$PYTHON" >/dev/null
cmake --build build --target histview bmpequalize histview_python -j"$(nproc)"

if [ -n "$file" ]; then
    exec "$root/build/viewer/histview" "$file"
fi
cd data
exec "$root/build/viewer/histview"
