// A route: its length and its node path in the original graph.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct RouteResult {
    double distance = INF;       // INF when there is no path
    std::vector<uint32_t> path;  // source first, target last; empty when there is no path
};

}  // namespace nubrix
