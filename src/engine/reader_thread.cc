#include "engine/ollivex.h"

// The reader: one pass over all sources after another until NextPass says
// the run is over, then the end request. The tree walk of a pass is not
// built yet, so a pass produces no requests and counts nothing; it only
// paces itself like every reader step.
void Ollivex::ReaderMain() {
  do {
    WaitCheck();
  } while (!IsAborted() && NextPass());
  if (IsAborted()) return;
  if (queue_.SendRequest(ReqEnd, nullptr, nullptr, 0)) queue_.WaitForConsumeQueue();
}
