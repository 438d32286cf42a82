#include "analysis/export/jsonl_writer.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/file_path.h"

namespace nubrix {

namespace {

nlohmann::json finite_or_null(double value) {
    if (std::isfinite(value)) return value;
    return nullptr;
}

nlohmann::json fragility_record(const FragilityResult& result, const std::pair<uint32_t, uint32_t>& od) {
    nlohmann::json record = nlohmann::json::object();
    record["source"] = static_cast<uint64_t>(od.first);
    record["target"] = static_cast<uint64_t>(od.second);
    const bool reachable = result.primary_distance < INF;
    record["primary_distance"] = reachable ? nlohmann::json(result.primary_distance) : nlohmann::json(nullptr);
    record["path_length"] = static_cast<uint64_t>(result.primary_path.size());
    if (reachable) {
        if (const EdgeFragility* bottleneck = result.bottleneck()) {
            record["bottleneck_source"] = static_cast<uint64_t>(bottleneck->source);
            record["bottleneck_target"] = static_cast<uint64_t>(bottleneck->target);
            record["bottleneck_ratio"] = finite_or_null(bottleneck->fragility_ratio);
            record["replacement_distance"] = finite_or_null(bottleneck->replacement_distance);
        }
    }
    return record;
}

}  // namespace

void write_fragility_jsonl(const std::vector<FragilityResult>& results,
                           const std::vector<std::pair<uint32_t, uint32_t>>& od_pairs, const std::string& path) {
    std::ofstream out = open_for_writing(path, "write_fragility_jsonl");
    const std::pair<uint32_t, uint32_t> no_pair{0, 0};
    for (std::size_t i = 0; i < results.size() && out; ++i) {
        const auto& od = i < od_pairs.size() ? od_pairs[i] : no_pair;
        out << fragility_record(results[i], od).dump() << '\n';
    }
    finish_writing(out, path);
}

}  // namespace nubrix
