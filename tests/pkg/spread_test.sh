#!/bin/bash
# olx-spread for real: two sshd on 127.0.0.1 stand for two hosts, beside a
# local job. A tree of a few thousand files (hard-link groups across
# directories, a symbolic link, an empty directory, names with a line break
# or double quotes)
# is spread over them, one list run is killed while it writes, the spread is
# resumed, and the destination must then equal the source, keep the link
# groups, and pass verify_check with a record for every file.
# Usage: spread_test.sh OLX OLX_SPREAD
set -euo pipefail
olx=$(realpath "$1")
spread=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
for t in fpart parallel ssh ssh-keygen perl; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[[ -x /usr/sbin/sshd ]] || skip "sshd is not installed"

T=$(mktemp -d "${TMPDIR:-/tmp}/olx-spread-test.XXXXXX")
made_run_sshd=0
cleanup() {
  local f
  for f in "$T"/sshd.*.pid; do
    [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
  ((made_run_sshd)) && rmdir /run/sshd 2>/dev/null || true
  [[ -n "${KEEP_TEST_DIR:-}" ]] || rm -rf "$T"
}
trap cleanup EXIT
# A signal (ctest's time-out, Ctrl-C) ends the script through the EXIT trap.
trap 'exit 143' TERM INT HUP
export OLX_HOME="$T/home-coord" XDG_RUNTIME_DIR="$T/rt-coord"
mkdir -p "$OLX_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# --- two sshd with keys of their own ---
user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -f "$T/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$T/userkey"
cp "$T/userkey.pub" "$T/authorized_keys"
chmod 600 "$T/authorized_keys"
if [[ $(id -u) -eq 0 && ! -d /run/sshd ]]; then
  mkdir -p /run/sshd && made_run_sshd=1
fi
start_sshd() { # PORT -> 0 when it listens
  local port=$1
  cat >"$T/sshd.$port.conf" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $T/hostkey
PidFile $T/sshd.$port.pid
AuthorizedKeysFile $T/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
EOF
  /usr/sbin/sshd -f "$T/sshd.$port.conf" -E "$T/sshd.$port.log" || return 1
  local i
  for i in $(seq 50); do
    ssh_to "$port" true 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
ssh_opts() {
  echo "-p $1 -i $T/userkey -o BatchMode=yes -o StrictHostKeyChecking=no" \
    "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
}
ssh_to() {
  local port=$1
  shift
  # shellcheck disable=SC2046
  ssh $(ssh_opts "$port") "$user@127.0.0.1" "$@"
}
ports=()
for try in $(seq 8); do
  port=$((20000 + (RANDOM % 20000)))
  if start_sshd "$port"; then ports+=("$port"); fi
  ((${#ports[@]} < 2)) || break
done
((${#ports[@]} == 2)) || skip "sshd cannot be started here ($(cat "$T"/sshd.*.log 2>/dev/null | tail -2))"
# The hosts are named in an ssh configuration of the test's own, which
# parallel's ssh reads (PARALLEL_SSH), as a user's ~/.ssh/config would be.
for i in 0 1; do
  cat >>"$T/ssh_config" <<EOF
Host host$i
  HostName 127.0.0.1
  Port ${ports[$i]}
  User $user
  IdentityFile $T/userkey
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
EOF
done
export PARALLEL_SSH="ssh -F $T/ssh_config"
printf '%s\n' host0 host1 : >"$T/hosts"

# --- the olx each "host" runs: its own settings and run registry, as on
# separate machines. A run into big/ is killed once it has begun to write
# while the marker file is there (once: the marker is taken by a rename).
cat >"$T/olx-host" <<EOF
#!/bin/bash
host=local
[[ -z "\${SSH_CONNECTION:-}" ]] || host=\$(echo "\$SSH_CONNECTION" | cut -d' ' -f4)
export OLX_HOME="$T/home-\$host" XDG_RUNTIME_DIR="$T/rt-\$host"
mkdir -p "\$OLX_HOME" "\$XDG_RUNTIME_DIR" && chmod 700 "\$XDG_RUNTIME_DIR"
to=
for a in "\$@"; do case "\$a" in /to=*) to=\${a#/to=} ;; esac; done
if [[ "\$to" == */big/ ]] && mv "$T/kill-armed" "$T/kill-taken" 2>/dev/null; then
  before=\$(find "$T/dst/big" -type f 2>/dev/null | wc -l)
  "$olx" "\$@" &
  pid=\$!
  for i in \$(seq 2000); do
    now=\$(find "$T/dst/big" -type f 2>/dev/null | wc -l)
    ((now == before)) || break
    kill -0 \$pid 2>/dev/null || break
    sleep 0.005
  done
  kill -9 \$pid 2>/dev/null && echo killed >"$T/kill-done"
  wait \$pid
  exit \$?
fi
exec "$olx" "\$@"
EOF
chmod +x "$T/olx-host"

# --- the tree ---
perl - "$T/src" <<'EOF'
use strict;
my $root = shift;
srand(7);
mkdir $root or die;
sub put { my ($p, $n) = @_; open(my $f, '>', $p) or die "$p: $!";
  print $f join('', map { chr(int(rand(256))) } 1 .. $n); close $f; }
for my $d (0 .. 29) {
  my $dir = "$root/d$d"; mkdir $dir; mkdir "$dir/sub";
  for my $i (0 .. 59) { put("$dir/f$i", int(rand(3000))); }
  for my $i (0 .. 39) { put("$dir/sub/g$i", int(rand(800))); }
}
mkdir "$root/big";
for my $i (0 .. 199) { put("$root/big/b$i", 65536 + int(rand(65536))); }
for my $g (0 .. 9) {
  put("$root/d$g/link$g", 5000);
  link("$root/d$g/link$g", "$root/d" . ($g + 10) . "/sub/alias$g") or die;
  link("$root/d$g/link$g", "$root/big/alias$g") or die;
}
symlink("../d1/f1", "$root/d0/sym") or die;
mkdir "$root/empty";
put("$root/d2/line\nbreak", 100);
mkdir "$root/d5/a \"quoted\" dir";
put("$root/d5/a \"quoted\" dir/f", 100);
put("$root/d6/\"q", 100);
EOF
nsrc=$(find "$T/src" ! -type d -printf x | wc -c)
((nsrc > 3000)) || fail "the tree has only $nsrc entries"

# --- spread, with one run killed ---
touch "$T/kill-armed"
run_spread() {
  "$spread" -w "$T/work" -f 250 -j 2 -S "$T/hosts" --olx "$T/olx-host" "$@" \
    "$T/src" "$T/dst" -- /linkdest
}
set +e
run_spread >"$T/first.out" 2>&1
rc=$?
set -e
[[ -f "$T/kill-done" ]] || { cat "$T/first.out"; fail "no run was killed"; }
((rc != 0)) || fail "a spread with a killed run ended with 0"
grep -q -- '--resume' "$T/first.out" || fail "the failed spread does not say how to resume"
nbig=$(find "$T/dst/big" -name 'b*' -type f | wc -l)
((nbig < 200)) || fail "the killed run left nothing to do ($nbig of 200 in big/)"
nlists=$(wc -l <"$T/work/lists")
((nlists >= 10)) || fail "only $nlists lists"
# Each sshd "host" and the local machine ran lists.
for h in "${ports[@]}" local; do
  ls "$T/home-$h/Log/"*.log >/dev/null 2>&1 || fail "host $h ran no list"
done
failed=$(awk -F'\t' 'NR > 1 && ($7 != 0 || $8 != 0)' "$T/work/joblog" | wc -l)
((failed == 1)) || fail "$failed lists failed, expected the killed one"

# --- resume ---
run_spread --resume >"$T/resume.out" 2>&1 || { cat "$T/resume.out"; fail "resume failed"; }
again=$(awk -F'\t' 'NR > 1' "$T/work/joblog" | wc -l)
((again == nlists + 1)) || fail "resume ran $((again - nlists)) lists, expected only the failed one"

# --- the destination ---
diff -r --no-dereference "$T/src" "$T/dst" >"$T/diff.out" 2>&1 ||
  { head "$T/diff.out"; fail "the destination differs from the source"; }
[[ -L "$T/dst/d0/sym" ]] || fail "the symbolic link was not copied as a link"
[[ -d "$T/dst/empty" ]] || fail "the empty directory is missing"
for g in $(seq 0 9); do
  a=$(stat -c %i "$T/dst/d$g/link$g")
  b=$(stat -c %i "$T/dst/d$((g + 10))/sub/alias$g")
  c=$(stat -c %i "$T/dst/big/alias$g")
  [[ "$a" == "$b" && "$a" == "$c" ]] || fail "hard-link group $g was split"
done
out=$("$olx" /cmd=verify_check "$T/dst/" | tr -d '\r') || fail "verify_check failed"
nok=$(grep -c 'VerifyOK:' <<<"$out" || true)
nfiles=$(find "$T/dst" -type f -printf x | wc -c)
((nok == nfiles)) || fail "verify_check found $nok good records for $nfiles files"
if grep -q -E 'NoInfo:|VerifyNG:|SizeNG:' <<<"$out"; then fail "verify_check: $(grep -m1 -E 'NoInfo:|NG:' <<<"$out")"; fi

# --- a mirror deletes once, at the end ---
rm "$T/src/d3/f0"
echo extra >"$T/dst/d4/stray"
rm -rf "$T/work"
run_spread --mirror >"$T/mirror.out" 2>&1 || { cat "$T/mirror.out"; fail "mirror spread failed"; }
[[ ! -e "$T/dst/d3/f0" && ! -e "$T/dst/d4/stray" ]] || fail "the mirror left entries the source lacks"
diff -r --no-dereference "$T/src" "$T/dst" >/dev/null || fail "after the mirror the trees differ"
echo "spread: $nsrc entries over ${#ports[@]} sshd and a local job, $nlists lists, one killed and resumed"
