#include "loaders/gtfs.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/seeded_hash.h"
#include "core/coord_check.h"
#include "core/file_path.h"
#include "core/flat_hash_map.h"
#include "core/pair_key.h"
#include "loaders/text_input.h"

namespace nubrix {

namespace {

constexpr double kDefaultWindowHours = 18.0;
constexpr double kUnobservedTravelTimeS = 120.0;
constexpr int32_t kDefaultRouteType = 3;  // bus

using HeaderMap = SeededMap<std::string, int32_t>;

// A whole file: its header map and its rows, each with the line it starts on.
struct CsvTable {
    std::string path;
    HeaderMap header;
    std::vector<std::vector<std::string>> rows;
    std::vector<uint64_t> lines;
};

[[noreturn]] void fail_at(const std::string& path, uint64_t line, const std::string& what) {
    throw std::runtime_error("GTFS: " + path + " line " + std::to_string(line) + ": " + what);
}

bool next_record(LineReader& reader, CsvRecord& record, uint64_t& line) {
    switch (read_csv_record(reader, record, line)) {
        case CsvReadStatus::kEnd:
            return false;
        case CsvReadStatus::kRecord:
            return true;
        case CsvReadStatus::kUnclosedQuote:
            break;
    }
    fail_at(reader.path(), line, "quoted field is not closed before the end of the file");
}

// Header names map to their position; the first occurrence of a name wins.
HeaderMap header_map(const CsvRecord& header) {
    HeaderMap map;
    for (std::size_t i = 0; i < header.size() && i <= 0x7FFFFFFFu; ++i)
        map.emplace(std::string(header[i]), static_cast<int32_t>(i));
    return map;
}

int32_t column_index(const HeaderMap& header, const char* name) {
    auto it = header.find(name);
    return it == header.end() ? -1 : it->second;
}

const std::string& row_field(const std::vector<std::string>& row, int32_t index) {
    static const std::string empty;
    if (index < 0 || static_cast<std::size_t>(index) >= row.size()) return empty;
    return row[static_cast<std::size_t>(index)];
}

CsvTable read_csv_table(const std::string& path, bool required) {
    CsvTable table;
    table.path = path;
    // A directory in the place of a file is a mistake to report, even for the
    // optional file, whose absence alone is no error.
    require_not_directory(path, required ? "GTFS: cannot open required file: " : "GTFS: cannot open file: ");
    LineReader reader(path);
    if (!reader.is_open()) {
        if (required) throw std::runtime_error("GTFS: cannot open required file: " + path);
        return table;
    }
    CsvRecord record;
    uint64_t line = 0;
    if (!next_record(reader, record, line)) return table;
    record.strip_utf8_bom();
    table.header = header_map(record);
    while (next_record(reader, record, line)) {
        if (record.is_blank()) continue;
        table.rows.push_back(record.to_vector());
        table.lines.push_back(line);
    }
    return table;
}

// Stop coordinates: blank keeps the default; a malformed one fails naming the
// place (a default would invent a stop at 0, 0).
// A coordinate outside its range is as unusable as one that is no number.
double coordinate_or(std::string_view text, double fallback, const std::string& path, uint64_t line,
                     const char* column, bool latitude) {
    double v = fallback;
    if (read_real_field(text, v) == FieldStatus::kMalformed)
        fail_at(path, line, std::string(column) + " is not a number: \"" + std::string(text) + "\"");
    if (latitude ? !valid_latitude(v) : !valid_longitude(v))
        fail_at(path, line, std::string(column) + (latitude ? " is not a latitude (must be in [-90, 90]): \""
                                                            : " is not a longitude (must be in [-180, 180]): \"") +
                                std::string(text) + "\"");
    return v;
}

// Other integers: read from the start of the field; an unreadable one keeps the default.
int32_t int_or(std::string_view text, int32_t fallback) {
    int32_t v = fallback;
    read_leading_int32(text, v);
    return v;
}

// Seconds after midnight, or -1 when the field is blank, missing or not a time.
int32_t time_or_unknown(std::string_view text) {
    int32_t seconds = -1;
    if (!parse_gtfs_time(trim_blanks(text), seconds)) return -1;
    return seconds;
}

struct StopTime {
    int32_t stop_sequence = 0;
    uint32_t node = 0;
    int32_t arrival = -1;
    int32_t departure = -1;
};

struct EdgeAccumulator {
    uint32_t from = 0;
    uint32_t to = 0;
    double capacity = 0.0;     // persons per hour
    double time_sum_s = 0.0;   // observed travel times
    uint64_t observations = 0;
};

enum class VehicleClass { kBus, kTram, kSubway, kRail, kFerry, kLift, kOther };

VehicleClass vehicle_class(int32_t route_type) {
    if (route_type < 0) return VehicleClass::kOther;
    if (route_type < 100) {
        switch (route_type) {
            case 0:   // tram
            case 5:   // cable tram
            case 12:  // monorail
                return VehicleClass::kTram;
            case 1:
                return VehicleClass::kSubway;
            case 2:
                return VehicleClass::kRail;
            case 3:   // bus
            case 11:  // trolleybus
                return VehicleClass::kBus;
            case 4:
                return VehicleClass::kFerry;
            case 6:  // aerial lift
            case 7:  // funicular
                return VehicleClass::kLift;
            default:
                return VehicleClass::kOther;
        }
    }
    // Extended route types by their hundreds. The hundreds are not basic types:
    // 700-799 are buses (not the funiculars of type 7), 200-299 coaches, 400-499
    // urban rail and metros, 900-999 trams, 1000-1099 water transport.
    switch (route_type / 100) {
        case 1:  // railway services
            return VehicleClass::kRail;
        case 2:  // coach services
        case 7:  // bus services
        case 8:  // trolleybus services
            return VehicleClass::kBus;
        case 4:  // urban railway, metro, underground
            return VehicleClass::kSubway;
        case 9:  // tram services
            return VehicleClass::kTram;
        case 10:  // water transport services
        case 12:  // ferry services
            return VehicleClass::kFerry;
        case 13:  // aerial lift services
        case 14:  // funicular services
            return VehicleClass::kLift;
        default:
            return VehicleClass::kOther;
    }
}

}  // namespace

std::string gtfs_file_path(const std::string& dir, const std::string& file) {
    if (!dir.empty() && dir.back() == '/') return dir + file;
    return dir + "/" + file;
}

bool parse_gtfs_time(std::string_view text, int32_t& seconds) {
    if (text.empty()) return false;
    constexpr int64_t kMax = 2147483647;
    int64_t parts[3] = {0, 0, 0};  // hours, minutes, seconds
    int colons = 0;
    bool digit = false;
    for (char c : text) {
        if (c == ':') {
            if (++colons > 2) return false;
            continue;
        }
        if (c < '0' || c > '9') return false;
        digit = true;
        int64_t& part = parts[colons];
        part = part * 10 + (c - '0');
        // Any part beyond the 32-bit range makes the total exceed it too; stopping
        // here keeps the accumulation far from 64-bit overflow on long digit runs.
        if (part > kMax) return false;
    }
    if (colons != 2 || !digit) return false;
    const int64_t total = parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (total > kMax) return false;
    seconds = static_cast<int32_t>(total);
    return true;
}

double gtfs_persons_per_vehicle(const GtfsCapacityModel& model, int32_t route_type) {
    switch (vehicle_class(route_type)) {
        case VehicleClass::kBus:
            return model.bus;
        case VehicleClass::kTram:
            return model.tram;
        case VehicleClass::kSubway:
            return model.subway;
        case VehicleClass::kRail:
            return model.rail;
        case VehicleClass::kFerry:
            return model.ferry;
        case VehicleClass::kLift:
            return model.lift;
        case VehicleClass::kOther:
            break;
    }
    return model.other;
}

LoadedNetwork load_gtfs_network(const GtfsConfig& config) {
    require_plain_path(config.dir, "load_gtfs_network");
    if (config.dir.empty())
        throw std::invalid_argument(
            "load_gtfs_network: dir must name the feed directory (empty, the feed would be read from the "
            "root directory)");

    const CsvTable stops = read_csv_table(gtfs_file_path(config.dir, "stops.txt"), true);
    const CsvTable routes = read_csv_table(gtfs_file_path(config.dir, "routes.txt"), true);
    const CsvTable trips = read_csv_table(gtfs_file_path(config.dir, "trips.txt"), true);
    const CsvTable frequencies = read_csv_table(gtfs_file_path(config.dir, "frequencies.txt"), false);

    // Stops.
    const int32_t c_stop_id = column_index(stops.header, "stop_id");
    if (c_stop_id < 0) throw std::runtime_error("GTFS: stops.txt missing stop_id column");
    const int32_t c_lat = column_index(stops.header, "stop_lat");
    const int32_t c_lon = column_index(stops.header, "stop_lon");
    const int32_t c_location_type = column_index(stops.header, "location_type");
    SeededMap<std::string, uint32_t> stop_nodes;
    std::vector<Coord> coords;
    stop_nodes.reserve(stops.rows.size());
    for (std::size_t r = 0; r < stops.rows.size(); ++r) {
        const std::vector<std::string>& row = stops.rows[r];
        const std::string& stop_id = row_field(row, c_stop_id);
        if (stop_id.empty()) continue;
        // Blanks count as empty: feeds write " " for the default location type.
        const std::string_view location_type = trim_blanks(row_field(row, c_location_type));
        if (!location_type.empty() && location_type != "0") continue;
        // A stop_id met before keeps its first row, so a later row's place is never
        // used, and is not read: a feed that repeats a stop with a broken position
        // loads as it always did.
        if (stop_nodes.find(stop_id) != stop_nodes.end()) continue;
        const uint64_t line = stops.lines[r];
        const double lat = coordinate_or(row_field(row, c_lat), 0.0, stops.path, line, "stop_lat", true);
        const double lon = coordinate_or(row_field(row, c_lon), 0.0, stops.path, line, "stop_lon", false);
        if (coords.size() >= static_cast<std::size_t>(INVALID_NODE))
            throw std::length_error("load_gtfs_network: more than 4294967294 stops");
        stop_nodes.emplace(stop_id, static_cast<uint32_t>(coords.size()));
        coords.push_back(Coord{lat, lon});
    }

    // Routes.
    SeededMap<std::string, int32_t> route_types;
    const int32_t c_route_id = column_index(routes.header, "route_id");
    const int32_t c_route_type = column_index(routes.header, "route_type");
    if (c_route_id >= 0) {
        for (std::size_t r = 0; r < routes.rows.size(); ++r) {
            const std::string& route_id = row_field(routes.rows[r], c_route_id);
            if (route_id.empty()) continue;
            route_types[route_id] = int_or(row_field(routes.rows[r], c_route_type), kDefaultRouteType);
        }
    }

    // Trips.
    SeededMap<std::string, std::string> trip_routes;
    const int32_t c_trip_trip = column_index(trips.header, "trip_id");
    const int32_t c_trip_route = column_index(trips.header, "route_id");
    if (c_trip_trip >= 0 && c_trip_route >= 0) {
        for (const std::vector<std::string>& row : trips.rows) {
            const std::string& trip_id = row_field(row, c_trip_trip);
            if (!trip_id.empty()) trip_routes[trip_id] = row_field(row, c_trip_route);
        }
    }

    // Frequencies: mean positive headway per trip.
    SeededMap<std::string, double> headways;
    const int32_t c_freq_trip = column_index(frequencies.header, "trip_id");
    const int32_t c_headway = column_index(frequencies.header, "headway_secs");
    if (c_freq_trip >= 0 && c_headway >= 0) {
        SeededMap<std::string, std::pair<int64_t, int64_t>> sums;
        for (std::size_t r = 0; r < frequencies.rows.size(); ++r) {
            const std::string& trip_id = row_field(frequencies.rows[r], c_freq_trip);
            if (trip_id.empty()) continue;
            const int32_t headway = int_or(row_field(frequencies.rows[r], c_headway), 0);
            if (headway <= 0) continue;  // also unreadable
            auto& sum = sums[trip_id];
            sum.first += headway;
            sum.second += 1;
        }
        for (const auto& [trip_id, sum] : sums)
            headways.emplace(trip_id, static_cast<double>(sum.first) / static_cast<double>(sum.second));
    }

    // Stop times, streamed.
    const std::string stop_times_path = gtfs_file_path(config.dir, "stop_times.txt");
    require_not_directory(stop_times_path, "GTFS: cannot open required file: ");
    LineReader reader(stop_times_path);
    if (!reader.is_open()) throw std::runtime_error("GTFS: cannot open required file: " + stop_times_path);
    CsvRecord record;
    uint64_t line = 0;
    if (!next_record(reader, record, line)) throw std::runtime_error("GTFS: stop_times.txt is empty");
    record.strip_utf8_bom();
    const HeaderMap st_header = header_map(record);
    const int32_t c_st_trip = column_index(st_header, "trip_id");
    const int32_t c_st_stop = column_index(st_header, "stop_id");
    const int32_t c_st_seq = column_index(st_header, "stop_sequence");
    const int32_t c_st_arr = column_index(st_header, "arrival_time");
    const int32_t c_st_dep = column_index(st_header, "departure_time");
    if (c_st_trip < 0 || c_st_stop < 0 || c_st_seq < 0)
        throw std::runtime_error("GTFS: stop_times.txt missing trip_id / stop_id / stop_sequence");

    // Trips in the order of their first record. Records of one trip are usually
    // consecutive, so the last trip's index is kept and looked up only on change.
    SeededMap<std::string, uint32_t> trip_index;
    std::vector<const std::string*> trip_ids;
    std::vector<std::vector<StopTime>> trip_records;
    uint32_t current = 0;
    const std::string* current_id = nullptr;
    std::string key;
    while (next_record(reader, record, line)) {
        if (record.is_blank()) continue;
        const std::string_view trip_id = record.field(c_st_trip);
        const std::string_view stop_id = record.field(c_st_stop);
        if (trip_id.empty() || stop_id.empty()) continue;
        key.assign(stop_id);
        auto stop = stop_nodes.find(key);
        if (stop == stop_nodes.end()) continue;
        StopTime st;
        st.node = stop->second;
        st.stop_sequence = int_or(record.field(c_st_seq), 0);
        st.arrival = time_or_unknown(record.field(c_st_arr));
        st.departure = time_or_unknown(record.field(c_st_dep));
        if (current_id == nullptr || *current_id != trip_id) {
            key.assign(trip_id);
            auto [it, inserted] = trip_index.emplace(key, static_cast<uint32_t>(trip_records.size()));
            if (inserted) {
                trip_records.emplace_back();
                trip_ids.push_back(&it->first);
            }
            current = it->second;
            current_id = &it->first;
        }
        trip_records[current].push_back(st);
    }

    const double window_hours = config.window_hours > 0.0 ? config.window_hours : kDefaultWindowHours;
    std::vector<EdgeAccumulator> edges;
    FlatHashMap<uint32_t> edge_index;
    for (std::size_t t = 0; t < trip_records.size(); ++t) {
        std::vector<StopTime>& records = trip_records[t];
        std::stable_sort(records.begin(), records.end(),
                         [](const StopTime& a, const StopTime& b) { return a.stop_sequence < b.stop_sequence; });
        const std::string& trip_id = *trip_ids[t];
        auto headway = headways.find(trip_id);
        const double vehicles_per_hour = headway != headways.end() ? 3600.0 / headway->second : 1.0 / window_hours;
        double persons = config.capacity_model.bus;
        auto route = trip_routes.find(trip_id);
        if (route != trip_routes.end()) {
            auto type = route_types.find(route->second);
            persons = gtfs_persons_per_vehicle(config.capacity_model,
                                               type != route_types.end() ? type->second : kDefaultRouteType);
        }
        const double capacity = vehicles_per_hour * persons;
        for (std::size_t i = 0; i + 1 < records.size(); ++i) {
            const StopTime& a = records[i];
            const StopTime& b = records[i + 1];
            if (a.node == b.node) continue;
            const uint64_t key = pair_key(a.node, b.node);
            const uint32_t* slot = edge_index.lookup(key);
            uint32_t index = 0;
            if (slot != nullptr) {
                index = *slot;
            } else {
                if (edges.size() >= 0xFFFFFFFFull)
                    throw std::length_error("load_gtfs_network: more than 4294967295 stop pairs");
                index = static_cast<uint32_t>(edges.size());
                edge_index.insert(key, index);
                edges.push_back(EdgeAccumulator{a.node, b.node, 0.0, 0.0, 0});
            }
            EdgeAccumulator& edge = edges[index];
            edge.capacity += capacity;
            if (a.departure >= 0 && b.arrival >= 0 && b.arrival >= a.departure) {
                edge.time_sum_s += static_cast<double>(b.arrival - a.departure);
                ++edge.observations;
            }
        }
    }

    std::vector<uint32_t> sources(edges.size()), targets(edges.size());
    std::vector<double> weights(edges.size()), capacities(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e) {
        sources[e] = edges[e].from;
        targets[e] = edges[e].to;
        weights[e] = edges[e].observations > 0
                         ? edges[e].time_sum_s / static_cast<double>(edges[e].observations)
                         : kUnobservedTravelTimeS;
        capacities[e] = edges[e].capacity;
    }
    const auto n = static_cast<uint32_t>(coords.size());
    return make_loaded_network("load_gtfs_network", n, sources, targets, weights, std::move(coords), capacities);
}

}  // namespace nubrix
