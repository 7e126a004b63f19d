# Shared helpers of the benchmark scripts. Source it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/packages.sh"
"$here/scripts/deps.sh" "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
"$here/scripts/deps.sh" "${BENCH_OPTIONAL_PACKAGES[@]}" ||
  echo "note: could not install ${BENCH_OPTIONAL_PACKAGES[*]}; going on without" >&2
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
# A failing CMD prints its status and the end of its error output instead and
# returns that status, so a broken run is never taken for a fast one.
secs() {
  local s e rc=0 err
  err=$(mktemp)
  s=$(date +%s.%N)
  "$@" >/dev/null 2>"$err" || rc=$?
  e=$(date +%s.%N)
  if ((rc != 0)); then
    echo "failed with status $rc: $*" >&2
    tail -n 5 "$err" >&2
    rm -f "$err"
    return "$rc"
  fi
  rm -f "$err"
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}

# median of REPS (default 3) runs of CMD...; with an even count the lower
# middle value.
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

# rounds MODE NAME...: REPS rounds in which every "run_NAME" function runs
# once, each after PREP (when set) and, in MODE "cold", a dropped page cache;
# MODE "warm" leaves the cache alone. Every round starts one name further on
# (a b c, b c a, c a b, ...), so slow and fast spells of the disk and the
# position after a given tool fall on every tool alike. After its first run a
# name's "check_NAME" function, if there is one, runs untimed and may stop the
# benchmark. Sets MEDIAN[NAME] to the median seconds. A name "fio_read"
# instead records the seconds that fio's reported sequential read rate gives
# for FIO_MIB MiB of FIO_FILE.
declare -A MEDIAN
rounds() {
  local mode=$1
  shift
  local names=("$@") count=$# i j n tmp
  tmp=$(mktemp -d)
  for ((i = 0; i < REPS; i++)); do
    for ((j = 0; j < count; j++)); do
      n=${names[(i + j) % count]}
      if [[ -n "${PREP:-}" ]]; then $PREP; fi
      if [[ $mode == cold ]]; then drop_caches; fi
      if [[ $n == fio_read ]]; then
        fio_once "$FIO_FILE" read | awk -v m="$FIO_MIB" '{ printf "%.3f\n", m / $1 }' >>"$tmp/$n"
      else
        secs "run_$n" >>"$tmp/$n"
        echo >>"$tmp/$n"
        if ((i == 0)) && declare -F "check_$n" >/dev/null; then "check_$n"; fi
      fi
    done
  done
  for n in "$@"; do MEDIAN[$n]=$(median <"$tmp/$n"); done
  rm -rf "$tmp"
}
# cold_rounds NAME...: rounds in MODE cold; sets COLD[NAME] as well.
declare -A COLD
cold_rounds() {
  local n
  rounds cold "$@"
  for n in "$@"; do COLD[$n]=${MEDIAN[$n]}; done
}

# ratio A B: A / B to two places, or "n/a" when either is missing or B is 0.
ratio() {
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN {
    num = "^[0-9]+([.][0-9]*)?$"
    if (a ~ num && b ~ num && b + 0 > 0) printf "%.2f", a / b; else printf "n/a"
  }'
}
# seconds_or_na S: S as "1.234s", or "n/a" when S is empty.
seconds_or_na() { if [[ -n "${1:-}" ]]; then printf "%.3fs" "$1"; else printf "n/a"; fi; }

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

# make_shape KIND DIR COUNT: a tree made from a fixed seed, so that every
# machine and every run sees the same names, sizes and bytes. File sizes are
# log-uniform from 1 byte to 64 KiB. KIND "wide" spreads COUNT files over 20
# directories of 15 subdirectories each; KIND "deep" nests COUNT directory
# levels, each holding 3 files. The tree is kept for later runs: DIR.made
# records what was made, and a tree made with other arguments is made anew.
make_shape() {
  local kind=$1 dir=$2 count=$3 stamp
  stamp="$kind $count seed=1 v1"
  if [[ -d "$dir" && "$(cat "$dir.made" 2>/dev/null)" == "$stamp" ]]; then return; fi
  rm -rf "$dir" "$dir.made"
  mkdir -p "$dir"
  python3 - "$kind" "$dir" "$count" <<'PY'
import math, os, random, sys
kind, top, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(1)

def write(path):
    size = int(math.exp(rng.uniform(0, math.log(64 * 1024 + 1))))
    with open(path, "wb") as f:
        f.write(rng.randbytes(min(max(size, 1), 64 * 1024)))

if kind == "wide":
    for i in range(count):
        d = os.path.join(top, "d%02d" % rng.randrange(20), "s%02d" % rng.randrange(15))
        os.makedirs(d, exist_ok=True)
        write(os.path.join(d, "f%05d.dat" % i))
else:
    d = top
    for level in range(1, count + 1):
        d = os.path.join(d, "level%02d" % level)
        os.makedirs(d)
        for k in range(3):
            write(os.path.join(d, "f%d.dat" % k))
PY
  echo "$stamp" >"$dir.made"
}

# fio_rate FILE RW: MiB/s of sequential O_DIRECT 1 MiB I/O, 8 in flight
# (median of REPS runs).
fio_rate() {
  local i
  for ((i = 0; i < REPS; i++)); do drop_caches; fio_once "$@"; done | median
}
# fio_at_once SRC DST: seconds for one O_DIRECT reader of SRC and one writer
# of as many bytes to DST running at the same time (1 MiB, 8 in flight each).
# DST is written anew, as a copy's destination is.
fio_at_once() {
  local size
  size=$(stat -c %s "$1")
  rm -f "$2"
  fio --ioengine=io_uring --direct=1 --bs=1M --iodepth=8 --output-format=terse \
    --terse-version=3 --name=r --filename="$1" --rw=read --size="$size" \
    --name=w --filename="$2" --rw=write --size="$size" 2>/dev/null |
    awk -F';' '{ t = ($9 > $50 ? $9 : $50); if (t > m) m = t } END { printf "%.3f\n", m / 1000 }'
}
fio_once() {
  fio --name=seq --filename="$1" --rw="$2" --bs=1M --iodepth=8 --ioengine=io_uring --direct=1 \
    --size="$(stat -c %s "$1")" --output-format=terse --terse-version=3 2>/dev/null |
    awk -F';' -v rw="$2" '{ if (rw == "read") print $7 / 1024; else print $48 / 1024 }'
}
