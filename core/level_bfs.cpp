#include "core/level_bfs.h"

#include <algorithm>
#include <memory>

#include "core/generation_stamp.h"
#include "core/node_check.h"
#include "core/parallel.h"

namespace nubrix {

LevelBfs::LevelBfs(uint32_t node_count) : seen_mark_(node_count, 0) {}

uint64_t LevelBfs::run(const ArrayGraph& graph, Span<uint32_t> first_level, double cutoff, LevelSearch& out) {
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
    uint64_t work = 0;
    while (begin < out.visited.size() && cutoff > static_cast<double>(level)) {
        ++level;
        const std::size_t end = out.visited.size();
        for (std::size_t p = begin; p < end; ++p) {
            const uint32_t v = out.visited[p];
            work += 1 + offsets[v + 1] - offsets[v];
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
    return work;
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
    // A search within a cutoff may visit a handful of nodes of a large graph, so
    // the work is measured as the searches run (core/parallel.h).
    ParallelErrors errors;
    measured_parallel_for(
        static_cast<int64_t>(sources.size()), kSearchWorkFork, errors,
        [&] { return std::make_unique<LevelBfs>(graph.node_count()); },
        [&](std::unique_ptr<LevelBfs>& search, int64_t i) {
            const auto k = static_cast<std::size_t>(i);
            return search->run(graph, Span<uint32_t>{sources.data() + k, 1}, cutoff, results[k]);
        });
    errors.rethrow();
    return results;
}

}  // namespace nubrix
