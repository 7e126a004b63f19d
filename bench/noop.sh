#!/usr/bin/env bash
# A no-op "diff" run over one directory of many entries (everything already
# equal at the destination), olx against rsync's no-op run on the same tree:
# the destination listing and matching must stay linear.
# The tools take turns: in each of REPS rounds, warm and then cold (page
# cache dropped before every run; needs root), every tool runs once.
# Environment: BENCH_DIR (default /var/tmp/olx-bench), NOOP_FILES (200000),
# REPS (3), OLX_B (path of a second olx build, timed as one more tool in the
# same rounds and compared with this one: olx/olx_b).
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
if [[ -n "${OLX_B:-}" && ! -x "$OLX_B" ]]; then
  echo "OLX_B=$OLX_B is not an executable" >&2
  exit 1
fi
# Without a trailing "/" on the destination olx copies the contents of SRC
# into DST, as rsync does with "SRC/".
noop_with() { "$1" /cmd=diff /log=FALSE /filelog=FALSE "$SRC" /to="$DST"; }
run_olx() { noop_with "$OLX"; }
run_olx_b() { noop_with "$OLX_B"; }
run_rsync() { rsync -a "$SRC/" "$DST/"; }
tools=(olx rsync)
if [[ -n "${OLX_B:-}" ]]; then tools+=(olx_b); fi
# Each olx build must find nothing to do.
for t in "${tools[@]}"; do
  if [[ $t == rsync ]]; then continue; fi
  summary=$("run_$t")
  grep -q "TotalFiles = 0 " <<<"$summary" || echo "$t copied something" >&2
done
declare -A w c
rounds warm "${tools[@]}"
for t in "${tools[@]}"; do w[$t]=${MEDIAN[$t]}; done
rounds cold "${tools[@]}"
for t in "${tools[@]}"; do c[$t]=${MEDIAN[$t]}; done
echo "== no-op diff over one directory of $N entries =="
for t in "${tools[@]}"; do printf "  %-6s warm %7.3fs  cold %7.3fs\n" "$t" "${w[$t]}" "${c[$t]}"; done
echo "  ratios: olx/rsync warm $(ratio "${w[olx]}" "${w[rsync]}")  cold $(ratio "${c[olx]}" "${c[rsync]}")  (goal <= 0.50)"
if [[ -n "${OLX_B:-}" ]]; then
  echo "  ratios: olx/olx_b warm $(ratio "${w[olx]}" "${w[olx_b]}")  cold $(ratio "${c[olx]}" "${c[olx_b]}")"
fi
