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

ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev xvfb xdotool x11-apps imagemagick \
    xauth clang libclang-rt-14-dev valgrind libbenchmark-dev libopencv-dev python3-pil

suite="$root/../shared/bmpsuite"
[ -d "$suite" ] || suite=""

build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHISTVIEW_SANITIZE=ON -DHISTVIEW_BENCH=ON \
    -DHISTVIEW_BMPSUITE="$suite" >/dev/null
cmake --build "$build" -j"$(nproc)"

failed=()
echo "== fuzz: 60 seconds"
bash scripts/fuzz.sh 60 >"$build/fuzz.log" 2>&1 || failed+=("fuzz (see $build/fuzz.log)")
tail -n 12 "$build/fuzz.log"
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
