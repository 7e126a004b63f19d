#!/usr/bin/env bash
# olx against cp -a, rsync -a and rclone on the same disk, on several shapes
# of data, cold (page cache dropped before every timed run; needs root) and
# warm (sources read once beforehand). Every timed copy starts on an empty
# destination and ends with "sync". The tools take turns: in each of REPS
# rounds every tool copies once, and the figures are medians. Also measures
# the disk's sequential O_DIRECT read and write rates with fio (with the
# "big" shape) and olx's peak memory on every shape.
#
# Shapes (SHAPES lists the ones to run, separated by spaces or commas):
#   big   one file of BIG_MIB MiB
#   tree  TREE_FILES files of 1 byte to 64 KiB (log-uniform) in up to 320
#         directories (20 of 15 each), made from a fixed seed and kept in
#         BENCH_DIR
#   deep  30 nested directory levels of 3 such files each, also kept
#   src   /usr/include and every /usr/lib/python3* directory, given to each
#         tool as one list of sources in one command (rclone, which takes
#         one source, copies them one after the other in the same timed run)
#   doc   /usr/share/doc
#
# Environment:
#   BENCH_DIR   where data and copies are made (default /var/tmp/olx-bench)
#   SHAPES      shapes to run (default "big tree deep src doc")
#   BIG_MIB     size of the "big" file in MiB (default 2048)
#   TREE_FILES  number of files of the "tree" shape (default 20000)
#   REPS        rounds, cold and warm each (default 5)
#   MODES       which of "cold warm" to run (default both)
#   OLX_ARGS    extra olx options for every olx run (also for OLX_B)
#   OLX_B       path of a second olx build, timed as one more tool in the
#               same rounds and compared with this one (olx/olx_b)
#   OLX_B_ARGS  extra options for OLX_B alone; with OLX_B=build/olx the same
#               build is timed with and without them (OLX_B_ARGS="/progress
#               /json=/tmp/r.json" times what the status line and the result
#               document cost)
#   OLX_B_TTY   1: OLX_B runs with a pseudo-terminal as its console
#               (script(1)), as at a user's terminal, so that /progress draws
#               its line and counts the total
# rclone is left out (its figures read n/a) when it is not installed.
REPS="${REPS:-5}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
OUT="$BENCH_DIR/out"
SHAPES="${SHAPES:-big tree deep src doc}"
SHAPES="${SHAPES//,/ }"
export OLX_HOME="$BENCH_DIR/olxhome"
mkdir -p "$OLX_HOME"
can_drop || echo "note: not root, 'cold' runs keep the page cache" >&2

tools=(olx cp rsync)
if command -v rclone >/dev/null; then tools+=(rclone); fi
if [[ -n "${OLX_B:-}" ]]; then
  [[ -x "$OLX_B" ]] || { echo "OLX_B=$OLX_B is not an executable" >&2; exit 1; }
  tools+=(olx_b)
fi
declare -A title=([olx]="olx" [cp]="cp -a" [rsync]="rsync -a" [rclone]="rclone" [olx_b]="olx_b")

# The copy functions take the sources of a shape and copy each of them (a
# directory itself, not only its contents) into $OUT; they return the
# tool's status after the data is on the disk.
olx_with() {
  local bin=$1 rc=0
  shift
  "$bin" /cmd=force_copy /log=FALSE ${OLX_ARGS:-} "$@" /to="$OUT/" || rc=$?
  sync
  return "$rc"
}
cp_copy() {
  local rc=0
  cp -a "$@" "$OUT/" || rc=$?
  sync
  return "$rc"
}
rsync_copy() {
  local rc=0
  rsync -a "$@" "$OUT/" || rc=$?
  sync
  return "$rc"
}
rclone_copy() {
  local rc=0 s
  for s in "$@"; do
    if [[ -d "$s" ]]; then
      rclone copy --links "$s" "$OUT/$(basename "$s")" || rc=$?
    else
      rclone copy --links "$s" "$OUT/" || rc=$?
    fi
  done
  sync
  return "$rc"
}
run_olx() { olx_with "$OLX" "${SRC[@]}"; }
run_olx_b() {
  local rc=0
  if [[ -n "${OLX_B_TTY:-}" ]]; then
    # shellcheck disable=SC2086
    script -qec "$(printf '%q ' "$OLX_B" /cmd=force_copy /log=FALSE ${OLX_ARGS:-} ${OLX_B_ARGS:-} \
      "${SRC[@]}" /to="$OUT/")" /dev/null >/dev/null || rc=$?
    sync
    return "$rc"
  fi
  # shellcheck disable=SC2086
  OLX_ARGS="${OLX_ARGS:-} ${OLX_B_ARGS:-}" olx_with "$OLX_B" "${SRC[@]}"
}
run_cp() { cp_copy "${SRC[@]}"; }
run_rsync() { rsync_copy "${SRC[@]}"; }
run_rclone() { rclone_copy "${SRC[@]}"; }

# The first copy of each olx build is compared with its sources (names,
# bytes, link targets), so that a broken copy is never timed as a fast one.
same_as_sources() {
  local s
  for s in "${SRC[@]}"; do
    diff -r --no-dereference "$s" "$OUT/$(basename "$s")" >/dev/null || {
      echo "$1: the copy of $s differs from it" >&2
      exit 1
    }
  done
}
check_olx() { same_as_sources olx; }
check_olx_b() { same_as_sources olx_b; }

# Every timed copy starts on an empty destination, made untimed.
fresh() { rm -rf "$OUT"; mkdir -p "$OUT"; sync; }
export PREP=fresh
# Reads every source file once, so that warm runs find them in the cache.
read_sources() { find "${SRC[@]}" -type f -print0 | xargs -0r cat >/dev/null; }

peak_kib() {
  fresh
  /usr/bin/time -f "%M" "$1" /cmd=force_copy /log=FALSE ${OLX_ARGS:-} ${2:-} "${SRC[@]}" \
    /to="$OUT/" 2>&1 >/dev/null | tail -1
}

# describe: the number of files and directories and the size of SRC.
describe() {
  local files dirs size
  files=$(find "${SRC[@]}" -type f | wc -l)
  dirs=$(find "${SRC[@]}" -type d | wc -l)
  size=$(du -shc "${SRC[@]}" 2>/dev/null | tail -1 | cut -f1)
  echo "$files files, $dirs directories, $size"
}

declare -A T # T[shape,mode,tool]: median seconds
# Tools compared with olx: cp, rsync and rclone, and olx_b when given.
others=(cp rsync rclone)
if [[ -n "${OLX_B:-}" ]]; then others+=(olx_b); fi
summary=()
run_shape() {
  local shape=$1 label=$2 mode t c w line
  echo "== $shape: $label ($(describe)) =="
  for mode in ${MODES:-cold warm}; do
    if [[ $mode == warm ]]; then read_sources; fi
    MEDIAN=()
    rounds "$mode" "${tools[@]}"
    for t in "${tools[@]}"; do T[$shape,$mode,$t]=${MEDIAN[$t]}; done
  done
  printf "  %-9s %9s %9s\n" tool cold warm
  for t in olx "${others[@]}"; do
    printf "  %-9s %9s %9s\n" "${title[$t]}" "$(seconds_or_na "${T[$shape,cold,$t]:-}")" \
      "$(seconds_or_na "${T[$shape,warm,$t]:-}")"
  done
  printf "  ratios (cold, warm):"
  line=$(printf "%-6s" "$shape")
  for t in "${others[@]}"; do
    c=$(ratio "${T[$shape,cold,olx]:-}" "${T[$shape,cold,$t]:-}")
    w=$(ratio "${T[$shape,warm,olx]:-}" "${T[$shape,warm,$t]:-}")
    printf "  olx/%s %s, %s;" "$t" "$c" "$w"
    if [[ $t != rclone ]]; then line+=$(printf " %16s %16s" "$c" "$w"); fi
  done
  echo
  printf "  olx peak memory: %s KiB" "$(peak_kib "$OLX")"
  if [[ -n "${OLX_B:-}" ]]; then printf ", olx_b: %s KiB" "$(peak_kib "$OLX_B" "${OLX_B_ARGS:-}")"; fi
  echo
  summary+=("$line")
}

for shape in $SHAPES; do
  case $shape in
    big)
      make_file "$BENCH_DIR/big.bin" "${BIG_MIB:-2048}"
      SRC=("$BENCH_DIR/big.bin")
      mib=$(($(stat -c %s "$BENCH_DIR/big.bin") / 1048576))
      fio_read=$(fio_rate "$BENCH_DIR/big.bin" read)
      fio_file="$BENCH_DIR/fio-write.bin"
      make_file "$fio_file" "$mib"
      fio_write=$(fio_rate "$fio_file" write)
      fio_both=$(for ((i = 0; i < REPS; i++)); do
        drop_caches
        fio_at_once "$BENCH_DIR/big.bin" "$fio_file"
      done | median)
      rm -f "$fio_file"
      printf "disk: fio O_DIRECT read %.0f MiB/s, write %.0f MiB/s; both at once %.3fs\n" \
        "$fio_read" "$fio_write" "$fio_both"
      run_shape big "one $mib MiB file"
      if [[ -n "${T[big,cold,olx]:-}" ]]; then
        printf "  olx cold / fio reading and writing at once: %s\n" \
          "$(ratio "${T[big,cold,olx]}" "$fio_both")"
      fi
      ;;
    tree)
      make_shape wide "$BENCH_DIR/tree-log" "${TREE_FILES:-20000}"
      SRC=("$BENCH_DIR/tree-log")
      run_shape tree "small files, log-uniform sizes"
      ;;
    deep)
      make_shape deep "$BENCH_DIR/deep" 30
      SRC=("$BENCH_DIR/deep")
      run_shape deep "30 levels, 3 files each"
      ;;
    src)
      SRC=(/usr/include)
      for d in /usr/lib/python3*; do [[ -d $d ]] && SRC+=("$d"); done
      run_shape src "${SRC[*]}, one source list"
      ;;
    doc)
      SRC=(/usr/share/doc)
      run_shape doc "/usr/share/doc"
      ;;
    *)
      echo "unknown shape '$shape' (known: big tree deep src doc)" >&2
      exit 1
      ;;
  esac
done
rm -rf "$OUT"

echo "== summary: olx time / other tool's time, medians of $REPS rounds (below 1: olx is faster) =="
header=$(printf "%-6s %16s %16s %16s %16s" shape "olx/cp cold" "olx/cp warm" "olx/rsync cold" \
  "olx/rsync warm")
if [[ -n "${OLX_B:-}" ]]; then header+=$(printf " %16s %16s" "olx/olx_b cold" "olx/olx_b warm"); fi
echo "$header"
printf "%s\n" "${summary[@]}"
