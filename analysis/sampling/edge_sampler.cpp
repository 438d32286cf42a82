#include "analysis/sampling/edge_sampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <queue>
#include <stdexcept>
#include <string>

#include "core/geometry.h"
#include "core/interrupt.h"
#include "core/length_check.h"
#include "core/random.h"

namespace nubrix {

namespace {

void require_candidates(const char* operation, const ArrayGraph& graph, const std::vector<uint32_t>& candidates) {
    const std::size_t m = graph.edge_count();
    for (const uint32_t e : candidates)
        if (e >= m)
            throw std::out_of_range(std::string(operation) + ": candidate edge " + std::to_string(e) +
                                    " must be < edge count " + std::to_string(m));
}

// The grid is numbered by u32 cell ids, so rows x cols must stay below 2^32; the
// product is formed in 64 bits (65536 x 65536 wraps to 0 in 32).
void require_grid(const char* operation, const SamplerConfig& config) {
    const uint64_t cells = static_cast<uint64_t>(config.grid_rows) * config.grid_cols;
    if (cells >= (uint64_t{1} << 32))
        throw std::invalid_argument(std::string(operation) + ": grid_rows x grid_cols must be below 2^32, got " +
                                    std::to_string(config.grid_rows) + " x " + std::to_string(config.grid_cols));
}

// n of every strategy: the edges wanted, at most the candidates.
std::size_t wanted(const SamplerConfig& config, const std::vector<uint32_t>& candidates) {
    return std::min<std::size_t>(config.target_count, candidates.size());
}

// Candidates usually ascend (sample() lists them in CSR order), so their tails are
// found by one walk along the offsets; a candidate below the walk's position is
// looked up by binary search instead.
std::vector<Coord> candidate_midpoints(const ArrayGraph& graph, const std::vector<uint32_t>& candidates) {
    std::vector<Coord> midpoints(candidates.size());
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    const std::vector<Coord>& coords = graph.coords();
    uint32_t u = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const uint32_t e = candidates[i];
        if (e < offsets[u]) {
            u = edge_tail(graph, e);
        } else {
            while (offsets[u + 1] <= e) ++u;
        }
        const Coord& a = coords[u];
        const Coord& b = coords[targets[e]];
        midpoints[i] = Coord{(a.lat + b.lat) / 2, (a.lon + b.lon) / 2};
    }
    return midpoints;
}

// Grid index of a midpoint coordinate: trunc((x - lo) / step), clamped to
// [0, cells - 1]; NaN lands in 0 (the float-to-integer conversion never sees a
// value out of range).
uint32_t grid_index(double x, double lo, double step, uint32_t cells) {
    const double t = (x - lo) / step;
    if (!(t > 0.0)) return 0;
    if (t >= static_cast<double>(cells - 1)) return cells - 1;
    return static_cast<uint32_t>(t);
}

// The farthest-point selection's state: every unchosen candidate with a
// comparable (non-NaN) distance belongs to the group of the chosen midpoint it is
// nearest to, and `gap` holds that distance. A heap holds each group's farthest
// member (ties: the first candidate), with stamps to skip superseded entries.
class DispersedSelection {
public:
    DispersedSelection(const std::vector<Coord>& midpoints, uint32_t first) : midpoints_(midpoints) {
        gap_.resize(midpoints.size());
        Group group;
        group.centre = first;
        for (uint32_t i = 0; i < midpoints.size(); ++i) {
            if (i == first) continue;
            gap_[i] = haversine_m(midpoints[first], midpoints[i]);
            // A NaN distance never compares greater or smaller, so the plain
            // algorithm neither chooses nor lowers it: such candidates are left out.
            if (!std::isnan(gap_[i])) group.members.push_back(i);
        }
        // Latitude bands over the valid midpoint latitudes; a centre outside them
        // (an invalid latitude) is visited by every choice.
        double lo = 90.0, hi = -90.0;
        for (const Coord& p : midpoints)
            if (std::fabs(p.lat) <= 90.0) {
                lo = std::min(lo, p.lat);
                hi = std::max(hi, p.lat);
            }
        band_lo_ = lo;
        band_width_ = hi > lo ? (hi - lo) / kBands : 1.0;
        bands_.resize(kBands);
        groups_.push_back(std::move(group));
        index_centre(0);
        refresh(0);
    }

    // The farthest unchosen candidate (its position, distance and group); false
    // when no candidate with a comparable distance is left.
    bool farthest(uint32_t& position, double& distance, uint32_t& group) {
        while (!heap_.empty()) {
            const Entry top = heap_.top();
            if (top.stamp == groups_[top.group].stamp) {
                position = top.position;
                distance = top.gap;
                group = top.group;
                return true;
            }
            heap_.pop();
        }
        return false;
    }

    // Marks `chosen` of group `owner` (as farthest() returned them) as chosen and
    // lowers every distance that it shortens, moving those candidates to a new
    // group around it.
    void choose(uint32_t chosen, uint32_t owner) {
        auto& owned = groups_[owner].members;
        owned.erase(std::find(owned.begin(), owned.end(), chosen));
        const double reach = gap_[chosen];  // no group's radius is larger
        const auto new_group = static_cast<uint32_t>(groups_.size());
        groups_.push_back(Group{});
        groups_.back().centre = chosen;
        const Coord& c = midpoints_[chosen];
        std::vector<uint32_t> moved;
        auto visit = [&](uint32_t k) {
            Group& group = groups_[k];
            std::vector<uint32_t>& members = group.members;
            // The owner lost its farthest member: its entry is always renewed.
            bool changed = k == owner;
            if (!members.empty() && (changed || !beyond_reach(c, midpoints_[group.centre], group.radius))) {
                std::size_t kept = 0;
                for (const uint32_t p : members) {
                    if (beyond_latitude(c, midpoints_[p], gap_[p])) {
                        members[kept++] = p;
                        continue;
                    }
                    const double d = haversine_m(c, midpoints_[p]);
                    if (d < gap_[p]) {
                        gap_[p] = d;
                        moved.push_back(p);
                        changed = true;
                    } else {
                        members[kept++] = p;
                    }
                }
                members.resize(kept);
            }
            if (changed) refresh(k);
        };
        visit(owner);
        if (std::fabs(c.lat) <= 90.0) {
            // Groups whose centres lie farther in latitude than twice the largest
            // radius (with more than the margin) would all fail beyond_reach's
            // first test; only the bands within that window, plus one on each
            // side for rounding, are visited. The order of visits changes nothing.
            constexpr double kMetresPerDegree = 6371000.0 * 0.017453292519943295;
            const double window = ((2.0 * reach + 2.0) * (1.0 + 1e-8) + 1.0) / kMetresPerDegree;
            const std::size_t first = band_of(c.lat - window, -1);
            const std::size_t last = band_of(c.lat + window, +1);
            for (std::size_t b = first; b <= last; ++b)
                for (const uint32_t k : bands_[b])
                    if (k != owner) visit(k);
            for (const uint32_t k : outside_bands_)
                if (k != owner) visit(k);
        } else {
            for (uint32_t k = 0; k < new_group; ++k)
                if (k != owner) visit(k);
        }
        groups_[new_group].members = std::move(moved);
        index_centre(new_group);
        refresh(new_group);
    }

private:
    struct Group {
        uint32_t centre = 0;
        std::vector<uint32_t> members;
        double radius = 0.0;  // the largest member distance
        uint32_t best = 0;    // the first member at that distance
        uint32_t stamp = 0;
    };
    struct Entry {
        double gap;
        uint32_t position;
        uint32_t group;
        uint32_t stamp;
        // priority_queue keeps the largest on top: the larger distance, then the
        // earlier candidate.
        bool operator<(const Entry& o) const { return gap < o.gap || (gap == o.gap && position > o.position); }
    };

    // True when no member of a group with this centre and radius can come closer
    // to `c` than to its centre: by the triangle inequality a member p has
    // d(c, p) >= d(c, centre) - d(centre, p) >= d(c, centre) - radius, which is at
    // least the radius once d(c, centre) >= 2 radius. The margin of 1 m plus 1e-9
    // of the distances covers the rounding of the computed distances (a few ulps,
    // and about 0.1 m where atan2 loses precision for nearly antipodal points), so
    // a skipped member's computed distance is never below its gap and the result
    // equals that of updating every candidate.
    static bool beyond_reach(const Coord& c, const Coord& centre, double radius) {
        const double needed = 2.0 * radius;
        if (beyond_latitude(c, centre, needed)) return true;
        const double d = haversine_m(c, centre);
        return d >= needed + margin(d, needed);
    }

    // Rounding allowance when a computed distance is compared with a bound.
    static double margin(double a, double b) { return 1.0 + 1e-9 * (a + b); }

    // A cheap sufficient test that the distance from a to b is at least `bound`
    // (with the margin): a great-circle distance is never shorter than the
    // meridian arc between the two latitudes (valid latitudes only).
    static bool beyond_latitude(const Coord& a, const Coord& b, double bound) {
        if (!(std::fabs(a.lat) <= 90.0 && std::fabs(b.lat) <= 90.0)) return false;
        constexpr double kMetresPerDegree = 6371000.0 * 0.017453292519943295;
        const double lower = std::fabs(a.lat - b.lat) * kMetresPerDegree;
        return lower >= bound + margin(lower, bound);
    }

    // Band of a latitude, moved `widen` bands outwards and clamped.
    std::size_t band_of(double lat, int widen) const {
        const double t = std::floor((lat - band_lo_) / band_width_) + widen;
        if (!(t > 0.0)) return 0;
        if (t >= static_cast<double>(kBands - 1)) return kBands - 1;
        return static_cast<std::size_t>(t);
    }

    void index_centre(uint32_t k) {
        const double lat = midpoints_[groups_[k].centre].lat;
        if (std::fabs(lat) <= 90.0) {
            bands_[band_of(lat, 0)].push_back(k);
        } else {
            outside_bands_.push_back(k);
        }
    }

    void refresh(uint32_t k) {
        Group& group = groups_[k];
        ++group.stamp;  // supersedes the group's entry in the heap
        if (group.members.empty()) return;
        double radius = -1.0;
        uint32_t best = 0;
        for (const uint32_t p : group.members) {
            const double g = gap_[p];
            if (g > radius || (g == radius && p < best)) {
                radius = g;
                best = p;
            }
        }
        group.radius = radius;
        group.best = best;
        heap_.push(Entry{radius, best, k, group.stamp});
    }

    static constexpr std::size_t kBands = 4096;

    const std::vector<Coord>& midpoints_;
    std::vector<double> gap_;
    double band_lo_ = 0.0;
    double band_width_ = 1.0;
    std::vector<std::vector<uint32_t>> bands_;  // groups by the latitude of their centre
    std::vector<uint32_t> outside_bands_;
    std::vector<Group> groups_;
    std::priority_queue<Entry> heap_;
};

}  // namespace

uint32_t edge_tail(const ArrayGraph& graph, uint32_t edge) {
    const std::vector<uint32_t>& offsets = graph.offsets();
    const auto above = std::upper_bound(offsets.begin(), offsets.end(), edge);
    return static_cast<uint32_t>(above - offsets.begin() - 1);
}

Coord edge_midpoint(const ArrayGraph& graph, uint32_t edge) {
    if (!graph.has_coordinates()) return Coord{};
    const Coord& a = graph.coords()[edge_tail(graph, edge)];
    const Coord& b = graph.coords()[graph.targets()[edge]];
    return Coord{(a.lat + b.lat) / 2, (a.lon + b.lon) / 2};
}

std::vector<uint32_t> sample_uniform(const ArrayGraph& graph, const SamplerConfig& config,
                                     const std::vector<uint32_t>& candidates) {
    require_candidates("sample_uniform", graph, candidates);
    const std::size_t n = wanted(config, candidates);
    if (n == 0) return {};
    Rng rng(config.seed);
    return shuffled_prefix(candidates, n, rng);
}

std::vector<uint32_t> sample_stratified(const ArrayGraph& graph, const SamplerConfig& config,
                                        const std::vector<uint32_t>& candidates) {
    require_candidates("sample_stratified", graph, candidates);
    const EdgeCategoryLabels* labels = config.category_labels;
    if (labels == nullptr || labels->categories.empty()) return sample_uniform(graph, config, candidates);
    const std::size_t n = wanted(config, candidates);
    if (n == 0) return {};

    // Counting sort by class keeps candidate order within each class.
    const std::vector<uint8_t>& categories = labels->categories;
    auto class_of = [&](uint32_t e) -> uint8_t { return e < categories.size() ? categories[e] : uint8_t{255}; };
    std::array<std::size_t, 257> start{};
    for (const uint32_t e : candidates) ++start[class_of(e) + 1u];
    std::size_t groups = 0;
    for (std::size_t c = 1; c <= 256; ++c) {
        if (start[c] > 0) ++groups;
        start[c] += start[c - 1];
    }
    std::vector<uint32_t> grouped(candidates.size());
    {
        std::array<std::size_t, 256> next{};
        std::copy(start.begin(), start.end() - 1, next.begin());
        for (const uint32_t e : candidates) grouped[next[class_of(e)]++] = e;
    }

    Rng rng(config.seed);
    std::vector<uint32_t> chosen;
    std::vector<char> taken(graph.edge_count(), 0);
    const std::size_t equal_share = n / groups;
    const double count = static_cast<double>(candidates.size());
    std::vector<uint32_t> group;
    for (std::size_t c = 0; c < 256; ++c) {
        if (start[c + 1] == start[c]) continue;
        group.assign(grouped.begin() + static_cast<std::ptrdiff_t>(start[c]),
                     grouped.begin() + static_cast<std::ptrdiff_t>(start[c + 1]));
        shuffle(group, rng);
        const std::size_t g = group.size();
        // Quotas are at most n + 0.5 before truncation: the conversion is in range.
        const std::size_t quota = config.proportional
                                      ? static_cast<std::size_t>(static_cast<double>(g) / count *
                                                                     static_cast<double>(n) +
                                                                 0.5)
                                      : equal_share;
        for (std::size_t k = 0; k < std::min(g, quota); ++k) {
            chosen.push_back(group[k]);
            taken[group[k]] = 1;
        }
    }
    if (chosen.size() < n) {
        std::vector<uint32_t> all = candidates;
        shuffle(all, rng);
        for (const uint32_t e : all) {
            if (chosen.size() >= n) break;
            if (taken[e]) continue;
            taken[e] = 1;
            chosen.push_back(e);
        }
    }
    return chosen;
}

std::vector<uint32_t> sample_importance(const ArrayGraph& graph, const SamplerConfig& config,
                                        const std::vector<uint32_t>& candidates) {
    require_candidates("sample_importance", graph, candidates);
    require_length("sample_importance", "weights", config.weights.size(), graph.edge_count(), "edge", true);
    if (config.weights.empty()) return sample_uniform(graph, config, candidates);
    const std::vector<double>& weights = config.weights;
    std::vector<double> cumulative(candidates.size());
    double total = 0.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const uint32_t e = candidates[i];
        const double w = weights[e];
        if (w > 0.0) total += w;  // negative and NaN weights count as 0
        cumulative[i] = total;
    }
    if (!(total > 0.0)) return sample_uniform(graph, config, candidates);
    const std::size_t n = wanted(config, candidates);
    if (n == 0) return {};

    Rng rng(config.seed);
    std::vector<uint32_t> chosen;
    std::vector<char> taken(candidates.size(), 0);
    const uint64_t draws = 10 * static_cast<uint64_t>(n);  // 64 bits: never wraps
    for (uint64_t d = 0; d < draws && chosen.size() < n; ++d) {
        const double x = uniform01(rng) * total;
        auto at = static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), x) -
                                           cumulative.begin());
        if (at >= candidates.size()) at = candidates.size() - 1;
        if (taken[at]) continue;
        taken[at] = 1;
        chosen.push_back(candidates[at]);
    }
    return chosen;
}

std::vector<uint32_t> sample_spatial(const ArrayGraph& graph, const SamplerConfig& config,
                                     const std::vector<uint32_t>& candidates) {
    require_grid("sample_spatial", config);
    require_candidates("sample_spatial", graph, candidates);
    if (!graph.has_coordinates() || config.grid_rows == 0 || config.grid_cols == 0)
        return sample_uniform(graph, config, candidates);
    if (wanted(config, candidates) == 0) return {};

    const std::vector<Coord> midpoints = candidate_midpoints(graph, candidates);
    double min_lat = 90.0, max_lat = -90.0, min_lon = 180.0, max_lon = -180.0;
    for (const Coord& p : midpoints) {
        min_lat = std::min(min_lat, p.lat);  // a NaN never replaces a bound
        max_lat = std::max(max_lat, p.lat);
        min_lon = std::min(min_lon, p.lon);
        max_lon = std::max(max_lon, p.lon);
    }
    const uint32_t rows = config.grid_rows;
    const uint32_t cols = config.grid_cols;
    double height = (max_lat - min_lat) / rows;
    double width = (max_lon - min_lon) / cols;
    if (!(height > 0.0)) height = 1.0;
    if (!(width > 0.0)) width = 1.0;

    // Sorting (cell, position) keys groups the candidates by cell in number order,
    // candidate order within a cell, in O(C) memory whatever the grid size.
    std::vector<uint64_t> keys(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const uint64_t row = grid_index(midpoints[i].lat, min_lat, height, rows);
        const uint64_t col = grid_index(midpoints[i].lon, min_lon, width, cols);
        keys[i] = ((row * cols + col) << 32) | i;
    }
    std::sort(keys.begin(), keys.end());
    std::size_t cells = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (i == 0 || (keys[i] >> 32) != (keys[i - 1] >> 32)) ++cells;
    const std::size_t per = std::max<std::size_t>(1, config.target_count / cells);

    Rng rng(config.seed);
    std::vector<uint32_t> chosen;
    std::vector<uint32_t> cell;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        cell.clear();
        while (j < keys.size() && (keys[j] >> 32) == (keys[i] >> 32))
            cell.push_back(candidates[static_cast<uint32_t>(keys[j++])]);
        shuffle(cell, rng);
        chosen.insert(chosen.end(), cell.begin(),
                      cell.begin() + static_cast<std::ptrdiff_t>(std::min(cell.size(), per)));
        i = j;
    }
    if (chosen.size() > config.target_count) return shuffled_prefix(chosen, config.target_count, rng);
    return chosen;
}

std::vector<uint32_t> sample_dispersed(const ArrayGraph& graph, const SamplerConfig& config,
                                       const std::vector<uint32_t>& candidates) {
    require_candidates("sample_dispersed", graph, candidates);
    if (!graph.has_coordinates()) return sample_uniform(graph, config, candidates);
    const std::size_t n = wanted(config, candidates);
    if (n == 0) return {};

    const std::vector<Coord> midpoints = candidate_midpoints(graph, candidates);
    Rng rng(config.seed);
    const auto first = static_cast<uint32_t>(bounded(rng, candidates.size()));
    std::vector<uint32_t> chosen{candidates[first]};
    if (n == 1) return chosen;

    DispersedSelection selection(midpoints, first);
    uint32_t best = 0;
    uint32_t group = 0;
    double gap = 0.0;
    // Stops when nothing comparable is left (every remaining distance NaN).
    while (chosen.size() < n && selection.farthest(best, gap, group)) {
        poll_interrupt();
        if (gap < config.min_spacing_m) break;
        chosen.push_back(candidates[best]);
        selection.choose(best, group);
    }
    return chosen;
}

EdgeSampler::EdgeSampler(std::shared_ptr<const ArrayGraph> graph) : graph_(std::move(graph)) {
    if (!graph_) throw std::invalid_argument("EdgeSampler: graph must not be null");
}

std::vector<uint32_t> EdgeSampler::sample(const SamplerConfig& config) const {
    if (config.strategy == SamplingStrategy::SPATIALLY_STRATIFIED) require_grid("EdgeSampler.sample", config);
    const ArrayGraph& graph = *graph_;
    require_length("EdgeSampler.sample", "weights", config.weights.size(), graph.edge_count(), "edge", true);
    const auto m = static_cast<uint32_t>(graph.edge_count());
    std::vector<uint32_t> candidates;
    if (!config.edge_filter) {
        candidates.resize(m);
        for (uint32_t e = 0; e < m; ++e) candidates[e] = e;
    } else {
        for (uint32_t e = 0; e < m; ++e)
            if (config.edge_filter(e)) candidates.push_back(e);
    }
    if (candidates.empty() || config.target_count == 0) return {};

    switch (config.strategy) {
        case SamplingStrategy::STRATIFIED_BY_CLASS:
            return sample_stratified(graph, config, candidates);
        case SamplingStrategy::IMPORTANCE_WEIGHTED:
            return sample_importance(graph, config, candidates);
        case SamplingStrategy::SPATIALLY_STRATIFIED:
            return sample_spatial(graph, config, candidates);
        case SamplingStrategy::CLUSTER_DISPERSED:
            return sample_dispersed(graph, config, candidates);
        default:
            return sample_uniform(graph, config, candidates);
    }
}

std::vector<std::pair<uint32_t, uint32_t>> EdgeSampler::sample_pairs(const SamplerConfig& config) const {
    const std::vector<uint32_t> edges = sample(config);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(edges.size());
    for (const uint32_t e : edges) pairs.emplace_back(edge_tail(*graph_, e), graph_->targets()[e]);
    return pairs;
}

}  // namespace nubrix
