#!/bin/bash
# Makes the bash completion file from its template, with the commands and
# option names of the olx given.
# Usage: make-completion.sh OLX TEMPLATE OUT
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
words=$("$here/help-words.sh" "$1")
cmds=$(awk '$1 == "cmd" { printf "%s%s", sep, $2; sep = " " }' <<<"$words")
opts="/cmd= $(awk '$1 == "opt" || $1 == "val" { printf "%s%s", sep, $2; sep = " " }' <<<"$words")"
[[ -n "$cmds" && -n "$opts" ]] || { echo "make-completion.sh: no commands or options found" >&2; exit 1; }
sed -e "s|@OLX_COMMANDS@|$cmds|" -e "s|@OLX_OPTIONS@|$opts|" "$2" >"$3.tmp"
mv "$3.tmp" "$3"
