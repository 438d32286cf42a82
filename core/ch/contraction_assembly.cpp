#include "core/ch/contraction_assembly.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/freed_memory.h"
#include "core/pair_key.h"

namespace nubrix {

namespace {

// Pieces a loop over the nodes is cut into, so that the parallel build's workers
// share it (many more than threads: a piece's cost varies with its nodes).
constexpr std::size_t kNodePieces = 64;

void run_each(const TaskRunner& run_tasks, std::size_t count, const std::function<void(std::size_t)>& task) {
    if (run_tasks) {
        run_tasks(count, task);
    } else {
        for (std::size_t t = 0; t < count; ++t) task(t);
    }
}

// First rank of piece p of [0, n) cut into `pieces`.
uint32_t piece_begin(uint32_t n, std::size_t p, std::size_t pieces) {
    return static_cast<uint32_t>(uint64_t{n} * p / pieces);
}

// Moves one column of final edges (in contraction order) into its overlay array
// (node by node in id order, at `offsets`), followed by each owner's set-aside
// edges, then releases the column. `start[p]` is the column position of the
// first edge of rank piece p.
template <typename T, typename AsideValue>
void place_column(ChunkedColumn<T>& column, std::vector<T>& out, uint64_t total, const std::vector<uint32_t>& count,
                  const std::vector<uint32_t>& order, const std::vector<uint32_t>& offsets,
                  const std::vector<uint64_t>& start, const std::vector<uint32_t>& aside_start,
                  const std::vector<uint32_t>& aside, const AsideValue& aside_value, const TaskRunner& run_tasks) {
    const auto n = static_cast<uint32_t>(order.size());
    out.resize(static_cast<std::size_t>(total));
    const std::size_t pieces = start.size() - 1;
    run_each(run_tasks, pieces, [&](std::size_t p) {
        uint64_t at = start[p];
        T* dest = out.data();
        for (uint32_t k = piece_begin(n, p, pieces); k < piece_begin(n, p + 1, pieces); ++k) {
            const uint32_t v = order[k];
            const uint32_t c = count[v];
            T* to = dest + offsets[v];
            for (uint32_t i = 0; i < c; ++i) to[i] = column[at + i];
            at += c;
        }
    });
    if (!aside.empty()) {
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t k = aside_start[i]; k < aside_start[i + 1]; ++k)
                out[offsets[i] + count[i] + (k - aside_start[i])] = aside_value(aside[k]);
    }
    column.release();
}

// One overlay: per node its final edges of `columns` (counted in `count`), then
// the set-aside edges it owns (the tail for the upward overlay, the head for the
// downward one) that lead up from it. Releases the columns and the counts.
void build_overlay(FinalEdgeColumns& columns, std::vector<uint32_t>& count, const std::vector<OverlayEdge>& set_aside,
                   bool upward, const std::vector<uint32_t>& rank, const std::vector<uint32_t>& order,
                   std::vector<uint32_t>& offsets, std::vector<uint32_t>& targets, std::vector<double>& weights,
                   std::vector<uint32_t>& middles, const TaskRunner& run_tasks) {
    const auto n = static_cast<uint32_t>(rank.size());
    const auto owner = [upward](const OverlayEdge& e) { return upward ? e.source : e.target; };
    const auto other = [upward](const OverlayEdge& e) { return upward ? e.target : e.source; };
    // The set-aside edges that lead up, grouped by owner (none on most graphs).
    std::vector<uint32_t> aside_start;
    std::vector<uint32_t> aside;
    if (!set_aside.empty()) {
        aside_start.assign(static_cast<std::size_t>(n) + 1, 0);
        for (const OverlayEdge& e : set_aside)
            if (rank[owner(e)] < rank[other(e)]) ++aside_start[owner(e) + 1];
        for (uint32_t i = 0; i < n; ++i) aside_start[i + 1] += aside_start[i];
        aside.resize(aside_start.back());
        std::vector<uint32_t> cursor(aside_start.begin(), aside_start.end() - 1);
        for (std::size_t k = 0; k < set_aside.size(); ++k)
            if (rank[owner(set_aside[k])] < rank[other(set_aside[k])])
                aside[cursor[owner(set_aside[k])]++] = static_cast<uint32_t>(k);
    }
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        total += count[i] + (aside.empty() ? 0 : aside_start[i + 1] - aside_start[i]);
        if (total > 0xFFFFFFFFull)
            throw std::length_error("build_ch: an overlay of the hierarchy must hold at most 2^32 - 1 edges");
        offsets[i + 1] = static_cast<uint32_t>(total);
    }
    // Where each piece of ranks starts in the columns.
    const std::size_t pieces = std::max<std::size_t>(1, std::min<std::size_t>(kNodePieces, n));
    std::vector<uint64_t> start(pieces + 1, 0);
    run_each(run_tasks, pieces, [&](std::size_t p) {
        uint64_t sum = 0;
        for (uint32_t k = piece_begin(n, p, pieces); k < piece_begin(n, p + 1, pieces); ++k) sum += count[order[k]];
        start[p + 1] = sum;
    });
    for (std::size_t p = 0; p < pieces; ++p) start[p + 1] += start[p];

    place_column(columns.targets, targets, total, count, order, offsets, start, aside_start, aside,
                 [&](uint32_t k) { return other(set_aside[k]); }, run_tasks);
    place_column(columns.weights, weights, total, count, order, offsets, start, aside_start, aside,
                 [&](uint32_t k) { return set_aside[k].weight; }, run_tasks);
    place_column(columns.middles, middles, total, count, order, offsets, start, aside_start, aside,
                 [&](uint32_t k) { return set_aside[k].middle; }, run_tasks);
    columns.release();
    count.clear();
    count.shrink_to_fit();
}

// Blocks longer than this find the lightest arc of each neighbour by sorting;
// shorter ones compare each arc with the others of its block.
constexpr uint32_t kShortBlock = 16;

// The record's middle_map: per ordered pair, the middle of the lightest final
// edge, the first in list order among equal weights. Every final edge i -> j
// sits in the overlay block of its lower-ranked end (the upward block of i or
// the downward block of j), and the overlays keep list order within a block. A
// set-aside edge, behind the list arcs of its block, is never lighter than the
// arc that stands for its pair, so it never wins. Self loops are no overlay
// edges; their pairs map to INVALID_NODE (a loop is always an original edge).
//
// The map is filled in parts: the slots split into ranges, and each task places
// the pairs whose home slot lies in its range, walking every block and keeping
// only those pairs. All edges of one pair are in one block and in one part, so a
// part decides each of its pairs alone. A pair whose probe would run past its
// range's end goes in afterwards, on one thread. Each part walks all blocks (and
// hashes every pair), so there are about as many parts as threads.
void fill_middle_map(const ContractionResult& r, const std::vector<uint32_t>& loops, FlatHashMap<uint32_t>& map,
                     std::size_t parallel_parts, const TaskRunner& run_tasks) {
    const uint32_t n = r.num_nodes;
    // The table is left unwritten here: each part empties its own range of slots
    // first, so emptying is shared by the threads and a range's pages are first
    // touched by the thread that fills them.
    map.reserve_unset(r.up_targets.size() + r.down_targets.size() + loops.size());
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < parallel_parts && bits < map.part_bits_limit()) ++bits;
    const std::size_t parts = std::size_t{1} << bits;
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> deferred(parts);
    std::vector<std::size_t> placed(parts, 0);

    run_each(run_tasks, parts, [&](std::size_t part) {
        map.clear_part(part, bits);
        struct Candidate {
            uint32_t neighbor;
            uint32_t position;
        };
        std::vector<Candidate> candidates;  // of a long block
        const auto place = [&](uint64_t key, uint32_t middle) {
            if (map.insert_new_in_part(key, middle, part, bits)) ++placed[part];
            else deferred[part].emplace_back(key, middle);
        };
        const auto walk = [&](uint32_t i, const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& targets,
                              const std::vector<double>& weights, const std::vector<uint32_t>& middles, bool upward) {
            const uint32_t begin = offsets[i];
            const uint32_t end = offsets[i + 1];
            const auto key_of = [&](uint32_t j) { return upward ? pair_key(i, j) : pair_key(j, i); };
            // Whether the edge at q comes before the edge at p: lighter, or as
            // light and earlier.
            const auto before = [&](uint32_t q, uint32_t p) {
                return weights[q] < weights[p] || (weights[q] == weights[p] && q < p);
            };
            if (end - begin <= kShortBlock) {
                for (uint32_t p = begin; p < end; ++p) {
                    const uint32_t j = targets[p];
                    if (map.part_of(key_of(j), bits) != part) continue;
                    bool wins = true;
                    for (uint32_t q = begin; q < end && wins; ++q) wins = !(q != p && targets[q] == j && before(q, p));
                    if (wins) place(key_of(j), middles[p]);
                }
                return;
            }
            candidates.clear();
            for (uint32_t p = begin; p < end; ++p)
                if (map.part_of(key_of(targets[p]), bits) == part) candidates.push_back(Candidate{targets[p], p});
            std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
                return a.neighbor < b.neighbor || (a.neighbor == b.neighbor && before(a.position, b.position));
            });
            for (std::size_t c = 0; c < candidates.size(); ++c)
                if (c == 0 || candidates[c].neighbor != candidates[c - 1].neighbor)
                    place(key_of(candidates[c].neighbor), middles[candidates[c].position]);
        };
        for (uint32_t i = 0; i < n; ++i) {
            walk(i, r.up_offsets, r.up_targets, r.up_weights, r.up_middle, true);
            walk(i, r.down_offsets, r.down_targets, r.down_weights, r.down_middle, false);
        }
        for (uint32_t v : loops)
            if (map.part_of(pair_key(v, v), bits) == part) place(pair_key(v, v), INVALID_NODE);
    });
    std::size_t count = 0;
    for (std::size_t c : placed) count += c;
    map.add_placed(count);
    for (const auto& entries : deferred)
        for (const auto& [key, middle] : entries) map.insert(key, middle);
}

}  // namespace

ContractionResult assemble_contraction_result(FinalEdges&& edges, const std::vector<OverlayEdge>& set_aside,
                                              std::vector<uint32_t> rank, std::vector<uint32_t> order,
                                              const TaskRunner& run_tasks, uint32_t threads) {
    // The build has released its working state: its pages go back before the
    // record's arrays are allocated, and so do the final edges' before the map.
    release_freed_memory();
    ContractionResult r;
    r.num_nodes = static_cast<uint32_t>(rank.size());
    r.rank = std::move(rank);
    r.order = std::move(order);
    build_overlay(edges.up, edges.up_count, set_aside, true, r.rank, r.order, r.up_offsets, r.up_targets,
                  r.up_weights, r.up_middle, run_tasks);
    build_overlay(edges.down, edges.down_count, set_aside, false, r.rank, r.order, r.down_offsets, r.down_targets,
                  r.down_weights, r.down_middle, run_tasks);
    release_freed_memory();
    fill_middle_map(r, edges.loops, r.middle_map, run_tasks ? threads : 1, run_tasks);
    edges.loops.clear();
    edges.loops.shrink_to_fit();
    return r;
}

}  // namespace nubrix
