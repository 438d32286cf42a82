// Per-edge OpenStreetMap tags of a road graph, as string columns in CSR edge order.
#pragma once

#include <string>
#include <vector>

namespace nubrix {

// `keys` are the captured tag keys, ascending by byte value and unique; `columns`
// holds one column per key, in key order, each with one string per CSR edge of the
// graph it was loaded with ("" where the edge has no such tag).
struct EdgeMetadata {
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> columns;

    // The column of `key` (compared byte for byte), or a shared empty column when
    // the key is not stored. A linear walk: there are at most eight keys.
    const std::vector<std::string>& column(const std::string& key) const {
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (keys[k] == key) return columns[k];
        static const std::vector<std::string> empty_column;
        return empty_column;
    }

    bool has(const std::string& key) const {
        for (const std::string& k : keys)
            if (k == key) return true;
        return false;
    }
};

}  // namespace nubrix
