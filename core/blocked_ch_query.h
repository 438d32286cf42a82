// Shortest distance on a hierarchy while some directed edges of the graph are
// unusable, without rebuilding the hierarchy.
//
// The search is the bidirectional hierarchy search, except that it skips every
// overlay edge that is blocked or whose shortcut unpacks into a blocked pair, and
// that it also relaxes the graph's own unblocked edges in both directions. A lost
// shortcut may have been the only way the hierarchy expressed some path; the
// original edges keep that path reachable, so the answer stays exact. The price is
// that the search may leave the hierarchy's upward direction and settle far more
// nodes than a plain query.
//
// One object serves one thread at a time; the hierarchy, the shortcut index and
// the graph are only read and must outlive it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/contraction_hierarchy.h"
#include "core/flat_hash_map.h"
#include "core/four_ary_heap.h"
#include "core/graph.h"
#include "core/search_workspace.h"
#include "core/shortcut_index.h"

namespace nubrix {

class BlockedCHQuery {
public:
    // Builds the graph's incoming-edge arrays. Throws std::invalid_argument when the
    // graph's node count differs from the hierarchy's, before allocating anything.
    BlockedCHQuery(const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph);

    // Shortest distance from source to target over the graph without every edge
    // whose (tail, head) pair is listed; INF when none; 0.0 when source == target.
    // Ids not below node_count() throw std::out_of_range; listed pairs are not
    // checked (a pair that names no edge blocks nothing).
    double distance_blocking(uint32_t source, uint32_t target,
                             const std::vector<std::pair<uint32_t, uint32_t>>& blocked_edges);

    // Whether the final edge u -> v with this middle node is, or unpacks into, a
    // pair of the current blocked set.
    bool is_blocked(uint32_t u, uint32_t v, uint32_t middle);

    uint32_t node_count() const { return node_count_; }

private:
    double blocked_search(uint32_t source, uint32_t target);

    const ContractionResult* ch_;
    const ShortcutIndex* shortcut_index_;
    const ArrayGraph* graph_;
    uint32_t node_count_;
    std::vector<uint32_t> in_offsets_;
    std::vector<uint32_t> in_sources_;
    std::vector<double> in_weights_;
    SearchWorkspace workspace_;
    SmallPairSet blocked_;
    // Kept between calls so that a call allocates nothing once warm.
    QuadHeap forward_heap_;
    QuadHeap backward_heap_;
    std::vector<uint64_t> unpack_stack_;
};

}  // namespace nubrix
