#include "loaders/power_grid.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/seeded_hash.h"
#include "core/coord_check.h"
#include "core/file_path.h"
#include "core/json_input.h"
#include "loaders/text_input.h"

namespace nubrix {

namespace {

using Json = nlohmann::json;

// The member `key` of `object`, or null when `object` is not an object, lacks
// the member or holds JSON null there (null counts as absent).
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// An integral JSON number in the 64-bit signed range (1.0 counts, 1.5 does not).
bool to_int64(const Json& value, int64_t& out) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<int64_t>();
        return true;
    }
    if (value.is_number_float()) {
        const auto d = value.get<double>();
        // 2^63 is exact as a double; every integral double below it converts.
        if (d != std::floor(d) || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
        out = static_cast<int64_t>(d);
        return true;
    }
    return false;
}

// The first JSON value of the file at `path` (text after it is not examined).
// `cannot_open` starts the message for a file that cannot be opened or is a
// directory; `invalid` the message for a parse error or a document nested too
// deep (core/json_input.h).
Json read_json_file(const std::string& path, const std::string& cannot_open, const std::string& invalid) {
    require_not_directory(path, cannot_open);
    std::ifstream in;
    if (!open_input_file(path, in)) throw std::runtime_error(cannot_open + path);
    return read_json_document(in, invalid);
}

uint32_t checked_node_count(std::size_t n, const char* operation) {
    if (n >= static_cast<std::size_t>(INVALID_NODE))
        throw std::length_error(std::string(operation) + ": more than 4294967294 buses");
    return static_cast<uint32_t>(n);
}

// --- GridSFM --------------------------------------------------------------------

struct GridSfmReader {
    const std::string& path;

    [[noreturn]] void fail(const std::string& where, const char* key, const char* must, const Json& value) const {
        throw std::runtime_error("GridSFM: " + path + ": " + where + " member '" + key + "' must be " + must +
                                 ", got " + json_excerpt(value));
    }
    double number(const Json& entry, const std::string& where, const char* key, double fallback) const {
        const Json* v = member(entry, key);
        if (v == nullptr) return fallback;
        if (!v->is_number()) fail(where, key, "a number", *v);
        return v->get<double>();
    }
    int64_t integer(const Json& value, const std::string& where, const char* key) const {
        int64_t out = 0;
        if (!to_int64(value, out)) fail(where, key, "an integer", value);
        return out;
    }
};

// --- OPFData --------------------------------------------------------------------

struct LineRecord {
    uint32_t sender = 0;
    uint32_t receiver = 0;
    double capacity = 0.0;
    double weight = 0.0;
};

struct OpfGroupLayout {
    const char* name;
    std::size_t rating;
    std::size_t r;
    std::size_t x;
};

constexpr OpfGroupLayout kOpfGroups[] = {{"ac_line", 6, 4, 5}, {"transformer", 4, 2, 3}};

[[noreturn]] void fail_opf_value(const std::string& path, const std::string& where, const char* must,
                                 const Json& value) {
    throw std::runtime_error("OPFData: " + path + ": " + where + " must be " + must + ", got " + json_excerpt(value));
}

// The base power: "context" with nested arrays descended through their first
// elements (real files write [[[100.0]]]); 1.0 when absent, null or empty.
double read_opf_base_power(const Json& grid, const std::string& path) {
    const Json* value = member(grid, "context");
    while (value != nullptr && value->is_array()) value = value->empty() || (*value)[0].is_null() ? nullptr : &(*value)[0];
    if (value == nullptr) return 1.0;
    if (!value->is_number()) fail_opf_value(path, "grid.context", "a number", *value);
    return value->get<double>();
}

// A feature value, or nothing when the row is too short or holds null there.
const Json* feature(const Json& row, std::size_t position) {
    if (position >= row.size() || row[position].is_null()) return nullptr;
    return &row[position];
}

void read_opf_edge_group(const Json& edges, const OpfGroupLayout& layout, double base_power, uint32_t bus_count,
                         const std::string& path, std::vector<LineRecord>& records) {
    const Json* group = member(edges, layout.name);
    if (group == nullptr) return;
    const Json* senders = member(*group, "senders");
    const Json* receivers = member(*group, "receivers");
    if (senders == nullptr || receivers == nullptr || !senders->is_array() || !receivers->is_array()) return;
    static const Json kNoRows = Json::array();
    const Json* features = member(*group, "features");
    if (features == nullptr || !features->is_array()) features = &kNoRows;
    if (senders->size() != receivers->size())
        throw std::runtime_error(std::string("OPFData: senders/receivers length mismatch in edge group '") +
                                 layout.name + "'");
    const std::string group_name = layout.name;
    for (std::size_t i = 0; i < senders->size(); ++i) {
        auto where = [&](const char* what) {
            return "edge group '" + group_name + "' entry " + std::to_string(i) + " " + what;
        };
        int64_t s = 0, r = 0;
        if (!to_int64((*senders)[i], s)) fail_opf_value(path, where("sender"), "an integer", (*senders)[i]);
        if (!to_int64((*receivers)[i], r)) fail_opf_value(path, where("receiver"), "an integer", (*receivers)[i]);
        if (s < 0 || r < 0 || s >= int64_t{bus_count} || r >= int64_t{bus_count})
            throw std::runtime_error("OPFData: bus id out of range in edge group '" + group_name + "'");
        LineRecord record{static_cast<uint32_t>(s), static_cast<uint32_t>(r), std::numeric_limits<double>::infinity(),
                          0.0};
        if (i < features->size() && (*features)[i].is_array()) {
            const Json& row = (*features)[i];
            if (const Json* rating = feature(row, layout.rating)) {
                if (!rating->is_number()) fail_opf_value(path, where("rating"), "a number", *rating);
                const auto value = rating->get<double>();
                if (value != 0.0) record.capacity = value * base_power;
            }
            const Json* res = feature(row, layout.r);
            const Json* rea = feature(row, layout.x);
            if (res != nullptr && !res->is_number()) fail_opf_value(path, where("resistance r"), "a number", *res);
            if (rea != nullptr && !rea->is_number()) fail_opf_value(path, where("reactance x"), "a number", *rea);
            if (res != nullptr && rea != nullptr) record.weight = std::hypot(res->get<double>(), rea->get<double>());
        }
        records.push_back(record);
    }
}

}  // namespace

LoadedNetwork load_gridsfm_network(const std::string& model_json_path) {
    const std::string& path = model_json_path;
    require_plain_path(path, "load_gridsfm_network");
    const Json root =
        read_json_file(path, "Cannot open GridSFM model file: ", "Invalid JSON in GridSFM model file '" + path + "': ");
    const Json* buses = member(root, "bus");
    if (buses == nullptr || !buses->is_object())
        throw std::runtime_error("GridSFM model file missing object field 'bus': " + path);
    const Json* branches = member(root, "branch");
    if (branches == nullptr || !branches->is_object())
        throw std::runtime_error("GridSFM model file missing object field 'branch': " + path);
    const GridSfmReader read{path};
    const double base_mva = read.number(root, "the model", "baseMVA", 100.0);

    // Keys are visited in byte-wise order (nlohmann's objects are sorted maps).
    SeededMap<int64_t, uint32_t> bus_nodes;
    std::vector<Coord> coords;
    for (const auto& [key, entry] : buses->items()) {
        const Json* lat = member(entry, "lat");
        const Json* lon = member(entry, "lon");
        const Json* bus_i = member(entry, "bus_i");
        if (lat == nullptr || lon == nullptr || bus_i == nullptr || !bus_i->is_number()) continue;
        const std::string where = "bus '" + visible_text(key) + "'";
        const int64_t number = read.integer(*bus_i, where, "bus_i");
        if (bus_nodes.count(number) != 0) continue;
        const double lat_deg = read.number(entry, where, "lat", 0.0);
        const double lon_deg = read.number(entry, where, "lon", 0.0);
        if (!valid_latitude(lat_deg)) read.fail(where, "lat", "a latitude in [-90, 90]", *member(entry, "lat"));
        if (!valid_longitude(lon_deg)) read.fail(where, "lon", "a longitude in [-180, 180]", *member(entry, "lon"));
        bus_nodes.emplace(number, checked_node_count(coords.size(), "load_gridsfm_network"));
        coords.push_back(Coord{lat_deg, lon_deg});
    }

    std::vector<uint32_t> sources, targets;
    std::vector<double> lengths, capacities;
    for (const auto& [key, entry] : branches->items()) {
        const std::string where = "branch '" + visible_text(key) + "'";
        int64_t status = 1;
        if (const Json* s = member(entry, "br_status")) {
            status = read.integer(*s, where, "br_status");
            if (status < INT32_MIN || status > INT32_MAX) read.fail(where, "br_status", "a 32-bit integer", *s);
        }
        if (status != 1) continue;
        const Json* f_bus = member(entry, "f_bus");
        const Json* t_bus = member(entry, "t_bus");
        if (f_bus == nullptr || t_bus == nullptr) continue;
        auto from = bus_nodes.find(read.integer(*f_bus, where, "f_bus"));
        auto to = bus_nodes.find(read.integer(*t_bus, where, "t_bus"));
        if (from == bus_nodes.end() || to == bus_nodes.end()) continue;
        const double rate_a = read.number(entry, where, "rate_a", 0.0);
        const double length_km = read.number(entry, where, "length_km", 0.0);
        if (length_km < 0.0)
            throw std::invalid_argument("load_gridsfm_network: " + where + " has length_km " +
                                        json_excerpt(Json(length_km)) + " in " + path +
                                        "; a length must be >= 0 (it is the edge's weight)");
        if (sources.size() >= 0xFFFFFFFFull)
            throw std::length_error("load_gridsfm_network: more than 4294967295 branches");
        sources.push_back(from->second);
        targets.push_back(to->second);
        lengths.push_back(length_km);
        capacities.push_back(rate_a * base_mva);
    }

    const auto n = static_cast<uint32_t>(coords.size());
    return make_loaded_network("load_gridsfm_network", n, sources, targets, lengths, std::move(coords), capacities);
}

LoadedNetwork load_opfdata_graph(const std::string& json_path) {
    const std::string& path = json_path;
    require_plain_path(path, "load_opfdata_graph");
    const Json root = read_json_file(path, "OPFData: cannot open file: ", "OPFData: invalid JSON in " + path + ": ");
    const Json* grid = member(root, "grid");
    if (grid == nullptr) throw std::runtime_error("OPFData: missing top-level 'grid' object in " + path);
    const Json* nodes = member(*grid, "nodes");
    if (nodes == nullptr) throw std::runtime_error("OPFData: missing 'grid.nodes' in " + path);
    const Json* buses = member(*nodes, "bus");
    if (buses == nullptr || !buses->is_array())
        throw std::runtime_error("OPFData: missing 'grid.nodes.bus' array in " + path);
    const uint32_t n = checked_node_count(buses->size(), "load_opfdata_graph");
    const double base_power = read_opf_base_power(*grid, path);

    std::vector<LineRecord> records;
    if (const Json* edges = member(*grid, "edges"))
        for (const OpfGroupLayout& layout : kOpfGroups)
            read_opf_edge_group(*edges, layout, base_power, n, path, records);

    if (records.size() > 0x7FFFFFFFull)
        throw std::length_error("load_opfdata_graph: more than 2147483647 lines and transformers");
    std::vector<uint32_t> sources, targets;
    std::vector<double> weights, capacities;
    for (std::vector<uint32_t>* v : {&sources, &targets}) v->reserve(2 * records.size());
    for (std::vector<double>* v : {&weights, &capacities}) v->reserve(2 * records.size());
    for (const LineRecord& record : records) {
        const uint32_t ends[2][2] = {{record.sender, record.receiver}, {record.receiver, record.sender}};
        for (const auto& end : ends) {
            sources.push_back(end[0]);
            targets.push_back(end[1]);
            weights.push_back(record.weight);
            capacities.push_back(record.capacity);
        }
    }
    return make_loaded_network("load_opfdata_graph", n, sources, targets, weights, {}, capacities);
}

}  // namespace nubrix
