#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the readers' libFuzzer target (every format through readPicture) with
# the clang of scripts/deps.sh in build-fuzz/ and runs it for SECONDS (default 1800). Any crash,
# leak, sanitizer report or timeout of one input ends the run with a non-zero status; the failing
# input is kept in build-fuzz/artifacts/.
#
# Seeds: files of every format built like the unit tests' (make_seeds), plus the BMP conformance
# corpus when HISTVIEW_BMPSUITE names it (default: ../shared/bmpsuite beside the project, if
# present), plus the folder HISTVIEW_FUZZ_SEEDS names, if any (scripts/test.sh gives the files its
# unit tests wrote, the refusals' fixtures among them). New inputs collect in build-fuzz/corpus/
# and are reused by the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

seconds=${1:-1800}
build="$root/build-fuzz"
suite=${HISTVIEW_BMPSUITE:-$root/../shared/bmpsuite}

# The whole tree is configured (so the viewer's packages too), but only the fuzz targets built.
fuzz_toolchain
ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
cmake --preset fuzz -DCMAKE_CXX_COMPILER="$FUZZ_CXX" >/dev/null
cmake --build "$build" --target fuzz_read make_seeds -j"$(nproc)"

mkdir -p "$build/corpus" "$build/seeds" "$build/artifacts"
"$build/tests/fuzz/make_seeds" "$build/seeds"
corpora=("$build/corpus" "$build/seeds")
if [ -n "${HISTVIEW_FUZZ_SEEDS:-}" ]; then corpora+=("$HISTVIEW_FUZZ_SEEDS"); fi
if [ -d "$suite" ]; then
    for sub in g q b x; do
        if [ -d "$suite/$sub" ]; then corpora+=("$suite/$sub"); fi
    done
else
    echo "fuzz.sh: no BMP conformance corpus at $suite; seeding from make_seeds only"
fi

# The target's scratch files go below build-fuzz/tmp: a crashed run cannot clean up after itself.
rm -rf "$build/tmp"
mkdir -p "$build/tmp"
export TMPDIR="$build/tmp"

# 64 KiB inputs reach every header field, a palette and rows of every depth; RLE8 claims of up to
# 268 million pixels come from a few stream bytes, and read them within the 10 s and 2 GiB limits.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/tests/fuzz/fuzz_read" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" "${corpora[@]}"
