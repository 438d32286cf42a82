/*
 * Checks a hierarchy's distances against plain Dijkstra on the graph: each chosen pair is searched
 * both ways and the two results are tallied in one report. Pairs are seeded random draws or all
 * ordered pairs of distinct nodes. Only distances are compared, so path unpacking is not
 * exercised.
 */
#include "core/ch/ch_validation.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/dijkstra.h"
#include "core/interrupt.h"
#include "core/random.h"

namespace nubrix {

namespace {

// Records one comparison; returns true when the pair disagrees.
bool compare(ValidationReport& report, uint32_t s, uint32_t t, double reference, double ch, double tolerance) {
    ++report.pairs_tested;
    bool disagree;
    // Infinities are settled before the subtraction: INF - INF is NaN, which would turn two
    // agreeing "no path" answers into a mismatch.
    if (reference == INF) {
        disagree = ch != INF;
    } else if (ch == INF) {
        disagree = true;
    } else {
        const double e = std::fabs(reference - ch);
        if (e > report.max_absolute_error) report.max_absolute_error = e;  // NaN leaves it unchanged
        disagree = !(e <= tolerance);                                      // NaN disagrees
    }
    if (disagree) {
        report.passed = false;
        ++report.mismatches;
        report.mismatch_list.push_back(ValidationMismatch{s, t, reference, ch});
    }
    return disagree;
}

}  // namespace

ValidationReport validate(const NubrixGraph& graph, CHQuery& query, const ValidationConfig& config) {
    ValidationReport report;
    const uint32_t n = graph.node_count();
    if (n != query.node_count())
        throw std::invalid_argument("validate: graph node count (" + std::to_string(n) +
                                    ") must equal the hierarchy's num_nodes (" +
                                    std::to_string(query.node_count()) + ")");
    // Each pair runs a full search: polling per pair costs nothing beside it.
    auto test = [&](uint32_t s, uint32_t t) {
        poll_interrupt();
        const double reference = dijkstra_pair(graph, s, t);
        const double ch = query.distance(s, t);
        // compare stands first, so a mismatch is recorded whether or not the run stops; true tells
        // the loops to stop.
        return compare(report, s, t, reference, ch, config.tolerance) && config.stop_at_first_mismatch;
    };
    if (config.sampled) {
        // With a single node, the redraw of t below could never find one other than s.
        if (n < 2 || config.pair_count == 0) return report;
        Rng rng(config.seed);
        for (uint32_t i = 0; i < config.pair_count; ++i) {
            const auto s = static_cast<uint32_t>(bounded(rng, n));
            auto t = static_cast<uint32_t>(bounded(rng, n));
            while (t == s) t = static_cast<uint32_t>(bounded(rng, n));
            if (test(s, t)) break;
        }
    } else {
        // Both directions of a pair are tested: n * (n - 1) searches by each method, 12 for n = 4.
        for (uint32_t s = 0; s < n; ++s) {
            for (uint32_t t = 0; t < n; ++t) {
                if (t == s) continue;
                if (test(s, t)) return report;
            }
        }
    }
    return report;
}

}  // namespace nubrix
