#include "engine/ollivex.h"

// The delete thread of delete mode. Deleting trees is not built yet: the run
// ends without touching anything.
void Ollivex::DeleteMain() {}
