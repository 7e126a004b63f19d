#!/usr/bin/env bash
# Builds olx and olxsum (Release) and runs olx with the given arguments.
# "./run.sh olxsum ARGS..." runs olxsum instead.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/scripts/packages.sh"
"$here/scripts/deps.sh" "${BUILD_PACKAGES[@]}"
build="$here/build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" >&2
if [[ "${1:-}" == "olxsum" ]]; then
  shift
  exec "$build/olxsum" "$@"
fi
if [[ ! -x "$build/olx" ]]; then
  echo "run.sh: olx is not built yet; use ./run.sh olxsum ARGS..." >&2
  exit 255
fi
exec "$build/olx" "$@"
