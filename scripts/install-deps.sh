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
    libvorbis-dev libogg-dev          # Ogg Vorbis sound data to WAV (vorbisfile)
    libxml2-dev                       # the console's text of the licence and notes pages (HTML parser)
    libcurl4-openssl-dev              # URL download
    libpopt-dev                       # the installer's command line
    libglib2.0-dev                    # GDBus: the completion notification on the session bus
    # outside programs the tests check us against
    python3 coreutils openssl xz-utils bzip2
    python3-pycryptodome              # Salsa20 keystream check of the IO units
    libxml2-utils                     # xmllint: well-formedness check of written XML text
    expat                             # xmlwf: expat's own well-formedness check of generated scripts
    libplist-utils                    # plistutil: binary information dictionaries for the version tests
    pigz                              # parallel gzip: the archive writer benchmark's yardstick
    bsdiff                            # bsdiff/bspatch: real difference patches for the patch applier
    vorbis-tools sox                  # oggenc/oggdec, soxi: Ogg streams made and decoded, WAV headers read
    mktorrent transmission-cli        # torrents made and read by outside tools (info hash checks)
    transmission-daemon               # a real client's half-finished download for the storage tests (its service stays off)
    python3-libtorrent                # bencode and info hash checks of the downloader
    util-linux                        # flock and unshare: instance mark and free-space checks
    attr                              # getfattr/setfattr: the Finder attributes of installed files
    nginx socat curl                  # HTTP servers the URL tests start themselves; curl as yardstick
    nftables iproute2                 # nft and ip: a silent address inside a network namespace of a test's own
    dos2unix                          # unix2dos, unix2mac: CR LF and CR forms of the patch lists
    inotify-tools                     # inotifywait: no staged change shows under its final name before the commit
    libfuse3-dev fuse3                # the power-cut tests' model file system (a FUSE server of the test's own; fusermount3)
    exfatprogs exfat-fuse             # mkfs.exfat and mount.exfat-fuse: installs onto exFAT (no no-replace rename, no links)
    opentracker                       # a real tracker answering the progress beacon's announces
    xorriso                           # ISO 9660 images with volume identifiers for the disc finder
    dbus python3-dbus                 # a private session bus and a stand-in notification service
    tmux                              # drives the console installer as a person would
    libgtk-3-dev xvfb xdotool imagemagick xdg-utils adwaita-icon-theme   # the windowed front end's controls; Xvfb, xdotool and ImageMagick check their pixels and pointer handling
    libwebkit2gtk-4.1-dev             # the windowed front end's web views (licence, notes and web pages)
    aria2                             # aria2c: a real peer that seeds to us and downloads from us, and announces to the tracker tests' trackers
    libavahi-compat-libdnssd-dev      # DNS-SD register, browse and resolve over avahi: local peers of the downloader
    avahi-daemon avahi-utils          # a daemon per network namespace of the local-peer tests, avahi-browse as check (services stay off)
    miniupnpd miniupnpd-nftables      # a real UPnP gateway in a router namespace of the port-mapping tests (service stays off)
    minissdpd miniupnpc               # the discovery daemon our client asks first, upnpc as check (service stays off)
    e2fsprogs xfsprogs btrfs-progs   # mkfs.ext4, mkfs.xfs, mkfs.btrfs: the disk images the remount and unmount tests install onto
    fuse2fs                           # ext4 images mounted through FUSE (their device number given at mount)
    exfatprogs exfat-fuse             # mkfs.exfat and mount.exfat-fuse: exFAT images through FUSE
)

# Packages of the npm registry, installed with npm (globally), one entry
# "name@version command" each. bittorrent-tracker stays at 10: later
# versions need a WebRTC module built from sources fetched outside the
# registry.
NPM_PACKAGES=(
    "bittorrent-tracker@10.0.12 bittorrent-tracker"   # a second real tracker for the tracker client's tests
)
# node and npm come from Debian where the machine has none of its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    PACKAGES+=(nodejs npm)
fi

# Installs what is missing of the npm list. It never fails the script: a
# package that cannot be had (no registry, not root) is reported, and the
# tests that need it skip.
install_npm_packages() {
    local entry package command
    for entry in "${NPM_PACKAGES[@]}"; do
        read -r package command <<<"$entry"
        if command -v "$command" >/dev/null 2>&1; then
            continue
        fi
        if [ "$(id -u)" -ne 0 ] || ! command -v npm >/dev/null 2>&1; then
            echo "install-deps: npm package $package missing (needs root and npm)" >&2
            continue
        fi
        echo "install-deps: installing $package with npm"
        timeout 600 npm install --global --no-fund --no-audit --loglevel=error "$package" ||
            echo "install-deps: npm could not install $package" >&2
    done
}

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#PACKAGES[@]} packages present"
    install_npm_packages
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run this script as root to install them" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# No package's service may start at install: tests start what they need
# themselves. A policy-rc.d of our own refuses every start while apt runs.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The daemon's own service stays off for later boots too: the storage tests
# start a daemon of their own, with a private configuration, on loopback.
if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now transmission-daemon.service >/dev/null 2>&1 || true
fi
if command -v update-rc.d >/dev/null 2>&1; then
    update-rc.d transmission-daemon disable >/dev/null 2>&1 || true
fi
# The same for avahi: the local-peer tests start a daemon of their own per
# network namespace, with a private configuration and bus.
if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
fi
if command -v update-rc.d >/dev/null 2>&1; then
    update-rc.d avahi-daemon disable >/dev/null 2>&1 || true
fi
# The same for the UPnP gateway and the discovery daemon: the port-mapping
# tests start their own inside network namespaces.
if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now miniupnpd.service minissdpd.service >/dev/null 2>&1 || true
fi
if command -v update-rc.d >/dev/null 2>&1; then
    update-rc.d miniupnpd disable >/dev/null 2>&1 || true
    update-rc.d minissdpd disable >/dev/null 2>&1 || true
fi

install_npm_packages
