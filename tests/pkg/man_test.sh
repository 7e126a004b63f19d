#!/bin/bash
# The man pages render without a warning, and they keep step with the
# programs: every command and option olx's --help and usage text name is in
# olx.1 (commands under COMMANDS or TEST MODE, options under OPTIONS), every
# option the page's OPTIONS section names is one the help or usage text
# knows, every settings key the page names is one the settings store reads,
# and every option of olxsum's usage text is in olxsum.1.
# Usage: man_test.sh OLX OLXSUM MAN_DIR SOURCE_DIR
set -euo pipefail
olx=$1 olxsum=$2 man_dir=$3 src_dir=$4
for t in groff man; do
  command -v "$t" >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }
done
T=$(mktemp -d "${TMPDIR:-/tmp}/olx-man-test.XXXXXX")
trap 'rm -rf "$T"' EXIT
export LC_ALL=C.UTF-8 MANWIDTH=80 OLX_HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
mkdir -p "$OLX_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- rendering ---
for page in olx.1 olxsum.1 olx-spread.1; do
  f="$man_dir/$page"
  [[ -s "$f" ]] || { fail "$f is missing"; continue; }
  grep -q '@[A-Z_]*@' "$f" && fail "$page: a build placeholder is left"
  groff -man -Tutf8 -wall -z "$f" 2>"$T/groff.err" || fail "$page: groff failed"
  [[ ! -s "$T/groff.err" ]] || fail "$page: groff warns: $(head -3 "$T/groff.err")"
  man --warnings -l "$f" >"$T/out" 2>"$T/man.err" || fail "$page: man -l failed"
  [[ ! -s "$T/man.err" ]] || fail "$page: man warns: $(head -3 "$T/man.err")"
  (($(wc -l <"$T/out") > 20)) || fail "$page: renders to almost nothing"
done

# The rendered page as plain text, not justified and without hyphens; section SECTION of it (up to the next
# heading at the left margin).
plain() { groff -man -Tascii -P-cbou -dAD=l -rHY=0 "$man_dir/$1" 2>/dev/null; }
section() { awk -v s="$2" '/^[A-Z]/ { on = ($0 == s) } on' <<<"$1"; }
# has TEXT WORD: WORD stands in TEXT on its own (not as part of a longer name).
has() { grep -q -E -- "(^|[^A-Za-z0-9_/-])$(sed 's/[][\.*^$]/\\&/g' <<<"$2")([^A-Za-z0-9_]|$)" <<<"$1"; }

olx_page=$(plain olx.1)
olx_options=$(section "$olx_page" OPTIONS)
olx_commands="$(section "$olx_page" COMMANDS)
$(section "$olx_page" "TEST MODE")"
[[ -n "$olx_options" && -n "$olx_commands" ]] || fail "olx.1 lacks its OPTIONS or COMMANDS section"

# --- every command and option of the help text is in the page ---
words=$("$src_dir/scripts/help-words.sh" "$olx")
(($(grep -c '^cmd ' <<<"$words") >= 14)) || fail "help-words.sh found too few commands"
(($(grep -c -E '^(opt|val) ' <<<"$words") >= 30)) || fail "help-words.sh found too few options"
while read -r kind w; do
  case "$kind" in
    cmd) has "$olx_commands" "$w" || fail "olx.1 does not describe the command $w" ;;
    opt | ign | lit) has "$olx_options" "$w" || fail "olx.1 does not describe the option $w" ;;
    val) has "$olx_options" "${w%=}=" || has "$olx_options" "${w%=}" ||
      fail "olx.1 does not describe the option $w" ;;
  esac
done <<<"$words"
# The usage text printed without arguments.
"$olx" | tr -d '\r' >"$T/usage" || true
usage_opts=$(sed -n '/Usage: olx/,$p' "$T/usage" | grep -o -E '/[a-z_0-9]+' | sort -u)
[[ -n "$usage_opts" ]] || fail "olx printed no usage text"
for w in $usage_opts; do
  has "$olx_options" "$w" || fail "olx.1 does not describe $w of the usage text"
done
"$olx" --help | tr -d '\r' >"$T/help"
# --- and the page names no option the program does not know ---
known=$(cat "$T/help" "$T/usage" | grep -o -E '/[a-z_0-9]+' | sort -u)
for w in $(grep -o -E '(^|[ (,])/[a-z][a-z_0-9]*' <<<"$olx_options" | grep -o -E '/[a-z_0-9]+' | sort -u); do
  grep -q -x -F -- "$w" <<<"$known" || fail "olx.1 describes $w, which olx --help does not know"
done

# --- settings keys named in the page exist ---
# The keys are the tags of the SETTINGS list: the line after each .TP.
keys=$(awk '/^\.SH/ { on = ($0 ~ /^\.SH SETTINGS/) } on && tag { print; tag = 0 } on && /^\.TP/ { tag = 1 }' \
  "$man_dir/olx.1" | sed -E 's/^\.[A-Z]+ //; s/"[^"]*"/ /g' | tr -s ' ' '\n' | grep -E '^[A-Za-z_0-9]+$')
(($(wc -w <<<"$keys") >= 20)) || fail "olx.1 SETTINGS names too few keys"
for k in $keys; do
  grep -rq --exclude="*_test.cc" -F "\"$k\"" "$src_dir/src/config" "$src_dir/src/app" ||
    fail "olx.1 names the settings key $k, which the settings store does not read"
done

# --- olxsum ---
sum_page=$(plain olxsum.1)
sum_options=$(section "$sum_page" OPTIONS)
# olxsum prints its usage text on standard error.
"$olxsum" --help 2>&1 | tr -d '\r' >"$T/sumhelp"
# Expand the usage text's forms: --(a|b) gives --a and --b, --word(s) gives
# --word and --words, -h|--help gives both.
sum_words=$(grep -o -E -- '-{1,2}[a-z_0-9]*(\([a-z_0-9|]+\))?' "$T/sumhelp" | awk '
  /\(/ {
    pre = $0; sub(/\(.*/, "", pre); alt = $0; sub(/.*\(/, "", alt); sub(/\)$/, "", alt)
    n = split(alt, a, "|")
    if (pre ~ /^-+$/) { for (i = 1; i <= n; i++) print pre a[i] }
    else { print pre; print pre a[1] }
    next
  }
  { print }' | sort -u)
(($(wc -l <<<"$sum_words") >= 12)) || fail "too few olxsum options found in its usage text"
for w in $sum_words; do
  has "$sum_options" "$w" || fail "olxsum.1 does not describe $w"
done

# --- olx-spread ---
spread_page=$(plain olx-spread.1)
spread_options=$(section "$spread_page" OPTIONS)
for w in $("$src_dir/scripts/olx-spread" --help | grep -o -E -- '(^| )-{1,2}[a-z][a-z-]*' | sort -u); do
  has "$spread_options" "$w" || fail "olx-spread.1 does not describe $w"
done

((failures == 0)) || exit 1
echo "man pages: rendered without warnings; $(wc -l <<<"$words") help words, $(wc -w <<<"$usage_opts") usage options, $(wc -w <<<"$keys") settings keys and $(wc -l <<<"$sum_words") olxsum options checked"
