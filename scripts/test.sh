#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test: a
# short fuzz run of the reader, the reader's tests under valgrind, a one-iteration run of the
# benchmarks (so they keep building and their result checks hold), the install and package checks
# of scripts/install_test.sh, then the CTest suite, whose summary line ends the output. Exits
# non-zero if any of them fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

fuzz_toolchain
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" \
    "${BENCH_PACKAGES[@]}"

suite="$root/../shared/bmpsuite"
[ -d "$suite" ] || suite=""

build=build-test
cmake --preset test -DHISTVIEW_BMPSUITE="$suite" >/dev/null
cmake --build "$build" -j"$(nproc)"

failed=()
echo "== fuzz: 60 seconds"
# Only the summary (the last status line, the run count and the statistics): the fuzzer's
# recommended dictionary and its progress stay in the log.
if bash scripts/fuzz.sh 60 >"$build/fuzz.log" 2>&1; then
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

status=0
echo "== CTest"
ctest --test-dir "$build" --output-on-failure -j2 || status=1
if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED besides CTest: %s\n' "${failed[@]}"
    status=1
fi
exit $status
