#include "loaders/openflights.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/coord_check.h"
#include "core/file_path.h"
#include "core/flat_hash_map.h"
#include "core/geometry.h"
#include "core/pair_key.h"
#include "core/seeded_hash.h"
#include "loaders/text_input.h"

namespace nubrix {

namespace {

constexpr std::string_view kNull = "\\N";

bool is_null(std::string_view field) { return field.empty() || field == kNull; }

// Splits the next non-empty line; false at the end of the file. A quoted part
// still open at the end of its line runs to that end.
bool next_line_fields(LineReader& reader, CsvRecord& fields) {
    std::string_view line;
    while (reader.next(line)) {
        if (line.empty()) continue;
        split_quoted_csv_line(line, fields);
        return true;
    }
    return false;
}

LineReader open_table(const std::string& path, const std::string& failure) {
    require_not_directory(path, failure);
    LineReader reader(path);
    if (!reader.is_open()) throw std::runtime_error(failure + path);
    return reader;
}

// Airports by the text of their id or code. OpenFlights ids (a few digits) and
// IATA codes (three letters) are at most 7 bytes, so such a text is packed with
// its length into one u64, an exact encoding (two texts share a key only when
// they are equal), and found in a flat table; the hash lookups of the route
// endpoints were the largest cost of a load with a string-keyed map. Longer
// texts go to a string map with the seeded hash (file text chosen to collide in
// a fixed hash would otherwise turn every lookup into a scan).
class TextIndex {
public:
    // Enters `text` with `node` unless it is present; whether it was new.
    bool insert(std::string_view text, uint32_t node) {
        uint64_t key = 0;
        if (pack(text, key)) return short_.insert(key, node);
        return long_.emplace(std::string(text), node).second;
    }
    // INVALID_NODE when absent.
    uint32_t find(std::string_view text) const {
        uint64_t key = 0;
        if (pack(text, key)) {
            const uint32_t* node = short_.lookup(key);
            return node != nullptr ? *node : INVALID_NODE;
        }
        auto it = long_.find(std::string(text));
        return it != long_.end() ? it->second : INVALID_NODE;
    }

private:
    static bool pack(std::string_view text, uint64_t& key) {
        if (text.size() > 7) return false;
        key = static_cast<uint64_t>(text.size()) << 56;
        for (std::size_t i = 0; i < text.size(); ++i)
            key |= static_cast<uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
        return true;
    }

    FlatHashMap<uint32_t> short_;
    SeededMap<std::string, uint32_t> long_;
};

struct AirportTables {
    TextIndex by_id;
    TextIndex by_code;

    // INVALID_NODE when neither the id nor the code names an airport.
    uint32_t lookup(std::string_view id, std::string_view code) const {
        if (!is_null(id)) {
            const uint32_t node = by_id.find(id);
            if (node != INVALID_NODE) return node;
        }
        return is_null(code) ? INVALID_NODE : by_code.find(code);
    }
};

}  // namespace

LoadedNetwork load_openflights_network(const std::string& airports_path, const std::string& routes_path,
                                       bool collapse_parallel, bool drop_codeshare,
                                       std::vector<std::string>* codes) {
    require_plain_path(airports_path, "load_openflights_network");
    require_plain_path(routes_path, "load_openflights_network");

    AirportTables airports;
    std::vector<Coord> coords;
    std::vector<std::string> node_codes;
    CsvRecord fields;
    {
        LineReader reader = open_table(airports_path, "Cannot open OpenFlights airports file: ");
        while (next_line_fields(reader, fields)) {
            if (fields.size() < 8 || is_null(fields[0])) continue;
            // Unreadable coordinates ("\N" among them) and ones outside the ranges
            // skip the airport, and with it the routes that name it.
            double lat = 0.0, lon = 0.0;
            if (!read_leading_real(fields[6], lat) || !read_leading_real(fields[7], lon)) continue;
            if (!valid_coord(Coord{lat, lon})) continue;
            if (coords.size() >= static_cast<std::size_t>(INVALID_NODE))
                throw std::length_error("load_openflights_network: more than 4294967294 airports");
            const auto node = static_cast<uint32_t>(coords.size());
            if (!airports.by_id.insert(fields[0], node)) continue;
            coords.push_back(Coord{lat, lon});
            const std::string_view code = fields[4];
            if (is_null(code)) {
                node_codes.emplace_back();
            } else {
                node_codes.emplace_back(code);
                airports.by_code.insert(code, node);
            }
        }
    }

    LineReader reader = open_table(routes_path, "Cannot open OpenFlights routes file: ");
    std::vector<uint32_t> sources, targets;
    std::vector<double> weights;
    FlatHashMap<uint8_t> taken;
    while (next_line_fields(reader, fields)) {
        if (fields.size() < 6) continue;
        if (drop_codeshare && fields.size() >= 7 && fields[6] == "Y") continue;
        const uint32_t from = airports.lookup(fields[3], fields[2]);
        const uint32_t to = airports.lookup(fields[5], fields[4]);
        if (from == INVALID_NODE || to == INVALID_NODE || from == to) continue;
        if (collapse_parallel && !taken.insert(pair_key(from, to), 1)) continue;
        if (sources.size() >= 0xFFFFFFFFull)
            throw std::length_error("load_openflights_network: more than 4294967295 routes");
        sources.push_back(from);
        targets.push_back(to);
        weights.push_back(haversine_m(coords[from], coords[to]));
    }

    const auto n = static_cast<uint32_t>(coords.size());
    LoadedNetwork out =
        make_loaded_network("load_openflights_network", n, sources, targets, weights, std::move(coords));
    if (codes != nullptr) *codes = std::move(node_codes);
    return out;
}

}  // namespace nubrix
