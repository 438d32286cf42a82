// Handing the pages of freed memory back to the system.
//
// The C library keeps the pages of freed small blocks in the process for later
// allocations; only blocks at the top of its heaps go back on their own. A long
// build that frees many small blocks (the working lists of a hierarchy build)
// and then allocates large arrays (its result) would otherwise hold both at once.
// Not needed for correctness; costs about the number of free blocks.
#pragma once

namespace nubrix {

// Returns the whole free pages that the C library keeps to the system (glibc's
// malloc_trim); does nothing where the library offers no such call.
void release_freed_memory();

}  // namespace nubrix
