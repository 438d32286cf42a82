#include "loaders/osm_graph_build.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/csr_build.h"
#include "core/geometry.h"
#include "core/parallel.h"

namespace nubrix::osm {

namespace {

// Hands the pages of freed heap memory back to the system. The node store's chunks
// are freed in the middle of the heap, below blocks allocated later (the reader's
// buffers, the tag sets), so the allocator keeps them; the graph's arrays are then
// mapped afresh beside them, and the load's peak would hold both.
void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Runs body(w) for every way, in parallel when there are enough references.
// Bodies must only write slots of their own way.
template <typename Body>
void for_each_way_parallel(const RoadData& data, Body body) {
    const auto way_count = static_cast<int64_t>(data.ways.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 256) num_threads(max_threads()) \
    if (data.ref_entry.size() > 50000)
    for (int64_t w = 0; w < way_count; ++w) errors.run([&] { body(static_cast<std::size_t>(w)); });
    errors.rethrow();
}

// Runs the tasks at once, each on its own thread (when `parallel`). Used to size
// several large arrays: first touching fresh memory is bound by page faults, and
// faults taken on different threads overlap.
void side_by_side(bool parallel, const std::vector<std::function<void()>>& tasks) {
    const auto count = static_cast<int>(tasks.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(std::min(count, max_threads())) if (parallel)
    for (int i = 0; i < count; ++i) errors.run(tasks[static_cast<std::size_t>(i)]);
    errors.rethrow();
}

// Node numbers: the ids of the nodes that end a kept segment (one whose two ends
// have valid locations), numbered in ascending order, with their coordinates.
//
// A segment j -> j + 1 of a way is kept exactly when both of its references have
// a number: a kept segment gives its two ends one, and a node has one only if its
// location is valid. So no per-segment flag is stored.
struct Numbering {
    std::vector<uint32_t> ref_node;  // per reference; INVALID_NODE for a node without a number
    std::vector<Coord> coords;       // per node
};

// Numbers the nodes of kept segments. The file's node locations are released once
// the coordinates are taken, and the references once numbered, so that neither is
// held beside the per-reference numbers (the load's peak is reached here).
Numbering number_nodes(NodeLocations& nodes, RoadData& data, const std::string& op,
                       std::vector<int64_t>* osm_ids) {
    const std::size_t refs = data.ref_entry.size();
    const bool parallel = refs > 50000;

    // Mark the entries of the nodes that end a kept segment in a bitmap, then
    // number them in entry (= id) order: a node's number is the count of marked
    // entries before it.
    const std::size_t words = (nodes.size() + 63) / 64;
    std::vector<std::atomic<uint64_t>> marked(words);
    auto valid = [&](std::size_t j) { return !(data.ref_entry[j] & kOutOfRange); };
    // Consecutive nodes of a way often share a word (ids close together), so the
    // bits of one word are gathered and set together, and only when not all set.
    auto set_bits = [&](std::size_t word, uint64_t bits) {
        if (bits != 0 && (marked[word].load(std::memory_order_relaxed) & bits) != bits)
            marked[word].fetch_or(bits, std::memory_order_relaxed);
    };
    for_each_way_parallel(data, [&](std::size_t w) {
        const std::size_t end = data.ways[w].refs_end;
        bool previous = false;
        bool current = valid(refs_begin(data, w));
        std::size_t word = 0;
        uint64_t bits = 0;
        for (std::size_t j = refs_begin(data, w); j < end; ++j) {
            const bool next = j + 1 < end && valid(j + 1);
            if (current && (previous || next)) {
                const auto e = static_cast<std::size_t>(data.ref_entry[j]);
                if ((e >> 6) != word) {
                    set_bits(word, bits);
                    word = e >> 6;
                    bits = 0;
                }
                bits |= uint64_t{1} << (e & 63);
            }
            previous = current;
            current = next;
        }
        set_bits(word, bits);
    });
    std::vector<uint32_t> before(words);  // marked entries in the words before
    uint64_t distinct = 0;
    for (std::size_t w = 0; w < words; ++w) {
        before[w] = static_cast<uint32_t>(distinct);  // meaningful only if the check below passes
        distinct += static_cast<uint64_t>(__builtin_popcountll(marked[w].load(std::memory_order_relaxed)));
    }
    if (distinct >= INVALID_NODE)
        throw std::length_error(op + ": at most 4294967294 road nodes, got " + std::to_string(distinct));

    Numbering numbering;
    numbering.coords.resize(static_cast<std::size_t>(distinct));
    if (osm_ids) osm_ids->resize(static_cast<std::size_t>(distinct));
    ParallelErrors errors;
    const auto word_count = static_cast<int64_t>(words);
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (parallel)
    for (int64_t i = 0; i < word_count; ++i) {
        errors.run([&] {
            const auto w = static_cast<std::size_t>(i);
            uint32_t next = before[w];
            for (uint64_t bits = marked[w].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
                const std::size_t entry = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
                if (osm_ids) (*osm_ids)[next] = static_cast<int64_t>(nodes.id(entry));
                numbering.coords[next++] = to_coord(nodes.location(entry));
            }
        });
    }
    errors.rethrow();
    nodes = NodeLocations{};
    release_free_memory();

    numbering.ref_node.resize(refs);
    const auto ref_count = static_cast<int64_t>(refs);
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (parallel)
    for (int64_t i = 0; i < ref_count; ++i) {
        errors.run([&] {
            const auto j = static_cast<std::size_t>(i);
            const uint64_t entry = data.ref_entry[j];
            if (entry & kOutOfRange) {
                numbering.ref_node[j] = INVALID_NODE;
                return;
            }
            const auto e = static_cast<std::size_t>(entry);
            const uint64_t word = marked[e >> 6].load(std::memory_order_relaxed);
            const uint64_t bit = uint64_t{1} << (e & 63);
            numbering.ref_node[j] =
                (word & bit) ? before[e >> 6] + static_cast<uint32_t>(__builtin_popcountll(word & (bit - 1)))
                             : INVALID_NODE;
        });
    }
    errors.rethrow();
    data.ref_entry = ChunkedArray<uint64_t>{};
    release_free_memory();
    return numbering;
}

}  // namespace

std::unique_ptr<ArrayGraph> build_graph(ReadResult read, EdgeMetadata* metadata, const std::string& op,
                                        OsmIds* ids) {
    RoadData& data = read.data;
    // releases nodes and references
    Numbering numbering = number_nodes(read.nodes, data, op, ids ? &ids->node_ids : nullptr);
    const auto& node = numbering.ref_node;
    const auto& coords = numbering.coords;
    const std::size_t n = coords.size();
    auto kept = [&](std::size_t j) { return node[j] != INVALID_NODE && node[j + 1] != INVALID_NODE; };

    // Edge count, the keys of the tag sets of ways with a kept segment, and the
    // range of node numbers each way's kept segments touch (empty without one).
    std::vector<uint8_t> tag_set_mask(metadata ? data.tag_sets.size() : 0);
    for (std::size_t t = 0; t < tag_set_mask.size(); ++t) tag_set_mask[t] = decode_tags(data.tag_sets[t]).mask;
    uint64_t m = 0;
    uint8_t key_mask = 0;
    std::vector<std::pair<uint32_t, uint32_t>> way_nodes(data.ways.size());
    {
        const auto way_count = static_cast<int64_t>(data.ways.size());
        ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 256) num_threads(max_threads()) reduction(+ : m) \
    reduction(| : key_mask) if (node.size() > 50000)
        for (int64_t i = 0; i < way_count; ++i) {
            errors.run([&] {
                const auto w = static_cast<std::size_t>(i);
                const RoadWay& way = data.ways[w];
                uint64_t segments = 0;
                uint32_t low = INVALID_NODE;
                uint32_t high = 0;
                for (std::size_t j = refs_begin(data, w); j + 1 < way.refs_end; ++j) {
                    if (!kept(j)) continue;
                    ++segments;
                    low = std::min({low, node[j], node[j + 1]});
                    high = std::max({high, node[j], node[j + 1]});
                }
                way_nodes[w] = {low, high};
                m += way.two_way ? 2 * segments : segments;
                if (metadata && segments > 0) key_mask = static_cast<uint8_t>(key_mask | tag_set_mask[way.tag_set]);
            });
        }
        errors.rethrow();
    }
    if (m > 0xFFFFFFFFull)
        throw std::length_error(op + ": at most 4294967295 road edges, got " + std::to_string(m));

    const int threads = m > 100000 ? std::max(1, max_threads()) : 1;
    const int parts = threads == 1 ? 1 : 8 * threads;
    auto part_range = [&](int t) {
        return std::pair<uint32_t, uint32_t>{
            static_cast<uint32_t>(n * static_cast<std::size_t>(t) / static_cast<std::size_t>(parts)),
            static_cast<uint32_t>(n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(parts))};
    };
    // A part passes over the ways whose nodes all lie outside its range without
    // reading their references. (Node numbers follow OSM ids, and the nodes of one
    // way mostly have ids close together.)
    auto touches = [&](std::size_t w, uint32_t lo, uint32_t hi) {
        return way_nodes[w].first < hi && way_nodes[w].second >= lo;
    };
    // Calls visit(way, a, b, forward, reverse) for every kept segment a -> b, in raw
    // order, that gives part t an edge: forward when a is in the part's range, reverse
    // when the way is two-way and b is.
    auto for_each_edge_of_part = [&](int t, const auto& visit) {
        const auto [lo, hi] = part_range(t);
        for (std::size_t w = 0; w < data.ways.size(); ++w) {
            if (!touches(w, lo, hi)) continue;
            const RoadWay& way = data.ways[w];
            for (std::size_t j = refs_begin(data, w); j + 1 < way.refs_end; ++j) {
                if (!kept(j)) continue;
                const uint32_t a = node[j];
                const uint32_t b = node[j + 1];
                const bool forward = a >= lo && a < hi;
                const bool reverse = way.two_way && b >= lo && b < hi;
                if (forward || reverse) visit(way, a, b, forward, reverse);
            }
        }
    };
    ParallelErrors errors;

    // The counting sort by source, its passes split by parts (each part counts and
    // places the rows of its own sources).
    CsrPlacement csr(static_cast<uint32_t>(n));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int t = 0; t < parts; ++t) {
        errors.run([&] {
            for_each_edge_of_part(t, [&](const RoadWay&, uint32_t a, uint32_t b, bool forward, bool reverse) {
                if (forward) csr.count(a);
                if (reverse) csr.count(b);
            });
        });
    }
    errors.rethrow();
    csr.start_placing();

    // Placement in raw order. The weight, length_m / (speed_kmh / 3.6), is computed
    // by the thread that places the edge (twice for a two-way segment whose ends
    // lie in different parts).
    std::vector<uint32_t> targets;
    std::vector<double> weights;
    std::vector<uint32_t> position_tags;  // tag set of each CSR position (metadata loads)
    std::vector<int64_t> position_ways;   // way id of each CSR position (loads with ids)
    side_by_side(m > 100000, {[&] { targets.resize(m); }, [&] { weights.resize(m); },
                              [&] { position_tags.resize(metadata ? m : 0); },
                              [&] { position_ways.resize(ids ? m : 0); }});
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int t = 0; t < parts; ++t) {
        errors.run([&] {
            for_each_edge_of_part(t, [&](const RoadWay& way, uint32_t a, uint32_t b, bool forward, bool reverse) {
                const double weight = haversine_m(coords[a], coords[b]) / (way.speed_kmh / 3.6);
                const auto put = [&](uint32_t from, uint32_t to) {
                    const uint32_t p = csr.place(from);
                    targets[p] = to;
                    weights[p] = weight;
                    if (metadata) position_tags[p] = way.tag_set;
                    if (ids) position_ways[p] = way.way_id;
                };
                if (forward) put(a, b);
                if (reverse) put(b, a);
            });
        });
    }
    errors.rethrow();
    std::vector<uint32_t> offsets = csr.finish();
    std::vector<uint32_t>().swap(numbering.ref_node);

    if (metadata) build_metadata(data.tag_sets, key_mask, std::move(position_tags), *metadata);
    if (ids) ids->way_ids = std::move(position_ways);
    return std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                        std::move(numbering.coords));
}

}  // namespace nubrix::osm
