# Sourced by the scripts: installs the Debian packages a step needs, or says how to.
#
# ensure_packages PKG...: returns when every package is installed. As root it installs the missing
# ones with apt-get; otherwise it prints the command that would, in its sudo form and in the form
# for a root shell (a system without sudo), and exits 1.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages. Install them with:"
        echo "  sudo apt-get install -y ${missing[*]}"
        echo "or, as root (su -):"
        echo "  apt-get install -y ${missing[*]}"
        exit 1
    fi
}

# Packages to build the viewer and run it, and the Python module (pybind11, Python's headers,
# and numpy, which it imports); libtbb-dev: oneTBB, the threads dip shares an image's work among.
BUILD_PACKAGES=(g++ make cmake pkg-config freeglut3-dev libx11-dev libpng-dev libjpeg62-turbo-dev
    libtiff-dev libwebp-dev libgif-dev zlib1g-dev libtbb-dev pybind11-dev python3-dev python3-numpy)
# What each script adds to BUILD_PACKAGES: the tests (GoogleTest, the Xvfb stack of the window
# tests and xclip, which reads the viewer's clipboard back, desktop-file-utils for the desktop
# entry, ImageMagick as a reference, valgrind, the one-node Slurm cluster of the job array's test,
# pytest and Dask with its distributed scheduler for the Python module), the benchmarks and their
# peers (OpenCV, scikit-image, Dask), the viewer's memory measurement, and the install and package
# checks (dpkg-dev for dpkg-shlibdeps, file for CPack's search of the binaries, man-db for man -w,
# lintian).
TEST_PACKAGES=(libgtest-dev xvfb xdotool xclip desktop-file-utils x11-apps imagemagick xauth
    valgrind python3-pil slurmctld slurmd slurm-client python3-pytest python3-dask
    python3-distributed)
BENCH_PACKAGES=(libbenchmark-dev libopencv-dev python3-opencv imagemagick time python3-skimage
    python3-dask python3-distributed)
VIEWER_MEMORY_PACKAGES=(xvfb xdotool time python3-opencv)
INSTALL_TEST_PACKAGES=(pkg-config dpkg-dev file man-db lintian)

# The Python the scripts run, and the one the module is built for: Debian's own, the one
# python3-opencv and the other python3-* packages install into, whatever else is first on PATH.
# Named even before it is installed: a fresh machine gets it with the packages above, after this
# file is read.
PYTHON=/usr/bin/python3

# fuzz_toolchain: sets FUZZ_CXX (the clang++ to build the fuzz targets with) and FUZZ_PACKAGES
# (that clang and its sanitizer and libFuzzer runtime, libclang-rt-N-dev of the same major
# version N). N is the installed clang's, or else the one the distribution's clang package stands
# for, so that a release with another default clang builds as well.
fuzz_toolchain() {
    local major=""
    if command -v clang >/dev/null; then
        major=$(clang -dumpversion | cut -d. -f1)
    else
        if [ "$(id -u)" -eq 0 ] && ! apt-cache show clang >/dev/null 2>&1; then
            apt-get update -qq
        fi
        major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9]*\)$/\1/p' |
            head -n 1)
    fi
    if [ -z "$major" ]; then
        echo "No clang is installed, and the package lists name no clang-N for the clang package."
        exit 1
    fi
    FUZZ_CXX=clang++-$major
    FUZZ_PACKAGES=(clang-"$major" libclang-rt-"$major"-dev)
}
