#!/usr/bin/env bash
# olx's verified copies, the verify command and verify_check against the
# same work done by cp and xxh128sum, cold (page cache dropped before every
# timed run; needs root) on one disk. Every timed run that writes ends with
# "sync". Prints each time, the ratios (olx time / other time: below 1 olx is
# faster) and the peak memory (maximum resident set) of every olx run.
#
#   big      copy and read back one BIG_MIB MiB file: olx /verify (the
#            source read again, the default) against cp then xxh128sum of
#            source and copy; olx /verify with verifyMode=0 (the digest of
#            the copy's own read) against olx's plain copy
#   tree     the same copy and read back of TREE_FILES small files against
#            cp -a then xxh128sum of both trees
#   vcmd     the verify command over two equal trees of VTREE_FILES files of
#            VTREE_MIB MiB in all against xxh128sum over both trees
#   vcheck   verify_check over a copy of the TREE_FILES tree that carries
#            verify records against xxh128sum -c of a sums file of it
#
# Environment:
#   BENCH_DIR    where data and copies are made (default /var/tmp/olx-bench)
#   PARTS        parts to run (default "big tree vcmd vcheck")
#   BIG_MIB      size of the big file in MiB (default 2048)
#   TREE_FILES   files of the small-file tree (default 20000)
#   VTREE_MIB    size of each tree of the verify command in MiB (default 2048)
#   VTREE_FILES  files in it (default 16)
#   REPS         rounds (default 1)
REPS="${REPS:-1}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
OUT="$BENCH_DIR/vout"
PARTS="${PARTS:-big tree vcmd vcheck}"
PARTS="${PARTS//,/ }"
export OLX_HOME="$BENCH_DIR/olxhome-verify"
mkdir -p "$OLX_HOME"
can_drop || echo "note: not root, 'cold' runs keep the page cache" >&2

# settings KEY=VALUE...: the olx settings of the following runs.
settings() {
  {
    printf '[main]\r\nini_version=2\r\n'
    local kv
    for kv in "$@"; do printf '%s\r\n' "$kv"; done
  } >"$OLX_HOME/Ollivex2.ini"
}

fresh() { rm -rf "$OUT"; mkdir -p "$OUT"; sync; }

# An olx run; its status is kept and the data is on the disk when it returns.
olx_run() {
  local rc=0
  "$OLX" /log=FALSE /filelog=FALSE "$@" || rc=$?
  sync
  return "$rc"
}
cp_then_sum() {
  cp -a "$@" "$OUT/"
  sync
  local s
  for s in "$@"; do sum_tree "$s"; sum_tree "$OUT/$(basename "$s")"; done
}
# The digests of every file below (or of) a path.
sum_tree() { find "$1" -type f -print0 | xargs -0r xxh128sum >/dev/null; }

# peak ARGS...: maximum resident set of one olx run, in KiB.
peak() {
  /usr/bin/time -v "$OLX" /log=FALSE /filelog=FALSE "$@" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ { print $2 }'
}

for part in $PARTS; do
  case $part in
    big)
      make_file "$BENCH_DIR/big.bin" "${BIG_MIB:-2048}"
      SRC=("$BENCH_DIR/big.bin")
      echo "== big: one $(($(stat -c %s "$BENCH_DIR/big.bin") / 1048576)) MiB file =="
      export PREP=fresh
      run_olx_verify() { settings; olx_run /cmd=force_copy /verify "${SRC[@]}" /to="$OUT/"; }
      run_olx_verify0() {
        settings verifyMode=0
        olx_run /cmd=force_copy /verify "${SRC[@]}" /to="$OUT/"
      }
      run_olx_plain() { settings; olx_run /cmd=force_copy "${SRC[@]}" /to="$OUT/"; }
      run_cp_sum() { cp_then_sum "${SRC[@]}"; }
      cold_rounds olx_verify cp_sum olx_verify0 olx_plain
      printf '  %-34s %9s  vs %-30s %9s  ratio %s\n' "olx /verify (verifyMode=1)" \
        "$(seconds_or_na "${COLD[olx_verify]}")" "cp + xxh128sum of both" \
        "$(seconds_or_na "${COLD[cp_sum]}")" "$(ratio "${COLD[olx_verify]}" "${COLD[cp_sum]}")"
      printf '  %-34s %9s  vs %-30s %9s  ratio %s\n' "olx /verify (verifyMode=0)" \
        "$(seconds_or_na "${COLD[olx_verify0]}")" "olx plain copy" \
        "$(seconds_or_na "${COLD[olx_plain]}")" "$(ratio "${COLD[olx_verify0]}" "${COLD[olx_plain]}")"
      fresh
      settings
      printf "  peak memory: /verify %s KiB" "$(peak /cmd=force_copy /verify "${SRC[@]}" /to="$OUT/")"
      fresh
      settings verifyMode=0
      printf ", verifyMode=0 %s KiB" "$(peak /cmd=force_copy /verify "${SRC[@]}" /to="$OUT/")"
      fresh
      settings
      printf ", plain copy %s KiB\n" "$(peak /cmd=force_copy "${SRC[@]}" /to="$OUT/")"
      ;;
    tree)
      make_shape wide "$BENCH_DIR/tree-log" "${TREE_FILES:-20000}"
      SRC=("$BENCH_DIR/tree-log")
      echo "== tree: ${TREE_FILES:-20000} small files =="
      export PREP=fresh
      run_tolx_verify() { settings; olx_run /cmd=force_copy /verify "${SRC[@]}" /to="$OUT/"; }
      run_tcp_sum() { cp_then_sum "${SRC[@]}"; }
      cold_rounds tolx_verify tcp_sum
      printf '  %-34s %9s  vs %-30s %9s  ratio %s\n' "olx /verify" \
        "$(seconds_or_na "${COLD[tolx_verify]}")" "cp -a + xxh128sum of both" \
        "$(seconds_or_na "${COLD[tcp_sum]}")" "$(ratio "${COLD[tolx_verify]}" "${COLD[tcp_sum]}")"
      fresh
      settings
      printf "  peak memory: /verify %s KiB\n" \
        "$(peak /cmd=force_copy /verify "${SRC[@]}" /to="$OUT/")"
      ;;
    vcmd)
      vmib=${VTREE_MIB:-2048}
      vfiles=${VTREE_FILES:-16}
      vsrc="$BENCH_DIR/vtree-$vmib-$vfiles"
      if [[ ! -f "$vsrc.made" ]]; then
        rm -rf "$vsrc"
        mkdir -p "$vsrc"
        for ((i = 0; i < vfiles; i++)); do make_file "$vsrc/f$i" $((vmib / vfiles)); done
        touch "$vsrc.made"
      fi
      fresh
      cp -a "$vsrc" "$OUT/"
      sync
      vdst="$OUT/$(basename "$vsrc")"
      echo "== vcmd: two equal trees of $vfiles files, $vmib MiB each =="
      unset PREP
      run_verify_cmd() { settings; olx_run /cmd=verify "$vsrc/" /to="$vdst"; }
      run_sum_both() { sum_tree "$vsrc"; sum_tree "$vdst"; }
      check_verify_cmd() {
        "$OLX" /log=FALSE /cmd=verify "$vsrc/" /to="$vdst" 2>/dev/null |
          grep -q "^VerifyFiles= $vfiles" || { echo "verify command: not every pair verified" >&2; exit 1; }
      }
      cold_rounds verify_cmd sum_both
      printf '  %-34s %9s  vs %-30s %9s  ratio %s\n' "olx /cmd=verify" \
        "$(seconds_or_na "${COLD[verify_cmd]}")" "xxh128sum of both trees" \
        "$(seconds_or_na "${COLD[sum_both]}")" "$(ratio "${COLD[verify_cmd]}" "${COLD[sum_both]}")"
      settings
      printf "  peak memory: /cmd=verify %s KiB\n" "$(peak /cmd=verify "$vsrc/" /to="$vdst")"
      rm -rf "$OUT"
      ;;
    vcheck)
      make_shape wide "$BENCH_DIR/tree-log" "${TREE_FILES:-20000}"
      fresh
      settings
      # Untimed: a copy that carries records, and a sums file of it.
      olx_run /cmd=force_copy /verify /verifyinfo "$BENCH_DIR/tree-log" /to="$OUT/" >/dev/null 2>&1
      ctree="$OUT/tree-log"
      sums="$BENCH_DIR/tree-log.xxh128"
      (cd "$ctree" && find . -type f -print0 | xargs -0r xxh128sum) >"$sums"
      echo "== vcheck: ${TREE_FILES:-20000} files with verify records =="
      unset PREP
      run_verify_check() { olx_run /cmd=verify_check "$ctree/"; }
      run_sum_check() { (cd "$ctree" && xxh128sum --quiet -c "$sums"); }
      # A check that found no records would be timed as a fast one.
      check_verify_check() {
        local n
        n=$("$OLX" /log=FALSE /cmd=verify_check "$ctree/" 2>/dev/null | grep -c "^  VerifyOK: " || true)
        if ((n != ${TREE_FILES:-20000})); then
          echo "verify_check: $n of ${TREE_FILES:-20000} records checked (user extended attributes?)" >&2
          exit 1
        fi
      }
      cold_rounds verify_check sum_check
      printf '  %-34s %9s  vs %-30s %9s  ratio %s\n' "olx /cmd=verify_check" \
        "$(seconds_or_na "${COLD[verify_check]}")" "xxh128sum -c" \
        "$(seconds_or_na "${COLD[sum_check]}")" "$(ratio "${COLD[verify_check]}" "${COLD[sum_check]}")"
      printf "  peak memory: /cmd=verify_check %s KiB\n" "$(peak /cmd=verify_check "$ctree/")"
      rm -rf "$OUT" "$sums"
      ;;
    *)
      echo "unknown part '$part' (known: big tree vcmd vcheck)" >&2
      exit 1
      ;;
  esac
done
