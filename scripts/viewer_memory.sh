#!/usr/bin/env bash
# Usage: scripts/viewer_memory.sh [SIDE]
# Measures the Release histview on a SIDE x SIDE 8-bit file (default 8192) on a 1920 x 1080 Xvfb
# screen: its peak resident memory (GNU time), against the pixel count and against the same viewer
# on a 640 x 480 file, whose grid fills that screen at full size (the toolkit's share); and its
# start-up time, from launch until the main loop has handled an ESC sent as soon as the window
# appears. Medians of 3 runs; the peaks are the largest of the runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${VIEWER_MEMORY_PACKAGES[@]}"

side=${1:-8192}
runs=3
build="build"
cmake --preset release >/dev/null
cmake --build "$build" -j"$(nproc)" --target histview >/dev/null
viewer="$root/$build/viewer/histview"

work=$(mktemp -d)
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

python=$PYTHON
"$python" bench/make_input.py "$side" "$work/large.bmp"
"$python" bench/make_input.py 640 "$work/square.bmp"
# make_input.py makes squares; 640 x 480 is the largest grid at full size on this screen.
"$python" -c 'import cv2, sys; cv2.imwrite(sys.argv[2], cv2.imread(sys.argv[1], 0)[:480])' \
    "$work/square.bmp" "$work/fits.bmp"

# Xvfb picks a free display number and writes it to the descriptor once it accepts clients.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
server=$!
read -r -t 15 number <&"$fd"
exec {fd}>&-
export DISPLAY=":$number"

# One run: prints the wall time in seconds and the peak resident set in KiB.
run() {
    local start end window=""
    start=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$viewer" "$1" >"$work/stdout.txt" &
    local pid=$!
    while [ -z "$window" ]; do
        kill -0 "$pid" 2>/dev/null || { cat "$work/stdout.txt" >&2; return 1; }
        window=$(xdotool search --onlyvisible --name "^$viewer\$" 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] || sleep 0.01
    done
    # With no window manager the focus follows the pointer.
    xdotool mousemove 10 10 key Escape
    wait "$pid"
    end=$(date +%s%N)
    printf '%s %s\n' "$(((end - start) / 1000))e-6" \
        "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
}

for file in large fits; do
    for ((r = 0; r < runs; r++)); do run "$work/$file.bmp"; done >"$work/$file.txt"
    [ "$file" = large ] && cat "$work/stdout.txt"
done
"$python" - "$work/large.txt" "$work/fits.txt" "$side" <<'EOF'
import statistics, sys

def load(path):
    rows = [line.split() for line in open(path)]
    return statistics.median(float(t) for t, _ in rows), max(int(k) for _, k in rows)

large_s, large_kib = load(sys.argv[1])
fits_s, fits_kib = load(sys.argv[2])
side = int(sys.argv[3])
pixels = side * side
mib = lambda kib: kib / 1024
print(f"histview on a 1920 x 1080 Xvfb screen, Release, median of 3 runs (peaks: largest)")
print(f"{side} x {side} file:   start-up {large_s:.3f} s, peak {mib(large_kib):.1f} MiB = "
      f"{large_kib * 1024 / pixels:.2f} x the pixel count")
print(f"640 x 480 file:     start-up {fits_s:.3f} s, peak {mib(fits_kib):.1f} MiB (the toolkit "
      f"and a screen-sized grid)")
print(f"the difference:     {mib(large_kib - fits_kib):.1f} MiB = "
      f"{(large_kib - fits_kib) * 1024 / pixels:.2f} x the pixel count")
EOF
