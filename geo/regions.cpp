/*
 * Places each node of a graph in the first polygon that contains it, then derives from that
 * assignment which nodes lie at region borders and which edges cross them. The link between the
 * steps is region_index, one entry per node holding a position in the region list or -1. Assigning
 * fills it and the per-region tallies; the border functions first check that the assignment fits
 * the graph, then walk its CSR offsets and targets, looking up the region at both ends of an edge.
 * Border summaries handed in from outside are checked by computing them afresh and comparing.
 */
#include "geo/regions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/node_check.h"
#include "core/parallel.h"
#include "geo/region_locator.h"

namespace nubrix {

namespace {

// Below this many nodes the point-in-polygon pass runs on the calling thread.
constexpr uint32_t kParallelAboveNodes = 4096;
// Nodes per work item of the parallel pass: large enough to amortise scheduling,
// small enough to balance regions of very different ring sizes.
constexpr uint32_t kNodesPerChunk = 1024;

// NaN never equals itself, so plain == would reject a summary whose lightest or heaviest weight is
// NaN even when the fresh one holds NaN too.
bool same_weight(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

const std::string& RegionAssignment::region_id_of(uint32_t node) const {
    // The function returns a reference, so the empty string must outlive the call; a static local
    // does, and C++ initialises it once even with concurrent callers.
    static const std::string kEmpty;
    require_node("region_id_of", "node", node, static_cast<uint32_t>(region_index.size()));
    const int32_t r = region_index[node];
    if (r < 0) return kEmpty;
    // Negative entries have already returned, so the cast cannot turn -1 into a huge index. The
    // test matters for an assignment filled in by hand or read back, whose entries may exceed its
    // region list.
    if (static_cast<std::size_t>(r) >= regions.size())
        throw std::out_of_range("region_id_of: node " + std::to_string(node) + " has region " + std::to_string(r) +
                                " but the assignment has " + std::to_string(regions.size()) + " regions");
    return regions[static_cast<std::size_t>(r)].region_id;
}

// Compares sizes and index ranges only. Whether the stored tallies match the indices is tested by
// assignment_record_fault.
void require_consistent_assignment(const char* operation, const RegionAssignment& assignment) {
    const std::size_t regions = assignment.regions.size();
    if (assignment.region_node_counts.size() != regions)
        throw std::invalid_argument(std::string(operation) + ": the assignment has " +
                                    std::to_string(assignment.region_node_counts.size()) + " region counts for " +
                                    std::to_string(regions) + " regions");
    if (regions > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument(std::string(operation) + ": the assignment has more than 2^31 - 1 regions");
    // A signed 64-bit limit keeps the comparison with r signed; against a size_t, a negative r
    // would convert to a huge unsigned value.
    const int64_t limit = static_cast<int64_t>(regions);
    for (std::size_t u = 0; u < assignment.region_index.size(); ++u) {
        const int32_t r = assignment.region_index[u];
        if (r < -1 || r >= limit)
            throw std::invalid_argument(std::string(operation) + ": region index " + std::to_string(r) +
                                        " of node " + std::to_string(u) + " must be -1 or < region count " +
                                        std::to_string(regions));
    }
}

// Recounts the nodes of each region from region_index and compares with the stored tallies. It
// returns text instead of throwing, so the caller chooses the error to raise.
std::string assignment_record_fault(const RegionAssignment& assignment) {
    const std::size_t r = assignment.regions.size();
    if (r > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return "region count " + std::to_string(r) + " exceeds 2^31 - 1";
    // Must come before the recount is compared, since that loop indexes region_node_counts by
    // every k below r.
    if (assignment.region_node_counts.size() != r)
        return std::to_string(assignment.region_node_counts.size()) + " region counts for " + std::to_string(r) +
               " regions";
    std::vector<uint64_t> counts(r, 0);
    uint64_t unassigned = 0;
    for (std::size_t u = 0; u < assignment.region_index.size(); ++u) {
        const int32_t k = assignment.region_index[u];
        if (k == -1) {
            ++unassigned;
        } else if (k < 0 || static_cast<std::size_t>(k) >= r) {
            // Widening before subtracting keeps the message right for an empty list: with r = 0 it
            // reads "outside -1 to -1", where an unsigned 0 - 1 would wrap.
            return "node " + std::to_string(u) + " has region index " + std::to_string(k) + ", outside -1 to " +
                   std::to_string(static_cast<int64_t>(r) - 1);
        } else {
            ++counts[static_cast<std::size_t>(k)];
        }
    }
    // For region_index {0, 0, -1} and stored counts {1}, the recount gives 2 for region 0 and the
    // text is "region 0 counts 1 nodes but 2 nodes name it".
    for (std::size_t k = 0; k < r; ++k)
        if (counts[k] != assignment.region_node_counts[k])
            return "region " + std::to_string(k) + " counts " + std::to_string(assignment.region_node_counts[k]) +
                   " nodes but " + std::to_string(counts[k]) + " nodes name it";
    if (unassigned != assignment.unassigned_count)
        return "unassigned count " + std::to_string(assignment.unassigned_count) + " but " +
               std::to_string(unassigned) + " nodes are unassigned";
    return {};
}

void require_assignment_for(const char* operation, const ArrayGraph& graph, const RegionAssignment& assignment) {
    // Callers loop over the graph's nodes and index region_index with them, so a length mismatch
    // has to stop here before any such loop starts.
    if (assignment.region_index.size() != graph.node_count())
        throw std::invalid_argument(std::string(operation) + ": the assignment has " +
                                    std::to_string(assignment.region_index.size()) +
                                    " region indices for a graph of " + std::to_string(graph.node_count()) +
                                    " nodes (an assignment of another graph?)");
    require_built_from(operation, "assignment", assignment.coordinate_fingerprint, graph, FingerprintOf::coordinates);
    require_consistent_assignment(operation, assignment);
}

RegionAssignment assign_nodes_to_regions(const ArrayGraph& graph, const std::vector<RegionSpec>& regions,
                                         const AssignmentConfig&) {
    if (regions.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("assign_nodes_to_regions: at most 2^31 - 1 regions are supported");
    const uint32_t n = graph.node_count();
    RegionAssignment result;
    result.regions = regions;
    // Starting at -1 means that when the locating pass is skipped, for an empty region list or a
    // graph without coordinates, every node is already correctly unassigned.
    result.region_index.assign(n, -1);
    result.region_node_counts.assign(regions.size(), 0);

    if (!regions.empty() && graph.has_coordinates()) {
        // The pointers borrow the caller's polygons, which outlive the locator. They are in list
        // order, so a position found by the locator is directly a region index.
        std::vector<const Polygon*> boundaries;
        boundaries.reserve(regions.size());
        for (const RegionSpec& r : regions) boundaries.push_back(&r.boundary);
        const RegionLocator locator(boundaries);
        const std::vector<Coord>& coords = graph.coords();
        // The graph holds one coordinate per node or none (its constructor checks).
        const uint32_t located = static_cast<uint32_t>(std::min<std::size_t>(coords.size(), n));
        // Chunks cover disjoint node ranges, so threads write separate entries without locking and
        // the schedule cannot change the result.
        int32_t* out = result.region_index.data();
        // Rounds up: 5000 nodes give (5000 + 1023) / 1024 = 5 chunks, the last holding 904 nodes.
        const int64_t chunks = (static_cast<int64_t>(located) + kNodesPerChunk - 1) / kNodesPerChunk;
        // 4096 nodes still run on the calling thread, 4097 may fork. A call already inside a
        // parallel region does not fork again.
        const bool fork = located > kParallelAboveNodes && !in_parallel_region();
        ParallelErrors errors;
#pragma omp parallel for num_threads(max_threads()) schedule(dynamic, 1) if (fork)
        for (int64_t c = 0; c < chunks; ++c) {
            // An exception must not leave the body of an OpenMP loop, so each chunk runs through
            // the collector and the failure is raised after the loop.
            errors.run([&] {
                const uint32_t begin = static_cast<uint32_t>(c) * kNodesPerChunk;
                const uint32_t end = std::min(located, begin + kNodesPerChunk);
                for (uint32_t u = begin; u < end; ++u) out[u] = locator.locate(coords[u]);
            });
        }
        errors.rethrow();
    }

    // Tallying after the pass, on one thread, avoids concurrent increments of shared counters.
    uint32_t unassigned = 0;
    for (const int32_t r : result.region_index) {
        if (r < 0)
            ++unassigned;
        else
            ++result.region_node_counts[static_cast<std::size_t>(r)];
    }
    result.unassigned_count = unassigned;
    result.coordinate_fingerprint = graph.coordinate_fingerprint();
    return result;
}

std::unordered_set<uint32_t> boundary_nodes(const ArrayGraph& graph, const RegionAssignment& assignment) {
    require_assignment_for("boundary_nodes", graph, assignment);
    const std::vector<int32_t>& region = assignment.region_index;
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    std::unordered_set<uint32_t> result;
    const uint32_t n = graph.node_count();
    for (uint32_t u = 0; u < n; ++u) {
        const int32_t r = region[u];
        // An unassigned node is added without looking at its edges; its assigned neighbours enter
        // only through an edge scanned from an assigned node.
        if (r < 0) {
            result.insert(u);
            continue;
        }
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
            const uint32_t v = targets[e];
            // Also true when v is unassigned. If u in region 0 has out-neighbours in regions 0, 1
            // and 2, in that order, u and the second are added here and the third is not reached.
            if (region[v] != r) {
                result.insert(u);
                result.insert(v);
                break;
            }
        }
    }
    return result;
}

BorderEdgeResult summarize_border_edges(const ArrayGraph& graph, const RegionAssignment& assignment) {
    require_assignment_for("summarize_border_edges", graph, assignment);
    const std::vector<int32_t>& region = assignment.region_index;
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    const std::vector<double>& weights = graph.weights();
    BorderEdgeResult result;
    const uint32_t n = graph.node_count();
    for (uint32_t u = 0; u < n; ++u) {
        const int32_t a = region[u];
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
            const int32_t b = region[targets[e]];
            // Two unassigned ends are equal too and leave here, so the next test finds exactly one
            // end unassigned.
            if (a == b) continue;
            if (a < 0 || b < 0) {
                ++result.unassigned_edges;
                continue;
            }
            const double w = weights[e];
            // Ordering the indices makes both directions share an entry: edges 5 to 2 and 2 to 5
            // both land on (2, 5).
            const RegionPair key{std::min(a, b), std::max(a, b)};
            auto [it, inserted] = result.summaries.try_emplace(key);
            BorderEdgeSummary& s = it->second;
            // A new entry holds zeros, so the first edge must seed the extremes; a minimum left at
            // 0.0 would beat every positive weight. Weights 7 then 3 end with count 2, total 10,
            // minimum 3 and maximum 7.
            if (inserted) {
                s.regions = key;
                s.edge_count = 1;
                s.total_weight = w;
                s.min_weight = w;
                s.max_weight = w;
                continue;
            }
            ++s.edge_count;
            s.total_weight += w;
            if (w < s.min_weight) s.min_weight = w;
            if (w > s.max_weight) s.max_weight = w;
        }
    }
    result.connected_pairs = static_cast<uint32_t>(result.summaries.size());
    for (const auto& entry : result.summaries) result.total_border_edges += entry.second.edge_count;
    return result;
}

void require_border_edges_of(const char* operation, const char* what, const ArrayGraph& graph,
                             const RegionAssignment& assignment, const BorderEdgeResult& border_edges) {
    const std::size_t region_count = assignment.regions.size();
    for (const auto& [key, summary] : border_edges.summaries) {
        const RegionPair& p = summary.regions;
        // The key must match too, because later lookups go by key while readers may use the stored
        // pair. Once 0 <= region_a < region_b holds, region_b is positive and its cast is
        // harmless.
        if (p != key || p.region_a < 0 || p.region_a >= p.region_b ||
            static_cast<std::size_t>(p.region_b) >= region_count)
            throw std::invalid_argument(std::string(operation) + ": border-edge pair (" +
                                        std::to_string(p.region_a) + ", " + std::to_string(p.region_b) +
                                        ") must satisfy 0 <= region_a < region_b < " +
                                        std::to_string(region_count) + " (" + what + " of another assignment?)");
    }
    // Border edges of another graph (or of another assignment with as many
    // regions) pass the pair check above: compare with a fresh summary.
    const BorderEdgeResult own = summarize_border_edges(graph, assignment);
    // Equal sizes plus finding every fresh pair in the given map prove that the two hold the same
    // pairs, so one direction of lookup is enough.
    bool same = own.summaries.size() == border_edges.summaries.size() &&
                own.total_border_edges == border_edges.total_border_edges &&
                own.unassigned_edges == border_edges.unassigned_edges;
    for (auto it = own.summaries.begin(); same && it != own.summaries.end(); ++it) {
        const auto given = border_edges.summaries.find(it->first);
        same = given != border_edges.summaries.end() && given->second.edge_count == it->second.edge_count &&
               same_weight(given->second.min_weight, it->second.min_weight) &&
               same_weight(given->second.max_weight, it->second.max_weight);
    }
    if (!same)
        throw std::invalid_argument(std::string(operation) + ": " + what +
                                    " must be summarize_border_edges of this graph and assignment (expected " +
                                    std::to_string(own.total_border_edges) + " crossing edges between " +
                                    std::to_string(own.summaries.size()) + " region pairs, got " +
                                    std::to_string(border_edges.total_border_edges) + " between " +
                                    std::to_string(border_edges.summaries.size()) +
                                    "; border edges of another graph?)");
}

}  // namespace nubrix
