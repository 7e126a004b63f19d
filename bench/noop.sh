#!/usr/bin/env bash
# A no-op "diff" run over one directory of many entries (everything already
# equal at the destination), olx against rsync's no-op run on the same tree:
# the destination listing and matching must stay linear.
# Environment: BENCH_DIR (default /var/tmp/olx-bench), NOOP_FILES (200000), REPS (3).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
N="${NOOP_FILES:-200000}"
SRC="$BENCH_DIR/wide"
DST="$BENCH_DIR/wide-copy"
export OLX_HOME="$BENCH_DIR/olxhome"
mkdir -p "$OLX_HOME"
if [[ ! -f "$SRC/.complete" ]]; then
  rm -rf "$SRC" "$DST"
  mkdir -p "$SRC"
  (cd "$SRC" && seq -f "entry%06g" 1 "$N" | xargs touch)
  touch "$SRC/.complete"
fi
if [[ ! -d "$DST" ]]; then
  rsync -a "$SRC/" "$DST/"
fi
# Without a trailing "/" on the destination olx copies the contents of SRC
# into DST, as rsync does with "SRC/".
olx_noop() { "$OLX" /cmd=diff /log=FALSE /filelog=FALSE "$SRC" /to="$DST"; }
rsync_noop() { rsync -a "$SRC/" "$DST/"; }
# Both must find nothing to do.
olx_noop | grep -q "TotalFiles = 0 " || { echo "olx copied something" >&2; }
ow=$(warm olx_noop); rw=$(warm rsync_noop)
run_olx() { olx_noop; }
run_rsync() { rsync_noop; }
cold_rounds olx rsync
oc=${COLD[olx]}; rc=${COLD[rsync]}
echo "== no-op diff over one directory of $N entries =="
printf "  olx    warm %7.3fs  cold %7.3fs\n" "$ow" "$oc"
printf "  rsync  warm %7.3fs  cold %7.3fs\n" "$rw" "$rc"
echo "  ratios: olx/rsync warm $(ratio "$ow" "$rw")  cold $(ratio "$oc" "$rc")  (goal <= 0.50)"
