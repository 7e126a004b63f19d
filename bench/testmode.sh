#!/usr/bin/env bash
# The drive test (/cmd=test) against fio and f3 on the same disk:
#   1. one TM_MIB file written: olx w=SIZE,1,1 against fio --rw=write
#      (O_DIRECT, 1 MiB, 8 in flight); goal: olx's rate at least 0.9 of fio's
#   2. that file read back: olx r= against fio --rw=read; goal: at least 0.9
#   3. 20,000 files of 16 KiB: olx w=16K,100,200 against fio writing as many
#      files of that size (a reference figure)
#   4. a TM_MIB write-and-read test: olx w=1G,N,1 then r= against f3write +
#      f3read on the same directory; goal: olx takes at most 0.5 of f3's time
# Every timed write ends with sync; reads start from a dropped page cache.
# Rounds alternate the tools (see rounds in common.sh); medians are printed.
# Environment: BENCH_DIR (data directory, default /var/tmp/olx-bench), TM_MIB
# (default 2048, a multiple of 1024), REPS (rounds, default 3).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$here/scripts/deps.sh" fio f3
OLX="$BUILD/olx"
MIB="${TM_MIB:-2048}"
GIBS=$((MIB / 1024))
work=$(mktemp -d "$BENCH_DIR/testmode.XXXXXX")
trap 'rm -rf "$work"' EXIT
export OLX_HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$OLX_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[main]\r\nini_version=2\r\ntest_mode=1\r\n' >"$OLX_HOME/Ollivex2.ini"
olx_test() { timeout 1800 "$OLX" /cmd=test /log=FALSE /filelog=FALSE "$1" "/to=$2"; }
fio_job() {
  fio --ioengine=io_uring --direct=1 --bs=1M --iodepth=8 --output-format=terse \
    --terse-version=3 "$@" >/dev/null
}
fresh() { rm -rf "$1" && mkdir -p "$1"; }

echo "== ${MIB} MiB, one file: write =="
run_olx_write() { fresh "$work/o" && olx_test "w=${MIB}M,1,1" "$work/o" && sync; }
run_fio_write() { fresh "$work/f" && fio_job --name=w --filename="$work/f/w.bin" --rw=write --size="${MIB}M" && sync; }
check_olx_write() {
  [[ $(stat -c %s "$work/o/dname_0/fname_0") -eq $((MIB * 1048576)) ]] || {
    echo "olx wrote no ${MIB} MiB test file" >&2
    exit 1
  }
}
rounds cold olx_write fio_write
w_olx=$(ratio "$MIB" "${MEDIAN[olx_write]}")
w_fio=$(ratio "$MIB" "${MEDIAN[fio_write]}")
printf "olx w=%sM,1,1 %8.3fs %8s MiB/s\n" "$MIB" "${MEDIAN[olx_write]}" "$w_olx"
printf "fio --rw=write %8.3fs %8s MiB/s\n" "${MEDIAN[fio_write]}" "$w_fio"

echo "== ${MIB} MiB, one file: read =="
run_olx_write >/dev/null
run_olx_rd() { olx_test "r=" "$work/o"; }
check_olx_rd() {
  local out
  out=$(olx_test "r=" "$work/o" 2>&1) || {
    echo "olx r= failed: $out" >&2
    exit 1
  }
}
# fio reads the very file olx wrote. (Not named fio_read: rounds gives that
# name a meaning of its own.)
run_fio_rd() { fio_job --name=r --filename="$work/o/dname_0/fname_0" --rw=read --size="${MIB}M" --readonly; }
rounds cold olx_rd fio_rd
r_olx=$(ratio "$MIB" "${MEDIAN[olx_rd]}")
r_fio=$(ratio "$MIB" "${MEDIAN[fio_rd]}")
printf "olx r=        %8.3fs %8s MiB/s\n" "${MEDIAN[olx_rd]}" "$r_olx"
printf "fio --rw=read %8.3fs %8s MiB/s\n" "${MEDIAN[fio_rd]}" "$r_fio"
rm -rf "$work/o" "$work/f"

echo "== 20,000 files of 16 KiB: write =="
run_olx_small() { fresh "$work/o" && olx_test "w=16K,100,200" "$work/o" && sync; }
run_fio_small() {
  fresh "$work/f" && fio --ioengine=io_uring --direct=1 --iodepth=8 --bs=16k --rw=write \
    --name=small --directory="$work/f" --nrfiles=20000 --filesize=16k --openfiles=64 \
    --file_service_type=sequential --output-format=terse --terse-version=3 >/dev/null && sync
}
check_olx_small() {
  [[ $(find "$work/o" -type f | wc -l) -eq 20000 ]] || {
    echo "olx did not write 20,000 files" >&2
    exit 1
  }
}
rounds cold olx_small fio_small
printf "olx w=16K,100,200 %8.3fs %8s files/s\n" "${MEDIAN[olx_small]}" "$(ratio 20000 "${MEDIAN[olx_small]}")"
printf "fio 20000 x 16k   %8.3fs %8s files/s\n" "${MEDIAN[fio_small]}" "$(ratio 20000 "${MEDIAN[fio_small]}")"
rm -rf "$work/o" "$work/f"

echo "== ${MIB} MiB write and read test =="
run_olx_wr() {
  fresh "$work/o" && olx_test "w=1G,${GIBS},1" "$work/o" && sync && drop_caches &&
    olx_test "r=" "$work/o"
}
run_f3() { fresh "$work/f" && f3write --end-at="$GIBS" "$work/f" && sync && drop_caches && f3read "$work/f"; }
rounds cold olx_wr f3
printf "olx w=1G,%s,1 + r= %8.3fs\n" "$GIBS" "${MEDIAN[olx_wr]}"
printf "f3write + f3read  %8.3fs\n" "${MEDIAN[f3]}"

echo "ratios:"
echo "  write: olx / fio rate = $(ratio "$w_olx" "$w_fio")  (goal: at least 0.9)"
echo "  read:  olx / fio rate = $(ratio "$r_olx" "$r_fio")  (goal: at least 0.9)"
echo "  20,000 files: olx / fio time = $(ratio "${MEDIAN[olx_small]}" "${MEDIAN[fio_small]}")  (reference)"
echo "  write+read: olx / f3 time = $(ratio "${MEDIAN[olx_wr]}" "${MEDIAN[f3]}")  (goal: at most 0.5)"
