#include "core/ch/witness_search.h"

#include <algorithm>
#include <limits>

namespace nubrix {

namespace {

struct NoPushHook {
    void operator()(uint32_t, double, uint32_t) const {}
};

// Pushes, in list order, every neighbour y of x (settled at distance d) that is
// live, not `excluded`, and whose distance improves to at most `bound`, and calls
// on_push(y, new distance, tag of y's label) for each. Most arcs lead to nodes
// already as close, so the candidates are first gathered without branching on
// the comparison, then pushed with the test repeated (an earlier push may have
// improved the same node): exactly the pushes of a plain loop. A newly reached
// node is likely to be settled soon, so its list header is fetched ahead.
template <typename PushHook = NoPushHook>
inline void relax_arcs(const ContractionState& state, WitnessWorkspace& ws, uint32_t x, double d, double bound,
                       uint32_t excluded, const PushHook& on_push = PushHook{}) {
    const ArcSpan<const WorkingArc> arcs = state.out_arcs[x];
    if (ws.candidates.size() < arcs.size()) ws.candidates.resize(arcs.size());
    WitnessLabels& labels = ws.labels;
    uint32_t* candidate = ws.candidates.data();
    std::size_t count = 0;
    for (uint32_t i = 0; i < arcs.size(); ++i) {
        const double nd = d + arcs[i].weight;
        candidate[count] = i;
        count += static_cast<std::size_t>((labels.dist(arcs[i].neighbor) > nd) & (nd <= bound));
    }
    const uint8_t* contracted = state.contracted.data();
    for (std::size_t c = 0; c < count; ++c) {
        const WorkingArc& arc = arcs[candidate[c]];
        const uint32_t y = arc.neighbor;
        const double nd = d + arc.weight;
        if (y == excluded || contracted[y] != 0) continue;
        WitnessLabels::Label* known = labels.find(y);
        if (known != nullptr && !(known->dist > nd)) continue;
        WitnessLabels::Label& label = known != nullptr ? *known : labels.make(y);
        if (known == nullptr) __builtin_prefetch(state.out_arcs.header_address(y));
        label.dist = nd;
        const uint32_t tag = label.tag;
        ws.heap.push(nd, y);
        on_push(y, nd, tag);
    }
}

}  // namespace

bool witness_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u, uint32_t w,
                    double max_distance, uint32_t excluded, uint32_t settle_limit) {
    WitnessLabels& labels = ws.labels;
    ws.heap.push(0.0, u);
    labels.label(u).dist = 0.0;
    uint32_t settled = 0;
    bool found = false;
    while (!ws.heap.empty()) {
        if (settled >= settle_limit) break;
        const HeapPair top = ws.heap.pop();
        const double d = top.key;
        const uint32_t x = top.node;
        if (d > labels.dist(x)) continue;  // stale
        if (d > max_distance) break;
        if (x == w) {
            found = true;
            break;
        }
        ++settled;
        relax_arcs(state, ws, x, d, max_distance, excluded);
    }
    ws.heap.clear();
    labels.clear();
    return found;
}

namespace {

// Set in a label's tag once the node is settled; the low bits count the targets
// that name the node.
constexpr uint32_t kSettledFlag = 0x80000000u;

// How the first search of witness_search_many ended: `frontier` is the smallest
// key left unsettled (INF when nothing was left), so every unsettled node is at
// least that far from the source; `last_settled` the distance of the last node
// settled; `by_limit` whether the settle limit stopped it.
struct ExploreEnd {
    double frontier = INF;
    double last_settled = -INF;
    bool by_limit = false;
};

// Dijkstra from u over the live nodes other than `excluded`, pruned at the
// largest target bound. It stops at the settle limit, or as soon as no target's
// answer can change any more: every target is either settled (its band then
// completes as soon as a farther key is popped) or unsettled with a bound below
// the popped key. Up to the moment the single search of a target with the
// largest bound would pop it, this one performs the same heap operations (while
// that target is unsettled, nothing stops it earlier), so such a target is
// found iff it is settled. Leaves the distances and the settled flags in the
// labels for the caller.
ExploreEnd explore(const ContractionState& state, WitnessWorkspace& ws, uint32_t u,
                   const std::vector<WitnessTarget>& targets, uint32_t excluded, uint32_t settle_limit) {
    WitnessLabels& labels = ws.labels;
    BinaryHeap& heap = ws.heap;

    // Members by descending bound: the first unsettled one holds the largest
    // bound that is still open.
    std::vector<uint32_t>& members = ws.members;
    members.resize(targets.size());
    for (uint32_t k = 0; k < members.size(); ++k) {
        members[k] = k;
        ++labels.label(targets[k].node).tag;
    }
    // Most searches have a handful of targets: sorted in place, without the
    // general sort's set-up. (Members of equal bounds may come in any order.)
    const auto wider = [&targets](uint32_t a, uint32_t b) { return targets[a].max_distance > targets[b].max_distance; };
    if (members.size() <= 16) {
        for (std::size_t k = 1; k < members.size(); ++k) {
            const uint32_t m = members[k];
            std::size_t j = k;
            for (; j > 0 && wider(m, members[j - 1]); --j) members[j] = members[j - 1];
            members[j] = m;
        }
    } else {
        std::sort(members.begin(), members.end(), wider);
    }
    const double bound = targets[members.front()].max_distance;
    std::size_t open = 0;        // first member of `members` not yet settled
    double settled_need = -INF;  // largest min(distance, bound) of a settled member

    ExploreEnd end;
    uint32_t settled = 0;
    heap.push(0.0, u);
    labels.label(u).dist = 0.0;
    while (!heap.empty()) {
        if (settled >= settle_limit) {
            end.by_limit = true;
            while (!heap.empty()) {
                const HeapPair top = heap.pop();
                if (!(top.key > labels.dist(top.node))) {
                    end.frontier = top.key;
                    break;
                }
            }
            break;
        }
        const HeapPair top = heap.pop();
        const double d = top.key;
        const uint32_t x = top.node;
        WitnessLabels::Label& label = labels.of(x);
        if (d > label.dist) continue;  // stale
        while (open < members.size() && (labels.tag(targets[members[open]].node) & kSettledFlag) != 0) ++open;
        const double open_bound = open < members.size() ? targets[members[open]].max_distance : -INF;
        if (d > open_bound && d > settled_need) {
            end.frontier = d;
            break;
        }
        ++settled;
        end.last_settled = d;
        if (!heap.empty()) __builtin_prefetch(state.out_arcs[heap.top().node].data());  // the next to settle
        if (label.tag != 0) {
            label.tag |= kSettledFlag;
            for (const WitnessTarget& t : targets)
                if (t.node == x) settled_need = std::max(settled_need, std::min(d, t.max_distance));
        }
        relax_arcs(state, ws, x, d, bound, excluded);
    }
    heap.clear();
    return end;
}

// One search from u for the targets listed in `members` (indices into targets),
// all of bound `bound`. It performs exactly the heap operations of
// witness_search(u, w, bound, ...) for any member w up to the moment that search
// would pop w, because both push, pop and stop by the same rules; it just does
// not stop at the targets. It stops once every member is settled. found[k] is set
// for every member k that was settled.
void replay_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u, double bound,
                   const std::vector<WitnessTarget>& targets, const std::vector<uint32_t>& members,
                   uint32_t excluded, uint32_t settle_limit, std::vector<uint8_t>& found) {
    WitnessLabels& labels = ws.labels;
    for (uint32_t k : members) ++labels.label(targets[k].node).tag;
    std::size_t members_left = members.size();
    uint32_t settled = 0;
    ws.heap.push(0.0, u);
    labels.label(u).dist = 0.0;
    while (!ws.heap.empty() && members_left > 0) {
        if (settled >= settle_limit) break;
        const HeapPair top = ws.heap.pop();
        const double d = top.key;
        const uint32_t x = top.node;
        WitnessLabels::Label& label = labels.of(x);
        if (d > label.dist) continue;
        if (d > bound) break;
        ++settled;
        if (label.tag != 0) {
            members_left -= label.tag;
            label.tag |= kSettledFlag;
        }
        relax_arcs(state, ws, x, d, bound, excluded);
    }
    ws.heap.clear();
    for (uint32_t k : members) found[k] = (labels.tag(targets[k].node) & kSettledFlag) != 0;
    labels.clear();
}

}  // namespace

void witness_search_many(const ContractionState& state, WitnessWorkspace& ws, uint32_t u,
                         const std::vector<WitnessTarget>& targets, uint32_t excluded, uint32_t settle_limit,
                         std::vector<uint8_t>& found) {
    found.assign(targets.size(), 0);
    if (targets.empty()) return;

    // Round 1: one search with the largest bound. A target of that bound is found
    // iff settled. For the others: a settled target closer than the frontier was
    // popped together with its whole band of equal distances, all within the
    // limit, so it is found in any order. An unsettled one is at least as far as
    // the frontier: beyond its bound, or behind a full set of strictly closer
    // settled nodes. What is left is a target in the band that the limit cut.
    const ExploreEnd end = explore(state, ws, u, targets, excluded, settle_limit);
    double bound = targets[0].max_distance;
    for (const WitnessTarget& t : targets) bound = std::max(bound, t.max_distance);
    std::vector<uint32_t>& undecided = ws.undecided;
    undecided.clear();
    for (uint32_t k = 0; k < targets.size(); ++k) {
        const uint32_t w = targets[k].node;
        const double limit = targets[k].max_distance;
        const WitnessLabels::Label& label = ws.labels.of(w);
        if (limit == bound) {
            found[k] = (label.tag & kSettledFlag) != 0;
        } else if ((label.tag & kSettledFlag) != 0) {
            const double dw = label.dist;
            if (dw > limit) continue;  // no witness short enough
            if (end.frontier > dw) found[k] = 1;
            else undecided.push_back(k);
        } else if (!(end.frontier <= limit)) {
            // its distance is at least the frontier, beyond its bound
        } else if (!(end.frontier <= end.last_settled)) {
            // every settled node is strictly closer, and they already fill the limit
        } else if (state.positive_weights && label.dist > end.last_settled) {
            // Its best path through a settled node is longer than the cut band, and
            // any other path passes an unsettled node, at least as far as the band,
            // and then a positive arc: every settled node is strictly closer.
        } else {
            undecided.push_back(k);
        }
    }
    ws.labels.clear();

    // Round 2: one replayed search per distinct bound among the undecided.
    std::vector<uint32_t>& members = ws.members;
    std::vector<uint32_t>& rest = ws.rest;
    while (!undecided.empty()) {
        const double group_bound = targets[undecided.front()].max_distance;
        members.clear();
        rest.clear();
        for (uint32_t k : undecided) (targets[k].max_distance == group_bound ? members : rest).push_back(k);
        replay_search(state, ws, u, group_bound, targets, members, excluded, settle_limit, found);
        undecided.swap(rest);
    }
}

void reach_witness_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u,
                          const std::vector<WitnessTarget>& targets, uint32_t excluded, uint32_t settle_limit,
                          bool last_hops, std::vector<uint8_t>& found) {
    found.assign(targets.size(), 0);
    if (targets.empty()) return;
    const uint8_t* contracted = state.contracted.data();
    WitnessLabels& labels = ws.labels;

    // Each target is filed, with a slack, at the nodes from which it is reached:
    // once such a node is known at a distance within the slack, the target is
    // reached. That is the target itself, with its bound, and with last hops
    // also the tail x of every live arc x -> w into the target w (x other than
    // `excluded`), with the bound minus the arc's weight, so a target is reached
    // one hop before it would be itself. A target is out of reach once the keys
    // pass its largest slack.
    // (A node's first hop is its label's tag minus one; the labels of filed
    // nodes start with distance INF.)
    ws.last_hops.clear();
    std::vector<double>& reach_by = ws.reach_by;
    reach_by.assign(targets.size(), -INF);
    const auto file = [&](uint32_t x, uint32_t k, double slack) {
        reach_by[k] = std::max(reach_by[k], slack);
        WitnessLabels::Label& label = labels.label(x);
        // Field by field, as WitnessLabels::make does.
        LastHop& hop = ws.last_hops.emplace_back();
        hop.next = label.tag - 1;
        hop.target = k;
        hop.slack = slack;
        label.tag = static_cast<uint32_t>(ws.last_hops.size());
    };
    for (uint32_t k = 0; k < targets.size(); ++k) {
        const uint32_t w = targets[k].node;
        if (w == excluded || contracted[w] != 0) continue;  // no path to it counts
        file(w, k, targets[k].max_distance);
        if (!last_hops) continue;
        for (const WorkingArc& arc : state.in_arcs[w]) {
            const uint32_t x = arc.neighbor;
            const double slack = targets[k].max_distance - arc.weight;
            if (x == excluded || contracted[x] != 0 || !(slack >= 0.0)) continue;
            file(x, k, slack);
        }
    }
    std::vector<uint32_t>& open = ws.members;  // by descending reach_by
    open.resize(targets.size());
    for (uint32_t k = 0; k < open.size(); ++k) open[k] = k;
    std::sort(open.begin(), open.end(), [&reach_by](uint32_t a, uint32_t b) { return reach_by[a] > reach_by[b]; });
    const double bound = reach_by[open.front()];

    std::size_t reached = 0;
    const auto reach = [&](uint32_t, double distance, uint32_t tag) {
        for (uint32_t e = tag - 1; e != INVALID_NODE; e = ws.last_hops[e].next) {
            const LastHop& hop = ws.last_hops[e];
            if (found[hop.target] == 0 && distance <= hop.slack) {
                found[hop.target] = 1;
                ++reached;
            }
        }
    };
    reach(u, 0.0, labels.tag(u));
    std::size_t first_open = 0;
    uint32_t settled = 0;
    ws.heap.push(0.0, u);
    labels.label(u).dist = 0.0;
    while (!ws.heap.empty() && settled < settle_limit && reached < targets.size()) {
        const HeapPair top = ws.heap.pop();
        const double d = top.key;
        const uint32_t x = top.node;
        if (d > labels.dist(x)) continue;
        while (first_open < open.size() && found[open[first_open]] != 0) ++first_open;
        if (d > reach_by[open[first_open]]) break;
        ++settled;
        relax_arcs(state, ws, x, d, bound, excluded, reach);
    }
    ws.heap.clear();
    labels.clear();
}

int64_t dense_priority_shortcuts(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                                 uint32_t settle_limit) {
    const uint8_t* contracted = state.contracted.data();
    // The first target filed at a node: its tag in `filed`, minus one.
    NodeTags& filed = ws.filed;
    const auto head = [&filed](uint32_t x) { return filed.get(x) - 1; };
    std::vector<DenseTarget>& targets = ws.dense_targets;
    targets.clear();
    // Every live out-arc is a pair of every in-arc whose tail is not its head. An
    // arc back to v itself (a self loop) is a pair no search can satisfy: it is
    // counted, not filed.
    std::size_t out_live = 0;
    std::size_t loops = 0;
    for (const WorkingArc& arc : state.out_arcs[v]) {
        const uint32_t w = arc.neighbor;
        if (contracted[w] != 0) continue;
        ++out_live;
        if (w == v) {
            ++loops;
            continue;
        }
        uint32_t& tag = filed.at(w);
        targets.push_back(DenseTarget{w, tag - 1, arc.weight, false});
        tag = static_cast<uint32_t>(targets.size());
    }
    // By descending weight, for the largest bound still open (ties in any order).
    std::vector<uint32_t>& order = ws.dense_order;
    order.resize(targets.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&targets](uint32_t x, uint32_t y) { return targets[x].weight > targets[y].weight; });

    int64_t shortcuts = 0;
    std::vector<uint32_t>& found_list = ws.dense_found;
    WitnessLabels& labels = ws.labels;
    for (const WorkingArc& in_arc : state.in_arcs[v]) {
        const uint32_t u = in_arc.neighbor;
        if (contracted[u] != 0) continue;
        const double a = in_arc.weight;
        // u's pairs: the live out-arcs whose head is not u. The targets filed at
        // u are not u's, nor is an open bound read from them.
        std::size_t at_u = 0;
        if (u != v)
            for (uint32_t e = head(u); e != INVALID_NODE; e = targets[e].next) ++at_u;
        const std::size_t pairs = out_live - at_u - (u == v ? loops : 0);
        if (pairs == 0) continue;
        std::size_t first_open = 0;
        const auto open_bound = [&]() {  // the largest bound of a filed pair not yet found, or -INF
            while (first_open < order.size() &&
                   (targets[order[first_open]].found || targets[order[first_open]].node == u))
                ++first_open;
            return first_open < order.size() ? targets[order[first_open]].weight + a : -INF;
        };
        const double bound = open_bound();
        std::size_t reached = 0;
        found_list.clear();
        // Called for the pushed nodes; u itself is never pushed.
        const auto reach = [&](uint32_t x, double distance, uint32_t) {
            for (uint32_t e = head(x); e != INVALID_NODE; e = targets[e].next) {
                DenseTarget& t = targets[e];
                if (!t.found && distance <= t.weight + a) {
                    t.found = true;
                    found_list.push_back(e);
                    ++reached;
                }
            }
        };
        uint32_t settled = 0;
        ws.heap.push(0.0, u);
        labels.label(u).dist = 0.0;
        while (!ws.heap.empty() && settled < settle_limit && reached < pairs) {
            const HeapPair top = ws.heap.pop();
            const double d = top.key;
            const uint32_t x = top.node;
            if (d > labels.dist(x)) continue;
            if (d > open_bound()) break;
            ++settled;
            relax_arcs(state, ws, x, d, bound, v, reach);
        }
        ws.heap.clear();
        labels.clear();
        shortcuts += static_cast<int64_t>(pairs - reached);
        for (uint32_t e : found_list) targets[e].found = false;
    }
    filed.clear();
    return shortcuts;
}

void pairs_through(const ContractionState& state, uint32_t v, const WorkingArc& in_arc,
                   std::vector<WitnessTarget>& pairs) {
    const uint32_t u = in_arc.neighbor;
    pairs.clear();
    for (const WorkingArc& out_arc : state.out_arcs[v]) {
        const uint32_t w = out_arc.neighbor;
        if (state.contracted[w] != 0 || w == u) continue;
        pairs.push_back(WitnessTarget{w, out_arc.weight + in_arc.weight});
    }
}

double contraction_priority(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                            uint32_t contracted_neighbors, uint32_t level, const CHBuildConfig& config) {
    const uint8_t* contracted = state.contracted.data();
    const auto& out = state.out_arcs[v];
    const auto& in = state.in_arcs[v];
    int64_t live_arcs = 0;
    for (const WorkingArc& a : out) live_arcs += contracted[a.neighbor] == 0;
    for (const WorkingArc& a : in) live_arcs += contracted[a.neighbor] == 0;
    const bool dense = is_dense(state, static_cast<uint32_t>(live_arcs));
    int64_t shortcuts = 0;
    if (dense) {
        shortcuts = dense_priority_shortcuts(state, ws, v, config.priority_settle_limit);
    } else {
        for (const WorkingArc& in_arc : in) {
            const uint32_t u = in_arc.neighbor;
            if (contracted[u] != 0) continue;
            pairs_through(state, v, in_arc, ws.targets);
            witness_search_many(state, ws, u, ws.targets, v, config.priority_settle_limit, ws.found);
            for (uint8_t f : ws.found) shortcuts += f == 0;
        }
    }
    // The difference is a signed 32-bit value. A node joined to tens of thousands
    // of others can need more than 2^31 shortcuts: the difference then saturates
    // instead of wrapping round to a negative value, which would rank the node
    // among the first to contract and add its billions of shortcuts.
    const auto difference = static_cast<int32_t>(
        std::clamp<int64_t>(shortcuts - live_arcs, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    return static_cast<double>(difference) * config.edge_difference_weight +
           static_cast<double>(contracted_neighbors) * config.contracted_neighbors_weight +
           static_cast<double>(level) * config.level_weight;
}

}  // namespace nubrix
