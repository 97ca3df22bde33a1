#!/usr/bin/env bash
# Builds the benchmarks twice, with the Release flags (build-bench/) and with a distribution's
# "-O2 -DNDEBUG" and nothing else (build-bench-o2/), and prints for each build our times against
# the peers': dip and Image::Bmp against OpenCV, then bmpequalize against an OpenCV script and
# ImageMagick as whole processes, dip's methods (CLAHE, matching, exact matching, colour)
# against OpenCV and scikit-image, dip on 1, 4 and 8 threads against OpenCV on as many (each count
# in a process pinned to that many CPUs), then the reading of every file format (readPicture
# against cv::imread, bmpequalize against its OpenCV peer, and bmpequalize's peak memory). Exits 1
# when a ratio misses its target in either build.
#
# Environment: HISTVIEW_BENCH_SIZE (side of the square images, default 8192), BENCH_RUNS (runs of
# each whole process, default 5), BENCH_CPU (a processor number: pin the function benchmarks to
# it with taskset), BENCH_THREAD_CPUS (the CPUs of the thread benchmarks, T threads on the first T,
# comma-separated numbers and ranges, default 0-7), HISTVIEW_DIP_PATH (portable, ssse3, avx2 or
# avx512: run dip and the image library on that path at most), HISTVIEW_FORMAT_SIZE
# (WIDTHxHEIGHT of the format files, default 6000x4000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

cmake --preset bench >/dev/null
cmake --preset bench-o2 >/dev/null
for build in build-bench build-bench-o2; do
    cmake --build "$build" -j"$(nproc)" --target histview_bench histview_read_bench \
        histview_equalize_cv bmpequalize >/dev/null
done

side=${HISTVIEW_BENCH_SIZE:-8192}
runs=${BENCH_RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HISTVIEW_BENCH_DIR="$work"

python=$PYTHON
# The real ImageMagick, not a wrapper of the same name earlier on PATH.
magick=/usr/bin/convert-im6.q16
[ -x "$magick" ] || magick=/usr/bin/convert

pin=()
[ -z "${BENCH_CPU:-}" ] || pin=(taskset -c "$BENCH_CPU")

# Every program reads the same file from a warm page cache: one run of each before timing. The
# peak memory is GNU time's; the wall time is taken around it in nanoseconds, since time prints
# hundredths of a second.
timed() {
    local table=$1 tool=$2
    shift 2
    local start end rss
    start=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    end=$(date +%s%N)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    printf '%s\t%s\t%s\n' "$tool" "$(((end - start) / 1000))e-6" "$rss" >>"$table"
}

# The whole table of one build (its folder, then its title), in three runs of the functions (the
# computations, the reads, the writes), then the whole processes. Within a run the repetitions go
# in random order, so that a machine that slows down or speeds up shifts ours and the peer's alike;
# the reads run apart from the writes, whose dirty pages the kernel writes back in the background.
run_table() {
    local build=$1 title=$2
    local out="$work/$build"
    mkdir -p "$out"
    local groups=("^(histogram|equalize|memcpy|strategy|remap)/" "^read/" "^save/")
    local results=()
    for ((g = 0; g < ${#groups[@]}; g++)); do
        results+=("$out/bench-$g.json")
        if ! "${pin[@]}" "$build/bench/histview_bench" --benchmark_filter="${groups[g]}" \
            --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
            --benchmark_report_aggregates_only=true --benchmark_out="$out/bench-$g.json" \
            --benchmark_out_format=json >"$out/bench.txt" 2>"$out/bench.err"; then
            cat "$out/bench.err" >&2
            exit 1
        fi
    done
    local commands=(
        "bmpequalize|${one[*]} $build/tools/bmpequalize $input $work/out-ours.bmp"
        "opencv-python|$python bench/equalize_cv.py $input $work/out-opencv.bmp"
        "imagemagick|$magick $input -equalize $work/out-magick.bmp"
    )
    local entry command run
    for entry in "${commands[@]}"; do
        read -r -a command <<<"${entry#*|}"
        "${command[@]}" >/dev/null
        for ((run = 0; run < runs; run++)); do
            timed "$out/process.tsv" "${entry%%|*}" "${command[@]}"
        done
    done
    "$python" bench/report.py "$title" "$out/process.tsv" $((side * side)) "${results[@]}" ||
        status=1
    echo
}

# dip's methods in one build (its folder, then its title): CLAHE, matching and colour against
# OpenCV, exact matching against scikit-image's match_histograms (when installed) on the
# photo-like image the benchmark leaves in the work folder.
run_methods() {
    local build=$1 title=$2
    local out="$work/$build"
    mkdir -p "$out"
    if ! "${pin[@]}" "$build/bench/histview_bench" \
        --benchmark_filter="^(clahe|match|exact|colour)/" --benchmark_repetitions=5 \
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/methods.json" --benchmark_out_format=json \
        >"$out/methods.txt" 2>"$out/methods.err"; then
        cat "$out/methods.err" >&2
        exit 1
    fi
    local frame skimage=""
    frame=$(ls "$work"/photo-*.pgm)
    if "$python" -c "import skimage" 2>/dev/null; then
        skimage=$(OMP_NUM_THREADS=1 "${pin[@]}" "$python" bench/exact_skimage.py "$frame" 5)
    else
        echo "scikit-image is not installed: exact matching has no peer"
    fi
    "$python" bench/report_methods.py "$title" "$out/methods.json" "$skimage" || status=1
    echo
}

# dip on T threads against OpenCV on T threads, for each T of bench_threads.h, in one build (its
# folder, then its title): each T in a process of its own, pinned to the first T of
# BENCH_THREAD_CPUS, so that neither library finds more CPUs than threads.
thread_cpus=()
IFS=, read -r -a parts <<<"${BENCH_THREAD_CPUS:-0-7}"
for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
        for ((c = ${part%-*}; c <= ${part#*-}; c++)); do thread_cpus+=("$c"); done
    else
        thread_cpus+=("$part")
    fi
done
# bmpequalize as a whole process on one CPU (BENCH_CPU, or the first of BENCH_THREAD_CPUS), where
# dip runs on one thread, as the peers it is timed against do; on more it takes every one.
one=(taskset -c "${BENCH_CPU:-${thread_cpus[0]}}")
run_threads() {
    local build=$1 title=$2
    local out="$work/$build-threads"
    mkdir -p "$out"
    local results=() t list
    for t in 1 4 8; do
        if [ "${#thread_cpus[@]}" -lt "$t" ]; then
            echo "BENCH_THREAD_CPUS names ${#thread_cpus[@]} CPUs, fewer than $t threads" >&2
            exit 2
        fi
        list=$(IFS=,; echo "${thread_cpus[*]:0:t}")
        results+=("$out/threads-$t.json")
        if ! taskset -c "$list" "$build/bench/histview_bench" --benchmark_filter="^threads/$t/" \
            --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
            --benchmark_report_aggregates_only=true --benchmark_out="$out/threads-$t.json" \
            --benchmark_out_format=json >"$out/threads.txt" 2>"$out/threads.err"; then
            cat "$out/threads.err" >&2
            exit 1
        fi
    done
    "$python" bench/report_threads.py "$title" "$(IFS=,; echo "${thread_cpus[*]:0:8}")" \
        "${results[@]}" || status=1
    echo
}

# Reading files: the same photo-like colour image as each format's common writer stores it, read
# by readPicture (gray only) and by cv::imread (IMREAD_GRAYSCALE, one thread), then bmpequalize
# against the same job written with OpenCV as whole processes on one CPU, with bmpequalize's peak
# memory.
run_formats() {
    local build=$1 title=$2
    local out="$work/$build-formats"
    mkdir -p "$out"
    "${pin[@]}" "$build/bench/histview_read_bench" "$runs" "${formats[@]}" >"$out/read.tsv"
    local file tool program run
    for file in "${formats[@]}"; do
        for tool in bmpequalize opencv; do
            program=$build/tools/bmpequalize
            [ "$tool" = bmpequalize ] || program=$build/bench/histview_equalize_cv
            "$program" "$file" "$work/out-format.bmp" >/dev/null
            for ((run = 0; run < runs; run++)); do
                timed "$out/process.tsv" "$tool:$(basename "$file")" "${one[@]}" "$program" \
                    "$file" "$work/out-format.bmp"
            done
        done
    done
    "$python" bench/report_formats.py "$title" "$out/read.tsv" "$out/process.tsv" \
        $((format_width * format_height)) || status=1
    echo
}

echo "Benchmarks: ${side} x ${side} pixels, one thread, medians of 5 repetitions run interleaved;"
echo "cv::imread with IMREAD_UNCHANGED (the file's own depth, as Image::Bmp::read gives it)."
echo "Whole processes: bmpequalize on one CPU, the OpenCV script on one thread, ImageMagick with its"
echo "own threads."
echo
input="$work/input.bmp"
"$python" bench/make_input.py "$side" "$input"
status=0
run_table build-bench "Release flags (-O3 -DNDEBUG)"
run_table build-bench-o2 "-O2 -DNDEBUG and nothing else"
echo "Methods: CLAHE (8 x 8 tiles, clip 40) on ${side} x ${side} and 4000 x 3000 (its centre, at 8192),"
echo "matching and exact matching (uniform targets) and colour on the 4000 x 3000 photo-like image."
echo
run_methods build-bench "Release flags (-O3 -DNDEBUG)"
run_methods build-bench-o2 "-O2 -DNDEBUG and nothing else"
echo "Threads: dip's count, equalization and CLAHE (8 x 8 tiles, clip 40) on 1, 4 and 8 threads"
echo "(dip::setThreadCount) against OpenCV's (cv::setNumThreads), ${side} x ${side}, with a memcpy"
echo "of the image on as many threads."
echo
run_threads build-bench "Release flags (-O3 -DNDEBUG)"
run_threads build-bench-o2 "-O2 -DNDEBUG and nothing else"
# A 24-megapixel photo unless HISTVIEW_FORMAT_SIZE says otherwise.
format_size=${HISTVIEW_FORMAT_SIZE:-6000x4000}
format_width=${format_size%x*}
format_height=${format_size#*x}
"$python" bench/make_formats.py "$format_width" "$format_height" "$work"
formats=()
for name in photo.jpg photo-l6.png photo-l1.png photo.tif photo.pgm photo.ppm photo.webp; do
    formats+=("$work/$name")
done
run_formats build-bench "Release flags (-O3 -DNDEBUG)"
run_formats build-bench-o2 "-O2 -DNDEBUG and nothing else"
bash scripts/viewer_memory.sh "$side"
exit $status
