#!/usr/bin/env bash
# bench/model.sh N: a soak of the randomized model check. Runs N cases
# (seeds FIRST..FIRST+N-1) against the Release build, JOBS at a time, and
# prints how many ran and the seeds of the failed ones with the invariant
# each broke. Variables:
#   FIRST    first seed (default 1)
#   JOBS     cases run side by side (default: the number of CPUs)
#   TIMEOUT  time limit of one olx run in seconds (default 60)
#   KEEP=1   keep the trees of every case (failed cases keep theirs anyway)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/packages.sh"
"$here/scripts/deps.sh" "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
N="${1:?usage: bench/model.sh N}"
FIRST="${FIRST:-1}"
JOBS="${JOBS:-$(nproc)}"
TIMEOUT="${TIMEOUT:-60}"
BUILD="$here/build"
cmake -S "$here" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLX_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" --target olx olx_faultfs olx_model_test >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each job takes every JOBS-th block of seeds, so that the slow cases of a
# region spread over the jobs.
per=$(((N + JOBS - 1) / JOBS))
start=$(date +%s)
for ((j = 0; j < JOBS; j++)); do
  first=$((FIRST + j * per))
  count=$((per < N - j * per ? per : N - j * per))
  ((count > 0)) || continue
  OLX_MODEL_FIRST=$first OLX_MODEL_CASES=$count OLX_MODEL_TIMEOUT=$TIMEOUT \
    OLX_MODEL_KEEP="${KEEP:-0}" OLX_MODEL_SUMMARY="$out/summary.$j" \
    "$BUILD/olx_model_test" --gtest_brief=1 >"$out/log.$j" 2>&1 &
done
wait || true
secs=$(($(date +%s) - start))
cat "$out"/summary.* 2>/dev/null >"$out/all" || true
ran=$(wc -l <"$out/all")
failed=$(grep -c ' FAIL ' "$out/all" || true)
echo "model check: $ran of $N cases run in ${secs}s, $failed failed"
if ((failed > 0)); then
  echo "failed seeds (rerun one: OLX_MODEL_SEED=S $BUILD/olx_model_test):"
  grep ' FAIL ' "$out/all" | sort -n | sed -E 's/ \[[^]]*\]//' | cut -c1-240
  grep -h 'trees kept in' "$out"/log.* | sed 's/^ */  /' | head -50
fi
((failed == 0))
