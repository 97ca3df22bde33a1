#!/usr/bin/env bash
# valgrind.sh [CORPUS...]: builds the readers' tests without sanitizers in build-valgrind/ and runs
# them under valgrind's memcheck, then the fuzz target's checks over its seeds and over each CORPUS
# folder given (build-fuzz/corpus after a fuzz run, say); any invalid access, use of uninitialised
# bytes or leak fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
suite="$root/../shared/bmpsuite"
[ -d "$suite" ] || suite=""

build=build-valgrind
cmake --preset valgrind -DHISTVIEW_BMPSUITE="$suite" >/dev/null
tests=(test_bmp test_conformance test_png test_gif test_pnm test_tiff test_webp test_picture)
cmake --build "$build" --target "${tests[@]}" fuzz_replay make_seeds -j"$(nproc)"

status=0
# valgrind serves array new itself, so the tests that record its requests run in build-test alone.
for test in "${tests[@]}"; do
    echo "valgrind: $test"
    valgrind --error-exitcode=1 --leak-check=full -q \
        "$build/tests/$test" --gtest_brief=1 --gtest_filter='-*HugeClaim*' || status=1
done
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
"$build/tests/make_seeds" "$seeds"
echo "valgrind: the fuzz target's checks over its seeds${1:+ and $*}"
valgrind --error-exitcode=1 --leak-check=full -q "$build/tests/fuzz_replay" "$seeds" "$@" ||
    status=1
exit $status
