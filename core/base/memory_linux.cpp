#include "core/base/memory.h"

#include <malloc.h>

namespace tw {

// glibc gives back only the top of each heap on its own; the trim releases free pages inside.
void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace tw
