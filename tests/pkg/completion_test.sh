#!/bin/bash
# Tab completion of olx and olxsum: the completion file is sourced into a
# shell with bash-completion and its functions are called with the words
# readline would hand them (which splits "/cmd=di" at the "=").
# Usage: completion_test.sh COMPLETION_FILE OLX SOURCE_DIR
set -o pipefail  # no -u: bash-completion is not written for it
completion=$1 olx=$2 src_dir=$3
bc=/usr/share/bash-completion/bash_completion
[[ -r "$bc" ]] || { echo "SKIP: bash-completion is not installed"; exit 77; }
T=$(mktemp -d "${TMPDIR:-/tmp}/olx-completion-test.XXXXXX")
trap 'rm -rf "$T"' EXIT
export OLX_HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
mkdir -p "$OLX_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir "$T/dir1" "$T/dir2"
touch "$T/dfile" "$T/list.txt" "$T/settings.ini"

# shellcheck disable=SC1090
source "$bc"
# shellcheck disable=SC1090
source "$completion"
failures=0

# run FUNC CWORD WORD... : sets COMPREPLY as bash would for the words, the
# cursor at the end of word CWORD.
run() {
  local fn=$1 cw=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$cw
  COMP_LINE=""
  local i
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    # readline keeps "=" and the words around it together in the line.
    if ((i > 0)) && [[ "${COMP_WORDS[i]}" != "=" && "${COMP_WORDS[i - 1]}" != "=" ]]; then
      COMP_LINE+=" "
    fi
    COMP_LINE+=${COMP_WORDS[i]}
  done
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[cw]}" "${COMP_WORDS[cw - 1]:-}"
}
# expect NAME "EXPECTED WORDS" FUNC CWORD WORD...: COMPREPLY, sorted, is
# exactly the expected words.
expect() {
  local name=$1 want=$2
  shift 2
  run "$@"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ "$got" != "$want" ]]; then
    echo "FAIL: $name: got [$got], want [$want]" >&2
    failures=$((failures + 1))
  fi
}

#      name                  expected                           function cword words
expect "command after /cmd=" "verify verify_read verify_check"    _olx 3 olx /cmd = ve
expect "command after --cmd=" "sync sync_update"                   _olx 3 olx --cmd = sync
expect "all commands"        "$(awk '$1=="cmd"{print $2}' <<<"$("$src_dir/scripts/help-words.sh" "$olx")" | tr '\n' ' ')" \
                                                                  _olx 3 olx /cmd = ""
expect "option, / spelling"  "/verify /verifyinfo"                _olx 1 olx /verif
expect "option, -- spelling" "--verify --verifyinfo"              _olx 1 olx --verif
expect "option with a value" "/srcfile= /srcfile_w="              _olx 1 olx /srcf
expect "speed values"        "autoslow"                           _olx 3 olx /speed = a
expect "disk_mode values"    "same"                               _olx 3 olx --disk_mode = s
expect "directories after /to=" "$T/dir1 $T/dir2"                 _olx 3 olx /to = "$T/d"
expect "files after /srcfile=" "$T/list.txt"                      _olx 3 olx /srcfile = "$T/l"
expect "files after /ini="   "$T/settings.ini"                    _olx 3 olx /ini = "$T/s"
expect "a source path"       "$T/dir1 $T/dir2 $T/dfile"           _olx 1 olx "$T/d"
expect "a source after options" "$T/dir1 $T/dir2 $T/dfile"        _olx 3 olx /cmd=diff /verify "$T/d"
expect "after -- only paths" "$T/dir1 $T/dir2 $T/dfile"           _olx 2 olx -- "$T/d"
expect "olxsum digests"      "--sha3_256 --sha3_512"              _olxsum 1 olxsum --sha3
expect "olxsum recursive"    "--recursive"                        _olxsum 1 olxsum --rec
expect "olxsum path"         "$T/dir1 $T/dir2 $T/dfile"           _olxsum 2 olxsum --md5 "$T/d"

# Without "=" among the word breaks the whole word is completed.
saved=$COMP_WORDBREAKS
COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
expect "no = break: command" "/cmd=verify /cmd=verify_read /cmd=verify_check" _olx 1 olx /cmd=ve
expect "no = break: /to=" "/to=$T/dir1 /to=$T/dir2"               _olx 1 olx "/to=$T/d"
COMP_WORDBREAKS=$saved

# Every option of the help text is offered, in both spellings.
run _olx 1 olx /
slash=" ${COMPREPLY[*]} "
run _olx 1 olx --
dashes=" ${COMPREPLY[*]} "
n=0
while read -r kind w; do
  [[ "$kind" == opt || "$kind" == val ]] || continue
  n=$((n + 1))
  [[ "$slash" == *" $w "* ]] || { echo "FAIL: $w is not offered after /" >&2; failures=$((failures + 1)); }
  [[ "$dashes" == *" --${w#/} "* ]] || { echo "FAIL: --${w#/} is not offered after --" >&2; failures=$((failures + 1)); }
done < <("$src_dir/scripts/help-words.sh" "$olx")
((n >= 30)) || { echo "FAIL: only $n options in the help text" >&2; failures=$((failures + 1)); }
# The options olx ignores on Linux are not offered.
[[ "$slash" != *" /balloon "* ]] || { echo "FAIL: /balloon is offered" >&2; failures=$((failures + 1)); }

((failures == 0)) || exit 1
echo "completion: all cases passed, $n options offered in both spellings"
