# Helpers of the package tests, sourced by them.
# skip WHY: the test cannot run here; ctest counts exit status 77 as skipped.
skip() {
  echo "SKIP: $*"
  exit 77
}
# fail WHY: the test failed.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
