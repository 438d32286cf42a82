#include "analysis/network_measures/betweenness.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/generation_stamp.h"
#include "core/interrupt.h"
#include "core/length_check.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "core/random.h"

namespace nubrix {

namespace {

// Two path lengths closer than this are equally short.
constexpr double kTieTolerance = 1e-10;
// At most this many sources run on the calling thread: a thread team would cost
// more than it saves.
constexpr std::size_t kForkAboveSources = 4;
// Blocks of the parallel loop, each summed on its own and added in block order:
// a count fixed by the number of sources alone, so that the result does not
// depend on the thread count. Each block costs one serial pass over the edge and
// node sums, about a tenth of a unit-grid search from one source (a 300 x 300
// grid, 128 sources: 10% more time with 2 sources a block), so a block takes 8
// sources where there are enough; at least 16 blocks (or one per source) keep 16
// threads busy, at most 64 bound the passes.
constexpr std::size_t kMinBlocks = 16;
constexpr std::size_t kMaxBlocks = 64;
constexpr std::size_t kSourcesPerBlock = 8;

// Min-heap of (distance, node) pairs in lexicographic order: smaller distance
// first, the smaller node id on equal distances. The order is total over the
// pairs a search pushes (a node is pushed again only with a strictly smaller
// distance), so the settle order, and with it every tie decision and the order
// of the floating-point sums, is fixed by the graph alone. A pair is kept as one
// 128-bit key, the distance's bits above the node id (distances are never
// negative, so their bit patterns order as the values do), which makes every
// comparison one branch-free integer compare. Four children per position keep
// the heap shallow; stale pairs are skipped by the search (lazy deletion), so
// there is no decrease-key.
class SettleHeap {
public:
    bool empty() const { return keys_.empty(); }
    void clear() { keys_.clear(); }

    void push(double distance, uint32_t node) {
        uint64_t bits = 0;
        std::memcpy(&bits, &distance, sizeof bits);
        const Key moving = (static_cast<Key>(bits) << 32) | node;
        keys_.push_back(moving);
        std::size_t i = keys_.size() - 1;
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (!(moving < keys_[parent])) break;
            keys_[i] = keys_[parent];
            i = parent;
        }
        keys_[i] = moving;
    }

    // Removes the smallest pair. Precondition: !empty().
    void pop(double& distance, uint32_t& node) {
        const Key top = keys_[0];
        const Key moving = keys_.back();
        keys_.pop_back();
        const std::size_t n = keys_.size();
        if (n > 0) {
            std::size_t i = 0;
            for (;;) {
                const std::size_t first = 4 * i + 1;
                if (first >= n) break;
                std::size_t best = first;
                if (first + 3 < n) {
                    const std::size_t b01 = keys_[first + 1] < keys_[first] ? first + 1 : first;
                    const std::size_t b23 = keys_[first + 3] < keys_[first + 2] ? first + 3 : first + 2;
                    best = keys_[b23] < keys_[b01] ? b23 : b01;
                } else {
                    for (std::size_t c = first + 1; c < n; ++c)
                        if (keys_[c] < keys_[best]) best = c;
                }
                if (!(keys_[best] < moving)) break;
                keys_[i] = keys_[best];
                i = best;
            }
            keys_[i] = moving;
        }
        const auto bits = static_cast<uint64_t>(top >> 32);
        std::memcpy(&distance, &bits, sizeof distance);
        node = static_cast<uint32_t>(top);
    }

private:
    using Key = unsigned __int128;
    std::vector<Key> keys_;
};

// Per-node search state of one source, kept together so that a relaxation and a
// dependency step each touch one cache line. pred_begin is the node's first slot
// in the predecessor array (one slot per in-edge, so a list never overflows: a
// node is settled once and relaxes each out-edge once).
struct NodeState {
    double distance;
    double paths;       // number of shortest paths from the source (plain counts)
    double dependency;  // Brandes' delta
    uint32_t pred_begin;
    uint32_t pred_count;
};

// A predecessor entry: the tail of the edge and its CSR position.
struct PredEntry {
    uint32_t node;
    uint32_t edge;
};

// 2^k for -1022 <= k <= 1023, built from its bits.
double power_of_two(int64_t k) {
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A path count as mantissa * 2^exponent, mantissa in [1, 2): a double with a
// 64-bit exponent. Scaling by a power of two is exact, so sums and quotients
// round exactly as doubles do wherever the doubles stay finite; the wide form
// only goes on where they would overflow.
struct ScaledCount {
    double mantissa = 1.0;
    int64_t exponent = 0;
};

// Largest binary exponent of a finite double.
constexpr int64_t kMaxDoubleExponent = 1023;

ScaledCount scaled_sum(ScaledCount a, ScaledCount b) {
    if (a.exponent < b.exponent) std::swap(a, b);
    const int64_t shift = b.exponent - a.exponent;  // <= 0
    if (shift < -60) return a;                      // b is below half an ulp of a
    double m = a.mantissa + b.mantissa * power_of_two(shift);
    if (m >= 2.0) {
        m *= 0.5;
        ++a.exponent;
    }
    return ScaledCount{m, a.exponent};
}

// v / w as a double. v is a predecessor's count and w its successor's, so the
// quotient is at most 1.
double scaled_ratio(const ScaledCount& v, const ScaledCount& w) {
    const int64_t shift = v.exponent - w.exponent;
    const double q = v.mantissa / w.mantissa;  // in (0.5, 2)
    if (shift >= -1021) return q * power_of_two(shift);
    // A quotient near or below the smallest normal double. When both counts are
    // doubles, divide them as doubles, so the one rounding matches plain
    // arithmetic; otherwise the quotient only needs to be tiny.
    if (w.exponent <= kMaxDoubleExponent)
        return (v.mantissa * power_of_two(v.exponent)) / (w.mantissa * power_of_two(w.exponent));
    return std::ldexp(q, static_cast<int>(std::max<int64_t>(shift, -2200)));
}

// Path counts in the NodeState doubles; flags an overflow to +INF, after which
// the search stops early and the source is run again with WideCounts.
struct PlainCounts {
    bool overflow = false;

    bool stop() const { return overflow; }
    void set_one(NodeState& s, uint32_t) { s.paths = 1.0; }
    void copy(NodeState& v, const NodeState& u, uint32_t, uint32_t) { v.paths = u.paths; }
    void add(NodeState& v, const NodeState& u, uint32_t, uint32_t) {
        v.paths += u.paths;
        overflow |= v.paths == INF;
    }
    double ratio(const NodeState& v, const NodeState& w, uint32_t, uint32_t) const { return v.paths / w.paths; }
};

// Path counts as ScaledCount, one per node (the NodeState doubles unused).
struct WideCounts {
    std::vector<ScaledCount>& counts;
    bool beyond_double = false;  // some count exceeded the double range

    bool stop() const { return false; }
    void set_one(NodeState&, uint32_t s) { counts[s] = ScaledCount{}; }
    void copy(NodeState&, const NodeState&, uint32_t v, uint32_t u) { counts[v] = counts[u]; }
    void add(NodeState&, const NodeState&, uint32_t v, uint32_t u) {
        counts[v] = scaled_sum(counts[v], counts[u]);
        beyond_double |= counts[v].exponent > kMaxDoubleExponent;
    }
    double ratio(const NodeState&, const NodeState&, uint32_t v, uint32_t w) const {
        return scaled_ratio(counts[v], counts[w]);
    }
};

// Slot offsets of the predecessor array: prefix sums of the in-degrees.
std::vector<uint32_t> in_degree_offsets(const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    std::vector<uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0);
    for (uint32_t t : graph.targets()) ++offsets[static_cast<std::size_t>(t) + 1];
    for (uint32_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
    return offsets;
}

// Edge and node sums over some sources.
struct BlockSums {
    std::vector<double> edges;
    std::vector<double> nodes;
};

// The work state of one thread, allocated once and reused for each of its
// sources, and the running sums over them.
class BrandesWorkspace {
public:
    BrandesWorkspace(const ArrayGraph& graph, const std::vector<uint32_t>& pred_offsets, double range_limit,
                     double step)
        : offsets_(graph.offsets().data()),
          targets_(graph.targets().data()),
          weights_(graph.weights().data()),
          limit_(range_limit > 0.0 ? range_limit : INF),
          step_(step),
          nodes_(graph.node_count()),
          preds_(graph.edge_count()),
          settled_(graph.node_count()),
          touched_(graph.node_count()),
          sums_(std::make_unique<BlockSums>(
              BlockSums{std::vector<double>(graph.edge_count(), 0.0), std::vector<double>(graph.node_count(), 0.0)})) {
        for (uint32_t v = 0; v < graph.node_count(); ++v)
            nodes_[v] = NodeState{INF, 0.0, 0.0, pred_offsets[v], 0};
    }

    // Adds the dependencies of every pair (s, t) to edge_sums and node_sums.
    // Counts run as doubles until one overflows; that source then runs with
    // wide counts, and so does the next source, since sources of one graph tend
    // to overflow alike (on a lattice nearly all do). Both forms give the same
    // values wherever doubles are finite, so the choice never changes a result.
    void add_source(uint32_t s) {
        if (!start_wide_) {
            PlainCounts plain;
            search(s, plain);
            if (!plain.overflow && !back_ties_.empty()) repair_order(s, plain);
            if (!plain.overflow) {
                accumulate(s, plain);
                reset();
                return;
            }
            reset();
        }
        if (wide_.empty()) wide_.resize(nodes_.size());
        WideCounts wide{wide_};
        search(s, wide);
        if (!back_ties_.empty()) repair_order(s, wide);
        accumulate(s, wide);
        reset();
        start_wide_ = wide.beyond_double;
    }

    // The sums over the sources run since they were given (zeroed) or made; the
    // workspace has none after release_sums until it is given new ones.
    bool has_sums() const { return sums_ != nullptr; }
    std::unique_ptr<BlockSums> release_sums() { return std::move(sums_); }
    void give_sums(std::unique_ptr<BlockSums> sums) { sums_ = std::move(sums); }

private:
    template <typename Counts>
    void search(uint32_t s, Counts& counts) {
        if (step_ > 0.0)
            search_levels(s, counts);
        else
            search_heap(s, counts);
    }

    // Dijkstra's search in heap order, recording path counts and predecessors.
    // The hot loops work on local copies of the array pointers, which the
    // compiler can keep in registers across the stores into the node states.
    template <typename Counts>
    void search_heap(uint32_t s, Counts& counts) {
        NodeState* const nodes = nodes_.data();
        PredEntry* const preds = preds_.data();
        uint32_t* const settled = settled_.data();
        uint32_t* const touched = touched_.data();
        const uint32_t* const offsets = offsets_;
        const uint32_t* const targets = targets_;
        const double* const weights = weights_;
        const double limit = limit_;
        std::size_t settled_count = 0;
        std::size_t touched_count = 0;

        NodeState& source = nodes[s];
        source.distance = 0.0;
        counts.set_one(source, s);
        source.pred_count = 0;
        back_ties_.clear();
        touched[touched_count++] = s;
        heap_.push(0.0, s);
        while (!heap_.empty()) {
            double d = 0.0;
            uint32_t u = 0;
            heap_.pop(d, u);
            NodeState& nu = nodes[u];
            if (d > nu.distance) continue;  // stale
            if (d > limit) continue;        // beyond range_limit: never settled
            settled[settled_count++] = u;
            nu.dependency = 0.0;
            for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
                const uint32_t v = targets[e];
                const double nd = d + weights[e];
                NodeState& nv = nodes[v];
                if (nv.distance > nd) {
                    if (nv.distance == INF) touched[touched_count++] = v;
                    nv.distance = nd;
                    counts.copy(nv, nu, v, u);
                    preds[nv.pred_begin] = PredEntry{u, e};
                    nv.pred_count = 1;
                    heap_.push(nd, v);
                } else if (std::fabs(nd - nv.distance) < kTieTolerance) {
                    // A further shortest path. Over a zero-length edge (or one below
                    // the tolerance) it may reach a node settled before u, whose
                    // count then changed after it was passed on: repair_order puts
                    // such a search right. A self loop is never on a path between
                    // two nodes.
                    if (nv.distance <= d) {
                        if (v == u) continue;
                        if (back_ties_.empty() || back_ties_.back() != settled_count - 1)
                            back_ties_.push_back(static_cast<uint32_t>(settled_count - 1));
                    }
                    counts.add(nv, nu, v, u);
                    preds[nv.pred_begin + nv.pred_count] = PredEntry{u, e};
                    ++nv.pred_count;
                }
            }
            if (counts.stop()) break;
        }
        settled_count_ = settled_count;
        touched_count_ = touched_count;
    }

    // The same search when every edge has the same length `step_`: the distances
    // are levels d, d + step, ... computed by the same additions, equal within a
    // level and farther apart than the tie tolerance across levels, so the heap
    // would settle level after level, each in ascending node id. Walking the
    // levels breadth-first and sorting each new level reproduces that order, and
    // with it every predecessor list and every sum, without heap operations.
    template <typename Counts>
    void search_levels(uint32_t s, Counts& counts) {
        NodeState* const nodes = nodes_.data();
        PredEntry* const preds = preds_.data();
        uint32_t* const settled = settled_.data();
        const uint32_t* const offsets = offsets_;
        const uint32_t* const targets = targets_;
        std::size_t count = 0;

        NodeState& source = nodes[s];
        source.distance = 0.0;
        counts.set_one(source, s);
        source.pred_count = 0;
        source.dependency = 0.0;
        back_ties_.clear();  // all edges have one positive length: levels never tie back
        settled[count++] = s;
        double d = 0.0;
        std::size_t begin = 0;
        while (begin < count) {
            const std::size_t end = count;
            const double nd = d + step_;
            // The next level is beyond range_limit, or its length overflows: an
            // infinite length is not reachable (and INF marks unreached nodes).
            if (nd > limit_ || nd == INF) break;
            for (std::size_t i = begin; i < end; ++i) {
                const uint32_t u = settled[i];
                NodeState& nu = nodes[u];
                for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
                    const uint32_t v = targets[e];
                    NodeState& nv = nodes[v];
                    if (nv.distance == INF) {
                        nv.distance = nd;
                        counts.copy(nv, nu, v, u);
                        preds[nv.pred_begin] = PredEntry{u, e};
                        nv.pred_count = 1;
                        nv.dependency = 0.0;
                        settled[count++] = v;
                    } else if (nv.distance == nd) {
                        counts.add(nv, nu, v, u);
                        preds[nv.pred_begin + nv.pred_count] = PredEntry{u, e};
                        ++nv.pred_count;
                    }
                }
                if (counts.stop()) {
                    settled_count_ = count;
                    return;
                }
            }
            std::sort(settled + end, settled + count);
            begin = end;
            d = nd;
        }
        settled_count_ = count;
    }

    // Puts a search right whose settle order is not an order of its shortest-path
    // DAG: a tie over an edge shorter than the tolerance reached a node settled
    // before the edge's tail (zero-length edges between nodes at one distance,
    // settled by node id), so that node's count grew after it was passed on, and
    // the dependency pass would meet it before its successor. The nodes are put
    // in an order where every predecessor comes first, the paths recounted along
    // it, and the dependency pass then walks it backward as usual.
    //
    // Only stretches of the settle order need a new order. The search noted the
    // position of each node u that tied back to a node at its distance or below;
    // that node lies within the tolerance below u's distance, so in the stretch
    // from the first position at that distance up to u. Overlapping stretches are
    // merged; an edge back against the settle order then always runs inside one
    // stretch, and every other edge into a stretch comes from before it.
    //
    // Zero-length cycles make the predecessor relation cyclic. Inside each
    // strongly connected group of it (nodes joined by a cycle of such ties, one
    // distance apart at most by the tolerance) a path counts when it moves away
    // from where it entered the group by one edge at a time: an edge between two
    // members is kept only when it leads one edge farther from the group's
    // nearest entry (a member with a predecessor outside the group, or the
    // source), in edges inside the group. Every member keeps a predecessor, and
    // the kept edges are acyclic. Edges into the source are dropped: no path
    // returns to it.
    //
    // Tarjan's algorithm (iterative: a stretch can be as long as the graph)
    // gives the groups of a stretch in an order where every predecessor's group
    // comes first; a group lists its members by depth from its entries, then
    // settle position. O(stretch nodes and their predecessor entries) plus the
    // sort of each group, then one recount from the first stretch on.
    template <typename Counts>
    void repair_order(uint32_t s, Counts& counts) {
        const std::size_t k = settled_count_;
        if (position_.empty()) {
            const std::size_t n = nodes_.size();
            position_.resize(n);
            member_.assign(n, 0);
            index_.resize(n);
            low_.resize(n);
            local_.resize(n);
            group_of_.resize(n);
            on_stack_.resize(n);
        }
        bool recount = nodes_[s].pred_count > 0;  // s is settled first, at position 0
        nodes_[s].pred_count = 0;
        std::size_t recount_from = 0;
        std::size_t next_event = 0;
        while (next_event < back_ties_.size()) {
            // One stretch: the events whose stretches overlap, merged.
            std::size_t begin = stretch_begin(back_ties_[next_event]);
            std::size_t end = back_ties_[next_event] + 1;
            for (++next_event; next_event < back_ties_.size(); ++next_event) {
                const std::size_t b = stretch_begin(back_ties_[next_event]);
                if (b >= end) break;
                end = back_ties_[next_event] + 1;
                begin = std::min(begin, b);
            }
            if (reorder_stretch(begin, end)) {
                if (!recount) recount_from = begin;
                recount = true;
            }
        }
        if (!recount) return;  // only ties with nodes not yet settled

        counts.set_one(nodes_[s], s);
        for (std::size_t i = recount_from; i < k; ++i) {
            const uint32_t w = settled_[i];
            if (w == s) continue;
            NodeState& nw = nodes_[w];
            const PredEntry* entries = preds_.data() + nw.pred_begin;
            counts.copy(nw, nodes_[entries[0].node], w, entries[0].node);
            for (uint32_t j = 1; j < nw.pred_count; ++j) counts.add(nw, nodes_[entries[j].node], w, entries[j].node);
        }
    }

    // First settle position whose distance is within twice the tolerance below
    // the distance at `position` (settled distances never decrease).
    std::size_t stretch_begin(uint32_t position) const {
        const double floor = nodes_[settled_[position]].distance - 2.0 * kTieTolerance;
        std::size_t lo = 0;
        std::size_t hi = position;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (nodes_[settled_[mid]].distance < floor)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Gives settle positions begin .. end-1 an order of the DAG (see repair_order);
    // false when they already had one.
    bool reorder_stretch(std::size_t begin, std::size_t end) {
        uint32_t* const settled = settled_.data();
        const uint32_t stamp = advance_generation(stamp_, [&] { std::fill(member_.begin(), member_.end(), 0u); });
        for (std::size_t i = begin; i < end; ++i) {
            position_[settled[i]] = static_cast<uint32_t>(i);
            member_[settled[i]] = stamp;
        }
        bool ordered = true;
        for (std::size_t i = begin; i < end && ordered; ++i) {
            const NodeState& nw = nodes_[settled[i]];
            for (uint32_t j = 0; j < nw.pred_count; ++j) {
                const uint32_t p = preds_[nw.pred_begin + j].node;
                if (member_[p] == stamp && position_[p] >= i) {
                    ordered = false;
                    break;
                }
            }
        }
        if (ordered) return false;

        constexpr uint32_t kUnvisited = UINT32_MAX;
        std::fill(index_.begin() + static_cast<std::ptrdiff_t>(begin), index_.begin() + static_cast<std::ptrdiff_t>(end),
                  kUnvisited);
        order_.clear();
        uint32_t counter = 0;
        const auto visit = [&](uint32_t x) {
            index_[x] = low_[x] = counter++;
            component_.push_back(x);
            on_stack_[x] = 1;
            frames_.emplace_back(x, 0u);
        };
        for (auto root = static_cast<uint32_t>(begin); root < end; ++root) {
            if (index_[root] != kUnvisited) continue;
            visit(root);
            while (!frames_.empty()) {
                const uint32_t x = frames_.back().first;
                const NodeState& nx = nodes_[settled[x]];
                const uint32_t next = frames_.back().second;
                if (next < nx.pred_count) {
                    frames_.back().second = next + 1;
                    const uint32_t p = preds_[nx.pred_begin + next].node;
                    if (member_[p] != stamp) continue;  // from before the stretch
                    const uint32_t t = position_[p];
                    if (index_[t] == kUnvisited)
                        visit(t);
                    else if (on_stack_[t])
                        low_[x] = std::min(low_[x], index_[t]);
                    continue;
                }
                frames_.pop_back();
                if (!frames_.empty()) {
                    const uint32_t parent = frames_.back().first;
                    low_[parent] = std::min(low_[parent], low_[x]);
                }
                if (low_[x] != index_[x]) continue;
                group_.clear();
                uint32_t member = 0;
                do {
                    member = component_.back();
                    component_.pop_back();
                    on_stack_[member] = 0;
                    group_of_[member] = x;  // the group's root names it
                    group_.push_back(member);
                } while (member != x);
                if (group_.size() == 1)
                    order_.push_back(x);
                else
                    order_group(x, stamp);
            }
        }
        reordered_.resize(order_.size());
        for (std::size_t i = 0; i < order_.size(); ++i) reordered_[i] = settled[order_[i]];
        std::copy(reordered_.begin(), reordered_.end(), settled + begin);
        return true;
    }

    // Orders the members of one strongly connected group (settle positions in
    // group_, named `id` in group_of_, in the stretch marked `stamp`) by depth
    // from its entries, then position, appends them to order_, and drops every
    // predecessor entry between two members that does not lead one edge deeper.
    void order_group(uint32_t id, uint32_t stamp) {
        const uint32_t* const settled = settled_.data();
        std::sort(group_.begin(), group_.end());
        const std::size_t g = group_.size();
        for (std::size_t j = 0; j < g; ++j) local_[group_[j]] = static_cast<uint32_t>(j);
        // Successors inside the group, as CSR lists by member.
        next_begin_.assign(g + 1, 0);
        for (std::size_t j = 0; j < g; ++j) {
            const NodeState& nw = nodes_[settled[group_[j]]];
            for (uint32_t i = 0; i < nw.pred_count; ++i) {
                const uint32_t p = preds_[nw.pred_begin + i].node;
                if (member_[p] == stamp && group_of_[position_[p]] == id) ++next_begin_[local_[position_[p]] + 1];
            }
        }
        for (std::size_t j = 0; j < g; ++j) next_begin_[j + 1] += next_begin_[j];
        next_.resize(next_begin_[g]);
        cursor_.assign(next_begin_.begin(), next_begin_.end() - 1);
        depth_.assign(g, UINT32_MAX);
        queue_.clear();
        for (std::size_t j = 0; j < g; ++j) {
            const NodeState& nw = nodes_[settled[group_[j]]];
            bool entry = group_[j] == 0;  // the source
            for (uint32_t i = 0; i < nw.pred_count; ++i) {
                const uint32_t p = preds_[nw.pred_begin + i].node;
                if (member_[p] == stamp && group_of_[position_[p]] == id)
                    next_[cursor_[local_[position_[p]]]++] = static_cast<uint32_t>(j);
                else
                    entry = true;
            }
            if (entry) {
                depth_[j] = 0;
                queue_.push_back(static_cast<uint32_t>(j));
            }
        }
        for (std::size_t head = 0; head < queue_.size(); ++head) {
            const uint32_t j = queue_[head];
            for (uint32_t i = next_begin_[j]; i < next_begin_[j + 1]; ++i)
                if (depth_[next_[i]] == UINT32_MAX) {
                    depth_[next_[i]] = depth_[j] + 1;
                    queue_.push_back(next_[i]);
                }
        }
        // Every member is reached: a path from the source into the group enters
        // it at an entry and stays inside it from there.
        keys_.clear();
        for (std::size_t j = 0; j < g; ++j) keys_.push_back((static_cast<uint64_t>(depth_[j]) << 32) | group_[j]);
        std::sort(keys_.begin(), keys_.end());
        for (uint64_t key : keys_) order_.push_back(static_cast<uint32_t>(key));
        for (std::size_t j = 0; j < g; ++j) {
            NodeState& nw = nodes_[settled[group_[j]]];
            PredEntry* entries = preds_.data() + nw.pred_begin;
            uint32_t kept = 0;
            for (uint32_t i = 0; i < nw.pred_count; ++i) {
                const uint32_t p = entries[i].node;
                const bool inside = member_[p] == stamp && group_of_[position_[p]] == id;
                if (!inside || depth_[local_[position_[p]]] + 1 == depth_[j]) entries[kept++] = entries[i];
            }
            nw.pred_count = kept;
        }
    }

    template <typename Counts>
    void accumulate(uint32_t s, const Counts& counts) {
        NodeState* const nodes = nodes_.data();
        const PredEntry* const preds = preds_.data();
        const uint32_t* const settled = settled_.data();
        double* const edge_sums = sums_->edges.data();
        double* const node_sums = sums_->nodes.data();
        for (std::size_t i = settled_count_; i-- > 0;) {
            const uint32_t w = settled[i];
            NodeState& nw = nodes[w];
            const PredEntry* entries = preds + nw.pred_begin;
            for (uint32_t k = 0; k < nw.pred_count; ++k) {
                const uint32_t v = entries[k].node;
                NodeState& nv = nodes[v];
                const double c = counts.ratio(nv, nw, v, w) * (1.0 + nw.dependency);
                nv.dependency += c;
                edge_sums[entries[k].edge] += c;
            }
            if (w != s) node_sums[w] += nw.dependency;
        }
    }

    void reset() {
        for (std::size_t i = 0; i < settled_count_; ++i) nodes_[settled_[i]].distance = INF;
        for (std::size_t i = 0; i < touched_count_; ++i) nodes_[touched_[i]].distance = INF;
        settled_count_ = 0;
        touched_count_ = 0;
        heap_.clear();
    }

    const uint32_t* offsets_;
    const uint32_t* targets_;
    const double* weights_;
    double limit_;
    double step_;  // the one edge length when every edge has it, else 0
    std::vector<NodeState> nodes_;
    std::vector<PredEntry> preds_;
    std::vector<uint32_t> settled_;  // settle order; the dependency pass walks it backward
    std::vector<uint32_t> touched_;  // nodes the heap search gave a finite distance
    std::size_t settled_count_ = 0;
    std::size_t touched_count_ = 0;
    SettleHeap heap_;
    std::unique_ptr<BlockSums> sums_;
    std::vector<ScaledCount> wide_;  // allocated on the first overflow only
    bool start_wide_ = false;        // the last source overflowed doubles
    // Settle positions of the nodes that tied back to a node at their distance
    // or below, in settle order.
    std::vector<uint32_t> back_ties_;
    // repair_order's state, allocated on its first use. Per node: its settle
    // position and the stamp of the stretch it was last in; per settle position:
    // Tarjan's index and low link, its place in its group, the group's name (its
    // root), whether it is on Tarjan's stack.
    std::vector<uint32_t> position_, member_, index_, low_, local_, group_of_;
    uint32_t stamp_ = 0;
    std::vector<uint8_t> on_stack_;
    std::vector<uint32_t> reordered_;  // a stretch's new order
    std::vector<std::pair<uint32_t, uint32_t>> frames_;  // (position, next predecessor)
    std::vector<uint32_t> component_, group_, order_, queue_, depth_, next_begin_, next_, cursor_;
    std::vector<uint64_t> keys_;
};

// Adds the sums of numbered blocks into the result in block order, whatever the
// order the blocks finish in, so that every bit of the result is fixed by the
// blocks alone. A finished block waits, if an earlier one is still running, in
// a queue; whoever finishes the next block in order adds it and every queued
// one after it (one pass over each array, zeroing the block's sums), while the
// other threads go on with new blocks. After handing over its sums a thread
// takes zeroed ones from those added (or new ones) before it takes another
// block; at most `capacity` sums exist, beyond which it waits for one to be
// added. A thread so holds sums whenever it holds a block, and the block next
// in order always runs to its end: a stalled thread holds up memory, not
// progress.
class OrderedMerge {
public:
    OrderedMerge(std::size_t blocks, std::size_t capacity, std::vector<double>& edge_scores,
                 std::vector<double>& node_scores)
        : queued_(blocks), capacity_(capacity), edge_scores_(edge_scores), node_scores_(node_scores) {}

    // Counts sums a thread already holds.
    void adopt() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++alive_;
    }

    // Zeroed sums of the given sizes; null after fail() or once every block is in.
    std::unique_ptr<BlockSums> acquire(std::size_t edges, std::size_t nodes) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] {
            return failed_ || deposited_ == queued_.size() || !free_.empty() || alive_ < capacity_;
        });
        if (failed_ || deposited_ == queued_.size()) return nullptr;
        if (!free_.empty()) {
            std::unique_ptr<BlockSums> sums = std::move(free_.back());
            free_.pop_back();
            return sums;
        }
        ++alive_;
        lock.unlock();
        return std::make_unique<BlockSums>(BlockSums{std::vector<double>(edges, 0.0), std::vector<double>(nodes, 0.0)});
    }

    // Hands over the sums of `block`; adds them, and the queued blocks after
    // them, when their turn has come and no other thread is adding.
    void deposit(std::size_t block, std::unique_ptr<BlockSums> sums) {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_[block] = std::move(sums);
        if (++deposited_ == queued_.size()) ready_.notify_all();
        if (adding_) return;
        adding_ = true;
        while (!failed_ && next_ < queued_.size() && queued_[next_]) {
            std::unique_ptr<BlockSums> part = std::move(queued_[next_]);
            lock.unlock();
            drain(part->edges, edge_scores_);
            drain(part->nodes, node_scores_);
            lock.lock();
            free_.push_back(std::move(part));
            ++next_;
            ready_.notify_one();
        }
        adding_ = false;
    }

    // Stops the merge after a failure and wakes every waiting thread.
    void fail() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        ready_.notify_all();
    }

private:
    static void drain(std::vector<double>& part, std::vector<double>& sums) {
        double* const from = part.data();
        double* const to = sums.data();
        for (std::size_t i = 0; i < part.size(); ++i) {
            to[i] += from[i];
            from[i] = 0.0;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::unique_ptr<BlockSums>> queued_;  // finished, waiting for their turn
    std::vector<std::unique_ptr<BlockSums>> free_;    // added and zeroed
    std::size_t next_ = 0;                            // the next block to add
    std::size_t deposited_ = 0;
    std::size_t alive_ = 0;
    std::size_t capacity_;
    bool adding_ = false;
    bool failed_ = false;
    std::vector<double>& edge_scores_;
    std::vector<double>& node_scores_;
};

// Edge lengths at least this far above the tie tolerance keep consecutive levels
// apart for any node count below 2^32.
constexpr double kMinLevelStep = 1e-9;

// The length every edge has when there is one (and it keeps levels apart), else 0.
double uniform_step(const ArrayGraph& graph) {
    const std::vector<double>& weights = graph.weights();
    if (weights.empty()) return 0.0;
    const double step = weights[0];
    if (!(step >= kMinLevelStep && step < INF)) return 0.0;
    for (double w : weights)
        if (w != step) return 0.0;
    return step;
}

}  // namespace

BetweennessResult edge_betweenness(const ArrayGraph& graph, BetweennessConfig config) {
    const uint32_t n = graph.node_count();
    const std::size_t m = graph.edge_count();
    require_length("edge_betweenness", "edge_capacity", config.edge_capacity.size(), m, "edge", true);
    BetweennessResult result;
    result.graph_fingerprint = graph.fingerprint();
    result.edge_scores.assign(m, 0.0);
    result.node_scores.assign(n, 0.0);
    if (n == 0) return result;

    std::vector<uint32_t> sources(n);
    std::iota(sources.begin(), sources.end(), 0u);
    const bool sampling = config.sample_sources > 0 && config.sample_sources < n;
    if (sampling) {
        Rng rng(config.seed);
        shuffle(sources, rng);
        sources.resize(config.sample_sources);
    }
    result.sources_used = static_cast<uint32_t>(sources.size());

    const std::vector<uint32_t> pred_offsets = in_degree_offsets(graph);
    const double step = uniform_step(graph);
    const ProgressWork progress(sources.size());
    if (config.deterministic) {
        BrandesWorkspace work(graph, pred_offsets, config.range_limit, step);
        for (uint32_t s : sources) {
            poll_interrupt();
            work.add_source(s);
            progress.advance();
        }
        std::unique_ptr<BlockSums> sums = work.release_sums();
        result.edge_scores = std::move(sums->edges);
        result.node_scores = std::move(sums->nodes);
    } else {
        // The sources are dealt round-robin into blocks, as many as their count
        // gives; a block is summed on its own in list order, and the block sums
        // are added into the result in block order. Nothing of this depends on
        // the thread count or on timing, so neither does any bit of the result.
        // The calling thread follows the same blocks when it runs them alone.
        const std::size_t count = sources.size();
        const std::size_t blocks = std::min(kMaxBlocks, std::max(std::min(count, kMinBlocks), count / kSourcesPerBlock));
        // A source is a search of the whole graph and the accumulation back along
        // it: about two searches' work (core/parallel.h). Every source of a
        // 400-node grid adds up to some 1.5 million units and is shared; 8 sampled
        // sources of it stay on the calling thread.
        const double source_work = 2.0 * (static_cast<double>(n) + static_cast<double>(m));
        const int threads = count > kForkAboveSources
                                ? threads_for_work(count, source_work * static_cast<double>(count), kSearchWorkFork)
                                : 1;
        const bool fork = threads > 1;
        OrderedMerge merge(blocks, 2 * static_cast<std::size_t>(threads), result.edge_scores, result.node_scores);
        ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (fork)
        {
            std::unique_ptr<BrandesWorkspace> work;
            errors.run([&] {
                work = std::make_unique<BrandesWorkspace>(graph, pred_offsets, config.range_limit, step);
                merge.adopt();
            });
#pragma omp for schedule(dynamic, 1)
            for (int64_t b = 0; b < static_cast<int64_t>(blocks); ++b) {
                errors.run([&] {  // skipped after a failure, so `work` exists
                    if (!work->has_sums()) return;  // only after a failure
                    for (std::size_t i = static_cast<std::size_t>(b); i < count; i += blocks) {
                        if (errors.failed()) return;
                        poll_interrupt();
                        work->add_source(sources[i]);
                        progress.advance();
                    }
                    merge.deposit(static_cast<std::size_t>(b), work->release_sums());
                    work->give_sums(merge.acquire(m, n));  // before the next block, see OrderedMerge
                });
                if (errors.failed()) merge.fail();
            }
        }
        errors.rethrow();
    }

    if (sampling) {
        const double scale = static_cast<double>(n) / static_cast<double>(config.sample_sources);
        for (double& x : result.edge_scores) x *= scale;
        for (double& x : result.node_scores) x *= scale;
    }
    if (config.edge_capacity.size() == m) {
        result.criticality.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            const double capacity = config.edge_capacity[i];
            result.criticality[i] = capacity > 0.0 ? result.edge_scores[i] / capacity : 0.0;
        }
    }
    return result;
}

std::vector<double> capacity_weighted_importance(const BetweennessResult& betweenness,
                                                 const std::vector<double>& capacity) {
    if (capacity.size() != betweenness.edge_scores.size())
        throw std::invalid_argument("capacity_weighted_importance: capacity length must equal edge_count");
    std::vector<double> out(capacity.size());
    for (std::size_t i = 0; i < capacity.size(); ++i) out[i] = betweenness.edge_scores[i] * capacity[i];
    return out;
}

}  // namespace nubrix
