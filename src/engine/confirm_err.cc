/*
 * Keeps one stored error code per thread, needing no lock.
 */
#include "engine/confirm_err.h"

namespace engine {

namespace {
thread_local int t_stored_err = 0;
}  // namespace

void SetThreadErr(int err) { t_stored_err = err; }
int ThreadErr() { return t_stored_err; }

}  // namespace engine
