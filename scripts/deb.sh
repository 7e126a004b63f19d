#!/usr/bin/env bash
# Builds the Debian package olx_VERSION_ARCH.deb from the Release build (the
# one run.sh makes) and prints its path. Extra arguments go to cpack.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/packages.sh"
"$here/scripts/deps.sh" "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
build="$here/build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" >&2
(cd "$build" && cpack -G DEB "$@" >&2)
ls -t "$build"/olx_*.deb | head -n 1
