#!/usr/bin/env bash
# Copies with extended data, cold (page cache dropped before every run; needs
# root), in REPS alternating rounds: every tool copies once a round, each
# round starting one tool further on, so that the removal of the last copy
# (which on a disk mounted with discard goes on after rm returns) does not
# always fall on the same tool. Medians are printed.
#   tree    EXT_FILES files with an access ACL and two user.* attributes
#           each, and a hard link for every tenth file:
#           `olx /acl /stream /linkdest` against `rsync -aAXH` and `cp -a`
#   sparse  one file of SPARSE_MIB MiB holding DATA_MIB MiB of data:
#           olx against `cp --sparse=always`
# Prints the seconds and the ratios olx/rsync, olx/cp.
#
# Environment:
#   BENCH_DIR   where data and copies are made (default /var/tmp/olx-bench)
#   EXT_FILES   files of the tree (default 20000)
#   SPARSE_MIB  size of the sparse file in MiB (default 1024)
#   DATA_MIB    MiB of data in it (default 4)
#   REPS        rounds (default 3)
REPS="${REPS:-3}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
OLX="$BUILD/olx"
EXT_FILES="${EXT_FILES:-20000}"
SPARSE_MIB="${SPARSE_MIB:-1024}"
DATA_MIB="${DATA_MIB:-4}"
WORK="$BENCH_DIR/extdata"
SRC="$WORK/src"
OUT="$WORK/out"
export OLX_HOME="$BENCH_DIR/olxhome"
mkdir -p "$OLX_HOME"
can_drop || echo "note: not root, runs keep the page cache" >&2

# The ACL value of "u::rw-,u:1001:r--,g::r--,m::r--,o::r--" in the kernel's
# attribute format, written with setfattr's hex form (python builds it).
acl_hex() {
  python3 - <<'EOF'
import struct
ents = [(1, 6, 0xffffffff), (2, 4, 1001), (4, 4, 0xffffffff), (0x10, 4, 0xffffffff), (0x20, 4, 0xffffffff)]
print("0x" + (struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in ents)).hex())
EOF
}

make_tree() {
  local marker="$SRC/tree.done.$EXT_FILES"
  [[ -e "$marker" ]] && return
  rm -rf "$SRC/tree"
  mkdir -p "$SRC/tree"
  python3 - "$SRC/tree" "$EXT_FILES" "$(acl_hex)" <<'EOF'
import os, sys
root, n, acl = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3][2:])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "f%05d" % i)
    with open(p, "wb") as f:
        f.write(os.urandom(1 + (i * 7919) % 16384))
    os.setxattr(p, "system.posix_acl_access", acl)
    os.setxattr(p, "user.one", b"first attribute %d" % i)
    os.setxattr(p, "user.two", b"x" * 64)
    if i % 10 == 0:
        os.link(p, p + ".link")
EOF
  touch "$marker"
}

make_sparse() {
  local f="$SRC/sparse.$SPARSE_MIB.$DATA_MIB"
  [[ -e "$f" ]] && return
  rm -f "$SRC"/sparse.*
  truncate -s "${SPARSE_MIB}M" "$f"
  local i step=$((SPARSE_MIB / DATA_MIB))
  for ((i = 0; i < DATA_MIB; i++)); do
    dd if=/dev/urandom of="$f" bs=1M count=1 seek=$((i * step)) conv=notrunc status=none
  done
}

# Every timed run starts on an empty $OUT and ends with the data on the disk.
fresh_out() {
  rm -rf "$OUT"
  mkdir -p "$OUT"
  sync
}
export PREP=fresh_out
run_olx_tree() { "$OLX" /cmd=force_copy /log=FALSE /acl /stream /linkdest "$SRC/tree" /to="$OUT/" && sync; }
run_rsync_tree() { rsync -aAXH "$SRC/tree" "$OUT/" && sync; }
run_cp_tree() { cp -a "$SRC/tree" "$OUT/" && sync; }
run_olx_sparse() { "$OLX" /cmd=force_copy /log=FALSE "$sparse" /to="$OUT/" && sync; }
run_cp_sparse() { cp --sparse=always "$sparse" "$OUT/" && sync; }

mkdir -p "$SRC"
make_tree
make_sparse
sparse="$SRC/sparse.$SPARSE_MIB.$DATA_MIB"

echo "tree: $EXT_FILES files, ACL + 2 user attributes each, a link every tenth"
cold_rounds olx_tree rsync_tree cp_tree
echo "sparse: $SPARSE_MIB MiB with $DATA_MIB MiB of data"
cold_rounds olx_sparse cp_sparse
rm -rf "$OUT"
for n in olx_tree rsync_tree cp_tree olx_sparse cp_sparse; do
  printf '%-28s %8s  (median of %d)\n' "$n" "$(seconds_or_na "${COLD[$n]}")" "$REPS"
done

echo
echo "olx/rsync -aAXH (tree)   $(ratio "${COLD[olx_tree]}" "${COLD[rsync_tree]}")"
echo "olx/cp -a (tree)         $(ratio "${COLD[olx_tree]}" "${COLD[cp_tree]}")"
echo "olx/cp --sparse (sparse) $(ratio "${COLD[olx_sparse]}" "${COLD[cp_sparse]}")"
