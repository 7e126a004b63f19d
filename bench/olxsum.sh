#!/usr/bin/env bash
# olxsum against xxh128sum, sha256sum and b3sum on the same data, cold (page
# cache dropped; needs root) and warm, on one large file and on a tree of
# small files. Also measures the disk's sequential O_DIRECT read rate with fio.
# Environment: BENCH_DIR (data directory, default /var/tmp/olx-bench),
# BIG_MIB (default 2048), TREE_FILES (default 20000).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLXSUM="$BUILD/olxsum"
BIG="$BENCH_DIR/big.bin"
TREE="$BENCH_DIR/tree"
make_file "$BIG" "${BIG_MIB:-2048}"
make_tree "$TREE" "${TREE_FILES:-20000}"
can_drop || echo "note: not root, 'cold' runs keep the page cache" >&2
mib=$(( $(stat -c %s "$BIG") / 1048576 ))

echo "== one ${mib} MiB file =="
run_olxsum() { "$OLXSUM" "$BIG"; }
run_olxsum_sha256() { "$OLXSUM" --sha256 "$BIG"; }
run_xxh128sum() { xxh128sum "$BIG"; }
run_sha256sum() { sha256sum "$BIG"; }
run_b3sum() { b3sum "$BIG"; }
FIO_FILE="$BIG" FIO_MIB="$mib" cold_rounds fio_read olxsum olxsum_sha256 xxh128sum sha256sum b3sum
fio_secs=${COLD[fio_read]}
fio_read=$(ratio "$mib" "$fio_secs")
printf "fio O_DIRECT read: %.0f MiB/s (%.3fs)\n" "$fio_read" "$fio_secs"
declare -A c w
for k in olxsum olxsum_sha256 xxh128sum sha256sum b3sum; do c[$k]=${COLD[$k]}; done
w[olxsum]=$(warm "$OLXSUM" "$BIG")
w[xxh128sum]=$(warm xxh128sum "$BIG")
w[b3sum]=$(warm b3sum "$BIG")
for k in olxsum olxsum_sha256 xxh128sum sha256sum b3sum; do
  printf "%-14s cold %7.3fs %7.0f MiB/s" "$k" "${c[$k]}" "$(ratio "$mib" "${c[$k]}")"
  [[ -n "${w[$k]:-}" ]] && printf "   warm %7.3fs" "${w[$k]}"
  echo
done
echo "ratios (cold):"
echo "  olxsum rate / fio read rate      = $(ratio "$fio_secs" "${c[olxsum]}")  (goal >= 0.90)"
echo "  olxsum time / xxh128sum time     = $(ratio "${c[olxsum]}" "${c[xxh128sum]}")  (goal <= 0.50)"
echo "  olxsum time / b3sum time         = $(ratio "${c[olxsum]}" "${c[b3sum]}")  (goal < 1)"
echo "  olxsum sha256 / sha256sum time   = $(ratio "${c[olxsum_sha256]}" "${c[sha256sum]}")"
echo "ratios (warm):"
echo "  olxsum time / xxh128sum time     = $(ratio "${w[olxsum]}" "${w[xxh128sum]}")"
echo "  olxsum time / b3sum time         = $(ratio "${w[olxsum]}" "${w[b3sum]}")"

nfiles=$(find "$TREE" -type f ! -name .complete | wc -l)
echo "== tree of $nfiles small files =="
list_xxh() { find "$TREE" -type f -print0 | xargs -0 xxh128sum; }
list_b3() { find "$TREE" -type f -print0 | xargs -0 b3sum; }
list_sha() { find "$TREE" -type f -print0 | xargs -0 sha256sum; }
run_tree_olxsum() { "$OLXSUM" --recur "$TREE"; }
run_tree_xxh() { list_xxh; }
run_tree_b3() { list_b3; }
run_tree_sha() { list_sha; }
cold_rounds tree_olxsum tree_xxh tree_b3 tree_sha
tc_o=${COLD[tree_olxsum]}; tc_x=${COLD[tree_xxh]}; tc_b=${COLD[tree_b3]}; tc_s=${COLD[tree_sha]}
tw_o=$(warm "$OLXSUM" --recur "$TREE")
tw_x=$(warm list_xxh)
tw_b=$(warm list_b3)
printf "olxsum --recur      cold %7.3fs   warm %7.3fs\n" "$tc_o" "$tw_o"
printf "find|xxh128sum      cold %7.3fs   warm %7.3fs\n" "$tc_x" "$tw_x"
printf "find|b3sum          cold %7.3fs   warm %7.3fs\n" "$tc_b" "$tw_b"
printf "find|sha256sum      cold %7.3fs\n" "$tc_s"
echo "ratios:"
echo "  olxsum / xxh128sum cold = $(ratio "$tc_o" "$tc_x")  (goal <= 1.00)"
echo "  olxsum / xxh128sum warm = $(ratio "$tw_o" "$tw_x")"
echo "  olxsum / b3sum cold     = $(ratio "$tc_o" "$tc_b")"
