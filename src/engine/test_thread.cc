#include "engine/ollivex.h"

// The test thread of write-test mode takes the reader's place. The test
// itself is not built yet: it ends the run at once.
void Ollivex::TestMain() {
  if (queue_.Send(ReqEnd)) queue_.WaitForConsumeQueue();
}
