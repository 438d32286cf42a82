#include "loaders/openflights.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/csr_build.h"
#include "core/file_path.h"
#include "core/flat_hash_map.h"
#include "core/geometry.h"
#include "core/pair_key.h"
#include "loaders/text_input.h"

namespace nubrix {

namespace {

bool is_null(const std::string& field) { return field.empty() || field == "\\N"; }

[[noreturn]] void fail_at(const LineReader& reader, const std::string& what) {
    throw std::runtime_error("OpenFlights: " + reader.path() + " line " + std::to_string(reader.line_number()) +
                             ": " + what);
}

// Splits the next non-empty line; false at the end of the file.
bool next_line_fields(LineReader& reader, CsvRecord& fields) {
    std::string_view line;
    while (reader.next(line)) {
        if (line.empty()) continue;
        if (!split_quoted_csv_line(line, fields)) fail_at(reader, "quoted field is not closed at the end of the line");
        return true;
    }
    return false;
}

// A coordinate field; false when it is null (the airport is skipped).
bool read_coordinate(const LineReader& reader, const std::string& field, const char* what, double& out) {
    if (field == "\\N") return false;
    const FieldStatus status = read_real_field(field, out);
    if (status == FieldStatus::kMalformed)
        fail_at(reader, std::string(what) + " is not a finite number: \"" + field + "\"");
    return status == FieldStatus::kNumber;
}

struct AirportTables {
    std::unordered_map<std::string, uint32_t> by_id;
    std::unordered_map<std::string, uint32_t> by_code;

    // INVALID_NODE when neither the id nor the code names an airport.
    uint32_t lookup(const std::string& id, const std::string& code) const {
        if (!is_null(id)) {
            auto it = by_id.find(id);
            if (it != by_id.end()) return it->second;
        }
        if (!is_null(code)) {
            auto it = by_code.find(code);
            if (it != by_code.end()) return it->second;
        }
        return INVALID_NODE;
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
        LineReader reader(airports_path);
        if (!reader.is_open()) throw std::runtime_error("Cannot open OpenFlights airports file: " + airports_path);
        while (next_line_fields(reader, fields)) {
            if (fields.size() < 8 || is_null(fields[0])) continue;
            double lat = 0.0, lon = 0.0;
            if (!read_coordinate(reader, fields[6], "latitude (field 7)", lat)) continue;
            if (!read_coordinate(reader, fields[7], "longitude (field 8)", lon)) continue;
            if (coords.size() >= static_cast<std::size_t>(INVALID_NODE))
                throw std::length_error("load_openflights_network: more than 4294967294 airports");
            const auto node = static_cast<uint32_t>(coords.size());
            if (!airports.by_id.emplace(fields[0], node).second) continue;
            coords.push_back(Coord{lat, lon});
            const std::string& code = fields[4];
            if (is_null(code)) {
                node_codes.emplace_back();
            } else {
                node_codes.push_back(code);
                airports.by_code.emplace(code, node);
            }
        }
    }

    LineReader reader(routes_path);
    if (!reader.is_open()) throw std::runtime_error("Cannot open OpenFlights routes file: " + routes_path);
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
    CsrArrays csr = csr_from_edge_arrays("load_openflights_network", n, sources, targets, weights);
    LoadedNetwork out;
    out.graph = std::make_unique<ArrayGraph>(std::move(csr.offsets), std::move(csr.targets),
                                             std::move(csr.weights), std::move(coords));
    if (codes != nullptr) *codes = std::move(node_codes);
    return out;
}

}  // namespace nubrix
