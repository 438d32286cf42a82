// Per-edge OpenStreetMap tags of a road graph, by key, in CSR edge order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/graph_fingerprint.h"

namespace nubrix {

// The tags of every edge as one column per key: entry e of a column is the value
// of that key on CSR edge e, "" where the edge has no such tag.
//
// A column of one string per edge would cost 32 bytes per edge and key (several
// gigabytes for a country), although the edges of a way all carry the same tags
// and many ways share theirs. So each distinct combination of values (a row) is
// stored once and each edge names its row:
//   value(k, e) = values[k][rows[edge_row[e] * keys.size() + k]]
// values[k] holds each distinct value of key k once, with "" at index 0. Memory:
// 4 bytes per edge plus the rows and the distinct values. Built only by
// load_osm_graph_with_metadata; never changed afterwards.
struct EdgeMetadata {
    static constexpr std::size_t npos = ~std::size_t{0};

    std::vector<std::string> keys;                // ascending by byte value, unique
    std::vector<std::vector<std::string>> values;  // per key, its distinct values
    std::vector<uint32_t> rows;                    // per row, a value index per key
    std::vector<uint32_t> edge_row;                // per CSR edge, its row
    // ArrayGraph::fingerprint() of the graph loaded with the tags.
    uint64_t graph_fingerprint = kUnknownFingerprint;

    std::size_t edge_count() const { return edge_row.size(); }

    // Position of `key` (compared byte for byte) in keys, or npos. A linear walk:
    // there are at most eight keys.
    std::size_t key_index(const std::string& key) const {
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (keys[k] == key) return k;
        return npos;
    }

    bool has(const std::string& key) const { return key_index(key) != npos; }

    // Index into values[k] of key k's value on CSR edge e. Pre: k < keys.size(),
    // e < edge_count().
    uint32_t value_index(std::size_t k, std::size_t e) const {
        return rows[std::size_t{edge_row[e]} * keys.size() + k];
    }

    const std::string& value(std::size_t k, std::size_t e) const { return values[k][value_index(k, e)]; }

    // A copy of the column of `key`, one string per CSR edge; empty when the key is
    // not stored.
    std::vector<std::string> column(const std::string& key) const;
};

}  // namespace nubrix
