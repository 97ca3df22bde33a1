#!/usr/bin/env bash
# Checks that histview installs and packages like a library others can use, from a Release build
# (static libraries, no tests) in build-install/:
#   - `cmake --install` into a fresh prefix holds the programs, the sample image, the libraries,
#     exactly the nine public headers, the CMake package, the pkg-config files, the gzipped man
#     pages, and each package's copyright file and changelog; histview without a file, run from
#     an empty folder, loads the sample installed with it (so too from the unpacked and the
#     installed package);
#   - each installed header compiles alone and is named in README.md; tests/consumer builds
#     against the prefix with find_package and, once more, with the README's pkg-config line
#     word for word (no --static), and both agree with bmpequalize's output;
#   - the man pages format without warnings; the version of project() is what the programs,
#     the man pages, the pkg-config files, the CMake package and the packages all say, and the
#     licence is named in the CMake package and the pkg-config files;
#   - the Python package is installed where the prefix's Python finds it (HISTVIEW_PYTHON_DIR of
#     the build), and Debian's python3 imports it from there, with the project's version, and
#     equalizes the sample as bmpequalize does;
#   - `cpack -G DEB` builds three packages: histview (the programs, man pages, sample image)
#     depends on freeglut, GL and oneTBB, libhistview-dev (headers, libraries, CMake package,
#     pkg-config files) on the decoders' and oneTBB's -dev packages, python3-histview (the Python package) on python3 of
#     the build's release, numpy and the decoders; each holds exactly its files, and lintian finds
#     no error in any. All are unpacked into a scratch root, where bmpequalize runs, tests/consumer
#     builds against libhistview-dev, with find_package and with the README's pkg-config line, and
#     python3 imports the package. As root all are installed with apt-get, the programs, the man
#     page and the sample are used from PATH, tests/consumer is built against the installed
#     libhistview-dev both ways, python3 imports histview from its own path, and the packages are
#     removed again;
#   - a BUILD_SHARED_LIBS=ON build in build-install-shared/ installs libraries with a SONAME that
#     export only the names of the public headers, and the consumer, built both ways, and the
#     Python module run against them.
# Exits non-zero, naming the check, at the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${INSTALL_TEST_PACKAGES[@]}"
# The interpreter the packages are built for, the one that imports them below.
python=$PYTHON

fail() {
    echo "install test: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(histview VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in project() of CMakeLists.txt"
release=$(sed -n 's/^set(HISTVIEW_DEBIAN_RELEASE \([0-9]*\))/\1/p' cmake/install.cmake)
[ -n "$release" ] || fail "no Debian revision in cmake/install.cmake"
sample="$root/data/tavi.bmp"
# The README's line that builds a program with pkg-config, run word for word below.
readme_link=$(sed -n 's/^    \(c++ .*\$(pkg-config .*)\)$/\1/p' README.md)
[ -n "$readme_link" ] && [ "$(wc -l <<<"$readme_link")" -eq 1 ] ||
    fail "README.md shows no one line c++ ... \$(pkg-config ...)"

# build_and_install PRESET BUILD PREFIX: a Release build of the libraries and programs with the
# configure preset PRESET, whose folder is BUILD, installed into PREFIX, which is made empty first.
build_and_install() {
    local preset=$1 build=$2 prefix=$3
    cmake --preset "$preset" -DHISTVIEW_PYTHON3="$python" >/dev/null
    cmake --build "$build" -j"$(nproc)" >/dev/null
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
}

# consume PREFIX OUT: builds tests/consumer against PREFIX with CMake in OUT and runs it on the
# sample, compared with the reference.
consume() {
    local prefix=$1 out=$2
    rm -rf "$out"
    cmake -S tests/consumer -B "$out" -DCMAKE_PREFIX_PATH="$prefix" >"$out.log" ||
        fail "consumer: configure failed (see $out.log)"
    grep -q "histview $version in $prefix/lib/cmake/histview" "$out.log" ||
        fail "consumer: did not find histview $version in $prefix (see $out.log)"
    cmake --build "$out" >>"$out.log" || fail "consumer: build failed (see $out.log)"
    "$out/app" "$sample" "$reference" ||
        fail "consumer ($out) does not equalize as bmpequalize"
}

# installed_sample_loads PROGRAM SAMPLE: PROGRAM, run without a file from an empty folder and with
# no display, loads SAMPLE, the sample installed with it: the line after its usage names it (by
# its real path) and no error line follows; it then ends where its window would open (freeglut
# cannot open the display).
installed_sample_loads() {
    local program=$1 sample=$2 empty out real
    real="$(cd "$(dirname "$sample")" && pwd -P)/$(basename "$sample")"
    empty=$(mktemp -d)
    out="$root/$build/no-argument.txt"
    (cd "$empty" && DISPLAY='' "$program" >"$out" 2>/dev/null) || true
    rmdir "$empty"
    grep -qxF "Use default image \"$real\"" "$out" && ! grep -q '^\[ERROR\]' "$out" ||
        fail "$program without a file does not load $real: $(cat "$out")"
}

# python_equalizes PACKAGES [LABEL]: python3, with PACKAGES as PYTHONPATH (empty: its own path),
# run from an empty folder, imports histview from PACKAGES (or from its own package folder), of
# the project's version, and its equalize gives the sample bmpequalize's bytes.
python_equalizes() {
    local packages=$1 empty out
    empty=$(mktemp -d)
    out=$(cd "$empty" && PYTHONPATH="$packages" "$python" -c '
import os, sys, histview
sample, reference, version = sys.argv[1:]
if histview.__version__ != version:
    sys.exit(f"histview.__version__ is {histview.__version__}, not {version}")
if (histview.equalize(histview.imread(sample)) != histview.imread(reference)).any():
    sys.exit("histview.equalize does not equalize the sample as bmpequalize")
print(os.path.dirname(os.path.dirname(os.path.realpath(histview.__file__))))
' "$sample" "$reference" "$version" 2>&1) || fail "python3 with PYTHONPATH='$packages': $out"
    rmdir "$empty"
    local wanted=${packages:-$2}
    [ "$out" = "$(realpath "$wanted")" ] || fail "python3 imports histview from $out, not $wanted"
}

# link_with_pkg_config PCDIR OUT: the README's pkg-config line, word for word, in a fresh folder
# OUT that holds tests/consumer's app.cpp, with PCDIR as PKG_CONFIG_PATH (empty: pkg-config's own
# search path); the a.out it links must equalize the sample as bmpequalize does. It runs with the
# .pc files' library folder on the library path, where a shared build's libraries are: a program
# linked by hand has no run path.
link_with_pkg_config() {
    local pcdir=$1 out=$2
    local run=("$out/a.out")
    [ -z "$pcdir" ] || run=(env LD_LIBRARY_PATH="$(dirname "$pcdir")" "$out/a.out")
    rm -rf "$out"
    mkdir -p "$out"
    cp tests/consumer/app.cpp "$out/"
    (
        unset PKG_CONFIG_PATH
        [ -z "$pcdir" ] || export PKG_CONFIG_PATH="$pcdir"
        cd "$out" && eval "$readme_link"
    ) >"$out.log" 2>&1 ||
        fail "the README's line '$readme_link' fails with the .pc files of" \
            "${pcdir:-the default search path} (see $out.log):$(echo; head -n 4 "$out.log")"
    "${run[@]}" "$sample" "$reference" ||
        fail "the program of the README's pkg-config line ($out) does not equalize as bmpequalize"
}

echo "-- static libraries: build, install"
build="build-install"
prefix="$root/$build/prefix"
reference="$root/$build/reference.bmp"
build_and_install install "$build" "$prefix"
python_dir=$(sed -n 's/^HISTVIEW_PYTHON_DIR:STRING=//p' "$build/CMakeCache.txt")
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
[ -n "$python_dir" ] && [ -n "$suffix" ] || fail "no Python package folder in $build/CMakeCache.txt"

# What each package holds; a plain install holds both.
program_files="bin/bmpequalize
bin/histview
share/applications/histview.desktop
share/doc/histview/changelog.Debian.gz
share/doc/histview/copyright
share/histview/tavi.bmp
share/icons/hicolor/scalable/apps/histview.svg
share/man/man1/bmpequalize.1.gz
share/man/man1/histview.1.gz"
dev_files="include/histview/Bmp.h
include/histview/colour.h
include/histview/gray.h
include/histview/histogram.h
include/histview/methods.h
include/histview/methods16.h
include/histview/picture.h
include/histview/tables.h
include/histview/write.h
lib/cmake/histview/histviewConfig.cmake
lib/cmake/histview/histviewConfigVersion.cmake
lib/cmake/histview/histviewTargets-release.cmake
lib/cmake/histview/histviewTargets.cmake
lib/libhistview-dip.a
lib/libhistview-image.a
lib/pkgconfig/histview-dip.pc
lib/pkgconfig/histview-image.pc
share/doc/libhistview-dev/changelog.Debian.gz
share/doc/libhistview-dev/copyright"
python_files="$python_dir/histview/__init__.py
$python_dir/histview/__init__.pyi
$python_dir/histview/_histview$suffix
$python_dir/histview/dask.py
$python_dir/histview/py.typed
share/doc/python3-histview/changelog.Debian.gz
share/doc/python3-histview/copyright"
expected_files=$(printf '%s\n%s\n%s\n' "$program_files" "$dev_files" "$python_files" |
    LC_ALL=C sort)
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected_files" ] ||
    fail "installed files differ:$(diff <(echo "$expected_files") <(echo "$installed") || true)"

for program in histview bmpequalize; do
    [ "$("$prefix/bin/$program" --version)" = "$program $version" ] ||
        fail "$program --version does not say $version"
    page=$(zcat "$prefix/share/man/man1/$program.1.gz")
    grep -q "^\.TH .* \"histview $version\"" <<<"$page" ||
        fail "$program.1 does not carry version $version"
    warnings=$(groff -t -man -Tutf8 -ww -z <<<"$page" 2>&1)
    [ -z "$warnings" ] || fail "$program.1: $warnings"
done
cmp "$prefix/share/histview/tavi.bmp" "$sample" || fail "the installed sample differs"
installed_sample_loads "$prefix/bin/histview" "$prefix/share/histview/tavi.bmp"
grep -q '^set(histview_LICENSE "MIT")$' "$prefix/lib/cmake/histview/histviewConfig.cmake" ||
    fail "the CMake package does not name the licence"
for doc in histview libhistview-dev python3-histview; do
    grep -q '^License: Expat$' "$prefix/share/doc/$doc/copyright" ||
        fail "share/doc/$doc/copyright does not name the licence"
    zcat "$prefix/share/doc/$doc/changelog.Debian.gz" | head -n 1 |
        grep -q "^histview ($version-$release) " ||
        fail "share/doc/$doc/changelog.Debian.gz does not start with version $version-$release"
done
"$prefix/bin/bmpequalize" "$sample" "$reference" || fail "the installed bmpequalize fails"

echo "-- the Python package from the prefix"
python_equalizes "$prefix/$python_dir"

echo "-- installed headers, each alone"
for header in Bmp.h gray.h picture.h write.h histogram.h methods.h colour.h tables.h methods16.h; do
    echo "#include <histview/$header>" |
        c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -x c++ -c - \
            -o /dev/null ||
        fail "<histview/$header> does not compile alone"
    grep -qF "<histview/$header>" README.md || fail "README.md does not name <histview/$header>"
done

echo "-- consumer with find_package(histview CONFIG)"
consume "$prefix" "$root/$build/consumer"

echo "-- consumer with the README's pkg-config line"
for module in histview-image histview-dip; do
    pc_version=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion "$module")
    [ "$pc_version" = "$version" ] || fail "pkg-config $module is $pc_version, not $version"
    grep -q '^License: MIT$' "$prefix/lib/pkgconfig/$module.pc" ||
        fail "$module.pc does not name the licence"
done
link_with_pkg_config "$prefix/lib/pkgconfig" "$root/$build/pkg-config"

echo "-- packages"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || fail "cpack failed (see $build/cpack.log)"
arch=$(dpkg --print-architecture)
deb="$root/$build/histview_${version}-${release}_$arch.deb"
dev="$root/$build/libhistview-dev_${version}-${release}_$arch.deb"
pydeb="$root/$build/python3-histview_${version}-${release}_$arch.deb"
# check_package DEB NAME FILES: DEB is package NAME of this version and holds exactly FILES, in
# any order.
check_package() {
    local deb=$1 name=$2 files
    files=$(LC_ALL=C sort <<<"$3")
    [ -f "$deb" ] || fail "no package $deb"
    [ "$(dpkg-deb -f "$deb" Package Version)" = "Package: $name
Version: $version-$release" ] ||
        fail "$name: package name or version wrong: $(dpkg-deb -f "$deb" Package Version)"
    local listed
    listed=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' |
        LC_ALL=C sort)
    [ "$listed" = "$files" ] ||
        fail "$name: package files differ:$(diff <(echo "$files") <(echo "$listed") || true)"
}
check_package "$deb" histview "$program_files"
check_package "$dev" libhistview-dev "$dev_files"
check_package "$pydeb" python3-histview "$python_files"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libglut' <<<"$depends" || fail "histview does not depend on freeglut: $depends"
grep -Eq 'lib(gl1|opengl0|glx0)\b' <<<"$depends" || fail "histview does not depend on GL: $depends"
# The decoders and oneTBB, which the programs link as shared libraries (libpng16-16, libtiff6,
# libtbb12, ...).
for decoder in libpng libjpeg libtiff libwebp libgif zlib1g libtbb; do
    grep -q "$decoder" <<<"$depends" || fail "histview does not depend on $decoder: $depends"
done
dev_depends=$(dpkg-deb -f "$dev" Depends)
for decoder in libpng-dev libjpeg libtiff-dev libwebp-dev libgif-dev zlib1g-dev libtbb-dev; do
    grep -q "$decoder" <<<"$dev_depends" ||
        fail "libhistview-dev does not depend on $decoder: $dev_depends"
done
py_depends=$(dpkg-deb -f "$pydeb" Depends)
release_of_python=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
for needed in "python3 (>= $release_of_python)" "python3-numpy" libpng libjpeg libstdc++; do
    grep -qF "$needed" <<<"$py_depends" ||
        fail "python3-histview does not depend on $needed: $py_depends"
done
echo "$(basename "$deb"): Depends: $depends"
echo "$(basename "$dev"): Depends: $dev_depends"
echo "$(basename "$pydeb"): Depends: $py_depends"
# Errors fail; warnings are printed. Two kinds are expected: initial-upload-closes-no-bugs (the
# changelog closes no request for packaging, as there is none) and, for libhistview-dev,
# pkg-config-unavailable-for-cross-compilation (the .pc files sit in lib/pkgconfig, not in the
# architecture's folder, since the libraries go to lib/ on every prefix).
lintian --fail-on error "$deb" "$dev" "$pydeb" >"$build/lintian.log" 2>&1 ||
    fail "lintian finds errors:$(echo; cat "$build/lintian.log")"
grep -v '^running with root privileges' "$build/lintian.log" | sed 's/^/lintian: /' || true

echo "-- packages unpacked into a scratch root, used from there"
scratch="$root/$build/scratch"
rm -rf "$scratch"
for package in "$deb" "$dev" "$pydeb"; do dpkg-deb -x "$package" "$scratch"; done
"$scratch/usr/bin/bmpequalize" "$scratch/usr/share/histview/tavi.bmp" "$build/from-scratch.bmp" ||
    fail "the packaged bmpequalize fails"
cmp "$build/from-scratch.bmp" "$reference" || fail "the packaged bmpequalize differs"
installed_sample_loads "$scratch/usr/bin/histview" "$scratch/usr/share/histview/tavi.bmp"
consume "$scratch/usr" "$root/$build/consumer-scratch"
link_with_pkg_config "$scratch/usr/lib/pkgconfig" "$root/$build/pkg-config-scratch"
python_equalizes "$scratch/usr/$python_dir"

installed_already=""
for name in histview libhistview-dev python3-histview; do
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
        installed_already+=" $name"
    fi
done
if [ "$(id -u)" -ne 0 ]; then
    echo "-- not root: the packages are not installed"
elif [ -n "$installed_already" ]; then
    echo "-- installed already:$installed_already; left alone, the packages are not installed"
else
    echo "-- packages installed with apt-get, used from PATH and by the consumer, removed"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" "$dev" "$pydeb" \
        >"$build/apt.log" 2>&1 ||
        fail "apt-get install failed (see $build/apt.log)"
    # The checks run in a subshell of their own, so that the packages are removed whatever fails.
    set +e
    (
        set -e
        [ "$(command -v histview)" = /usr/bin/histview ]
        help=$(histview --help)
        [ "${help%%$'\n'*}" = "Usage: histview <image-file>" ]
        grep -q /usr/share/histview/tavi.bmp <<<"$help"
        installed_sample_loads /usr/bin/histview /usr/share/histview/tavi.bmp
        if [ -f /usr/share/man/man1/bmpequalize.1.gz ]; then
            [ "$(man -w bmpequalize)" = /usr/share/man/man1/bmpequalize.1.gz ]
        elif grep -qs '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
            echo "man page check skipped: dpkg is set to drop /usr/share/man (/etc/dpkg/dpkg.cfg.d)"
        else
            echo "bmpequalize.1.gz was not installed" >&2
            exit 1
        fi
        bmpequalize /usr/share/histview/tavi.bmp "$build/from-path.bmp"
        cmp "$build/from-path.bmp" "$reference"
        consume /usr "$root/$build/consumer-deb"
        link_with_pkg_config "" "$root/$build/pkg-config-deb"
        python_equalizes "" "/usr/$python_dir"
    )
    status=$?
    set -e
    apt-get remove -y -qq -o DPkg::Lock::Timeout=600 histview libhistview-dev python3-histview \
        >>"$build/apt.log" 2>&1 || fail "apt-get remove failed (see $build/apt.log)"
    [ $status -eq 0 ] || fail "the installed packages do not work from PATH or for the consumer"
fi

echo "-- shared libraries: build, install, SONAME, exports"
build="build-install-shared"
prefix="$root/$build/prefix"
build_and_install install-shared "$build" "$prefix"
for lib in image dip; do
    so="$prefix/lib/libhistview-$lib.so"
    soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "libhistview-$lib.so.${version%%.*}" ] || fail "$so: SONAME '$soname'"
    # Only the public namespaces' names, and none of their kernels; a function returning a
    # std::string carries the ABI tag [abi:cxx11] before its parameters.
    exported=$(nm -D --defined-only "$so" | c++filt | cut -d' ' -f3-)
    unexpected=$(grep -v -e '^Image::Bmp::' -e '^Image::[a-zA-Z0-9]*\(\[abi:cxx11\]\)\?(' \
        -e '^dip::[a-zA-Z0-9]*(' <<<"$exported" || true)
    [ -z "$unexpected" ] || fail "$so exports more than its headers: $unexpected"
    ! grep -q kernels <<<"$exported" || fail "$so exports kernels"
done
for program in histview bmpequalize; do
    "$prefix/bin/$program" --version >/dev/null ||
        fail "the installed $program does not find its shared libraries"
done
consume "$prefix" "$root/$build/consumer"
# The module links the shared libraries and finds those of its install by its run path.
readelf -d "$prefix/$python_dir/histview/_histview$suffix" | grep -q 'NEEDED.*libhistview-dip' ||
    fail "the shared build's Python module does not link libhistview-dip.so"
python_equalizes "$prefix/$python_dir"
# A shared libhistview-image links the decoders itself, and libhistview-dip oneTBB: a program needs
# them only to link statically, so a plain --libs leaves them out.
shared_libs=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --libs histview-image histview-dip)
! grep -Eq -- '-l(png|jpeg|tiff|webp|gif|z|tbb)' <<<"$shared_libs" ||
    fail "the shared .pc files give the decoders or oneTBB to a dynamic link: $shared_libs"
link_with_pkg_config "$prefix/lib/pkgconfig" "$root/$build/pkg-config"
echo "install test: passed"
