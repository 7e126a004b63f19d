# Package lists shared by run.sh, test.sh and the benchmarks.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config liburing-dev libxxhash-dev libssl-dev
  libcurl4-openssl-dev nlohmann-json3-dev)
# clang checks the thread-safety annotations (test.sh compiles the tree with it).
TEST_PACKAGES=(libgtest-dev libgmock-dev xxhash openssl coreutils util-linux dosfstools e2fsprogs
  btrfs-progs tmux rsync libfuse3-dev fuse3 clang)
BENCH_PACKAGES=(libbenchmark-dev fio rsync b3sum xxhash coreutils time python3)
# Installed when the distribution has them; the benchmarks go on without them.
BENCH_OPTIONAL_PACKAGES=(rclone)
