#include "geo/snap_quality.h"

#include <algorithm>
#include <cmath>

#include "core/percentiles.h"

namespace nubrix {

SnapQualityReport snap_quality(const std::vector<SnapResult>& results, double warn_threshold_m) {
    SnapQualityReport report;
    report.total = static_cast<uint32_t>(results.size());
    std::vector<double> distances;
    for (const SnapResult& r : results) {
        if (r.node == INVALID_NODE) {
            ++report.failed;
            continue;
        }
        ++report.succeeded;
        distances.push_back(r.distance_m);
        if (warn_threshold_m < r.distance_m) ++report.warned;
        if (r.exact) ++report.exact_node;
    }
    if (!distances.empty()) {
        // NaN last: a plain "<" is no ordering once a NaN is present, and sorting
        // by it may run past the array.
        std::sort(distances.begin(), distances.end(),
                  [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
        report.p50_distance_m = sorted_percentile(distances, 50);
        report.p90_distance_m = sorted_percentile(distances, 90);
        report.p95_distance_m = sorted_percentile(distances, 95);
        report.p99_distance_m = sorted_percentile(distances, 99);
        report.max_distance_m = distances.back();
    }
    return report;
}

}  // namespace nubrix
