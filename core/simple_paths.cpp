#include "core/simple_paths.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/node_check.h"
#include "core/python_sum.h"

namespace nubrix {

namespace {

constexpr uint8_t kUnseen = 0, kSeen = 1, kSettled = 2;

bool comes_first(const SimplePaths::Candidate& a, const SimplePaths::Candidate& b) {
    return a.length < b.length || (a.length == b.length && a.order < b.order);
}

// std::push_heap/pop_heap keep a max-heap: the comparator is reversed.
bool heap_below(const SimplePaths::Candidate& a, const SimplePaths::Candidate& b) { return comes_first(b, a); }

// networkx's PathBuffer.push: a path already waiting is not offered again.
void offer(SimplePaths& s, double length, std::vector<uint32_t> path, uint8_t ends) {
    if (!s.waiting.insert(path).second) return;
    s.candidates.push_back(SimplePaths::Candidate{length, s.offered++, std::move(path), ends});
    std::push_heap(s.candidates.begin(), s.candidates.end(), heap_below);
}

void mark(SimplePaths::Side& side, uint32_t v) {
    if (side.state[v] == kUnseen) side.touched.push_back(v);
}

void reset(SimplePaths& s) {
    for (SimplePaths::Side& side : s.sides) {
        for (const uint32_t v : side.touched) {
            side.state[v] = kUnseen;
            side.pred[v] = INVALID_NODE;
        }
        side.touched.clear();
        side.heap.clear();
    }
}

// The path from sides[0]'s root to `meet` then on to sides[1]'s root.
void meeting_path(const SimplePaths& s, uint32_t meet, std::vector<uint32_t>& path) {
    path.clear();
    for (uint32_t w = meet; w != INVALID_NODE; w = s.sides[0].pred[w]) path.push_back(w);
    std::reverse(path.begin(), path.end());
    for (uint32_t w = s.sides[1].pred[meet]; w != INVALID_NODE; w = s.sides[1].pred[w]) path.push_back(w);
}

// networkx's _bidirectional_pred_succ with its node and edge filters: whole
// levels from the side whose fringe is not larger, stopping at the first
// neighbour already reached from the other side.
bool level_search(SimplePaths& s, uint32_t from, std::vector<uint32_t>& path) {
    const uint32_t ends[2] = {from, s.target};
    const ArrayGraph* graphs[2] = {s.forward, s.backward};
    const uint8_t* skipped[2] = {s.forward_skipped.data(), s.backward_skipped.data()};
    for (int d = 0; d < 2; ++d) {
        mark(s.sides[d], ends[d]);
        s.sides[d].state[ends[d]] = kSeen;
        s.fringe[d].assign(1, ends[d]);
    }
    const uint8_t* node_skipped = s.node_skipped.data();
    uint32_t meet = INVALID_NODE;
    while (!s.fringe[0].empty() && !s.fringe[1].empty() && meet == INVALID_NODE) {
        const int d = s.fringe[0].size() <= s.fringe[1].size() ? 0 : 1;
        SimplePaths::Side& me = s.sides[d];
        const SimplePaths::Side& other = s.sides[1 - d];
        s.level.swap(s.fringe[d]);
        s.fringe[d].clear();
        const uint32_t* offsets = graphs[d]->offsets().data();
        const uint32_t* targets = graphs[d]->targets().data();
        for (std::size_t i = 0; i < s.level.size() && meet == INVALID_NODE; ++i) {
            const uint32_t v = s.level[i];
            for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                const uint32_t w = targets[e];
                if (node_skipped[w] || skipped[d][e]) continue;
                if (me.state[w] == kUnseen) {
                    me.touched.push_back(w);
                    me.state[w] = kSeen;
                    me.pred[w] = v;
                    s.fringe[d].push_back(w);
                }
                if (other.state[w] != kUnseen) {
                    meet = w;
                    break;
                }
            }
        }
    }
    if (meet == INVALID_NODE) return false;
    meeting_path(s, meet, path);
    s.meeting = meet;
    return true;
}

// networkx's _bidirectional_dijkstra with its node and edge filters: one node
// settled per side in turn, ending when a node is settled from both sides with
// the best meeting seen so far (its path as it was when it was seen).
bool weighted_search(SimplePaths& s, uint32_t from, std::vector<uint32_t>& path, double& length) {
    const uint32_t ends[2] = {from, s.target};
    const ArrayGraph* graphs[2] = {s.forward, s.backward};
    const uint8_t* skipped[2] = {s.forward_skipped.data(), s.backward_skipped.data()};
    for (int d = 0; d < 2; ++d) {
        SimplePaths::Side& side = s.sides[d];
        mark(side, ends[d]);
        side.state[ends[d]] = kSeen;
        side.seen[ends[d]] = 0.0;
        side.heap.push(0.0, ends[d]);
    }
    const uint8_t* node_skipped = s.node_skipped.data();
    bool have_meeting = false;
    double final_distance = 0.0;
    int d = 1;
    while (!s.sides[0].heap.empty() && !s.sides[1].heap.empty()) {
        d = 1 - d;
        SimplePaths::Side& me = s.sides[d];
        const SimplePaths::Side& other = s.sides[1 - d];
        const auto top = me.heap.pop();
        const uint32_t v = top.payload;
        if (me.state[v] == kSettled) continue;
        me.state[v] = kSettled;
        if (other.state[v] == kSettled) {
            length = final_distance;
            return true;
        }
        const double dist_v = top.distance();
        const uint32_t* offsets = graphs[d]->offsets().data();
        const uint32_t* targets = graphs[d]->targets().data();
        const double* weights = graphs[d]->weights().data();
        for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
            const uint32_t w = targets[e];
            if (node_skipped[w] || skipped[d][e]) continue;
            const double through = dist_v + weights[e];
            if (me.state[w] == kSettled) continue;
            if (me.state[w] == kUnseen || through < me.seen[w]) {
                mark(me, w);
                me.state[w] = kSeen;
                me.seen[w] = through;
                me.heap.push(through, w);
                me.pred[w] = v;
                if (other.state[w] != kUnseen) {
                    const double total = through + other.seen[w];
                    if (!have_meeting || final_distance > total) {
                        // The path as it is now, as networkx copies it: a node's
                        // distance may still improve later by less than the total's
                        // rounding (a huge weight on the way), and its path with it,
                        // while the meeting stays.
                        have_meeting = true;
                        final_distance = total;
                        meeting_path(s, w, path);
                        s.meeting = w;
                    }
                }
            }
        }
    }
    return false;
}

// Which ends of a search's path from `from` hold the objects the search was passed
// (`from_as_given`: whether its own start is the caller's object): networkx's path holds
// the node where the two sides met as the graph's object. (By weight the sides never meet
// at `from`: its side moves first and reaches all its neighbours at once.)
uint8_t search_ends(const SimplePaths& s, uint32_t from, bool from_as_given) {
    uint8_t ends = 0;
    if (from_as_given && s.meeting != from) ends |= kFrontAsGiven;
    if (s.meeting != s.target) ends |= kEndAsGiven;
    return ends;
}

bool search(SimplePaths& s, uint32_t from, std::vector<uint32_t>& path, double& length) {
    s.meeting = INVALID_NODE;
    if (from == s.target) {
        path.assign(1, from);
        length = s.weighted ? 0.0 : 1.0;
        return true;
    }
    bool found;
    if (s.weighted) {
        found = weighted_search(s, from, path, length);
    } else {
        found = level_search(s, from, path);
        length = static_cast<double>(path.size());
    }
    reset(s);
    return found;
}

void skip_entries(const ArrayGraph& graph, uint32_t row, uint32_t to, std::vector<uint8_t>& skipped,
                  std::vector<uint32_t>& list) {
    const uint32_t* targets = graph.targets().data();
    for (uint32_t e = graph.offsets()[row]; e < graph.offsets()[row + 1]; ++e) {
        if (targets[e] == to && !skipped[e]) {
            skipped[e] = 1;
            list.push_back(e);
        }
    }
}

// networkx's ignore_edges holding (u, v): u -> v skipped going forward and
// v <- u going backward; both ways round when undirected.
void skip_edge(SimplePaths& s, uint32_t u, uint32_t v) {
    skip_entries(*s.forward, u, v, s.forward_skipped, s.skipped_forward);
    skip_entries(*s.backward, v, u, s.backward_skipped, s.skipped_backward);
    if (s.undirected) {
        skip_entries(*s.forward, v, u, s.forward_skipped, s.skipped_forward);
        skip_entries(*s.backward, u, v, s.backward_skipped, s.skipped_backward);
    }
}

void clear_skips(SimplePaths& s) {
    for (const uint32_t v : s.skipped_nodes) s.node_skipped[v] = 0;
    for (const uint32_t e : s.skipped_forward) s.forward_skipped[e] = 0;
    for (const uint32_t e : s.skipped_backward) s.backward_skipped[e] = 0;
    s.skipped_nodes.clear();
    s.skipped_forward.clear();
    s.skipped_backward.clear();
}

// The weight networkx's length function reads for the edge u -> v: the first
// such entry of u's row.
// The CSR edge u -> v (consecutive nodes of a path found in the graph).
uint32_t edge_of(const ArrayGraph& graph, uint32_t u, uint32_t v) {
    const uint32_t* targets = graph.targets().data();
    for (uint32_t e = graph.offsets()[u]; e < graph.offsets()[u + 1]; ++e)
        if (targets[e] == v) return e;
    throw std::logic_error("simple paths: a path's consecutive nodes are not joined by an edge");
}

// Yen's step from the last path given: a candidate from each of its roots.
void offer_spurs(SimplePaths& s) {
    const std::vector<uint32_t> last = s.given.back();
    const bool front_as_given = (s.given_ends.back() & kFrontAsGiven) != 0;
    std::vector<std::size_t> common(s.given.size());
    for (std::size_t p = 0; p < s.given.size(); ++p) {
        const std::vector<uint32_t>& other = s.given[p];
        std::size_t k = 0;
        while (k < other.size() && k < last.size() && other[k] == last[k]) ++k;
        common[p] = k;
    }
    std::vector<uint32_t> spur, path;
    PythonSum root_sum;
    double root_length = 0.0;
    for (std::size_t i = 1; i < last.size(); ++i) {
        // The root is last[0 .. i): its length as networkx's sum() over its edges gives it.
        if (s.weighted) {
            if (i > 1) {
                const uint32_t e = edge_of(*s.forward, last[i - 2], last[i - 1]);
                root_sum.add(s.forward->weights()[e], s.float_edges.empty() ? uint8_t{0} : s.float_edges[e], s.compensated);
                root_length = root_sum.result(s.compensated);
            }
        } else {
            root_length = static_cast<double>(i);
        }
        for (std::size_t p = 0; p < s.given.size(); ++p)
            if (common[p] >= i && s.given[p].size() > i) skip_edge(s, s.given[p][i - 1], s.given[p][i]);
        double length = 0.0;
        if (search(s, last[i - 1], spur, length)) {
            path.assign(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(i - 1));
            path.insert(path.end(), spur.begin(), spur.end());
            // The first root is the spur's own start, passed as the last path holds it; a
            // longer root keeps the last path's front.
            uint8_t ends = search_ends(s, last[i - 1], i == 1 && front_as_given);
            if (i > 1) ends = static_cast<uint8_t>((ends & ~kFrontAsGiven) | (front_as_given ? kFrontAsGiven : 0));
            offer(s, root_length + length, path, ends);
        }
        if (!s.node_skipped[last[i - 1]]) {
            s.node_skipped[last[i - 1]] = 1;
            s.skipped_nodes.push_back(last[i - 1]);
        }
    }
    clear_skips(s);
}

}  // namespace

SimplePaths start_simple_paths(const ArrayGraph& forward, const ArrayGraph& backward, uint32_t source,
                               uint32_t target, bool weighted, bool undirected, const char* operation,
                               std::vector<uint8_t> float_edges, bool compensated) {
    if (forward.node_count() != backward.node_count())
        throw std::invalid_argument(std::string(operation) +
                                    ": forward and backward graphs must have the same node count");
    if (!float_edges.empty() && float_edges.size() != forward.edge_count())
        throw std::invalid_argument(std::string(operation) + ": float_edges must be empty or have one entry per edge (" +
                                    std::to_string(forward.edge_count()) + "), got " +
                                    std::to_string(float_edges.size()));
    require_node(operation, "source", source, forward.node_count());
    require_node(operation, "target", target, forward.node_count());
    SimplePaths s;
    s.forward = &forward;
    s.backward = &backward;
    s.source = source;
    s.target = target;
    s.weighted = weighted;
    s.undirected = undirected;
    s.float_edges = std::move(float_edges);
    s.compensated = compensated;
    const uint32_t n = forward.node_count();
    s.node_skipped.assign(n, 0);
    s.forward_skipped.assign(forward.edge_count(), 0);
    s.backward_skipped.assign(backward.edge_count(), 0);
    for (SimplePaths::Side& side : s.sides) {
        side.state.assign(n, kUnseen);
        side.seen.assign(n, 0.0);
        side.pred.assign(n, INVALID_NODE);
    }
    return s;
}

SimplePathStep next_simple_path(SimplePaths& s, std::vector<uint32_t>& path) {
    if (s.finished) return SimplePathStep::kDone;
    if (!s.started) {
        s.started = true;
        std::vector<uint32_t> first;
        double length = 0.0;
        if (!search(s, s.source, first, length)) {
            s.finished = true;
            return SimplePathStep::kNoPath;
        }
        offer(s, length, std::move(first), search_ends(s, s.source, true));
    } else if (!s.given.empty()) {
        offer_spurs(s);
    }
    if (s.candidates.empty()) {
        s.finished = true;
        return SimplePathStep::kDone;
    }
    std::pop_heap(s.candidates.begin(), s.candidates.end(), heap_below);
    path = std::move(s.candidates.back().path);
    s.given_ends.push_back(s.candidates.back().ends);
    s.candidates.pop_back();
    s.waiting.erase(path);
    s.given.push_back(path);
    return SimplePathStep::kPath;
}

}  // namespace nubrix
