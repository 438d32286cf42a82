#include "core/ch/ranked_overlays.h"

#include <stdexcept>

#include "core/ch/contraction_hierarchy.h"

namespace nubrix {

namespace {

void rank_overlay(const ContractionResult& ch, const std::vector<uint32_t>& offsets,
                  const std::vector<uint32_t>& targets, const std::vector<double>& weights,
                  std::vector<uint32_t>& ranked_offsets, std::vector<RankedArc>& arcs) {
    const uint32_t n = ch.num_nodes;
    ranked_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    arcs.resize(targets.size());
    uint32_t next = 0;
    for (uint32_t r = 0; r < n; ++r) {
        const uint32_t v = ch.order[r];
        for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
            const uint32_t head = ch.rank[targets[e]];
            if (head <= r) throw std::invalid_argument("CHQuery: every overlay edge must lead up in rank");
            arcs[next++] = RankedArc{head, weights[e]};
        }
        ranked_offsets[r + 1] = next;
    }
}

}  // namespace

RankedOverlays rank_overlays(const ContractionResult& ch) {
    const std::size_t n = ch.num_nodes;
    const auto sized = [n](const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& targets,
                           const std::vector<double>& weights) {
        return offsets.size() == n + 1 && offsets.back() == targets.size() && weights.size() == targets.size();
    };
    if (ch.rank.size() != n || ch.order.size() != n ||
        (n > 0 && !(sized(ch.up_offsets, ch.up_targets, ch.up_weights) &&
                    sized(ch.down_offsets, ch.down_targets, ch.down_weights))))
        throw std::invalid_argument("CHQuery: the hierarchy's arrays must have the sizes of a hierarchy of num_nodes nodes");
    RankedOverlays r;
    if (n == 0) {
        r.up_offsets.assign(1, 0);
        r.down_offsets.assign(1, 0);
        return r;
    }
    rank_overlay(ch, ch.up_offsets, ch.up_targets, ch.up_weights, r.up_offsets, r.up_arcs);
    rank_overlay(ch, ch.down_offsets, ch.down_targets, ch.down_weights, r.down_offsets, r.down_arcs);
    return r;
}

const RankedOverlays& RankedOverlaysCache::get(const ContractionResult& ch) const {
    if (const RankedOverlays* ready = ready_.load(std::memory_order_acquire)) return *ready;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const RankedOverlays* ready = ready_.load(std::memory_order_relaxed)) return *ready;
    owned_ = std::make_unique<const RankedOverlays>(rank_overlays(ch));
    ready_.store(owned_.get(), std::memory_order_release);
    return *owned_;
}

}  // namespace nubrix
