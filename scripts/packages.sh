# Package lists shared by run.sh, test.sh and the benchmarks.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config liburing-dev libxxhash-dev libssl-dev
  libcurl4-openssl-dev nlohmann-json3-dev)
# clang checks the thread-safety annotations (test.sh compiles the tree with it).
# groff and man check the man pages, bash-completion runs the completion test,
# lintian checks the package, and fpart, parallel and sshd run the olx-spread
# test over SSH.
TEST_PACKAGES=(libgtest-dev libgmock-dev xxhash openssl coreutils util-linux dosfstools e2fsprogs
  btrfs-progs tmux rsync libfuse3-dev fuse3 clang
  groff-base man-db bash-completion lintian dpkg-dev file fakeroot
  fpart parallel openssh-server openssh-client)
# Building the Debian package: cpack and dpkg-shlibdeps.
PACKAGE_PACKAGES=(dpkg-dev file fakeroot)
BENCH_PACKAGES=(libbenchmark-dev fio rsync b3sum xxhash coreutils time python3)
# Installed when the distribution has them; the benchmarks go on without them.
BENCH_OPTIONAL_PACKAGES=(rclone)
