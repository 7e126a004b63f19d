// How many descriptors one part of a run may hold open at once.
//
// The reader's batch of opened files, the writer's files in flight and the
// read-back workers each take a share of the descriptors the process may
// have (RLIMIT_NOFILE, raised to its hard limit first), so that a low limit
// makes a run slower instead of failing its opens. Any thread.
#pragma once

#include <cstddef>

namespace engine {

// `wanted`, or fewer: at most 1/`fraction` of the process's descriptors,
// and at least `least`.
size_t OpenFileShare(size_t wanted, size_t fraction, size_t least = 1);

}  // namespace engine
