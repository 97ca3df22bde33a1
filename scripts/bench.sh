#!/usr/bin/env bash
# Builds the benchmarks twice, with the Release flags (build-bench/) and with a distribution's
# "-O2 -DNDEBUG" and nothing else (build-bench-o2/), and prints for each build our times against
# the peers': dip and Image::Bmp against OpenCV, then bmpequalize against an OpenCV script and
# ImageMagick as whole processes, dip's methods (CLAHE, matching, exact matching, colour)
# against OpenCV and scikit-image, dip on 1, 4 and 8 threads against OpenCV on as many (each count
# in a process pinned to that many CPUs), its 16-bit methods, full-range equalization and the
# stretch against OpenCV and scikit-image (and bmpequalize's peak memory on a 16-bit PNG), the
# Python module against OpenCV and scikit-image (and, in the
# Release build, histview.dask on 4 worker processes and equalize_files on 1 and 2), then the
# reading of every file format (readPicture against cv::imread, also on 8- and 24-bit BMP files of
# the square images' side, bmpequalize against its OpenCV peer, and bmpequalize's peak memory),
# then the writing of every compressed format (the writers of write.h against cv::imwrite), then
# batches of JPEG files to PGM (bmpequalize --jobs 1 against a Python loop of OpenCV, --jobs N
# against --jobs 1, --resume over a finished joblog) in the Release build. Exits 1 when a ratio
# misses its target in either build. `BENCH_PARTS=batch scripts/bench.sh` runs the batches alone.
#
# Environment: HISTVIEW_BENCH_SIZE (side of the square images, default 8192), BENCH_RUNS (runs of
# each whole process, default 5), BENCH_CPU (a processor number: pin the function benchmarks to
# it with taskset), BENCH_THREAD_CPUS (the CPUs of the thread benchmarks, T threads on the first
# T, comma-separated numbers and ranges, default 0-7), HISTVIEW_DIP_PATH (portable, ssse3, avx2 or
# avx512: run dip and the image library on that path at most), HISTVIEW_FORMAT_SIZE
# (WIDTHxHEIGHT of the format files, default 6000x4000), BENCH_PARTS (the parts to run, of "tables methods threads python dip16 formats
# writes batch viewer"; default all of them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

cmake --preset bench -DHISTVIEW_PYTHON3="$PYTHON" >/dev/null
cmake --preset bench-o2 -DHISTVIEW_PYTHON3="$PYTHON" >/dev/null
for build in build-bench build-bench-o2; do
    cmake --build "$build" -j"$(nproc)" --target histview_bench histview_read_bench \
        histview_equalize_cv histview_write_bench bmpequalize histview_python >/dev/null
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
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/timed.err" || {
        cat "$work/timed.err" >&2
        return 1
    }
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

# dip's 16-bit methods, full-range equalization and the stretch in one build (its folder, then its
# title): the 16-bit histogram and CLAHE and full-range equalization against OpenCV, the 16-bit
# equalization and the stretch at both depths against scikit-image (when installed), on the
# photo-like images the benchmark leaves in the work folder; then bmpequalize as a whole process
# on the 16-bit RGB PNG of the format files' size, to a 16-bit PNG, gray and with --color, for its
# time and peak memory.
run_dip16() {
    local build=$1 title=$2
    local out="$work/$build"
    mkdir -p "$out"
    if ! "${pin[@]}" "$build/bench/histview_bench" \
        --benchmark_filter="^(hist16|clahe16|equalize16|stretch16|stretch8|full)/" \
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out="$out/dip16.json" \
        --benchmark_out_format=json >"$out/dip16.txt" 2>"$out/dip16.err"; then
        cat "$out/dip16.err" >&2
        exit 1
    fi
    local peers=""
    if "$python" -c "import skimage" 2>/dev/null; then
        peers=$(OMP_NUM_THREADS=1 "${pin[@]}" "$python" bench/dip16_skimage.py \
            "$(ls "$work"/photo16-*.pgm)" "$(ls "$work"/photo-*.pgm)" 5)
    else
        echo "scikit-image is not installed: the 16-bit equalization and the stretch have no peer"
    fi
    local program=$build/tools/bmpequalize run
    "$program" "$work/photo16.png" "$work/out16.png" >/dev/null
    for ((run = 0; run < runs; run++)); do
        timed "$out/dip16-process.tsv" "bmpequalize" "${pin[@]}" "$program" "$work/photo16.png" \
            "$work/out16.png"
        timed "$out/dip16-process.tsv" "bmpequalize-color" "${pin[@]}" "$program" --color \
            "$work/photo16.png" "$work/out16.png"
    done
    "$python" bench/report_dip16.py "$title" "$out/dip16.json" "$peers" "$out/dip16-process.tsv" \
        $((format_width * format_height)) || status=1
    echo
}

# The Python module of one build (its folder, its title, then the parts of bench/python_bench.py
# to run): the calls on one thread (OpenCV's too, scikit-image through OMP_NUM_THREADS=1), then
# the dask rows, which start local clusters of worker processes.
run_python() {
    local build=$1 title=$2
    shift 2
    OMP_NUM_THREADS=1 PYTHONPATH="$root/$build/python" "$python" bench/python_bench.py "$title" \
        "$runs" "$work" "$@" || status=1
    echo
}

# Reading files: the same photo-like colour image as each format's common writer stores it, and
# the two common BMP files of a side x side one, read by readPicture (gray only) and by cv::imread
# (IMREAD_GRAYSCALE, one thread), then bmpequalize against the same job written with OpenCV as
# whole processes, with bmpequalize's peak memory, and its peak with --color on the BMP file.
run_formats() {
    local build=$1 title=$2
    local out="$work/$build-formats"
    mkdir -p "$out"
    "${pin[@]}" "$build/bench/histview_read_bench" "$runs" "${formats[@]}" "${squares[@]}" \
        >"$out/read.tsv"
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
    for ((run = 0; run < runs; run++)); do
        timed "$out/process.tsv" "bmpequalize-color:photo.bmp" "${one[@]}" \
            "$build/tools/bmpequalize" --color "$work/photo.bmp" "$work/out-format.bmp"
    done
    "$python" bench/report_formats.py "$title" "$out/read.tsv" "$out/process.tsv" \
        $((format_width * format_height)) || status=1
    echo
}

parts=${BENCH_PARTS:-tables methods threads python dip16 formats writes batch viewer}
part() { [[ " $parts " == *" $1 "* ]]; }

# Writing files: the photo-like colour image of the format files and its gray, written by each
# writer of write.h and by cv::imwrite (one thread), the time and the file size of each.
run_writes() {
    local build=$1 title=$2
    local out="$work/$build-writes"
    mkdir -p "$out"
    "${pin[@]}" "$build/bench/histview_write_bench" "$runs" "$work/photo.ppm" "$out" \
        >"$out/write.tsv"
    "$python" bench/report_writes.py "$title" "$out/write.tsv" \
        $((format_width * format_height)) || status=1
    echo
}

# Batches in one build (its folder, then its title): 400 JPEG files of 1 MP and 24 of 12 MP, each
# its own photo-like picture, to PGM. The OpenCV loop and bmpequalize --jobs 1 --sync none write
# the same files and flush nothing; --jobs 1 with the default --sync end is shown beside them.
# --jobs 2, 4 and 8 where the processor has that many. Every run starts from an empty output
# folder; the runs of each set go in turn, so that a machine that slows down slows all alike.
run_batch() {
    local build=$1 title=$2
    local out="$work/$build-batch"
    mkdir -p "$out"
    local program=$build/tools/bmpequalize
    local set run n
    local jobs=(1)
    for n in 2 4 8; do [ "$(nproc)" -lt "$n" ] || jobs+=("$n"); done
    for set in small large; do
        for ((run = 0; run < runs; run++)); do
            rm -rf "$work/batch-out"
            timed "$out/batch.tsv" "opencv:$set" "$python" bench/equalize_batch_cv.py \
                "$work/batch-$set" "$work/batch-out"
            rm -rf "$work/batch-out"
            timed "$out/batch.tsv" "end-1:$set" "$program" --jobs 1 --format pgm -r \
                --outdir "$work/batch-out" "$work/batch-$set"
            for n in "${jobs[@]}"; do
                rm -rf "$work/batch-out"
                timed "$out/batch.tsv" "jobs-$n:$set" "$program" --jobs "$n" --sync none \
                    --format pgm -r --outdir "$work/batch-out" "$work/batch-$set"
            done
        done
    done
    rm -rf "$work/batch-out"
    "$program" --joblog "$work/batch.joblog" --format pgm -r --outdir "$work/batch-out" \
        "$work/batch-small" 2>/dev/null
    for ((run = 0; run < runs; run++)); do
        timed "$out/batch.tsv" "resume:small" "$program" --resume "$work/batch.joblog" \
            --format pgm -r --outdir "$work/batch-out" "$work/batch-small"
    done
    rm -rf "$work/batch-out"
    "$python" bench/report_batch.py "$title" "$out/batch.tsv" || status=1
    echo
}

# The batches' files: built once, for every run of both builds.
make_batches() {
    "$python" bench/make_batch.py 400 1000 1000 "$work/batch-small"
    "$python" bench/make_batch.py 24 4000 3000 "$work/batch-large"
}

echo "Benchmarks: ${side} x ${side} pixels, one thread, medians of 5 repetitions run interleaved;"
echo "cv::imread with IMREAD_UNCHANGED (the file's own depth, as Image::Bmp::read gives it)."
echo "Whole processes: bmpequalize on one CPU, the OpenCV script on one thread, ImageMagick with its"
echo "own threads."
echo
input="$work/input.bmp"
status=0
if part tables; then
    "$python" bench/make_input.py "$side" "$input"
    run_table build-bench "Release flags (-O3 -DNDEBUG)"
    run_table build-bench-o2 "-O2 -DNDEBUG and nothing else"
fi
if part methods; then
    echo "Methods: CLAHE (8 x 8 tiles, clip 40) on ${side} x ${side} and 4000 x 3000 (its centre, at 8192),"
    echo "matching and exact matching (uniform targets) and colour on the 4000 x 3000 photo-like image."
    echo
    run_methods build-bench "Release flags (-O3 -DNDEBUG)"
    run_methods build-bench-o2 "-O2 -DNDEBUG and nothing else"
fi
if part threads; then
    echo "Threads: dip's count, equalization and CLAHE (8 x 8 tiles, clip 40) on 1, 4 and 8 threads"
    echo "(dip::setThreadCount) against OpenCV's (cv::setNumThreads), ${side} x ${side}, with a memcpy"
    echo "of the image on as many threads."
    echo
    run_threads build-bench "Release flags (-O3 -DNDEBUG)"
    run_threads build-bench-o2 "-O2 -DNDEBUG and nothing else"
fi
if part python; then
    echo "Python: histview on a 4000 x 3000 photo-like image against OpenCV (one thread) and"
    echo "scikit-image, the call overhead on 1 x 1; histview.dask.equalize on 16384 x 16384 in 64"
    echo "chunks on 4 worker processes, and equalize_files on 400 JPEG files of 1 MP, 2 workers and 1."
    echo
    run_python build-bench "Release flags (-O3 -DNDEBUG)" calls dask files
    run_python build-bench-o2 "-O2 -DNDEBUG and nothing else" calls
fi
# A 24-megapixel photo unless HISTVIEW_FORMAT_SIZE says otherwise.
format_size=${HISTVIEW_FORMAT_SIZE:-6000x4000}
format_width=${format_size%x*}
format_height=${format_size#*x}
if part dip16; then
    echo "16 bits: the histogram and CLAHE (8 x 8 tiles, clip 40) on 16-bit photo-like and uniform"
    echo "images, equalization and the stretch (0.35 % saturated) on the photo-like one; full-range"
    echo "equalization and the 8-bit stretch on the 8-bit photo-like image; all 4000 x 3000."
    echo "bmpequalize on a ${format_width} x ${format_height} 16-bit RGB PNG to a 16-bit PNG."
    echo
    "$python" bench/make_png16.py "$format_width" "$format_height" "$work/photo16.png"
    run_dip16 build-bench "Release flags (-O3 -DNDEBUG)"
    run_dip16 build-bench-o2 "-O2 -DNDEBUG and nothing else"
fi
"$python" bench/make_formats.py "$format_width" "$format_height" "$work" "$side"
formats=()
for name in photo.jpg photo-l6.png photo-l1.png photo.tif photo.pgm photo.ppm photo.webp \
    photo.bmp; do
    formats+=("$work/$name")
done
squares=("$work/square-8bit.bmp" "$work/square-24bit.bmp")
if part formats; then
    run_formats build-bench "Release flags (-O3 -DNDEBUG)"
    run_formats build-bench-o2 "-O2 -DNDEBUG and nothing else"
fi
if part writes; then
    run_writes build-bench "Release flags (-O3 -DNDEBUG)"
    run_writes build-bench-o2 "-O2 -DNDEBUG and nothing else"
fi
if part batch; then
    make_batches
    run_batch build-bench "Release flags (-O3 -DNDEBUG)"
fi
if part viewer; then
    bash scripts/viewer_memory.sh "$side"
fi
exit $status
