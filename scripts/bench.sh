#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and prints our times against the peers': dip and
# Image::Bmp against OpenCV, then bmpequalize against an OpenCV script and ImageMagick as whole
# processes. Exits 1 when a ratio misses its target.
#
# Environment: HISTVIEW_BENCH_SIZE (side of the square images, default 8192), BENCH_RUNS (runs of
# each whole process, default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev libopencv-dev python3-opencv imagemagick \
    time

build="build-bench"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHISTVIEW_BENCH=ON -DBUILD_TESTING=OFF \
    >/dev/null
cmake --build "$build" -j"$(nproc)" --target histview_bench bmpequalize >/dev/null

side=${HISTVIEW_BENCH_SIZE:-8192}
runs=${BENCH_RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HISTVIEW_BENCH_DIR="$work"

# Debian's interpreter, the one python3-opencv installs into, whatever else is first on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
# The real ImageMagick, not a wrapper of the same name earlier on PATH.
magick=/usr/bin/convert-im6.q16
[ -x "$magick" ] || magick=/usr/bin/convert

# Three runs: the computations, the reads, the writes. Within a run the repetitions go in random
# order, so that a machine that slows down or speeds up shifts ours and the peer's alike; the reads
# run apart from the writes, whose dirty pages the kernel writes back in the background.
echo "Benchmarks: ${side} x ${side} pixels, one thread, medians of 5 repetitions run interleaved;"
echo "cv::imread with IMREAD_UNCHANGED (the file's own depth, as Image::Bmp::read gives it)."
groups=("^(histogram|equalize|memcpy)/" "^read/" "^save/")
results=()
for ((g = 0; g < ${#groups[@]}; g++)); do
    results+=("$work/bench-$g.json")
    if ! "$build/bench/histview_bench" --benchmark_filter="${groups[g]}" \
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out="$work/bench-$g.json" \
        --benchmark_out_format=json >"$work/bench.txt" 2>"$work/bench.err"; then
        cat "$work/bench.err" >&2
        exit 1
    fi
done

echo "Whole processes: the OpenCV script on one thread, ImageMagick with its own threads."
input="$work/input.bmp"
"$python" bench/make_input.py "$side" "$input"
# Every program reads the same file from a warm page cache: one run of each before timing. The
# peak memory is GNU time's; the wall time is taken around it in nanoseconds, since time prints
# hundredths of a second.
timed() {
    local tool=$1
    shift
    local start end rss
    start=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    end=$(date +%s%N)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    printf '%s\t%s\t%s\n' "$tool" "$(((end - start) / 1000))e-6" "$rss" >>"$work/process.tsv"
}
commands=(
    "bmpequalize|$build/tools/bmpequalize $input $work/out-ours.bmp"
    "opencv-python|$python bench/equalize_cv.py $input $work/out-opencv.bmp"
    "imagemagick|$magick $input -equalize $work/out-magick.bmp"
)
for entry in "${commands[@]}"; do
    read -r -a command <<<"${entry#*|}"
    "${command[@]}" >/dev/null
    for ((run = 0; run < runs; run++)); do timed "${entry%%|*}" "${command[@]}"; done
done

bash scripts/viewer_memory.sh "$side"
"$python" bench/report.py "$work/process.tsv" $((side * side)) "${results[@]}"
