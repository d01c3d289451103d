#!/bin/bash
# Installs every Debian package the project needs to build, test and benchmark.
# Run as root. Packages that are already installed are skipped.
# Every subsystem adds its packages to the list below, and nowhere else.
set -euo pipefail

PACKAGES=(
    # toolchain and build
    build-essential g++ cmake ninja-build pkg-config
    clang libclang-rt-14-dev          # libFuzzer targets
    # test and benchmark frameworks
    libgtest-dev libgmock-dev libbenchmark-dev
    # libraries
    zlib1g-dev libbz2-dev liblzma-dev libcrypto++-dev libexpat1-dev
    libpcre2-dev libplist-dev         # version folders by pattern; bundle information dictionaries
    # outside programs the tests check us against
    python3 coreutils openssl xz-utils bzip2
    python3-pycryptodome              # Salsa20 keystream check of the IO units
    libxml2-utils                     # xmllint: well-formedness check of written XML text
    libplist-utils                    # plistutil: binary information dictionaries for the version tests
    pigz                              # parallel gzip: the archive writer benchmark's yardstick
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#PACKAGES[@]} packages present"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run this script as root to install them" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
