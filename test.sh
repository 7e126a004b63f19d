#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through ctest. Extra arguments go to ctest (e.g. -R Digest).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/scripts/packages.sh"
"$here/scripts/deps.sh" "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
build="${OLX_TEST_BUILD:-$here/build-asan}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLX_SANITIZE=address \
  -DOLX_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
# The thread-safety annotations are checked by clang: the whole tree is
# compiled (not linked) with -Wthread-safety -Werror, so that a member
# touched without the lock it is guarded by fails the run.
clang_build="${OLX_CLANG_BUILD:-$here/build-clang}"
CC=clang CXX=clang++ cmake -S "$here" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" -DOLX_BUILD_TESTS=ON >/dev/null
mapfile -t objects < <(ninja -C "$clang_build" -t targets all | grep -o '^[^:]*\.o')
ninja -C "$clang_build" "${objects[@]}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j2 --timeout 600 "$@"
