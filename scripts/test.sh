#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev xvfb xdotool x11-apps imagemagick \
    xauth clang libclang-rt-14-dev valgrind libbenchmark-dev libopencv-dev

suite="$root/../shared/bmpsuite"
[ -d "$suite" ] || suite=""

build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHISTVIEW_SANITIZE=ON \
    -DHISTVIEW_BMPSUITE="$suite" >/dev/null
cmake --build "$build" -j"$(nproc)"

status=0
ctest --test-dir "$build" --output-on-failure -j2 || status=1
exit $status
