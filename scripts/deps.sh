# Sourced by the scripts: installs the Debian packages a step needs, or says how to.
#
# ensure_packages PKG...: returns when every package is installed. As root it installs the missing
# ones with apt-get; otherwise it prints the one command that would and exits 1.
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
        exit 1
    fi
}

# Packages to build the viewer and run it.
BUILD_PACKAGES=(g++ make cmake pkg-config freeglut3-dev libx11-dev libpng-dev libjpeg62-turbo-dev
    libtiff-dev libwebp-dev libgif-dev)
