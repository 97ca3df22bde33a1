#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test: the
# unit tests first (CTest label quick), then a short fuzz run of the reader, the reader's tests
# under valgrind, a one-iteration run of the benchmarks (so they keep building and their result
# checks hold), the install and package checks of scripts/install_test.sh, the README's commands
# (scripts/readme_test.sh), and the rest of the CTest suite, whose summary line ends the output.
# --quick stops after the unit tests. Exits non-zero if any of them fails; scripts/test.sh --help
# says so.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/test.sh [--quick]
Installs the Debian packages the tests need (as root; otherwise prints the apt-get line to run),
builds everything in build-test/ (Debug, AddressSanitizer and UndefinedBehaviorSanitizer) and
runs every test: the unit tests (ctest --test-dir build-test -L quick), a 60-second fuzz run of
the reader (build-fuzz/), the reader's tests under valgrind (build-valgrind/), one iteration of
the benchmarks, scripts/install_test.sh, scripts/readme_test.sh, then the rest of CTest: the
window tests under Xvfb, the comparisons with OpenCV, ImageMagick and Pillow, and the Slurm job
array on a cluster of its own. About 7 minutes on two cores, once the packages are installed.
  --quick     sets up, builds and runs the unit tests alone (under half a minute once built)
  -h, --help  prints this and exits
Exits 0 when every test passes, 1 when any fails, 2 on wrong usage.
EOF
}

quick=false
case "$#:${1-}" in
    0:) ;;
    1:--quick) quick=true ;;
    1:-h | 1:--help)
        usage
        exit 0
        ;;
    *)
        echo "scripts/test.sh: unknown arguments: $*" >&2
        usage >&2
        exit 2
        ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

if $quick; then
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
else
    fuzz_toolchain
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
        "${BENCH_PACKAGES[@]}"
fi

suite="$root/../shared/bmpsuite"
[ -d "$suite" ] || suite=""

build=build-test
cmake --preset test -DHISTVIEW_BMPSUITE="$suite" -DHISTVIEW_PYTHON3="$PYTHON" >/dev/null
cmake --build "$build" -j"$(nproc)"

failed=()
echo "== CTest: the unit tests (label quick)"
# The files the tests write, of at most 64 KiB (the refusals' fixtures among them), are kept in
# build-test/fixtures to seed the fuzz run.
fixtures="$root/$build/fixtures"
rm -rf "$fixtures"
mkdir -p "$fixtures"
HISTVIEW_FIXTURE_DIR="$fixtures" ctest --test-dir "$build" -L quick --output-on-failure -j2 ||
    failed+=("CTest, label quick")
if $quick; then
    [ ${#failed[@]} -eq 0 ] || exit 1
    exit 0
fi

echo "== fuzz: 60 seconds"
# Only the summary (the last status line, the run count and the statistics): the fuzzer's
# recommended dictionary and its progress stay in the log.
if HISTVIEW_FUZZ_SEEDS="$fixtures" bash scripts/fuzz.sh 60 >"$build/fuzz.log" 2>&1; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|Done |stat::)' "$build/fuzz.log" || true
else
    sed '/^###### Recommended dictionary/,/^###### End of recommended dictionary/d' \
        "$build/fuzz.log" | tail -n 20
    echo "fuzz: FAILED; the whole output is in $build/fuzz.log"
    failed+=("fuzz (see $build/fuzz.log)")
fi
echo "== valgrind: the reader's tests"
bash scripts/valgrind.sh || failed+=("valgrind")
echo "== benchmarks: one iteration on 64 x 64 images"
HISTVIEW_BENCH_SIZE=64 "$build/bench/histview_bench" --benchmark_min_time=0 >/dev/null ||
    failed+=("benchmark smoke run")
echo "== install: prefix, consumer, pkg-config, .deb, shared libraries"
bash scripts/install_test.sh || failed+=("install test")
echo "== README: its commands"
bash scripts/readme_test.sh || failed+=("README commands")

status=0
echo "== CTest: the rest (window tests, OpenCV, ImageMagick, Pillow, Slurm)"
ctest --test-dir "$build" -LE quick --output-on-failure -j2 || status=1
if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED besides the last CTest run: %s\n' "${failed[@]}"
    status=1
fi
exit $status
