#include "core/level_bfs.h"

#include <algorithm>
#include <memory>

#include "core/generation_stamp.h"
#include "core/node_check.h"
#include "core/parallel.h"

namespace nubrix {

LevelBfs::LevelBfs(uint32_t node_count) : seen_mark_(node_count, 0) {}

void LevelBfs::run(const ArrayGraph& graph, Span<uint32_t> first_level, double cutoff, LevelSearch& out) {
    out.visited.clear();
    out.level.clear();
    out.parent.clear();
    const uint32_t gen =
        advance_generation(generation_, [&] { std::fill(seen_mark_.begin(), seen_mark_.end(), 0u); });
    const uint32_t* offsets = graph.offsets().data();
    const uint32_t* targets = graph.targets().data();
    for (uint32_t s : first_level) {
        if (seen_mark_[s] == gen) continue;
        seen_mark_[s] = gen;
        out.visited.push_back(s);
        out.level.push_back(0);
        out.parent.push_back(INVALID_NODE);
    }
    // `visited` is the queue: the positions [begin, end) hold the level being expanded.
    std::size_t begin = 0;
    uint32_t level = 0;
    while (begin < out.visited.size() && cutoff > static_cast<double>(level)) {
        ++level;
        const std::size_t end = out.visited.size();
        for (std::size_t p = begin; p < end; ++p) {
            const uint32_t v = out.visited[p];
            for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                const uint32_t w = targets[e];
                if (seen_mark_[w] == gen) continue;
                seen_mark_[w] = gen;
                out.visited.push_back(w);
                out.level.push_back(level);
                out.parent.push_back(static_cast<uint32_t>(p));
            }
        }
        begin = end;
    }
}

LevelSearch level_bfs(const ArrayGraph& graph, const std::vector<uint32_t>& first_level, double cutoff,
                      const char* operation) {
    for (uint32_t s : first_level) require_node(operation, "source", s, graph.node_count());
    LevelBfs search(graph.node_count());
    LevelSearch out;
    search.run(graph, Span<uint32_t>{first_level.data(), first_level.size()}, cutoff, out);
    return out;
}

std::vector<LevelSearch> level_bfs_from_each(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                             double cutoff, const char* operation) {
    for (uint32_t s : sources) require_node(operation, "source", s, graph.node_count());
    std::vector<LevelSearch> results(sources.size());
    const int64_t count = static_cast<int64_t>(sources.size());
    const uint64_t work = static_cast<uint64_t>(count) * (uint64_t{graph.node_count()} + graph.edge_count());
    const bool fork = count > 1 && worth_a_team(work) && !in_parallel_region();
    ParallelErrors errors;
#pragma omp parallel num_threads(fork ? max_threads() : 1) if (fork)
    {
        std::unique_ptr<LevelBfs> search;
        errors.run([&] { search = std::make_unique<LevelBfs>(graph.node_count()); });
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < count; ++i) {
            errors.run([&] {
                const std::size_t k = static_cast<std::size_t>(i);
                search->run(graph, Span<uint32_t>{sources.data() + k, 1}, cutoff, results[k]);
            });
        }
    }
    errors.rethrow();
    return results;
}

}  // namespace nubrix
