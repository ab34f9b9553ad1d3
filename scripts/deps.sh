# Installs the Debian packages named, those not yet installed, through
# apt-get (as root, or through sudo). Sourced by the other scripts.
install_missing() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    echo "Installing: ${missing[*]}"
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
        "${as_root[@]}" dpkg --add-architecture i386
    fi
    "${as_root[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Creates the Wine prefix named by WINEPREFIX and checks that it runs a
# program; a broken Wine stops the run with Wine's own message.
make_wine_prefix() {
    local log
    log=$(mktemp)
    if ! WINEDEBUG=err+all wineboot --init >"$log" 2>&1 || ! wineserver -w \
        || ! wine cmd /c exit 0 >>"$log" 2>&1; then
        echo "The Wine prefix $WINEPREFIX could not be made:" >&2
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

BUILD_PACKAGES=(cmake ninja-build g++ python3 libsqlite3-dev)
# The unversioned LLVM packages follow Debian's default clang, so no LLVM
# version is pinned here.
TEST_PACKAGES=(libgtest-dev nlohmann-json3-dev libbenchmark-dev valgrind strace
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386
    clang clang-tidy lld llvm libclang-rt-dev python3-prometheus-client prometheus-node-exporter
    python3-pytest python3-psutil python3-venv python3-pip python3-setuptools python3-wheel
    fuse3 libfuse2 python3-fusepy chromium time
    qemu-system-x86 busybox-static acpica-tools kmod cpio xz-utils
    systemd man-db mandoc lintian dpkg-dev pkg-config bash-completion zsh fish prometheus python3-yaml)
