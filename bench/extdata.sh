#!/usr/bin/env bash
# Copies with extended data, cold (page cache dropped before the run; needs
# root), one run each:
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

# timed NAME CMD...: one cold run on an empty $OUT; prints and records the seconds.
declare -A T
timed() {
  local name=$1
  shift
  rm -rf "$OUT"
  mkdir -p "$OUT"
  drop_caches
  T[$name]=$(secs bash -c '"$@" && sync' _ "$@")
  printf '%-28s %8.3f s\n' "$name" "${T[$name]}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

mkdir -p "$SRC"
make_tree
make_sparse
sparse="$SRC/sparse.$SPARSE_MIB.$DATA_MIB"

echo "tree: $EXT_FILES files, ACL + 2 user attributes each, a link every tenth"
timed olx_tree "$OLX" /cmd=force_copy /log=FALSE /acl /stream /linkdest "$SRC/tree" /to="$OUT/"
timed rsync_tree rsync -aAXH "$SRC/tree" "$OUT/"
timed cp_tree cp -a "$SRC/tree" "$OUT/"
echo "sparse: $SPARSE_MIB MiB with $DATA_MIB MiB of data"
timed olx_sparse "$OLX" /cmd=force_copy /log=FALSE "$sparse" /to="$OUT/"
timed cp_sparse cp --sparse=always "$sparse" "$OUT/"
rm -rf "$OUT"

echo
echo "olx/rsync -aAXH (tree)   $(ratio "${T[olx_tree]}" "${T[rsync_tree]}")"
echo "olx/cp -a (tree)         $(ratio "${T[olx_tree]}" "${T[cp_tree]}")"
echo "olx/cp --sparse (sparse) $(ratio "${T[olx_sparse]}" "${T[cp_sparse]}")"
