#include "analysis/progressive/od_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/incremental_sssp.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/random.h"

namespace nubrix {

namespace {

// Pairs wanted when the caller asks for none.
constexpr uint64_t kDefaultPairCount = 20;
// Attempts allowed per wanted pair.
constexpr uint64_t kAttemptsPerPair = 5;
// Attempts drawn at once: bounds the batch's memory whatever the caller asks for.
constexpr uint64_t kMaxBatch = uint64_t{1} << 16;
// At most this many new sources are searched on the calling thread, and more
// only when their searches add up to enough work (core/parallel.h).
constexpr int64_t kForkAboveSources = 4;

}  // namespace

OdSampleIndex build_od_sample_index(const ArrayGraph& graph, uint32_t count, uint64_t seed) {
    OdSampleIndex index;
    index.adjacency = AdjacencyGraph(graph);
    const uint32_t n = graph.node_count();
    index.source_slot.assign(n, INVALID_NODE);
    if (n < 2) return index;
    const uint64_t wanted = count == 0 ? kDefaultPairCount : count;
    const uint64_t attempts = kAttemptsPerPair * wanted;

    // Distances of every source drawn so far, by node; a source drawn again
    // costs nothing. Attempts go in batches of at most as many as pairs are
    // still missing: each gives at most one pair, so the loop looks at every
    // attempt of a batch, and the batch's new sources can be searched at once, in parallel,
    // before the attempts are judged in order.
    std::vector<uint32_t> cached(n, INVALID_NODE);
    std::vector<std::vector<double>> cache;
    std::vector<std::pair<uint32_t, uint32_t>> batch;
    std::vector<uint32_t> fresh;
    const BlockedLinks nothing;
    Rng rng(seed);
    uint64_t drawn = 0;
    while (drawn < attempts && index.sampled_pairs.size() < wanted) {
        const uint64_t take =
            std::min({wanted - static_cast<uint64_t>(index.sampled_pairs.size()), attempts - drawn, kMaxBatch});
        drawn += take;
        batch.clear();
        fresh.clear();
        for (uint64_t a = 0; a < take; ++a) {
            const auto s = static_cast<uint32_t>(bounded(rng, n));
            const auto t = static_cast<uint32_t>(bounded(rng, n));
            batch.emplace_back(s, t);
            if (s != t && cached[s] == INVALID_NODE) {
                cached[s] = static_cast<uint32_t>(cache.size() + fresh.size());
                fresh.push_back(s);
            }
        }
        const std::size_t first = cache.size();
        cache.resize(first + fresh.size());
        const auto count_fresh = static_cast<int64_t>(fresh.size());
        const double search_work = static_cast<double>(n) + static_cast<double>(graph.edge_count());
        const int threads = count_fresh > kForkAboveSources
                                ? threads_for_work(fresh.size(), search_work * static_cast<double>(count_fresh),
                                                   kSearchWorkFork)
                                : 1;
        ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
        {
            std::vector<DistanceNode> heap;
#pragma omp for schedule(dynamic, 1)
            for (int64_t f = 0; f < count_fresh; ++f)
                errors.run([&] {
                    od_dijkstra(index, fresh[static_cast<std::size_t>(f)], nothing,
                                cache[first + static_cast<std::size_t>(f)], heap);
                });
        }
        errors.rethrow();
        for (const auto& [s, t] : batch) {
            if (s == t) continue;
            const double d = cache[cached[s]][t];
            if (d < NOT_REACHED) index.sampled_pairs.push_back(OdPair{s, t, d});
        }
    }

    for (const OdPair& p : index.sampled_pairs) {
        if (index.source_slot[p.source] != INVALID_NODE) continue;
        index.source_slot[p.source] = static_cast<uint32_t>(index.pair_sources.size());
        index.pair_sources.push_back(p.source);
        index.intact_distances.push_back(std::move(cache[cached[p.source]]));
    }
    return index;
}

void od_dijkstra(const OdSampleIndex& index, uint32_t source, const BlockedLinks& blocked,
                 std::vector<double>& dist, std::vector<DistanceNode>& heap) {
    dist.assign(index.adjacency.node_count, NOT_REACHED);
    dist[source] = 0.0;
    heap.clear();
    heap.emplace_back(0.0, source);
    propagate_blocked(index.adjacency, blocked.links, dist, heap);
}

std::vector<double> od_dijkstra(const OdSampleIndex& index, uint32_t source, const BlockedLinks& blocked) {
    std::vector<double> dist;
    std::vector<DistanceNode> heap;
    od_dijkstra(index, source, blocked, dist, heap);
    return dist;
}

void pair_distances(const OdSampleIndex& index, const std::vector<std::vector<double>>& current,
                    std::vector<double>& out) {
    out.resize(index.sampled_pairs.size());
    for (std::size_t i = 0; i < index.sampled_pairs.size(); ++i) {
        const OdPair& p = index.sampled_pairs[i];
        const uint32_t slot = p.source < index.source_slot.size() ? index.source_slot[p.source] : INVALID_NODE;
        if (slot == INVALID_NODE || slot >= current.size())
            throw std::out_of_range("pair_distances: the pair's source has no distance vector");
        out[i] = current[slot][p.target];
    }
}

std::vector<double> pair_distances(const OdSampleIndex& index, const std::vector<std::vector<double>>& current) {
    std::vector<double> out;
    pair_distances(index, current, out);
    return out;
}

double od_degradation_score(const std::vector<OdPair>& pairs, const std::vector<double>& current) {
    if (pairs.empty()) return 0.0;
    uint64_t reached = 0;
    double stretch_sum = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!(current[i] < NOT_REACHED)) continue;
        ++reached;
        stretch_sum += current[i] / pairs[i].intact_distance;
    }
    const double total = static_cast<double>(pairs.size());
    const double reach = static_cast<double>(reached) / total;
    // Without a reached pair the stretch is unknown and counts as its worst, so
    // cutting off every trip never scores better than cutting off some.
    double stretch_term = 1.0;
    if (reached > 0) {
        const double excess = (stretch_sum / static_cast<double>(reached) - 1.0) / 5.0;
        stretch_term = std::isnan(excess) ? 1.0 : std::min(1.0, excess);
    }
    return 0.4 * stretch_term + 0.6 * (1.0 - reach);
}

void restore_link(const OdSampleIndex& index, const BlockedLinks& blocked, std::vector<double>& dist, uint32_t u,
                  uint32_t v, std::vector<DistanceNode>& heap) {
    relax_reopened_pair(index.adjacency, blocked.links, dist, u, v, lightest_edge_weight(index.adjacency, u, v),
                        lightest_edge_weight(index.adjacency, v, u), heap);
}

double evaluate_level_from_scratch(const OdSampleIndex& index, const BlockedLinks& blocked,
                                   std::vector<std::vector<double>>& current, std::vector<double>& pair_buffer,
                                   std::vector<DistanceNode>& heap) {
    current.resize(index.pair_sources.size());
    for (std::size_t i = 0; i < index.pair_sources.size(); ++i)
        od_dijkstra(index, index.pair_sources[i], blocked, current[i], heap);
    pair_distances(index, current, pair_buffer);
    return od_degradation_score(index.sampled_pairs, pair_buffer);
}

double reinsert_candidate(const OdSampleIndex& index, BlockedLinks& blocked, uint32_t u, uint32_t v,
                          std::vector<std::vector<double>>& current, std::vector<double>& pair_buffer,
                          std::vector<DistanceNode>& heap) {
    if (blocked.remove(u, v))
        repair_reopened_pair(index.adjacency, blocked.links, u, v, index.intact_distances, current, heap);
    pair_distances(index, current, pair_buffer);
    return od_degradation_score(index.sampled_pairs, pair_buffer);
}

}  // namespace nubrix
