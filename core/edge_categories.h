// Per-edge importance ranks (lower is more important) and the edge filters
// built from them, which restrict an analysis to the more important edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nubrix {

// Class name (exact, case-sensitive) -> rank.
using RankMap = std::unordered_map<std::string, uint8_t>;

struct EdgeCategoryLabels {
    // One rank per CSR edge, in CSR edge order. 255 is the usual rank of an
    // edge without a known class.
    std::vector<uint8_t> categories;

    // Rank of each label in `rank_map`, `default_rank` for labels not in it.
    static EdgeCategoryLabels from_strings(const std::vector<std::string>& labels,
                                           const RankMap& rank_map, uint8_t default_rank);
};

// The built-in ranks of the 14 OpenStreetMap highway classes, from motorway (0)
// to service and living_street (6).
RankMap osm_road_ranks();

// Predicate on a CSR edge index: true when the edge takes part. An empty filter
// (default-constructed or from nullptr) means "no filtering" to the analyses
// that hold one in their config; calling it throws std::bad_function_call.
//
// A class of its own rather than a bare std::function, so that the Python layer
// can bind it as an opaque type that no Python callable converts to. It accepts
// any callable the way std::function does, and copies share the callable's state.
class EdgeFilter {
public:
    EdgeFilter() = default;
    EdgeFilter(std::nullptr_t) noexcept {}
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EdgeFilter> &&
                                          std::is_invocable_r_v<bool, std::decay_t<F>&, uint32_t>>>
    EdgeFilter(F&& f) : fn_(std::forward<F>(f)) {}

    bool operator()(uint32_t edge) const { return fn_(edge); }
    explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

private:
    std::function<bool(uint32_t)> fn_;
};

// Filter passing edge e when e is past the end of the ranks or its rank is <=
// `max_category`. It holds one shared, immutable copy of the ranks, so copies
// are cheap, may be called from several threads at once, and later changes to
// `labels` do not affect it.
EdgeFilter make_category_filter(const EdgeCategoryLabels& labels, uint8_t max_category);

}  // namespace nubrix
