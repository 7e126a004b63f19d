#!/bin/bash
# The Debian package made by cpack from a build directory.
#   deb_test.sh lintian BUILD_DIR  lintian reports no error (warnings are shown)
#   deb_test.sh install BUILD_DIR  (root) dpkg -i, the programs, man pages and
#                                  completion work, dpkg --purge leaves nothing
# The install case never leaves the package behind: it is purged on every
# way out, and a machine where olx is installed already is not touched.
set -euo pipefail
mode=$1 build=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
command -v cpack >/dev/null || skip "cpack is not installed"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
T=$(mktemp -d "${TMPDIR:-/tmp}/olx-deb-test.XXXXXX")
installed=0
cleanup() {
  ((installed)) && dpkg --purge olx >/dev/null 2>&1
  rm -rf "$T"
}
trap cleanup EXIT
# A signal (ctest's time-out, Ctrl-C) ends the script through the EXIT trap.
trap 'exit 143' TERM INT HUP
export OLX_HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
mkdir -p "$OLX_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

make_deb() {
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$T/pkg" >"$T/cpack.out" 2>&1 ||
    { cat "$T/cpack.out"; fail "cpack failed"; }
  deb=$(ls "$T"/pkg/olx_*.deb 2>/dev/null | head -n 1)
  [[ -n "$deb" ]] || fail "cpack made no .deb"
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ -n "$version" ]] || fail "no package version in $build/CPackConfig.cmake"

case "$mode" in
  lintian)
    command -v lintian >/dev/null || skip "lintian is not installed"
    make_deb
    # What the package must hold and say, before lintian's own checks.
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$T/contents"
    for f in /usr/bin/olx /usr/bin/olxsum /usr/bin/olx-spread /usr/share/man/man1/olx.1.gz \
      /usr/share/man/man1/olxsum.1.gz /usr/share/man/man1/olx-spread.1.gz \
      /usr/share/bash-completion/completions/olx /usr/share/bash-completion/completions/olxsum \
      /usr/share/doc/olx/README.md /usr/share/doc/olx/spread.md /usr/share/doc/olx/copyright \
      /usr/share/doc/olx/changelog.gz; do
      grep -q -x -F "$f" "$T/contents" || fail "the package lacks $f"
    done
    [[ "$(dpkg-deb -f "$deb" Package)" == olx ]] || fail "package name"
    [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "package version"
    depends=$(dpkg-deb -f "$deb" Depends)
    # shlibdeps found the linked libraries; the two loaded by name are named too.
    for d in libc6 libcurl libssl libxxhash; do
      [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
    done
    lintian --fail-on error "$deb" >"$T/lintian.out" 2>&1 || {
      cat "$T/lintian.out"
      fail "lintian reports errors"
    }
    grep -E '^[EW]:' "$T/lintian.out" || true
    echo "deb: $(basename "$deb") passes lintian ($(grep -c '^W:' "$T/lintian.out" || true) warnings)"
    ;;
  install)
    [[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
    if dpkg-query -W -f='${Status}' olx 2>/dev/null | grep -q 'installed'; then
      skip "a package olx is installed on this machine already; not touching it"
    fi
    make_deb
    installed=1
    dpkg -i "$deb" >"$T/dpkg.out" 2>&1 || { cat "$T/dpkg.out"; fail "dpkg -i failed"; }
    dpkg-query -L olx | sort >"$T/files"
    /usr/bin/olx --version | tr -d '\r' | grep -q "^olx ver$version\$" || fail "olx --version"
    /usr/bin/olxsum --version 2>&1 | grep -q "^OlxSum ver$version\$" || fail "olxsum --version"
    [[ "$(man -w olx)" == /usr/share/man/man1/olx.1.gz ]] || fail "man -w olx: $(man -w olx 2>&1)"
    man -w olxsum >/dev/null && man -w olx-spread >/dev/null || fail "man -w olxsum / olx-spread"
    MANWIDTH=80 man olx 2>/dev/null | grep -q 'verify_check' || fail "man olx shows no page"
    /usr/bin/olx-spread --help | grep -q -- '--sshloginfile' || fail "olx-spread --help"
    # bash-completion finds the completion of both programs by their names.
    if [[ -r /usr/share/bash-completion/bash_completion ]]; then
      bash -c 'source /usr/share/bash-completion/bash_completion
        __load_completion olx && __load_completion olxsum && complete -p olx olxsum' \
        >"$T/complete" 2>&1 || { cat "$T/complete"; fail "the completion does not load"; }
      grep -q -- '-F _olx olx' "$T/complete" && grep -q -- '-F _olxsum olxsum' "$T/complete" ||
        fail "completion functions: $(cat "$T/complete")"
    fi
    # A copy with the installed olx.
    mkdir -p "$T/src/d" && echo data >"$T/src/d/f"
    /usr/bin/olx /no_ui /verify "$T/src/" /to="$T/dst" || fail "the installed olx cannot copy"
    cmp "$T/src/d/f" "$T/dst/d/f" || fail "the installed olx copied wrongly"

    dpkg --purge olx >"$T/dpkg.out" 2>&1 || { cat "$T/dpkg.out"; fail "dpkg --purge failed"; }
    installed=0
    ! dpkg-query -W -f='${Status}' olx 2>/dev/null | grep -q 'installed' ||
      fail "olx is still installed after the purge"
    left=0
    while IFS= read -r f; do
      # Directories the package shares with others (/usr/bin...) stay.
      if [[ -e "$f" && ! -d "$f" ]] || [[ "$f" == /usr/share/doc/olx && -e "$f" ]]; then
        echo "left behind: $f" >&2
        left=1
      fi
    done <"$T/files"
    ((left == 0)) || fail "the purge left files behind"
    (($(wc -l <"$T/files") >= 12)) || fail "the package installed only $(wc -l <"$T/files") paths"
    echo "deb: installed, ran and purged $(basename "$deb"), nothing left"
    ;;
  *) fail "mode lintian or install, not $mode" ;;
esac
