#!/usr/bin/env bash
# Checks that every command README.md shows in its code blocks works as shown, and that none goes
# untested:
#   - `scripts/run.sh --help` and `scripts/test.sh --help` print their usage, exit 0 and build
#     nothing (cmake on PATH is a stub that fails);
#   - `scripts/run.sh` builds the viewer and bmpequalize in build/ (both removed first) and starts
#     the viewer on data/tavi.bmp, `scripts/run.sh FILE` on FILE named from another folder; with
#     no display (DISPLAY empty) the viewer reads and equalizes the file and stops as the README
#     says: freeglut's message on standard error, exit status 1, no [ERROR] line;
#   - the bmpequalize example (its `$ ` lines) runs word for word in a scratch folder, with data/
#     and build/ of the project, and prints exactly what the README shows on standard output and
#     error (a batch's summary goes to standard error); its piped command writes the file
#     bmpequalize writes from the file's name;
#   - the sbatch commands and the job script are tests/slurm_test.sh's, which takes them from this
#     README and runs them word for word on a cluster of its own;
#   - scripts/run.sh builds the Python package in build/python, and each Python example (a code
#     block that starts with `import`) runs as shown in that folder with Debian's python3 and
#     PYTHONPATH=build/python, and writes the files it names;
#   - each other command is one that a test runs: `scripts/test.sh` (this check is one of its
#     steps; --quick is its first step alone) and the install block: scripts/install_test.sh runs
#     the pkg-config line word for word, the CMake lines are tests/consumer's (checked here), and
#     it installs, packages and (as root) installs the packages with apt-get as the README's lines
#     do, from build-install/, whose packages carry the version of project() the README's names
#     must carry. A command of none of these kinds fails.
# Exits non-zero, naming the check, at the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

fail() {
    echo "README test: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(histview VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release=$(sed -n 's/^set(HISTVIEW_DEBIAN_RELEASE \([0-9]*\))/\1/p' cmake/install.cmake)
[ -n "$version" ] && [ -n "$release" ] || fail "no version in CMakeLists.txt or cmake/install.cmake"
debs="./histview_${version}-${release}_amd64.deb ./libhistview-dev_${version}-${release}_amd64.deb"
debs+=" ./python3-histview_${version}-${release}_amd64.deb"

scratch="$root/build-readme"
rm -rf "$scratch"
mkdir -p "$scratch/stub"

echo "-- --help of the scripts"
printf '#!/bin/sh\necho "cmake must not run" >&2\nexit 1\n' >"$scratch/stub/cmake"
chmod +x "$scratch/stub/cmake"
for usage in "scripts/run.sh [FILE]" "scripts/test.sh [--quick]"; do
    script=${usage%% *}
    for option in -h --help; do
        out=$(PATH="$scratch/stub:$PATH" "$script" "$option" 2>&1) ||
            fail "$script $option fails: $out"
        [ "${out%%$'\n'*}" = "Usage: $usage" ] ||
            fail "$script $option does not start with 'Usage: $usage': $out"
    done
done

echo "-- scripts/run.sh and scripts/run.sh FILE, without a display"
# run_viewer NAME DIR ARGS...: scripts/run.sh ARGS run from DIR with an empty DISPLAY must stop
# where the README says; its output is kept in the scratch folder as NAME.out and NAME.err.
run_viewer() {
    local name=$1 dir=$2 status=0
    shift 2
    (cd "$dir" && DISPLAY='' "$root/scripts/run.sh" "$@") >"$scratch/$name.out" \
        2>"$scratch/$name.err" || status=$?
    [ $status -eq 1 ] || fail "scripts/run.sh $*: exit status $status, not 1 (see $scratch/$name.*)"
    ! grep -q '^\[ERROR\]' "$scratch/$name.out" ||
        fail "scripts/run.sh $*: $(grep '^\[ERROR\]' "$scratch/$name.out")"
    grep -q "^freeglut (.*histview): failed to open display ''$" "$scratch/$name.err" ||
        fail "scripts/run.sh $*: no display failure from freeglut (see $scratch/$name.err)"
}
rm -f build/viewer/histview build/tools/bmpequalize
run_viewer default "$root"
grep -qx 'Use default image "tavi.bmp"' "$scratch/default.out" ||
    fail "scripts/run.sh does not load the default image (see $scratch/default.out)"
[ -x build/tools/bmpequalize ] || fail "scripts/run.sh does not build build/tools/bmpequalize"
ls build/python/histview/_histview.*.so >/dev/null 2>&1 ||
    fail "scripts/run.sh does not build the Python module in build/python/histview"
mkdir -p "$scratch/elsewhere"
cp data/dune.jpg "$scratch/elsewhere/photo.jpg"
run_viewer file "$scratch/elsewhere" photo.jpg
! grep -q '^Usage:' "$scratch/file.out" ||
    fail "the viewer of scripts/run.sh FILE got no file (see $scratch/file.out)"

echo "-- the bmpequalize example, word for word"
# The example: from the first line of the README that starts with "    $ " to the end of its code
# block (a line that is neither blank nor indented), the indent taken off.
example=$(awk '/^    \$ /{inside=1} inside && /^[^ ]/{exit} inside{sub(/^    /, ""); print}' \
    README.md)
[ -n "$example" ] || fail "README.md shows no example with \$ lines"
folder="$scratch/example"
mkdir -p "$folder"
ln -s "$root/data" "$folder/data"
ln -s "$root/build" "$folder/build"
example_commands=()
# run_example COMMAND EXPECTED: COMMAND in the example folder prints EXPECTED, to the last byte
# but trailing blank lines.
run_example() {
    local printed
    printed=$(cd "$folder" && bash -c "set -o pipefail; $1" 2>&1) ||
        fail "the example's '$1' fails"
    [ "$printed" = "$2" ] ||
        fail "the example's '$1' prints otherwise:$(echo; diff <(echo "$2") <(echo "$printed"))"
}
command=""
expected=""
while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
        [ -z "$command" ] || run_example "$command" "$expected"
        command=${line#'$ '}
        example_commands+=("$command")
        expected=""
    else
        expected+="${expected:+$'\n'}$line"
    fi
done <<<"$example"
run_example "$command" "$expected"
[[ ${example_commands[*]} == *'> dune-equalized.png'* ]] ||
    fail "the example no longer writes dune-equalized.png from a pipe; update this check"
build/tools/bmpequalize --format png data/dune.jpg "$folder/by-name.png"
cmp "$folder/dune-equalized.png" "$folder/by-name.png" ||
    fail "the example's pipe does not write what bmpequalize writes from the file's name"

echo "-- the Python examples, as shown"
# Each code block whose first line starts with "import", the indent taken off, into a file of
# its own: example-1.py, example-2.py, ...
awk -v dir="$scratch" '
    /^    import / && !inside && previous == "" { inside = 1; file = dir "/example-" ++n ".py" }
    inside && /^[^ ]/ { inside = 0 }
    inside { line = $0; sub(/^    /, "", line); print line > file }
    { previous = $0 }' README.md
examples=("$scratch"/example-*.py)
[ ${#examples[@]} -eq 2 ] && [ -f "${examples[0]}" ] ||
    fail "README.md does not show two Python examples, one with numpy and one with Dask"
for example in "${examples[@]}"; do
    (cd "$folder" && PYTHONPATH="$root/build/python" "$PYTHON" "$example") ||
        fail "the README's Python example fails:$(echo; cat "$example")"
done
for written in dune-clahe.png equalized/dune.png equalized/tavi.png; do
    [ -s "$folder/$written" ] || fail "the README's Python examples do not write $written"
done

echo "-- every command the README shows is run by a test"
slurm_commands=$(bash tests/slurm_test.sh --commands) || fail "tests/slurm_test.sh --commands fails"
# The lines of the code blocks that start with a command, without their "$ " and "# comment";
# the programs' usage lines (histview <image-file>, bmpequalize [--method ...]) are not commands.
starts='scripts/[a-z_]+\.sh|build[a-z-]*/|cmake |cpack |ctest |cd |sudo |apt-get |c\+\+ '
starts+='|find_package\(|target_link_libraries\(|sed |cat |pkg-config |histview |bmpequalize '
starts+='|sbatch |jobid=\$\(sbatch '
shown=$(sed -n 's/^    \(\$ \)\{0,1\}//p' README.md | grep -E "^($starts)" |
    grep -Ev '^(histview|bmpequalize) (<|\[|-h \|)' | sed -E 's/[[:space:]]+# .*$//')
while IFS= read -r command; do
    case "$command" in
        "scripts/run.sh" | "scripts/run.sh FILE") ;;
        "scripts/test.sh" | "scripts/test.sh --quick") ;;
        "cmake --install build --prefix PREFIX" | "cd build && cpack -G DEB") ;;
        "apt-get install $debs" | "sudo apt-get install $debs") ;;
        "c++ -std=c++17 app.cpp \$(pkg-config --cflags --libs histview-image histview-dip)") ;;
        sbatch\ * | jobid=\$\(sbatch\ *)
            grep -qxF "$command" <<<"$slurm_commands" ||
                fail "'$command' is not a command tests/slurm_test.sh runs"
            ;;
        find_package\(* | target_link_libraries\(*)
            grep -qxF "$command" tests/consumer/CMakeLists.txt ||
                fail "'$command' is not a line of tests/consumer/CMakeLists.txt"
            ;;
        *)
            found=false
            for ran in "${example_commands[@]}"; do [ "$ran" != "$command" ] || found=true; done
            $found || fail "README.md shows a command no test runs: $command"
            ;;
    esac
done <<<"$shown"
rm -rf "$scratch"
echo "README test: passed"
