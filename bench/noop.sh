#!/usr/bin/env bash
# A no-op "diff" run (everything already equal at the destination), olx
# against rsync's no-op run on the same tree, on two shapes: one directory
# of many entries (the destination listing and matching must stay linear) and
# a real-shaped tree of thousands of directories of about 100 entries each
# (where the time goes to reading inodes and directory blocks).
# The tools take turns: in each of REPS rounds, warm and then cold (page
# cache dropped before every run; needs root), every tool runs once.
# Environment: BENCH_DIR (default /var/tmp/olx-bench), NOOP_FILES (200000),
# NOOP_DIRS (2000 directories of 100 files), NOOP_SHAPES ("wide real"),
# REPS (3), OLX_B (path of a second olx build, timed as one more tool in the
# same rounds and compared with this one: olx/olx_b).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
N="${NOOP_FILES:-200000}"
NDIRS="${NOOP_DIRS:-2000}"
SHAPES="${NOOP_SHAPES:-wide real}"
export OLX_HOME="$BENCH_DIR/olxhome"
mkdir -p "$OLX_HOME"
if [[ -n "${OLX_B:-}" && ! -x "$OLX_B" ]]; then
  echo "OLX_B=$OLX_B is not an executable" >&2
  exit 1
fi

# make_wide DIR: N empty files in one directory.
make_wide() { (cd "$1" && seq -f "entry%06g" 1 "$N" | xargs touch); }
# make_real DIR: NDIRS directories of 100 empty files, 50 per parent.
make_real() {
  local d
  for ((d = 0; d < NDIRS; d++)); do
    mkdir -p "$1/p$((d / 50))/d$d"
    (cd "$1/p$((d / 50))/d$d" && seq -f "f%03g" 1 100 | xargs touch)
  done
}

# Without a trailing "/" on the destination olx copies the contents of SRC
# into DST, as rsync does with "SRC/".
noop_with() { "$1" /cmd=diff /log=FALSE /filelog=FALSE "$SRC" /to="$DST"; }
run_olx() { noop_with "$OLX"; }
run_olx_b() { noop_with "$OLX_B"; }
run_rsync() { rsync -a "$SRC/" "$DST/"; }
tools=(olx rsync)
if [[ -n "${OLX_B:-}" ]]; then tools+=(olx_b); fi

for shape in $SHAPES; do
  SRC="$BENCH_DIR/$shape"
  DST="$BENCH_DIR/$shape-copy"
  if [[ ! -f "$SRC/.complete" ]]; then
    rm -rf "$SRC" "$DST"
    mkdir -p "$SRC"
    "make_$shape" "$SRC"
    touch "$SRC/.complete"
  fi
  if [[ ! -d "$DST" ]]; then
    rsync -a "$SRC/" "$DST/"
  fi
  if [[ $shape == wide ]]; then label="one directory of $N entries"; else
    label="$NDIRS directories of 100 entries"; fi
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
  echo "== no-op diff over $label =="
  for t in "${tools[@]}"; do printf "  %-6s warm %7.3fs  cold %7.3fs\n" "$t" "${w[$t]}" "${c[$t]}"; done
  goal=0.50
  if [[ $shape == real ]]; then goal=0.60; fi
  echo "  ratios: olx/rsync warm $(ratio "${w[olx]}" "${w[rsync]}")  cold $(ratio "${c[olx]}" "${c[rsync]}")  (cold goal <= $goal)"
  if [[ -n "${OLX_B:-}" ]]; then
    echo "  ratios: olx/olx_b warm $(ratio "${w[olx]}" "${w[olx_b]}")  cold $(ratio "${c[olx]}" "${c[olx_b]}")"
  fi
done
