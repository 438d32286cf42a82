// Hazard geography on the network: the edges under a hazard footprint, per-edge
// failure probabilities from hazard zones (the input of stochastic_fragility).
//
// An edge lies inside a polygon when both its end nodes have coordinates inside
// it by point_in_polygon (core/geometry.h: even-odd ray casting, nothing inside a
// ring of fewer than three vertices). Nodes without coordinates are never inside,
// so a graph without coordinates has no edge inside any polygon.
//
// Thread safety: the functions only read their inputs and run on the calling
// thread. None throws an error of its own (allocation failure aside).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/geometry.h"
#include "core/graph.h"

namespace nubrix {

// A hazard zone: its ring and the failure probability of the edges inside it.
using HazardZone = std::pair<Polygon, double>;

// One (source, target) per CSR edge inside `polygon`, in CSR order: parallel
// edges repeat their pair, a two-way road gives both directions, a self loop on
// an inside node gives (u, u). O(n * ring size + m) at worst; nodes outside the
// ring's latitude band cost no ring walk.
std::vector<std::pair<uint32_t, uint32_t>> edges_in_polygon(const ArrayGraph& graph, const Polygon& polygon);

// One probability per CSR edge: the largest of `baseline` and the probabilities of
// the zones that hold both its ends. Values are kept as given (1.5 stays 1.5;
// stochastic_fragility clamps when it reads them), except that a NaN probability,
// of a zone or of `baseline`, counts as 0.0. Zones without vertices are skipped.
// Each node is tested at most once per zone, only when it lies in the zone's
// bounding box, and an edge's target only after its source passed; edges that
// already reach a zone's probability are not tested against it.
std::vector<double> hazard_edge_probabilities(const ArrayGraph& graph, const std::vector<HazardZone>& zones,
                                              double baseline = 0.0);

}  // namespace nubrix
