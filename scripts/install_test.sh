#!/usr/bin/env bash
# Checks that histview installs and packages like a library others can use, from a Release build
# (static libraries, no tests) in build-install/:
#   - `cmake --install` into a fresh prefix holds the programs, the libraries, exactly the three
#     public headers, the CMake package, the pkg-config files and the man pages;
#   - each installed header compiles alone; tests/consumer builds against the prefix with
#     find_package and, once more, with pkg-config, and both agree with bmpequalize's output;
#   - the man pages format without warnings; the version of project() is what the programs,
#     the man pages, the pkg-config files, the CMake package and the .deb all say;
#   - `cpack -G DEB` builds a .deb that lists those files and depends on freeglut and GL; as root
#     it is installed with apt-get, the programs and the man page are used from PATH, and the
#     package is removed again;
#   - a BUILD_SHARED_LIBS=ON build in build-install-shared/ installs libraries with a SONAME that
#     export only the names of the public headers, and the consumer runs against them.
# Exits non-zero, naming the check, at the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh

# dpkg-dev for dpkg-shlibdeps and file for CPack's search of the binaries; man-db for man -w.
ensure_packages "${BUILD_PACKAGES[@]}" pkg-config dpkg-dev file man-db

fail() {
    echo "install test: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(histview VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in project() of CMakeLists.txt"
sample="$root/data/tavi.bmp"

# build_and_install BUILD PREFIX CMAKE_ARGS...: a Release build of the libraries and programs,
# installed into PREFIX, which is made empty first.
build_and_install() {
    local build=$1 prefix=$2
    shift 2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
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
    "$out/consumer" "$sample" "$reference" ||
        fail "consumer ($out) does not equalize as bmpequalize"
}

echo "-- static libraries: build, install"
build="build-install"
prefix="$root/$build/prefix"
reference="$root/$build/reference.bmp"
build_and_install "$build" "$prefix"

expected_files="bin/bmpequalize
bin/histview
include/histview/Bmp.h
include/histview/gray.h
include/histview/histogram.h
include/histview/picture.h
include/histview/write.h
lib/cmake/histview/histviewConfig.cmake
lib/cmake/histview/histviewConfigVersion.cmake
lib/cmake/histview/histviewTargets-release.cmake
lib/cmake/histview/histviewTargets.cmake
lib/libhistview-dip.a
lib/libhistview-image.a
lib/pkgconfig/histview-dip.pc
lib/pkgconfig/histview-image.pc
share/man/man1/bmpequalize.1
share/man/man1/histview.1"
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected_files" ] ||
    fail "installed files differ:$(diff <(echo "$expected_files") <(echo "$installed") || true)"

for program in histview bmpequalize; do
    [ "$("$prefix/bin/$program" --version)" = "$program $version" ] ||
        fail "$program --version does not say $version"
    grep -q "^\.TH .* \"histview $version\"" "$prefix/share/man/man1/$program.1" ||
        fail "$program.1 does not carry version $version"
    warnings=$(groff -t -man -Tutf8 -ww -z "$prefix/share/man/man1/$program.1" 2>&1)
    [ -z "$warnings" ] || fail "$program.1: $warnings"
done
"$prefix/bin/bmpequalize" "$sample" "$reference" || fail "the installed bmpequalize fails"

echo "-- installed headers, each alone"
for header in Bmp.h gray.h picture.h write.h histogram.h; do
    echo "#include <histview/$header>" |
        c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -x c++ -c - \
            -o /dev/null ||
        fail "<histview/$header> does not compile alone"
done

echo "-- consumer with find_package(histview CONFIG)"
consume "$prefix" "$root/$build/consumer"

echo "-- consumer with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for module in histview-image histview-dip; do
    [ "$(pkg-config --modversion "$module")" = "$version" ] ||
        fail "pkg-config $module is not version $version"
done
# shellcheck disable=SC2046 # the flags are separate words
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.cpp \
    -o "$build/consumer-pc" $(pkg-config --static --cflags --libs histview-image histview-dip) ||
    fail "consumer: build with pkg-config failed"
unset PKG_CONFIG_PATH
"$build/consumer-pc" "$sample" "$reference" ||
    fail "consumer (pkg-config) does not equalize as bmpequalize"

echo "-- package"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || fail "cpack failed (see $build/cpack.log)"
deb="$root/$build/histview_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package $deb"
[ "$(dpkg-deb -f "$deb" Package Version)" = "Package: histview
Version: $version" ] || fail "package name or version wrong: $(dpkg-deb -f "$deb" Package Version)"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libglut' <<<"$depends" || fail "package does not depend on freeglut: $depends"
grep -Eq 'lib(gl1|opengl0|glx0)\b' <<<"$depends" || fail "package does not depend on GL: $depends"
listed=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' |
    LC_ALL=C sort)
[ "$listed" = "$expected_files" ] ||
    fail "package files differ:$(diff <(echo "$expected_files") <(echo "$listed") || true)"
echo "$(basename "$deb"): Depends: $depends"

if [ "$(id -u)" -ne 0 ]; then
    echo "-- not root: the package is not installed"
elif dpkg-query -W -f='${Status}' histview 2>/dev/null | grep -q "install ok installed"; then
    echo "-- a histview package is installed already: left alone, the package is not installed"
else
    echo "-- package installed with apt-get, used from PATH, removed"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >"$build/apt.log" 2>&1 ||
        fail "apt-get install failed (see $build/apt.log)"
    # The checks run in a subshell of their own, so that the package is removed whatever fails.
    set +e
    (
        set -e
        [ "$(command -v histview)" = /usr/bin/histview ]
        help=$(histview --help)
        [ "${help%%$'\n'*}" = "Usage: histview <BMP image-file>" ]
        if [ -f /usr/share/man/man1/bmpequalize.1 ]; then
            [ "$(man -w bmpequalize)" = /usr/share/man/man1/bmpequalize.1 ]
        elif grep -qs '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
            echo "man page check skipped: dpkg is set to drop /usr/share/man (/etc/dpkg/dpkg.cfg.d)"
        else
            echo "bmpequalize.1 was not installed" >&2
            exit 1
        fi
        bmpequalize "$sample" "$build/from-path.bmp"
        cmp "$build/from-path.bmp" "$reference"
    )
    status=$?
    set -e
    apt-get remove -y -qq -o DPkg::Lock::Timeout=600 histview >>"$build/apt.log" 2>&1 ||
        fail "apt-get remove failed (see $build/apt.log)"
    [ $status -eq 0 ] || fail "the installed package does not work from PATH"
fi

echo "-- shared libraries: build, install, SONAME, exports"
build="build-install-shared"
prefix="$root/$build/prefix"
build_and_install "$build" "$prefix" -DBUILD_SHARED_LIBS=ON
for lib in image dip; do
    so="$prefix/lib/libhistview-$lib.so"
    soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "libhistview-$lib.so.${version%%.*}" ] || fail "$so: SONAME '$soname'"
    # Only the public namespaces' names, and none of their kernels.
    exported=$(nm -D --defined-only "$so" | c++filt | cut -d' ' -f3-)
    unexpected=$(grep -v -e '^Image::Bmp::' -e '^Image::convertToGray(' -e '^dip::[a-zA-Z]*(' \
        -e '^Image::readPicture(' -e '^Image::write\(Png\|Pnm\|Bmp\)(' \
        -e '^Image::\(replaceFiles\|createFile\|installSignalCleanup\)(' <<<"$exported" || true)
    [ -z "$unexpected" ] || fail "$so exports more than its headers: $unexpected"
    ! grep -q kernels <<<"$exported" || fail "$so exports kernels"
done
for program in histview bmpequalize; do
    "$prefix/bin/$program" --version >/dev/null ||
        fail "the installed $program does not find its shared libraries"
done
consume "$prefix" "$root/$build/consumer"
echo "install test: passed"
