// The two overlays of a hierarchy numbered by rank, the form the queries search.
//
// A query climbs the hierarchy, so almost every search ends in its top: the few
// thousand highest-ranked nodes take most of the relaxations of every query.
// Numbered by node id those nodes lie scattered over the label and edge arrays;
// numbered by rank they are the last entries of each array, a block that stays in
// cache from query to query. Each arc keeps its head and its weight side by side
// (12 bytes), so a relaxation reads one array instead of two.
//
// The arcs of a node keep the overlay's CSR order, so a search over these arrays
// relaxes, pushes and settles exactly as over the record's own arrays. Built once
// per hierarchy in O(n + edges) (ContractionResult::ranked()), then read-only and
// shared by every query object on the hierarchy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nubrix {

struct ContractionResult;

#pragma pack(push, 4)
struct RankedArc {
    uint32_t head;  // rank of the other end
    double weight;
};
#pragma pack(pop)
static_assert(sizeof(RankedArc) == 12, "a ranked arc is 12 bytes");

// Entry r of the offsets is the node of rank r. Upward: the upward overlay's arcs
// of that node, heads by rank; downward: its downward overlay's arcs (heads are
// the tails of the final edges).
struct RankedOverlays {
    std::vector<uint32_t> up_offsets;  // num_nodes + 1
    std::vector<RankedArc> up_arcs;
    std::vector<uint32_t> down_offsets;  // num_nodes + 1
    std::vector<RankedArc> down_arcs;

    std::size_t bytes() const {
        return (up_offsets.size() + down_offsets.size()) * sizeof(uint32_t) +
               (up_arcs.size() + down_arcs.size()) * sizeof(RankedArc);
    }
};

// The ranked overlays of `ch`. Throws std::invalid_argument when rank, order or
// the offsets do not have the sizes of a hierarchy of ch.num_nodes nodes, or an
// overlay edge does not lead up in rank (every arc's head ranks above its tail).
RankedOverlays rank_overlays(const ContractionResult& ch);

// Holder of a record's ranked overlays, built on first use. Thread-safe: any
// number of threads may ask at once; one builds, the others wait. A copy of the
// record builds its own on first use (the copy may be changed before it is
// queried); a move takes them along.
class RankedOverlaysCache {
public:
    RankedOverlaysCache() = default;
    RankedOverlaysCache(const RankedOverlaysCache&) {}
    RankedOverlaysCache& operator=(const RankedOverlaysCache& other) {
        if (this != &other) reset();
        return *this;
    }
    RankedOverlaysCache(RankedOverlaysCache&& other) noexcept { take(other); }
    RankedOverlaysCache& operator=(RankedOverlaysCache&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    const RankedOverlays& get(const ContractionResult& ch) const;

private:
    void reset() {
        ready_.store(nullptr, std::memory_order_relaxed);
        owned_.reset();
    }
    void take(RankedOverlaysCache& other) {
        owned_ = std::move(other.owned_);
        ready_.store(owned_.get(), std::memory_order_relaxed);
        other.ready_.store(nullptr, std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;
    mutable std::atomic<const RankedOverlays*> ready_{nullptr};
    mutable std::unique_ptr<const RankedOverlays> owned_;
};

}  // namespace nubrix
