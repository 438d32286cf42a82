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
// Testing a shortcut means unpacking it, which on a large hierarchy costs far more
// than the search itself. When the shortcut index was built on this very
// hierarchy, a call instead marks the shortcuts that contain a blocked pair (the
// index lists them) and tests an overlay edge by looking up the marks of its two
// halves; the answer is the same as unpacking, since both follow the middle map.
// With an index of a copy of this hierarchy (a loaded file or pickle: another
// object with the same ranks and overlays) the query unpacks. An index of any
// other hierarchy is refused, as route_fragility refuses it.
//
// One object serves one thread at a time; the hierarchy, the shortcut index and
// the graph are only read and must outlive it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/flat_hash_map.h"
#include "core/four_ary_heap.h"
#include "core/graph.h"
#include "core/incoming_edges.h"
#include "core/pair_key.h"
#include "core/ch/search_workspace.h"
#include "core/ch/shortcut_index.h"

namespace nubrix {

// The arrays of a blocked query, sized to its hierarchy and shortcut index: lent
// by the hierarchy (ContractionResult::derived) to each query object for its
// lifetime, so that a query made per call, or per thread of an analysis, finds
// them sized and reset by generation stamps instead of allocating and clearing
// them (some 40 bytes per node and 8 per indexed piece).
struct BlockedQueryArrays {
    SearchWorkspace labels;
    // Marks of the current call (equal to mark_generation): tails of blocked
    // pairs, and with an index of this hierarchy the blocked original pairs and
    // the shortcuts containing one. Sized on the first call that needs them.
    uint32_t mark_generation = 0;
    std::vector<uint32_t> tail_mark;
    std::vector<uint32_t> original_mark;
    std::vector<uint32_t> shortcut_mark;
    QuadHeap forward_heap;
    QuadHeap backward_heap;
};

class BlockedCHQuery {
public:
    // Reads the incoming edges kept with the graph (built by the first query or
    // analysis that needs them, core/incoming_edges.h). Throws
    // std::invalid_argument when the graph's node count differs from the
    // hierarchy's, the shortcut index was built on another hierarchy, or the
    // hierarchy was built from another graph, before allocating anything.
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

    // Settled nodes plus edges looked at by the last distance_blocking, the
    // measure by which a loop of such queries decides on a thread team.
    uint64_t last_work() const { return work_; }

private:
    double blocked_search(uint32_t source, uint32_t target);
    void mark_blocked(const std::vector<std::pair<uint32_t, uint32_t>>& blocked_edges);
    bool edge_blocked(uint32_t u, uint32_t v) const {
        return arrays_->tail_mark[u] == arrays_->mark_generation && blocked_.contains(pair_key(u, v));
    }
    bool piece_blocked(uint32_t piece) const {
        return (piece & ShortcutIndex::kOriginalPiece)
                   ? arrays_->original_mark[piece & ~ShortcutIndex::kOriginalPiece] == arrays_->mark_generation
                   : arrays_->shortcut_mark[piece] == arrays_->mark_generation;
    }

    const ContractionResult* ch_;
    const ShortcutIndex* shortcut_index_;
    const ArrayGraph* graph_;
    uint32_t node_count_;
    const IncomingEdges* incoming_;
    DerivedCache::Lease<BlockedQueryArrays> arrays_;
    SmallPairSet blocked_;
    bool indexed_;
    // Kept between calls so that a call allocates nothing once warm.
    std::vector<uint64_t> unpack_stack_;
    uint64_t work_ = 0;
};

}  // namespace nubrix
