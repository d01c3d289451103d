#!/bin/bash
# The installer's main job on a fresh machine: installs the dependencies,
# builds the console installer and the sample product (Release, no tests),
# and installs the sample product, showing the progress on the terminal.
# The installer runs as a launcher starts it: "--tomes" names the sample's
# tomes folder (start-up finds its text tables in the internal archive
# there), "--destination" the folder of an unattended run; start-up, the
# engine and the shutdown run as in any launch.
#
#   scripts/install-sample.sh [folder]
#
# With a folder the product goes straight into it (the folder is made when
# missing; the one question is whether to replace files already there, as
# over an earlier install). Without one the installer asks as it would a
# person: the licence (type "agree"), then the folder (Enter takes the one
# it proposes). It prints where the product went; the exit status is the
# installer's (0 only after a successful install).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/install-deps.sh"
else
    "$root/scripts/install-deps.sh" || { echo "install-sample: run as root once to install the packages" >&2; exit 1; }
fi

build="$root/build/release"
echo "== building the installer and the sample product"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOLIN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tarvolin-installer SampleProduct

installer="$build/Installer/Source/Console/tarvolin-installer"
tomes="$build/SampleProduct/tomes"
echo "== installing the sample product"
if [ "$#" -ge 1 ]; then
    mkdir -p -- "$1"
    exec "$installer" --tomes="$tomes" --destination="$(cd -- "$1" && pwd)"
fi
exec "$installer" --tomes="$tomes"
