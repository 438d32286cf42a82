#include "analysis/network_measures/disruption.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "analysis/network_measures/union_find.h"
#include "core/flat_hash_map.h"
#include "core/interrupt.h"
#include "core/memory_budget.h"
#include "core/node_check.h"
#include "core/number_parse.h"
#include "core/pair_key.h"
#include "core/random.h"

namespace nubrix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stages are i32: a round must be below 2^31.
constexpr double kRoundLimit = 2147483648.0;

// Stage of a checked round: its value truncated toward zero.
int32_t stage_of(double round) { return static_cast<int32_t>(round); }

void require_valid_rounds(const std::vector<double>& failure_round) {
    for (std::size_t i = 0; i < failure_round.size(); ++i) {
        const double r = failure_round[i];
        if (std::isnan(r)) continue;
        // A value in (-1, 0) truncates to stage 0; -1 and below have no stage.
        if (!(r > -1.0 && r < kRoundLimit))
            throw std::invalid_argument("network_disruption: failure_round[" + std::to_string(i) + "] = " +
                                        format_shortest(r) +
                                        " must be NaN or a finite value whose integer part is from 0 to 2147483647");
    }
}

// Node ids per set, as singly linked lists that uniting concatenates, so the
// nodes of a set that joins the reference node's set are visited once each.
class SetMembers {
public:
    explicit SetMembers(uint32_t n) : next_(n, INVALID_NODE), tail_(n) {
        for (uint32_t i = 0; i < n; ++i) tail_[i] = i;
    }
    // Appends the list headed by `absorbed` (a former root) to the list of `root`.
    void concatenate(uint32_t root, uint32_t absorbed) {
        next_[tail_[root]] = absorbed;
        tail_[root] = tail_[absorbed];
    }
    template <typename F>
    void for_each(uint32_t root, F&& f) const {
        for (uint32_t x = root; x != INVALID_NODE; x = next_[x]) f(x);
    }

private:
    std::vector<uint32_t> next_;
    std::vector<uint32_t> tail_;  // meaningful at roots
};

// The node of largest total degree (out plus in, a self loop counting twice),
// the lowest id on ties.
uint32_t reference_node(const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    std::vector<uint64_t> degree(n, 0);
    for (uint32_t u = 0; u < n; ++u) {
        degree[u] += graph.out_degree(u);
        for (uint32_t v : graph.outgoing_targets(u)) ++degree[v];
    }
    uint32_t best = 0;
    for (uint32_t v = 1; v < n; ++v)
        if (degree[v] > degree[best]) best = v;
    return best;
}

// Source node of every CSR edge.
std::vector<uint32_t> edge_sources(const ArrayGraph& graph) {
    std::vector<uint32_t> sources(graph.edge_count());
    const std::vector<uint32_t>& offsets = graph.offsets();
    for (uint32_t u = 0; u < graph.node_count(); ++u)
        std::fill(sources.begin() + offsets[u], sources.begin() + offsets[u + 1], u);
    return sources;
}

// Loops over one entry per edge poll for an interrupt once per this many entries.
constexpr std::size_t kPollMask = (std::size_t{1} << 16) - 1;

// The order std::stable_sort gives, in pieces of at most kSortPiece entries with a
// poll for an interrupt before each, so that sorting tens of millions of entries
// (each comparison may miss the cache) ends soon after Ctrl-C: runs of kSortPiece
// are sorted alone, then merged pairwise, each merge cut into pieces of
// kSortPiece outputs along its merge path. Ties keep the earlier run's entries
// first, as std::merge does, so the whole stays stable.
template <typename T, typename Less>
void interruptible_stable_sort(std::vector<T>& v, Less less) {
    constexpr std::size_t kSortPiece = std::size_t{1} << 16;
    const std::size_t n = v.size();
    for (std::size_t begin = 0; begin < n; begin += kSortPiece) {
        poll_interrupt();
        std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(begin),
                         v.begin() + static_cast<std::ptrdiff_t>(std::min(n, begin + kSortPiece)), less);
    }
    if (n <= kSortPiece) return;
    std::vector<T> merged(n);
    const auto at = [](std::vector<T>& x, std::size_t i) { return x.begin() + static_cast<std::ptrdiff_t>(i); };
    for (std::size_t width = kSortPiece; width < n; width *= 2) {
        for (std::size_t begin = 0; begin < n; begin += 2 * width) {
            const std::size_t mid = std::min(n, begin + width);
            const std::size_t end = std::min(n, begin + 2 * width);
            const T* a = v.data() + begin;
            const T* b = v.data() + mid;
            const std::size_t na = mid - begin;
            const std::size_t nb = end - mid;
            // Entries of the first run taken among the first k outputs: the
            // smallest i whose a[i] must follow b[k - i - 1].
            const auto split = [&](std::size_t k) {
                std::size_t lo = k > nb ? k - nb : 0;
                std::size_t hi = std::min(k, na);
                while (lo < hi) {
                    const std::size_t i = lo + (hi - lo) / 2;
                    if (less(b[k - i - 1], a[i]))
                        hi = i;
                    else
                        lo = i + 1;
                }
                return lo;
            };
            std::size_t i0 = 0;
            for (std::size_t k0 = 0; k0 < na + nb; k0 += kSortPiece) {
                poll_interrupt();
                const std::size_t k1 = std::min(na + nb, k0 + kSortPiece);
                const std::size_t i1 = split(k1);
                std::merge(at(v, begin + i0), at(v, begin + i1), at(v, mid + (k0 - i0)), at(v, mid + (k1 - i1)),
                           at(merged, begin + k0), less);
                i0 = i1;
            }
        }
        v.swap(merged);
    }
}

}  // namespace

std::vector<double> edge_failure_round(const ArrayGraph& graph,
                                       const std::vector<std::pair<uint32_t, uint32_t>>& removal_sequence) {
    if (removal_sequence.size() >= static_cast<std::size_t>(kRoundLimit))
        throw std::invalid_argument(
            "edge_failure_round: removal_sequence must have fewer than 2147483648 entries (entry 2147483647 would "
            "get round 2147483648)");
    require_node_pairs("edge_failure_round", "removal_sequence", removal_sequence, graph.node_count());
    const std::size_t m = graph.edge_count();
    std::vector<double> rounds(m, kNaN);

    // Per directed pair, the first edge not yet taken (+1, so 0 means none), and
    // for every edge the next parallel edge of its pair in CSR order (+1).
    FlatHashMap<uint32_t> first_untaken;
    first_untaken.reserve(m);
    std::vector<uint32_t> next_parallel(m, 0);
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    for (uint32_t u = graph.node_count(); u-- > 0;) {
        for (uint32_t e = offsets[u + 1]; e-- > offsets[u];) {
            uint32_t& head = first_untaken[pair_key(u, targets[e])];
            next_parallel[e] = head;
            head = e + 1;
        }
    }

    for (std::size_t k = 0; k < removal_sequence.size(); ++k) {
        const auto [u, v] = removal_sequence[k];
        uint32_t* head = first_untaken.lookup(pair_key(u, v));
        if (head == nullptr || *head == 0) continue;
        const uint32_t e = *head - 1;
        rounds[e] = static_cast<double>(k + 1);
        *head = next_parallel[e];
    }
    return rounds;
}

std::vector<double> failure_sequence_from_probabilities(const std::vector<double>& edge_probabilities,
                                                        int32_t limit, int32_t stages, uint64_t seed,
                                                        bool exposure_order) {
    const std::size_t n = edge_probabilities.size();
    std::vector<uint32_t> selected;
    if (exposure_order) {
        for (std::size_t i = 0; i < n; ++i) {
            if ((i & kPollMask) == 0) poll_interrupt();
            if (edge_probabilities[i] > 0.0) selected.push_back(static_cast<uint32_t>(i));
        }
    } else {
        Rng rng(seed);
        for (std::size_t i = 0; i < n; ++i) {
            if ((i & kPollMask) == 0) poll_interrupt();
            const double u = uniform01(rng);
            const double p = edge_probabilities[i];
            if (p > 0.0 && p > u) selected.push_back(static_cast<uint32_t>(i));
        }
    }
    interruptible_stable_sort(selected, [&](uint32_t a, uint32_t b) {
        return edge_probabilities[a] > edge_probabilities[b];
    });
    if (limit >= 0 && static_cast<std::size_t>(limit) < selected.size()) selected.resize(static_cast<std::size_t>(limit));

    std::vector<double> rounds(n, kNaN);
    const auto kept = static_cast<int64_t>(selected.size());
    for (int64_t i = 0; i < kept; ++i) {
        if ((static_cast<std::size_t>(i) & kPollMask) == 0) poll_interrupt();
        const int64_t round = stages <= 0 ? i + 1 : static_cast<int64_t>(stages) * i / kept + 1;
        rounds[selected[static_cast<std::size_t>(i)]] = static_cast<double>(round);
    }
    return rounds;
}

NetworkDisruption network_disruption(const ArrayGraph& graph, const std::vector<double>& failure_round) {
    const std::size_t m = graph.edge_count();
    if (failure_round.size() != m)
        throw std::invalid_argument("network_disruption: failure_round length must equal the edge count");
    require_valid_rounds(failure_round);

    int32_t last_stage = 0;  // R
    for (double r : failure_round)
        if (!std::isnan(r)) last_stage = std::max(last_stage, stage_of(r));
    // The result has a value for every stage up to the largest, occupied or not;
    // everything else follows the graph.
    require_count_fits("network_disruption", "the largest failure_round", static_cast<uint64_t>(last_stage),
                       static_cast<uint64_t>(last_stage) + 1, sizeof(double),
                       "one severed_fraction entry per stage from 0 to the largest round");

    NetworkDisruption result;
    result.graph_fingerprint = graph.fingerprint();
    result.stranded_round.assign(m, kNaN);
    result.severed_fraction.assign(static_cast<std::size_t>(last_stage) + 1, 0.0);
    const uint32_t n = graph.node_count();
    if (n == 0 || m == 0) return result;

    const std::vector<uint32_t> sources = edge_sources(graph);
    const std::vector<uint32_t>& targets = graph.targets();
    const uint32_t reference = reference_node(graph);

    // The reference node's component with every edge present: only its nodes can
    // be cut off.
    std::vector<uint8_t> in_reference_component(n, 0);
    {
        UnionFind all(n);
        for (std::size_t e = 0; e < m; ++e) all.unite(sources[e], targets[e]);
        const uint32_t root = all.find(reference);
        for (uint32_t v = 0; v < n; ++v) in_reference_component[v] = all.find(v) == root ? 1 : 0;
    }

    // Edges that fail in stage 1 or later, by stage from the last down, CSR order
    // within a stage. Stage-0 edges are missing at every stage and never united.
    std::vector<std::pair<int32_t, uint32_t>> failing;
    for (std::size_t e = 0; e < m; ++e) {
        const double r = failure_round[e];
        if (!std::isnan(r) && stage_of(r) >= 1) failing.emplace_back(stage_of(r), static_cast<uint32_t>(e));
    }
    std::stable_sort(failing.begin(), failing.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    UnionFind sets(n);
    SetMembers members(n);
    sets.set_flag(reference);
    std::vector<double> node_round(n, kNaN);
    // Unites the ends of edge e; when a set that is apart from the reference node
    // joins it, its nodes were cut off up to `stage` and get that round.
    auto link = [&](uint32_t e, double stage) {
        const uint32_t a = sets.find(sources[e]);
        const uint32_t b = sets.find(targets[e]);
        if (a == b) return;
        const bool flag_a = sets.flagged(a);
        const bool flag_b = sets.flagged(b);
        if (flag_a != flag_b && !std::isnan(stage))
            members.for_each(flag_a ? b : a, [&](uint32_t x) { node_round[x] = stage; });
        const uint32_t root = sets.unite(a, b);
        members.concatenate(root, root == a ? b : a);
    };
    for (std::size_t e = 0; e < m; ++e)
        if (std::isnan(failure_round[e])) link(static_cast<uint32_t>(e), kNaN);

    // Walk the occupied stages from the last down. The state before uniting the
    // edges of stage s holds for every stage from s up to the previous occupied
    // stage minus 1 (up to R for the first).
    const double pairs = static_cast<double>(n) * static_cast<double>(n);
    std::size_t upper = static_cast<std::size_t>(last_stage);  // highest stage the current state covers
    std::size_t next = 0;
    while (next < failing.size()) {
        const int32_t stage = failing[next].first;
        const double severed = 1.0 - sets.sum_of_squares() / pairs;
        std::fill(result.severed_fraction.begin() + static_cast<std::ptrdiff_t>(stage),
                  result.severed_fraction.begin() + static_cast<std::ptrdiff_t>(upper) + 1, severed);
        for (; next < failing.size() && failing[next].first == stage; ++next)
            link(failing[next].second, static_cast<double>(stage));
        upper = static_cast<std::size_t>(stage) - 1;
    }
    // The final state (every edge of stage 1 or later present) holds for stages 0 .. upper.
    const double severed = 1.0 - sets.sum_of_squares() / pairs;
    std::fill(result.severed_fraction.begin(), result.severed_fraction.begin() + static_cast<std::ptrdiff_t>(upper) + 1,
              severed);
    const uint32_t reference_root = sets.find(reference);
    for (uint32_t v = 0; v < n; ++v)
        if (in_reference_component[v] && sets.find(v) != reference_root) node_round[v] = 0.0;

    for (std::size_t e = 0; e < m; ++e) {
        const double a = node_round[sources[e]];
        const double b = node_round[targets[e]];
        const double s = std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b));
        if (std::isnan(s)) continue;
        const double own = failure_round[e];
        if (std::isnan(own) || own > s) result.stranded_round[e] = s;
    }
    return result;
}

}  // namespace nubrix
