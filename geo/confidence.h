// Per-edge confidence in how well an edge is described by its source data.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"
#include "geo/edge_metadata.h"

namespace nubrix {

struct EdgeConfidence {
    std::vector<double> scores;  // one per CSR edge

    // Factor for an edge weight: 2 - score (1.0 for a fully trusted edge); 1.0 for
    // an index past the scores.
    double weight_multiplier(uint32_t edge_index) const {
        return edge_index < scores.size() ? 2.0 - scores[edge_index] : 1.0;
    }
};

// Scores in [0.2, 1.0] from OSM tags: 0.2, or 0.45 for a road of rank at most 3
// (secondary or better); +0.2 with a name, +0.15 with a surface, +0.1 with lanes,
// +0.1 with a maxspeed (a tag counts when non-empty), clamped to [0, 1].
// Throws std::invalid_argument "estimate_osm_confidence: metadata must have one
// entry per edge (m), got k" for metadata of another graph, or "...: the metadata
// was built from another graph ..." for that of another graph of as many edges,
// before any work.
EdgeConfidence estimate_osm_confidence(const ArrayGraph& graph, const EdgeMetadata& metadata);

// Wraps scores computed elsewhere, unchecked.
EdgeConfidence confidence_from_array(std::vector<double> values);

}  // namespace nubrix
