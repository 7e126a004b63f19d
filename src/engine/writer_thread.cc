#include "engine/ollivex.h"

// The writer takes requests in order until the end request or an abort.
// Writing entries is not built yet: requests other than ReqEnd are released
// untouched (the reader produces none so far).
void Ollivex::WriterMain() {
  while (queue_.GetReq(false, 0)) {
    if (queue_.Current()->command == ReqEnd) break;
  }
  queue_.ReleaseCurrent();
}
