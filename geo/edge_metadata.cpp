#include "geo/edge_metadata.h"

namespace nubrix {

std::vector<std::string> EdgeMetadata::column(const std::string& key) const {
    const std::size_t k = key_index(key);
    if (k == npos) return {};
    std::vector<std::string> out(edge_count());
    for (std::size_t e = 0; e < out.size(); ++e) out[e] = value(k, e);
    return out;
}

}  // namespace nubrix
