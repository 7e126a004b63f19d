#!/usr/bin/env bash
# olx against cp -a, rsync -a and rclone on the same disk, cold (page cache
# dropped before every run; needs root) and warm: one large file, a tree of
# small files and /usr/share/doc as real data. Also measures the disk's
# sequential O_DIRECT read and write rates with fio and olx's peak memory.
# Environment: BENCH_DIR (default /var/tmp/olx-bench), BIG_MIB (2048),
# TREE_FILES (20000), REPS (3), OLX_ARGS (extra olx options).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
BIG="$BENCH_DIR/big.bin"
TREE="$BENCH_DIR/tree"
DOC=/usr/share/doc
OUT="$BENCH_DIR/out"
export OLX_HOME="$BENCH_DIR/olxhome"
mkdir -p "$OLX_HOME"
make_file "$BIG" "${BIG_MIB:-2048}"
make_tree "$TREE" "${TREE_FILES:-20000}"
can_drop || echo "note: not root, 'cold' runs keep the page cache" >&2

# Every timed copy starts on an empty destination (made untimed, see PREP)
# and ends when its data is on the disk.
fresh() { rm -rf "$OUT"; mkdir -p "$OUT"; sync; }
export PREP=fresh
olx_copy() { "$OLX" /cmd=force_copy /log=FALSE ${OLX_ARGS:-} "$1" /to="$OUT/"; sync; }
cp_copy() { cp -a "$1" "$OUT/"; sync; }
rsync_copy() { rsync -a "$1" "$OUT/"; sync; }
rclone_copy() { rclone copy --links "$1" "$OUT/$(basename "$1")" 2>/dev/null; sync; }

mib=$(( $(stat -c %s "$BIG") / 1048576 ))
fio_read=$(fio_rate "$BIG" read)
fio_file="$BENCH_DIR/fio-write.bin"
make_file "$fio_file" "$mib"
fio_write=$(fio_rate "$fio_file" write)
rm -f "$fio_file"
printf "disk: fio O_DIRECT read %.0f MiB/s, write %.0f MiB/s\n" "$fio_read" "$fio_write"

peak_kib() {
  fresh
  /usr/bin/time -f "%M" "$OLX" /cmd=force_copy /log=FALSE ${OLX_ARGS:-} "$1" /to="$OUT/" 2>&1 >/dev/null | tail -1
}

run_set() {
  local label=$1 src=$2
  local oc ow cc cw rc rw lc
  run_olx() { olx_copy "$src"; }
  run_cp() { cp_copy "$src"; }
  run_rsync() { rsync_copy "$src"; }
  run_rclone() { rclone_copy "$src"; }
  cold_rounds olx cp rsync rclone
  oc=${COLD[olx]}; cc=${COLD[cp]}; rc=${COLD[rsync]}; lc=${COLD[rclone]}
  ow=$(warm olx_copy "$src")
  cw=$(warm cp_copy "$src")
  rw=$(warm rsync_copy "$src")
  echo "== $label =="
  printf "  olx     cold %7.3fs  warm %7.3fs\n" "$oc" "$ow"
  printf "  cp -a   cold %7.3fs  warm %7.3fs\n" "$cc" "$cw"
  printf "  rsync   cold %7.3fs  warm %7.3fs\n" "$rc" "$rw"
  printf "  rclone  cold %7.3fs\n" "$lc"
  echo "  ratios: olx/cp cold $(ratio "$oc" "$cc")  warm $(ratio "$ow" "$cw");" \
    "olx/rsync cold $(ratio "$oc" "$rc")  warm $(ratio "$ow" "$rw"); olx/rclone cold $(ratio "$oc" "$lc")"
  echo "  olx peak memory: $(peak_kib "$src") KiB"
}

run_set "one ${mib} MiB file" "$BIG"
run_set "tree of $(find "$TREE" -type f | wc -l) small files" "$TREE"
run_set "$DOC ($(du -sh "$DOC" 2>/dev/null | cut -f1), $(find "$DOC" -type f | wc -l) files)" "$DOC"
rm -rf "$OUT"
