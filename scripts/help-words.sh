#!/bin/bash
# Prints the words of olx's --help text, one a line, as "KIND WORD":
#   cmd NAME        a command of /cmd=
#   opt /NAME       an option without a value
#   val /NAME=      an option that takes a value
#   ign /NAME       an option accepted and ignored, or refused, on Linux
#   lit WORD        --help, -h, --version
# The build makes the bash completion from it and the tests check the man
# page against it, so both follow the help text.
# Usage: help-words.sh OLX
set -euo pipefail
olx=$1
# olx --help creates a settings file; keep it out of the user's.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/olx-help.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
OLX_HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" "$olx" --help | tr -d '\r' >"$tmp/help"
[[ -s "$tmp/help" ]] || { echo "help-words.sh: $olx --help printed nothing" >&2; exit 1; }
awk '
  /^Ignored on Linux:/ { ignored = 1 }
  ignored {
    for (i = 1; i <= NF; i++) {
      w = $i; sub(/[.,:]+$/, "", w); sub(/=$/, "", w)
      if (w ~ /^\/[a-z_0-9]+$/) print "ign " w
    }
    next
  }
  /^  [\/-]/ {
    # The option column ends at the first run of two blanks.
    col = substr($0, 3); sub(/  .*/, "", col)
    n = split(col, parts, /, /)
    for (i = 1; i <= n; i++) {
      w = parts[i]
      if (w ~ /^-/) { print "lit " w; continue }
      if (w ~ /^\/cmd=/) { sub(/^\/cmd=/, "", w); print "cmd " w; continue }
      if (w ~ /^\/[a-z_0-9]+\[=/) { sub(/\[.*/, "", w); print "opt " w; print "val " w "="; continue }
      if (w ~ /^\/[a-z_0-9]+=/) { sub(/=.*/, "=", w); print "val " w; continue }
      if (w ~ /^\/[a-z_0-9]+$/) print "opt " w
    }
  }' "$tmp/help" | awk '!seen[$0]++'
