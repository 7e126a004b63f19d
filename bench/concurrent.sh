#!/usr/bin/env bash
# Concurrent runs on one disk, and what coordinating them costs:
#   - two copies of a CONC_MIB MiB file (default 2048) on the same disk,
#     started together: queued by the run registry (the second waits for the
#     first) against the same two forced to run at once (/force_start); each
#     pair is timed from its start until both copies are done and synced,
#     cold (page cache dropped before every pair; needs root), in REPS rounds
#     (default 3) in which the two take turns;
#   - the registry's cost for a no-op run (one small file already equal at
#     the destination): NOOP_RUNS (default 200) runs with the registry
#     against as many without it (its directory left open to others, so
#     that the run does not use it), alternating, as medians and the median
#     of the paired differences; and the registry's steps for one run timed
#     inside one process (bench/registry_bench.cc), free of the noise of
#     starting processes.
# Environment: BENCH_DIR (default /var/tmp/olx-bench), CONC_MIB, REPS,
# NOOP_RUNS.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
MIB="${CONC_MIB:-2048}"
NOOP_RUNS="${NOOP_RUNS:-200}"
export OLX_HOME="$BENCH_DIR/olxhome"
RUNDIR="$BENCH_DIR/run"
OPENDIR="$BENCH_DIR/run-open"
mkdir -p "$OLX_HOME" "$RUNDIR" "$OPENDIR"
chmod 700 "$RUNDIR"
chmod 777 "$OPENDIR"
export XDG_RUNTIME_DIR="$RUNDIR"

W="$BENCH_DIR/conc"
mkdir -p "$W/src1" "$W/src2"
make_file "$W/src1/big1.bin" "$MIB"
make_file "$W/src2/big2.bin" "$MIB"
clean() { rm -rf "$W/dst1" "$W/dst2" "$W"/*.err; }
PREP=clean

olx_copy() { "$OLX" /log=FALSE /filelog=FALSE "$@"; }
# pair OPTION: both copies started together; both must succeed.
pair() {
  local p1 p2 rc=0
  olx_copy $1 "$W/src1" /to="$W/dst1" 2>"$W/1.err" &
  p1=$!
  olx_copy $1 "$W/src2" /to="$W/dst2" 2>"$W/2.err" &
  p2=$!
  wait "$p1" || rc=$?
  wait "$p2" || rc=$?
  sync
  return "$rc"
}
run_queued() { pair ""; }
run_forced() { pair /force_start; }
check_copies() {
  cmp -s "$W/src1/big1.bin" "$W/dst1/big1.bin" && cmp -s "$W/src2/big2.bin" "$W/dst2/big2.bin" ||
    { echo "a copy differs from its source" >&2; exit 1; }
}
check_queued() {
  check_copies
  grep -q "Waiting for other ollivex" "$W/1.err" "$W/2.err" ||
    { echo "neither queued copy waited for the other" >&2; exit 1; }
}
check_forced() {
  check_copies
  ! grep -q "Waiting for other ollivex" "$W/1.err" "$W/2.err" ||
    { echo "a forced copy waited" >&2; exit 1; }
}
cold_rounds queued forced
clean

# The no-op runs.
mkdir -p "$W/noop-src" "$W/noop-dst"
head -c 4096 /dev/urandom >"$W/noop-src/f"
olx_copy "$W/noop-src" /to="$W/noop-dst" >/dev/null 2>&1
NOOP=$(python3 - "$OLX" "$W/noop-src" "$W/noop-dst" "$RUNDIR" "$OPENDIR" "$NOOP_RUNS" <<'PY'
import os, statistics, subprocess, sys, time
olx, src, dst, private, open_dir, n = sys.argv[1:7]
def once(runtime):
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    t = time.perf_counter()
    r = subprocess.run([olx, "/log=FALSE", "/filelog=FALSE", src, "/to=" + dst], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    t = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit("a no-op run failed: " + r.stderr.decode(errors="replace"))
    return t, r.stderr
with_reg, without, diffs = [], [], []
for i in range(int(n)):
    a, err = once(private)
    if b"Run registry not used" in err:
        sys.exit("the private runtime directory was refused")
    b, err = once(open_dir)
    if b"Run registry not used" not in err:
        sys.exit("the open runtime directory was used")
    with_reg.append(a)
    without.append(b)
    diffs.append(a - b)
mw, mo = statistics.median(with_reg), statistics.median(without)
print("%.3f %.3f %.3f" % (mw * 1000, mo * 1000, statistics.median(diffs) * 1000))
PY
)
read -r NOOP_WITH NOOP_WITHOUT NOOP_COST <<<"$NOOP"
rm -rf "$W/noop-src" "$W/noop-dst"

# The registry's steps inside one process.
BB="$here/build-bench"
cmake -S "$here" -B "$BB" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLX_BUILD_TESTS=OFF \
  -DOLX_BUILD_BENCH=ON >/dev/null
cmake --build "$BB" --target registry_bench >/dev/null
MICRO=$(OLX_BENCH_PATH="$W" "$BB/registry_bench" --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_/ { gsub(/"/, "", $1); printf "%s %.1f %.1f\n", $1, $3, $4 }')

echo "== two ${MIB} MiB copies on one disk, started together, cold, median of $REPS =="
printf "  queued by the registry   %s\n" "$(seconds_or_na "${COLD[queued]}")"
printf "  forced (/force_start)    %s\n" "$(seconds_or_na "${COLD[forced]}")"
printf "  queued/forced            %s\n" "$(ratio "${COLD[queued]}" "${COLD[forced]}")"
echo "== no-op run, median of $NOOP_RUNS each =="
printf "  with the registry        %s ms\n" "$NOOP_WITH"
printf "  without it               %s ms\n" "$NOOP_WITHOUT"
printf "  the registry's cost      %s ms (median of the paired differences)\n" "$NOOP_COST"
echo "== the registry's steps for one run, inside one process =="
echo "$MICRO" | while read -r name real cpu; do
  printf "  %-28s %s us (cpu %s us)\n" "${name#BM_}" "$real" "$cpu"
done
