// Batched parallel build of a contraction hierarchy.
//
// Each iteration picks a batch of pairwise non-adjacent live nodes of lowest
// priority, computes the shortcuts of all of them at once on worker threads, then
// contracts them in batch order and refreshes the priorities of their live
// neighbours. The work of a phase that only reads the state (the initial
// priorities, the shortcuts of the batch, one task per live in-arc of a batch
// node, and the refreshed priorities) is spread over the workers in small chunks;
// each task writes only its own result, so the split changes nothing. Applying
// the batch changes each arc list in batch order, one list per task, which gives
// the same lists as contracting the nodes one after another.
//
// The witness searches of one batch avoid every node of the batch, not only the
// node being contracted: otherwise two batch nodes could each take a path through
// the other as a witness and both omit a shortcut that the hierarchy needs. With
// that rule each witness path survives the contraction of the whole batch, so the
// hierarchy is exact. Every search reads only the state before the iteration, and
// results are applied in batch order on one thread, so the hierarchy depends on
// the batch size but not on the thread count or on timing.
//
// With config.lazy_refresh the priorities of a batch's neighbours are refreshed
// lazily (core/ch/lazy_refresh.h), an option beyond the build's defined eager
// refresh; its automatic batch size does not follow the thread count, so its
// hierarchy is the same on every machine and thread count.
#pragma once

#include <cstdint>

#include "core/ch/contraction_hierarchy.h"

namespace nubrix {

// The build for one worker per hardware thread (the automatic batch size follows
// that count); build_ch calls it when config.parallel is set. The progress
// callback is called once per iteration.
ContractionResult build_ch_parallel(const ArrayGraph& graph, const CHBuildConfig& config,
                                    const ProgressCallback& progress);

// The same build for `thread_count` workers (0 is taken as 1); the automatic
// batch size follows this count. At most max_threads() threads run (the
// process-wide cap) and no more than the process has processors, one on a small
// graph or inside a parallel region (core/parallel.h, threads_for_work), and
// fewer while other programs keep cores busy; which thread computes what never
// changes the result. For the same explicit batch size the result is identical
// for every thread count.
ContractionResult build_ch_parallel(const ArrayGraph& graph, const CHBuildConfig& config,
                                    const ProgressCallback& progress, uint32_t thread_count);

}  // namespace nubrix
