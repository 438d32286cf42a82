#include "analysis/route_fragility/replacement_paths.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/dijkstra.h"
#include "core/node_check.h"

namespace nubrix {

namespace {

// The breakpoint loop of bernstein_approx multiplies by 1 + epsilon until it has
// grown from epsilon to 1, about ln(1/epsilon) / ln(1 + epsilon) steps: 24 for
// the default 0.1, a million near 1.1e-5, and some 10^17 just above the
// smallest epsilon for which 1 + epsilon != 1. Beyond this bound the result no
// longer differs from hershberger_suri on any real route, while the loop would
// hold the caller (and the interpreter lock) for hours.
constexpr double kMaxBreakpointSteps = 1e6;

// Up to this many table entries (32 MB) the minimum offer per route edge is
// collected in a sparse table, one write pair per offer; longer routes use a
// segment tree of 2 entries per position and O(log D) writes per offer.
constexpr std::size_t kMaxSparseTableEntries = std::size_t{1} << 22;

void require_epsilon(double epsilon) {
    if (!(epsilon > 0.0)) throw std::invalid_argument("bernstein_approx: epsilon must be > 0");
    const double growth = 1.0 + epsilon;
    if (growth == 1.0)
        throw std::invalid_argument("bernstein_approx: epsilon must be large enough that 1 + epsilon > 1");
    const double steps = std::log(1.0 / epsilon) / std::log(growth);
    if (steps > kMaxBreakpointSteps)
        throw std::invalid_argument(
            "bernstein_approx: epsilon must be large enough for at most 1000000 breakpoint steps "
            "(ln(1/epsilon) / ln(1 + epsilon)); this epsilon needs " +
            std::to_string(static_cast<uint64_t>(std::min(steps, 1e19))) +
            " (hershberger_suri gives the exact values)");
}

// Minimum of the values offered to each position of [0, size), where an offer
// covers a span [a, b). Both layouts compute a plain minimum, so the result does
// not depend on which one is used nor on the order of the offers.
class SpanMinimum {
public:
    explicit SpanMinimum(uint32_t size) : size_(size) {
        levels_ = 1;
        while ((uint64_t{1} << levels_) <= size) ++levels_;
        sparse_ = std::size_t{size} * levels_ <= kMaxSparseTableEntries;
        table_.assign(sparse_ ? std::size_t{size} * levels_ : 2 * std::size_t{size}, INF);
    }

    // Precondition: a < b <= size.
    void offer(uint32_t a, uint32_t b, double value) {
        if (sparse_) {
            // Two blocks of the largest power-of-two length that fits cover the span.
            const uint32_t k = 31u - static_cast<uint32_t>(__builtin_clz(b - a));
            double* level = table_.data() + std::size_t{k} * size_;
            lower(level[a], value);
            lower(level[b - (1u << k)], value);
            return;
        }
        std::size_t l = std::size_t{a} + size_;
        std::size_t r = std::size_t{b} + size_;
        while (l < r) {
            if (l & 1) lower(table_[l++], value);
            if (r & 1) lower(table_[--r], value);
            l >>= 1;
            r >>= 1;
        }
    }

    // The minimum per position, INF where nothing was offered.
    std::vector<double> finish() {
        if (sparse_) {
            for (uint32_t k = levels_ - 1; k >= 1; --k) {
                const uint32_t half = 1u << (k - 1);
                const double* level = table_.data() + std::size_t{k} * size_;
                double* below = table_.data() + std::size_t{k - 1} * size_;
                const uint32_t starts = size_ - (1u << k) + 1;
                for (uint32_t i = 0; i < starts; ++i) {
                    lower(below[i], level[i]);
                    lower(below[i + half], level[i]);
                }
            }
            table_.resize(size_);
            return std::move(table_);
        }
        // Every ancestor has a smaller index than its children, so one pass in index
        // order hands each leaf the minimum over all nodes above it.
        for (std::size_t i = 1; i < size_; ++i) {
            lower(table_[2 * i], table_[i]);
            lower(table_[2 * i + 1], table_[i]);
        }
        return std::vector<double>(table_.begin() + size_, table_.end());
    }

private:
    static void lower(double& slot, double value) {
        if (value < slot) slot = value;
    }

    uint32_t size_;
    uint32_t levels_;
    bool sparse_;
    std::vector<double> table_;
};

// Labels each node of a shortest-path tree with the route position of the nearest
// route node at or above it (the last route node on its tree path from the root),
// INVALID_NODE for nodes outside the tree. Walking up from each node until a
// labelled one gives the same labels as a breadth-first walk down the child lists
// without building them; every node is pushed once.
std::vector<uint32_t> tree_labels(const std::vector<uint32_t>& parent, const std::vector<uint32_t>& path) {
    std::vector<uint32_t> label(parent.size(), INVALID_NODE);
    for (std::size_t i = 0; i < path.size(); ++i) label[path[i]] = static_cast<uint32_t>(i);
    std::vector<uint32_t> chain;
    for (std::size_t v = 0; v < parent.size(); ++v) {
        if (label[v] != INVALID_NODE || parent[v] == INVALID_NODE) continue;
        uint32_t x = static_cast<uint32_t>(v);
        while (label[x] == INVALID_NODE) {
            chain.push_back(x);
            x = parent[x];  // ends at a route node: every tree path starts at the root
        }
        for (const uint32_t c : chain) label[c] = label[x];
        chain.clear();
    }
    return label;
}

// What both operations build before they offer detours.
struct Trees {
    DijkstraResult forward;            // from the source
    std::vector<double> to_target;     // d_t, from the backward tree
    std::vector<uint32_t> forward_label;
    std::vector<uint32_t> backward_label;
};

// Common steps up to the labels. Returns false when the result is already final
// (unreachable target, or source == target).
bool grow_trees(const ArrayGraph& graph, uint32_t source, uint32_t target, FragilityResult& result,
                Trees& trees) {
    trees.forward = dijkstra(graph, source);
    result.primary_distance = trees.forward.distances[target];
    if (!(result.primary_distance < INF)) return false;
    result.primary_path = reconstruct_path(trees.forward, source, target);
    // The backward tree matters only for a route with edges, so a one-node route
    // ends before it is grown.
    if (result.primary_path.size() < 2) return false;
    // Over the graph's incoming edges (kept with the graph): the reversed graph
    // without building it.
    DijkstraResult backward = dijkstra_to(graph, target);
    trees.to_target = std::move(backward.distances);
    trees.forward_label = tree_labels(trees.forward.predecessors, result.primary_path);
    trees.backward_label = tree_labels(backward.predecessors, result.primary_path);
    return true;
}

// Offers every qualifying edge u -> v, detour value (d_s(u) + w) + d_t(v), to the
// span that `span_of` makes of (forward label of u, backward label of v). An edge
// u -> v is skipped when u is v's tree parent: then every parallel edge u -> v
// shares the tree edge's key and is skipped with it.
template <typename SpanOf>
void offer_detours(const ArrayGraph& graph, const Trees& trees, SpanMinimum& spans, SpanOf span_of) {
    const uint32_t n = graph.node_count();
    const uint32_t* offsets = graph.offsets().data();
    const uint32_t* targets = graph.targets().data();
    const double* weights = graph.weights().data();
    const double* from_source = trees.forward.distances.data();
    const uint32_t* parent = trees.forward.predecessors.data();
    const double* to_target = trees.to_target.data();
    const uint32_t* forward_label = trees.forward_label.data();
    const uint32_t* backward_label = trees.backward_label.data();
    for (uint32_t u = 0; u < n; ++u) {
        const uint32_t a = forward_label[u];
        const double du = from_source[u];
        if (a == INVALID_NODE || !(du < INF)) continue;
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
            const uint32_t v = targets[e];
            const uint32_t b = backward_label[v];
            if (b == INVALID_NODE || a >= b || parent[v] == u) continue;
            const double dv = to_target[v];
            if (!(dv < INF)) continue;
            const auto span = span_of(a, b);
            spans.offer(span.first, span.second, (du + weights[e]) + dv);
        }
    }
}

void fill_entries(const std::vector<double>& best, FragilityResult& result) {
    const std::size_t edges = result.primary_path.size() - 1;
    result.edge_fragilities.resize(edges);
    for (std::size_t i = 0; i < edges; ++i) {
        EdgeFragility& entry = result.edge_fragilities[i];
        entry.source = result.primary_path[i];
        entry.target = result.primary_path[i + 1];
        entry.replacement_distance = best[i];
        entry.fragility_ratio = fragility_ratio_of(best[i], result.primary_distance);
    }
}

// Breakpoint positions of bernstein_approx: 0, then for v = epsilon * L growing by
// the factor 1 + epsilon while below L, the last position whose prefix distance
// is at most v (each new position once), then D.
std::vector<uint32_t> breakpoints(std::vector<double> prefix, double epsilon) {
    const uint32_t edges = static_cast<uint32_t>(prefix.size() - 1);
    std::vector<uint32_t> points{0};
    double length = prefix.back();
    if (length > 0.0 && length * epsilon < DBL_MIN) {
        // A route so short that epsilon * L is subnormal: there the products lose
        // precision and may stop growing (the loop would never end). Scaling every
        // distance by one power of two moves them into the normal range exactly,
        // and in the normal range the products and comparisons scale with them.
        const int shift = -std::ilogb(length);
        for (double& p : prefix) p = std::ldexp(p, shift);
        length = prefix.back();
    }
    if (length > 0.0) {
        const double growth = 1.0 + epsilon;
        for (double v = length * epsilon; length > v; v *= growth) {
            const auto first_above = std::upper_bound(prefix.begin(), prefix.end(), v);
            const uint32_t j = static_cast<uint32_t>(first_above - prefix.begin()) - 1;
            if (j > points.back() && j < edges) points.push_back(j);
        }
    }
    points.push_back(edges);
    return points;
}

}  // namespace

FragilityResult hershberger_suri(const ArrayGraph& graph, uint32_t source, uint32_t target) {
    require_node("hershberger_suri", "source", source, graph.node_count());
    require_node("hershberger_suri", "target", target, graph.node_count());
    FragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    Trees trees;
    if (!grow_trees(graph, source, target, result, trees)) return result;

    const uint32_t edges = static_cast<uint32_t>(result.primary_path.size() - 1);
    SpanMinimum spans(edges);
    offer_detours(graph, trees, spans, [](uint32_t a, uint32_t b) { return std::make_pair(a, b); });
    fill_entries(spans.finish(), result);
    return result;
}

FragilityResult bernstein_approx(const ArrayGraph& graph, uint32_t source, uint32_t target,
                                 BernsteinConfig config) {
    require_epsilon(config.epsilon);
    require_node("bernstein_approx", "source", source, graph.node_count());
    require_node("bernstein_approx", "target", target, graph.node_count());
    FragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    Trees trees;
    if (!grow_trees(graph, source, target, result, trees)) return result;

    const std::vector<uint32_t>& path = result.primary_path;
    const uint32_t edges = static_cast<uint32_t>(path.size() - 1);
    std::vector<double> prefix(path.size(), 0.0);
    for (uint32_t i = 0; i < edges; ++i)
        prefix[i + 1] = prefix[i] + (trees.forward.distances[path[i + 1]] - trees.forward.distances[path[i]]);
    const std::vector<uint32_t> points = breakpoints(std::move(prefix), config.epsilon);

    // Widened spans run from breakpoint to breakpoint, so the minimum is collected
    // per gap between consecutive breakpoints. For each route position: the gap
    // index of the largest breakpoint at or below it, and of the smallest at or
    // above it (the two agree on breakpoints).
    const uint32_t gaps = static_cast<uint32_t>(points.size() - 1);
    std::vector<uint32_t> floor_point(std::size_t{edges} + 1);
    std::vector<uint32_t> ceil_point(std::size_t{edges} + 1);
    for (uint32_t g = 0; g < gaps; ++g) {
        for (uint32_t p = points[g]; p < points[g + 1]; ++p) {
            floor_point[p] = g;
            ceil_point[p] = p == points[g] ? g : g + 1;
        }
    }
    floor_point[edges] = gaps;
    ceil_point[edges] = gaps;

    SpanMinimum spans(gaps);
    offer_detours(graph, trees, spans, [&](uint32_t a, uint32_t b) {
        return std::make_pair(floor_point[a], ceil_point[b]);
    });
    const std::vector<double> per_gap = spans.finish();
    std::vector<double> best(edges);
    for (uint32_t g = 0; g < gaps; ++g)
        for (uint32_t p = points[g]; p < points[g + 1]; ++p) best[p] = per_gap[g];
    fill_entries(best, result);
    return result;
}

}  // namespace nubrix
