#include "core/graph.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/coord_check.h"
#include "core/node_check.h"

namespace nubrix {

namespace {

constexpr std::size_t kMaxEdges = 0xFFFFFFFFull;

bool valid_weight(double w) { return !(w < 0.0) && !std::isnan(w); }

}  // namespace

ArrayGraph::ArrayGraph(std::vector<uint32_t> offsets, std::vector<uint32_t> targets,
                       std::vector<double> weights, std::vector<Coord> coords, const char* operation)
    : offsets_(std::move(offsets)),
      targets_(std::move(targets)),
      weights_(std::move(weights)),
      coords_(std::move(coords)) {
    if (targets_.size() > kMaxEdges)
        throw std::length_error("ArrayGraph: at most 4294967295 edges, got " +
                                std::to_string(targets_.size()));
    if (targets_.size() != weights_.size())
        throw std::invalid_argument("ArrayGraph: targets and weights must have the same length (" +
                                    std::to_string(targets_.size()) + " vs " +
                                    std::to_string(weights_.size()) + ")");
    if (offsets_.empty()) {
        if (!targets_.empty())
            throw std::invalid_argument("ArrayGraph: offsets is empty but there are edges");
        if (!coords_.empty())
            throw std::invalid_argument("ArrayGraph: offsets is empty but there are coordinates");
        offsets_.push_back(0);
        return;
    }
    if (offsets_.size() - 1 > static_cast<std::size_t>(INVALID_NODE) - 1)
        throw std::length_error("ArrayGraph: at most 4294967294 nodes");
    if (offsets_[0] != 0)
        throw std::invalid_argument("ArrayGraph: offsets[0] must be 0, got " +
                                    std::to_string(offsets_[0]));
    for (std::size_t i = 1; i < offsets_.size(); ++i) {
        if (offsets_[i] < offsets_[i - 1])
            throw std::invalid_argument("ArrayGraph: offsets must not decrease (offsets[" +
                                        std::to_string(i) + "] = " + std::to_string(offsets_[i]) +
                                        " < " + std::to_string(offsets_[i - 1]) + ")");
    }
    if (offsets_.back() != targets_.size())
        throw std::invalid_argument("ArrayGraph: last offset " + std::to_string(offsets_.back()) +
                                    " must equal the number of targets " +
                                    std::to_string(targets_.size()));
    const uint32_t n = static_cast<uint32_t>(offsets_.size() - 1);
    for (std::size_t e = 0; e < targets_.size(); ++e) {
        if (targets_[e] >= n)
            throw std::invalid_argument("ArrayGraph: target " + std::to_string(targets_[e]) +
                                        " of edge " + std::to_string(e) +
                                        " must be < node count " + std::to_string(n));
        if (!valid_weight(weights_[e]))
            throw std::invalid_argument("ArrayGraph: weight of edge " + std::to_string(e) +
                                        " must be non-negative and not NaN");
    }
    // Every builder and reader ends here, so no graph holds an impossible place.
    require_coords(operation, "coords", coords_);
}

ArrayGraph::ArrayGraph(uint32_t num_nodes, std::vector<Edge> edges) {
    if (num_nodes == INVALID_NODE)
        throw std::out_of_range("ArrayGraph: num_nodes must be < 4294967295");
    if (edges.size() > kMaxEdges)
        throw std::length_error("ArrayGraph: at most 4294967295 edges, got " +
                                std::to_string(edges.size()));
    for (const Edge& e : edges) {
        if (e.source >= num_nodes || e.target >= num_nodes)
            throw std::out_of_range("ArrayGraph: edge (" + std::to_string(e.source) + ", " +
                                    std::to_string(e.target) + ") has an endpoint >= num_nodes " +
                                    std::to_string(num_nodes));
        if (!valid_weight(e.weight))
            throw std::invalid_argument("ArrayGraph: weight of edge (" + std::to_string(e.source) +
                                        ", " + std::to_string(e.target) +
                                        ") must be non-negative and not NaN");
    }
    std::sort(edges.begin(), edges.end(),
              [](const Edge& a, const Edge& b) { return a.source < b.source; });
    std::vector<uint32_t> offsets(static_cast<std::size_t>(num_nodes) + 1, 0);
    std::vector<uint32_t> targets;
    std::vector<double> weights;
    targets.reserve(edges.size());
    weights.reserve(edges.size());
    for (const Edge& e : edges) {
        ++offsets[static_cast<std::size_t>(e.source) + 1];
        targets.push_back(e.target);
        weights.push_back(e.weight);
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    std::vector<Edge>().swap(edges);
    offsets_ = std::move(offsets);
    targets_ = std::move(targets);
    weights_ = std::move(weights);
}

OutEdgeSpans outgoing_edges(const ArrayGraph& graph, uint32_t node) {
    require_node("outgoing_edges", "node", node, graph.node_count());
    return {graph.outgoing_targets(node), graph.outgoing_weights(node)};
}

}  // namespace nubrix
