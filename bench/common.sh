# Shared helpers of the benchmark scripts. Source it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/packages.sh"
"$here/scripts/deps.sh" "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
BUILD="$here/build"
cmake -S "$here" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" >/dev/null
BENCH_DIR="${BENCH_DIR:-/var/tmp/olx-bench}"
mkdir -p "$BENCH_DIR"

can_drop() { [[ $(id -u) -eq 0 ]] && [[ -w /proc/sys/vm/drop_caches ]]; }
drop_caches() {
  sync
  if can_drop; then echo 3 >/proc/sys/vm/drop_caches; fi
}

# secs CMD...: runs CMD with its output discarded and prints the seconds taken.
secs() {
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}

# median of REPS (default 3) runs of CMD...
REPS="${REPS:-3}"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# PREP, when set, names a command run (untimed) before every run.
warm() {
  local i
  for ((i = 0; i < REPS; i++)); do
    if [[ -n "${PREP:-}" ]]; then $PREP; fi
    secs "$@"
    echo
  done | median
}
# cold_rounds NAME...: REPS rounds in which every "run_NAME" function runs
# once in turn, each after PREP (when set) and a dropped page cache, so that
# slow and fast spells of the disk fall on every tool alike. Sets COLD[NAME]
# to the median seconds. A name "fio_read" instead records the seconds that
# fio's reported sequential read rate gives for FIO_MIB MiB of FIO_FILE.
declare -A COLD
cold_rounds() {
  local i n tmp
  tmp=$(mktemp -d)
  for ((i = 0; i < REPS; i++)); do
    for n in "$@"; do
      if [[ -n "${PREP:-}" ]]; then $PREP; fi
      drop_caches
      if [[ $n == fio_read ]]; then
        fio_once "$FIO_FILE" read | awk -v m="$FIO_MIB" '{ printf "%.3f\n", m / $1 }' >>"$tmp/$n"
      else
        secs "run_$n" >>"$tmp/$n"
        echo >>"$tmp/$n"
      fi
    done
  done
  for n in "$@"; do COLD[$n]=$(median <"$tmp/$n"); done
  rm -rf "$tmp"
}

ratio() { echo "$1 $2" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "n/a" }'; }

# make_file PATH MIB: incompressible data, made once.
make_file() {
  if [[ ! -f "$1" || $(stat -c %s "$1") -ne $(( $2 * 1048576 )) ]]; then
    head -c $(( $2 * 1048576 )) /dev/urandom >"$1"
  fi
}

# make_tree DIR COUNT: COUNT files of 1-48 KiB in 100 directories, made once.
make_tree() {
  local dir=$1 count=$2
  if [[ -f "$dir/.complete" ]]; then return; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  if command -v python3 >/dev/null; then
    python3 - "$dir" "$count" <<'PY'
import os, random, sys
d, n = sys.argv[1], int(sys.argv[2])
random.seed(1)
for i in range(n):
    s = os.path.join(d, "d%d" % (i % 100))
    os.makedirs(s, exist_ok=True)
    with open(os.path.join(s, "f%d" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 48 * 1024)))
PY
  else
    local i
    for ((i = 0; i < count; i++)); do
      mkdir -p "$dir/d$((i % 100))"
      head -c $((1024 + RANDOM % (47 * 1024))) /dev/urandom >"$dir/d$((i % 100))/f$i"
    done
  fi
  touch "$dir/.complete"
}

# fio_rate FILE RW: MiB/s of sequential O_DIRECT 1 MiB I/O, 8 in flight
# (median of REPS runs).
fio_rate() {
  local i
  for ((i = 0; i < REPS; i++)); do drop_caches; fio_once "$@"; done | median
}
fio_once() {
  fio --name=seq --filename="$1" --rw="$2" --bs=1M --iodepth=8 --ioengine=io_uring --direct=1 \
    --size="$(stat -c %s "$1")" --output-format=terse --terse-version=3 2>/dev/null |
    awk -F';' -v rw="$2" '{ if (rw == "read") print $7 / 1024; else print $48 / 1024 }'
}
