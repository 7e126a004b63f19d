#!/usr/bin/env bash
# Mirror, delete and move runs, olx against the usual tools, cold (page
# cache dropped before every run; needs root), one run each by default:
#   - sync with nothing to do over a tree of SYNC_FILES entries, against
#     rsync -a --delete;
#   - sync after a tenth of the source's files were deleted (the copy still
#     has them), against the same rsync;
#   - delete of a tree of MOVE_FILES files, against rm -rf;
#   - move of that tree to another directory of the same disk, against
#     cp -a followed by rm -rf.
# Every timed run starts from the same state, restored untimed before it.
# Environment: BENCH_DIR (default /var/tmp/olx-bench), SYNC_FILES (200000),
# MOVE_FILES (20000), REPS (1).
REPS="${REPS:-1}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
NS="${SYNC_FILES:-200000}"
NM="${MOVE_FILES:-20000}"
export OLX_HOME="$BENCH_DIR/olxhome"
mkdir -p "$OLX_HOME"

SRC="$BENCH_DIR/sm-src-$NS"
SRC90="$BENCH_DIR/sm-src90-$NS"
MIRROR="$BENCH_DIR/sm-mirror"
TREE="$BENCH_DIR/sm-tree-$NM"
WORK="$BENCH_DIR/sm-work"
MOVED="$BENCH_DIR/sm-moved"

make_shape wide "$SRC" "$NS"
# The source with every tenth file gone; its files share the source's.
if [[ ! -f "$SRC90/.complete" ]]; then
  rm -rf "$SRC90"
  cp -al "$SRC" "$SRC90"
  find "$SRC90" -type f -name 'f*0.dat' -delete
  touch "$SRC90/.complete"
fi
make_shape wide "$TREE" "$NM"

olx_run() { "$OLX" /log=FALSE /filelog=FALSE "$@"; }
mirror_full() { rsync -a --delete "$SRC/" "$MIRROR/"; }
# differences SRC DST: what rsync would still change, leaving out the time of
# the destination directory itself, which olx does not set when it copies a
# directory's contents into it.
differences() {
  rsync -a --delete --dry-run --itemize-changes "$1/" "$2/" | grep -v '^\.d\.\.t\.\.\.\.\.\. \./$' || true
}
fresh_work() {
  rm -rf "$WORK" "$MOVED"
  cp -a "$TREE" "$WORK"
}

# 1. Nothing to do.
mirror_full
PREP=""
run_olx_noop() { olx_run /cmd=sync "$SRC" /to="$MIRROR"; }
run_rsync_noop() { rsync -a --delete "$SRC/" "$MIRROR/"; }
check_olx_noop() {
  [[ -z "$(differences "$SRC" "$MIRROR")" ]] ||
    { echo "olx sync left differences" >&2; exit 1; }
}
cold_rounds olx_noop rsync_noop

# 2. A tenth of the files to delete at the copy.
PREP=mirror_full
run_olx_del10() { olx_run /cmd=sync "$SRC90" /to="$MIRROR"; }
run_rsync_del10() { rsync -a --delete "$SRC90/" "$MIRROR/"; }
check_olx_del10() {
  [[ -z "$(differences "$SRC90" "$MIRROR")" ]] ||
    { echo "olx sync did not mirror the thinned source" >&2; exit 1; }
}
cold_rounds olx_del10 rsync_del10

# 3. Delete a tree.
PREP=fresh_work
run_olx_delete() { olx_run /cmd=delete "$WORK"; }
run_rm() { rm -rf "$WORK"; }
check_olx_delete() { [[ ! -e "$WORK" ]] || { echo "olx delete left $WORK" >&2; exit 1; }; }
cold_rounds olx_delete rm

# 4. Move a tree within the disk.
run_olx_move() { olx_run /cmd=move "$WORK" /to="$MOVED"; }
run_cp_rm() { cp -a "$WORK" "$MOVED" && rm -rf "$WORK"; }
check_olx_move() {
  [[ ! -e "$WORK/d00" ]] && diff -r "$TREE" "$MOVED" >/dev/null ||
    { echo "olx move did not move the tree" >&2; exit 1; }
}
cold_rounds olx_move cp_rm
rm -rf "$WORK" "$MOVED"

echo "== sync, delete and move, cold, median of $REPS =="
printf "  sync no-op (%d entries)    olx %s  rsync -a --delete %s  olx/rsync %s\n" "$NS" \
  "$(seconds_or_na "${COLD[olx_noop]}")" "$(seconds_or_na "${COLD[rsync_noop]}")" \
  "$(ratio "${COLD[olx_noop]}" "${COLD[rsync_noop]}")"
printf "  sync, 10%% deleted           olx %s  rsync -a --delete %s  olx/rsync %s\n" \
  "$(seconds_or_na "${COLD[olx_del10]}")" "$(seconds_or_na "${COLD[rsync_del10]}")" \
  "$(ratio "${COLD[olx_del10]}" "${COLD[rsync_del10]}")"
printf "  delete (%d files)          olx %s  rm -rf %s  olx/rm %s\n" "$NM" \
  "$(seconds_or_na "${COLD[olx_delete]}")" "$(seconds_or_na "${COLD[rm]}")" \
  "$(ratio "${COLD[olx_delete]}" "${COLD[rm]}")"
printf "  move (%d files, same disk) olx %s  cp -a + rm -rf %s  olx/(cp+rm) %s\n" "$NM" \
  "$(seconds_or_na "${COLD[olx_move]}")" "$(seconds_or_na "${COLD[cp_rm]}")" \
  "$(ratio "${COLD[olx_move]}" "${COLD[cp_rm]}")"
