#!/usr/bin/env bash
# Throttling: copies the same file with /speed= levels 11 (full), 5 and 1 and
# prints the time and rate each achieved. Level 5 must take clearly longer
# than full speed, and level 1 longer still.
# Environment: BENCH_DIR (data directory, default /var/tmp/olx-bench),
# SPEED_MIB (file size, default 96), REPS (runs per level, median; default 3).
# A copy that has not finished after 10 minutes stops the benchmark.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
SRC="$BENCH_DIR/speed-src"
mkdir -p "$SRC"
make_file "$SRC/data.bin" "${SPEED_MIB:-96}"
mib=$(( $(stat -c %s "$SRC/data.bin") / 1048576 ))
work=$(mktemp -d "$BENCH_DIR/speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
export OLX_HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$OLX_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# copy_once LEVEL: one copy into an empty destination; prints the seconds.
copy_once() {
  rm -rf "$work/dst"
  mkdir -p "$work/dst"
  drop_caches
  secs timeout 600 "$OLX" /cmd=force_copy /log=FALSE /filelog=FALSE "/speed=$1" "$SRC" "/to=$work/dst"
  cmp -s "$SRC/data.bin" "$work/dst/data.bin" || {
    echo "copy at level $1 failed or differs" >&2
    exit 1
  }
}

echo "== one ${mib} MiB file, /cmd=force_copy =="
declare -A t
for level in 11 5 1; do
  t[$level]=$(for ((i = 0; i < REPS; i++)); do copy_once "$level"; echo; done | median)
  [[ -n "${t[$level]}" ]] || exit 1
  printf "speed=%-2s %8.3fs %8.1f MiB/s\n" "$level" "${t[$level]}" "$(ratio "$mib" "${t[$level]}")"
done
echo "time ratios:"
echo "  speed=5 / speed=11 = $(ratio "${t[5]}" "${t[11]}")  (goal: clearly above 1)"
echo "  speed=1 / speed=5  = $(ratio "${t[1]}" "${t[5]}")  (goal: above 1)"
