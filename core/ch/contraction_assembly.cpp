#include "core/ch/contraction_assembly.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/cache_line.h"
#include "core/freed_memory.h"
#include "core/huge_pages.h"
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
    if (run_tasks) {
        // The array's fresh pages are mapped by the threads before it is sized on
        // this one.
        out.reserve(static_cast<std::size_t>(total));
        const std::size_t bytes = static_cast<std::size_t>(total) * sizeof(T);
        prefer_huge_pages(out.data(), bytes);
        run_each(run_tasks, populate_chunks(out.data(), bytes),
                 [&](std::size_t c) { populate_chunk(out.data(), bytes, c); });
    }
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
// walk_block calls emit(first, second, middle) for each pair of node i's block,
// once, with the middle of its winning edge: in list order for a short block, in
// the order of the neighbour's id for a long one.
template <typename Emit>
void walk_block(uint32_t i, const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& targets,
                const std::vector<double>& weights, const std::vector<uint32_t>& middles, bool upward,
                std::vector<std::pair<uint32_t, uint32_t>>& candidates, const Emit& emit) {
    const uint32_t begin = offsets[i];
    const uint32_t end = offsets[i + 1];
    const auto pair_of = [&](uint32_t j, uint32_t middle) {
        if (upward) emit(i, j, middle);
        else emit(j, i, middle);
    };
    // Whether the edge at q comes before the edge at p: lighter, or as light and
    // earlier.
    const auto before = [&](uint32_t q, uint32_t p) {
        return weights[q] < weights[p] || (weights[q] == weights[p] && q < p);
    };
    if (end - begin <= kShortBlock) {
        for (uint32_t p = begin; p < end; ++p) {
            const uint32_t j = targets[p];
            bool wins = true;
            for (uint32_t q = begin; q < end && wins; ++q) wins = !(q != p && targets[q] == j && before(q, p));
            if (wins) pair_of(j, middles[p]);
        }
        return;
    }
    // (neighbour, position), the winner of each neighbour first.
    candidates.clear();
    for (uint32_t p = begin; p < end; ++p) candidates.emplace_back(targets[p], p);
    std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && before(a.second, b.second));
    });
    for (std::size_t c = 0; c < candidates.size(); ++c)
        if (c == 0 || candidates[c].first != candidates[c - 1].first)
            pair_of(candidates[c].first, middles[candidates[c].second]);
}

// A pair of the map and its middle, as the walk finds it.
struct FoundPair {
    uint32_t first;
    uint32_t second;
    uint32_t middle;
};

// On one thread: every pair in walk order (node by node, the upward block then
// the downward one), then the loops. The probes stop at the table's end; a pair
// that reaches it goes in afterwards, as in a fill by ranges with one range.
void fill_middle_map_in_turn(const ContractionResult& r, const std::vector<uint32_t>& loops,
                             FlatHashMap<uint32_t>& map) {
    map.reserve_unset(r.up_targets.size() + r.down_targets.size() + loops.size());
    map.clear_part(0, 0);
    std::size_t placed = 0;
    std::vector<FoundPair> deferred;
    std::vector<std::pair<uint32_t, uint32_t>> candidates;
    const auto emit = [&](uint32_t first, uint32_t second, uint32_t middle) {
        if (map.insert_new_in_part(pair_key(first, second), middle, 0, 0)) ++placed;
        else deferred.push_back(FoundPair{first, second, middle});
    };
    for (uint32_t i = 0; i < r.num_nodes; ++i) {
        walk_block(i, r.up_offsets, r.up_targets, r.up_weights, r.up_middle, true, candidates, emit);
        walk_block(i, r.down_offsets, r.down_targets, r.down_weights, r.down_middle, false, candidates, emit);
    }
    for (uint32_t v : loops) emit(v, v, INVALID_NODE);
    map.add_placed(placed);
    for (const FoundPair& f : deferred) map.insert(pair_key(f.first, f.second), f.middle);
}

// On the build's threads. The slots split into ranges that stay in a core's cache
// while their keys go in (the map's cached_part_bits). Pieces of the nodes walk
// their blocks once (the loops are a last piece) and group what they find by the
// range of its home slot, keeping walk order within a range; then each range is
// filled by one task from every piece's group of that range, piece after piece,
// so a range takes its pairs in walk order. The pieces go in waves of a few
// dozen, their buffers reused from wave to wave, so that the pairs held at once
// are some 1/64 of the map: the assembly is where the build's memory peaks, and
// holding every pair at once raised the peak by a quarter. A pair whose probe
// would run past its range's end goes in afterwards, on one thread, range after
// range.
void fill_middle_map_in_parts(const ContractionResult& r, const std::vector<uint32_t>& loops,
                              FlatHashMap<uint32_t>& map, const TaskRunner& run_tasks) {
    constexpr std::size_t kWaves = 64;
    constexpr std::size_t kWavePieces = 32;
    const uint32_t n = r.num_nodes;
    // The table is left unwritten here: each range's task empties it first, so
    // its pages are first touched by the thread that fills them.
    map.reserve_unset(r.up_targets.size() + r.down_targets.size() + loops.size());
    const unsigned bits = map.cached_part_bits();
    const std::size_t parts = std::size_t{1} << bits;
    run_each(run_tasks, parts, [&](std::size_t part) { map.clear_part(part, bits); });
    const std::size_t node_pieces = std::max<std::size_t>(1, std::min<std::size_t>(kWaves * kWavePieces, n));
    const std::size_t pieces = node_pieces + 1;
    std::vector<std::vector<FoundPair>> deferred(parts);
    std::vector<std::size_t> placed(parts, 0);
    // Per piece of a wave: its pairs in walk order, their ranges, the pairs
    // grouped by range, and where each range's group starts (then its end).
    std::vector<OwnLines<std::vector<FoundPair>>> found(kWavePieces);
    std::vector<std::vector<uint32_t>> part_of(kWavePieces);
    std::vector<std::vector<FoundPair>> grouped(kWavePieces);
    std::vector<std::size_t> group_start(kWavePieces * (parts + 1));
    for (std::size_t first = 0; first < pieces; first += kWavePieces) {
        const std::size_t wave = std::min(kWavePieces, pieces - first);
        run_each(run_tasks, wave, [&](std::size_t w) {
            const std::size_t piece = first + w;
            std::vector<FoundPair>& own = found[w].value;
            own.clear();
            const auto emit = [&](uint32_t a, uint32_t b, uint32_t middle) { own.push_back(FoundPair{a, b, middle}); };
            if (piece < node_pieces) {
                std::vector<std::pair<uint32_t, uint32_t>> candidates;
                for (uint32_t i = piece_begin(n, piece, node_pieces); i < piece_begin(n, piece + 1, node_pieces);
                     ++i) {
                    walk_block(i, r.up_offsets, r.up_targets, r.up_weights, r.up_middle, true, candidates, emit);
                    walk_block(i, r.down_offsets, r.down_targets, r.down_weights, r.down_middle, false, candidates,
                               emit);
                }
            } else {
                for (uint32_t v : loops) emit(v, v, INVALID_NODE);
            }
            // A stable counting sort of the piece's pairs by range.
            std::size_t* start = group_start.data() + w * (parts + 1);
            std::fill(start, start + parts + 1, std::size_t{0});
            std::vector<uint32_t>& range = part_of[w];
            range.resize(own.size());
            for (std::size_t k = 0; k < own.size(); ++k) {
                range[k] = static_cast<uint32_t>(map.part_of(pair_key(own[k].first, own[k].second), bits));
                ++start[range[k] + 1];
            }
            for (std::size_t part = 0; part < parts; ++part) start[part + 1] += start[part];
            std::vector<std::size_t> at(start, start + parts);
            std::vector<FoundPair>& out = grouped[w];
            out.resize(own.size());
            for (std::size_t k = 0; k < own.size(); ++k) out[at[range[k]]++] = own[k];
        });
        run_each(run_tasks, parts, [&](std::size_t part) {
            std::size_t own_placed = 0;  // counted here: neighbouring parts' counts share lines
            for (std::size_t w = 0; w < wave; ++w) {
                const std::size_t* start = group_start.data() + w * (parts + 1);
                for (std::size_t k = start[part]; k < start[part + 1]; ++k) {
                    const FoundPair& f = grouped[w][k];
                    if (map.insert_new_in_part(pair_key(f.first, f.second), f.middle, part, bits)) ++own_placed;
                    else deferred[part].push_back(f);
                }
            }
            placed[part] += own_placed;
        });
    }
    std::size_t count = 0;
    for (std::size_t c : placed) count += c;
    map.add_placed(count);
    for (const auto& entries : deferred)
        for (const FoundPair& f : entries) map.insert(pair_key(f.first, f.second), f.middle);
}

}  // namespace

ContractionResult assemble_contraction_result(FinalEdges&& edges, const std::vector<OverlayEdge>& set_aside,
                                              std::vector<uint32_t> rank, std::vector<uint32_t> order,
                                              const TaskRunner& run_tasks) {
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
    if (run_tasks) fill_middle_map_in_parts(r, edges.loops, r.middle_map, run_tasks);
    else fill_middle_map_in_turn(r, edges.loops, r.middle_map);
    edges.loops.clear();
    edges.loops.shrink_to_fit();
    return r;
}

}  // namespace nubrix
