#include "loaders/osm.h"

#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/dummy.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/osm/location.hpp>
#include <osmium/osm/way.hpp>
#include <osmium/visitor.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_path.h"

namespace nubrix {

namespace {

constexpr double kEarthDiameterM = 12742000.0;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kFixedPointPerDegree = 10000000.0;  // osmium::Location's 1e-7 degree units

// Great-circle distance in metres by the haversine formula on a sphere of diameter
// 12,742 km. A private copy of the library's geodesic helper, so that this loader
// does not depend on the geometry unit.
double segment_haversine_m(Coord a, Coord b) {
    const double lat_a = a.lat * kRadiansPerDegree;
    const double lat_b = b.lat * kRadiansPerDegree;
    const double s_lat = std::sin((b.lat - a.lat) * kRadiansPerDegree / 2.0);
    const double s_lon = std::sin((b.lon - a.lon) * kRadiansPerDegree / 2.0);
    const double h = s_lat * s_lat + std::cos(lat_a) * std::cos(lat_b) * s_lon * s_lon;
    return kEarthDiameterM * std::atan2(std::sqrt(h), std::sqrt(1.0 - h));
}

Coord to_coord(osmium::Location loc) {
    return Coord{static_cast<double>(loc.y()) / kFixedPointPerDegree,
                 static_cast<double>(loc.x()) / kFixedPointPerDegree};
}

std::string shortest_text(double v) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// libosmium reads standard input for "" and "-", and hands a name whose part before
// the first ':' (or whole name) is http, https, ftp or file to a download program
// it starts itself. A library call must do neither, so those names are refused.
void check_path(const std::string& path, const std::string& op) {
    require_plain_path(path, op.c_str());
    if (path.empty() || path == "-")
        throw std::invalid_argument(op + ": pbf_path must name a file (\"" + path +
                                    "\" would read standard input)");
    const std::string scheme = path.substr(0, path.find(':'));
    if (scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "file")
        throw std::invalid_argument(op + ": pbf_path must name a local file; \"" + path +
                                    "\" would be fetched as a URL (write ./" + path +
                                    " for a file of that name)");
}

// A speed of zero gives infinite travel times (NaN on zero-length segments), a
// negative one negative times: none of them is a weight a graph may hold.
void check_profile(const std::unordered_map<std::string, double>& profile, const std::string& op) {
    for (const auto& [highway, kmh] : profile)
        if (!(std::isfinite(kmh) && kmh > 0.0))
            throw std::invalid_argument(op + ": speed_profile[\"" + highway +
                                        "\"] must be finite and > 0 km/h, got " + shortest_text(kmh) +
                                        " (travel times would be infinite, NaN or negative)");
}

// The captured tag keys, indexed in ascending byte order, which is the order of
// the metadata keys.
enum TagKey : uint8_t { kBridge, kHighway, kLanes, kMaxspeed, kName, kRef, kSurface, kTunnel, kTagKeys };
constexpr std::array<const char*, kTagKeys> kTagKeyNames = {
    "bridge", "highway", "lanes", "maxspeed", "name", "ref", "surface", "tunnel"};

// A kept road way: its node references are refs [previous way's refs_end, refs_end).
struct RoadWay {
    std::size_t refs_end = 0;
    double speed_kmh = 0.0;
    uint32_t tag_set = 0;   // index into RoadData::tag_sets (metadata loads only)
    bool two_way = false;   // a reverse edge follows each forward edge
};

// What the reading pass keeps: node references once per way (not once per
// segment) and, for metadata loads, each distinct combination of captured tags
// once. Segments and their lengths follow from consecutive references.
struct RoadData {
    std::vector<osmium::object_id_type> ref_ids;
    std::vector<osmium::Location> ref_locations;
    std::vector<RoadWay> ways;
    // Tag set encoding: for each present key in TagKey order, the key's index as
    // one byte, the value, and a NUL (OSM values are C strings without NULs).
    std::vector<std::string> tag_sets;
};

// The road rules, applied to each way after the location handler has given its
// node references their locations. Nodes and relations are ignored.
class RoadHandler : public osmium::handler::Handler {
public:
    RoadHandler(const std::unordered_map<std::string, double>& profile, bool bidirectional,
                bool capture_tags)
        : profile_(profile), bidirectional_(bidirectional), capture_tags_(capture_tags) {}

    void way(const osmium::Way& way) {
        const osmium::TagList& tags = way.tags();
        const char* highway = tags.get_value_by_key("highway");
        if (highway == nullptr) return;
        lookup_key_.assign(highway);
        const auto speed = profile_.find(lookup_key_);
        if (speed == profile_.end()) return;
        const osmium::WayNodeList& nodes = way.nodes();
        if (nodes.size() < 2) return;

        bool one_way = false;
        if (const char* oneway = tags.get_value_by_key("oneway"))
            one_way = std::strcmp(oneway, "yes") == 0 || std::strcmp(oneway, "1") == 0 ||
                      std::strcmp(oneway, "true") == 0;
        if (std::strcmp(highway, "motorway") == 0 || std::strcmp(highway, "motorway_link") == 0)
            one_way = true;

        for (const osmium::NodeRef& ref : nodes) {
            data_.ref_ids.push_back(ref.ref());
            data_.ref_locations.push_back(ref.location());
        }
        RoadWay road;
        road.refs_end = data_.ref_ids.size();
        road.speed_kmh = speed->second;
        road.two_way = !one_way && bidirectional_;
        if (capture_tags_) road.tag_set = intern_tags(tags);
        data_.ways.push_back(road);
    }

    RoadData take() {
        data_.tag_sets.resize(tag_set_ids_.size());
        while (!tag_set_ids_.empty()) {
            auto node = tag_set_ids_.extract(tag_set_ids_.begin());
            data_.tag_sets[node.mapped()] = std::move(node.key());
        }
        return std::move(data_);
    }

private:
    // The first value of each captured key, encoded (see RoadData), as the index of
    // its distinct tag set.
    uint32_t intern_tags(const osmium::TagList& tags) {
        std::array<const char*, kTagKeys> first{};
        for (const osmium::Tag& tag : tags) {
            const char* key = tag.key();
            for (uint8_t k = 0; k < kTagKeys; ++k) {
                if (first[k] == nullptr && std::strcmp(key, kTagKeyNames[k]) == 0) {
                    first[k] = tag.value();
                    break;
                }
            }
        }
        encoded_.clear();
        for (uint8_t k = 0; k < kTagKeys; ++k) {
            if (first[k] == nullptr) continue;
            encoded_.push_back(static_cast<char>(k));
            encoded_.append(first[k]);
            encoded_.push_back('\0');
        }
        const auto next = static_cast<uint32_t>(tag_set_ids_.size());
        return tag_set_ids_.try_emplace(encoded_, next).first->second;
    }

    const std::unordered_map<std::string, double>& profile_;
    bool bidirectional_;
    bool capture_tags_;
    RoadData data_;
    std::unordered_map<std::string, uint32_t> tag_set_ids_;
    std::string lookup_key_;
    std::string encoded_;
};

// Reads the file once through libosmium. The node location store lives only for
// the read, so its memory is returned before the graph is built.
RoadData read_roads(const OSMConfig& config, bool capture_tags) {
    using PositiveIds = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
    using NegativeIds = osmium::index::map::Dummy<osmium::unsigned_object_id_type, osmium::Location>;

    osmium::io::File file{config.pbf_path};
    osmium::io::Reader reader{file};
    PositiveIds positive_ids;
    NegativeIds negative_ids;
    osmium::handler::NodeLocationsForWays<PositiveIds, NegativeIds> locations{positive_ids, negative_ids};
    RoadHandler roads{config.speed_profile, config.bidirectional, capture_tags};
    osmium::apply(reader, locations, roads);
    reader.close();
    return roads.take();
}

// A segment (j, j + 1) of a way is kept when both ends have valid locations.
inline bool segment_kept(const std::vector<osmium::Location>& loc, std::size_t j) {
    return loc[j].valid() && loc[j + 1].valid();
}

struct RefKey {
    uint64_t id;
    std::size_t ref;
};

// Stable LSD radix sort by id, 11 bits per pass, only as many passes as the
// largest id needs (OSM ids have about 34 bits today).
void radix_sort_by_id(std::vector<RefKey>& items) {
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    uint64_t max_id = 0;
    for (const RefKey& r : items) max_id = r.id > max_id ? r.id : max_id;
    std::vector<RefKey> buffer(items.size());
    std::vector<std::size_t> count(kBuckets);
    for (unsigned shift = 0; shift < 64 && (max_id >> shift) != 0; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        for (const RefKey& r : items) ++count[(r.id >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = sum;
            sum += here;
        }
        for (const RefKey& r : items) buffer[count[(r.id >> shift) & (kBuckets - 1)]++] = r;
        items.swap(buffer);
    }
}

// Node numbers: every reference that ends a kept segment gets the number of its
// OSM id, ids numbered in ascending order. The coordinate of an id is that of its
// last such reference in file order (all of them agree unless a node appears twice
// in the file).
struct Numbering {
    std::vector<uint32_t> ref_node;  // per reference; unset for references no kept segment ends
    std::vector<Coord> coords;       // per node
};

Numbering number_nodes(const RoadData& data, const std::string& op) {
    const auto& loc = data.ref_locations;
    std::size_t used = 0;
    auto for_each_used_ref = [&](auto&& visit) {
        std::size_t begin = 0;
        for (const RoadWay& way : data.ways) {
            for (std::size_t j = begin; j < way.refs_end; ++j) {
                const bool ends_previous = j > begin && segment_kept(loc, j - 1);
                const bool starts_next = j + 1 < way.refs_end && segment_kept(loc, j);
                if (ends_previous || starts_next) visit(j);
            }
            begin = way.refs_end;
        }
    };
    for_each_used_ref([&](std::size_t) { ++used; });
    std::vector<RefKey> items;
    items.reserve(used);
    for_each_used_ref([&](std::size_t j) {
        items.push_back(RefKey{static_cast<uint64_t>(data.ref_ids[j]), j});
    });
    radix_sort_by_id(items);

    Numbering numbering;
    numbering.ref_node.assign(loc.size(), INVALID_NODE);
    uint32_t next = 0;
    for (std::size_t i = 0; i < items.size();) {
        if (next == INVALID_NODE)
            throw std::length_error(op + ": at most 4294967294 road nodes");
        std::size_t end = i;
        while (end < items.size() && items[end].id == items[i].id) {
            numbering.ref_node[items[end].ref] = next;
            ++end;
        }
        numbering.coords.push_back(to_coord(loc[items[end - 1].ref]));
        ++next;
        i = end;
    }
    return numbering;
}

// The values of one encoded tag set, by key.
struct DecodedTags {
    std::array<std::string_view, kTagKeys> value{};
    uint8_t mask = 0;
};

DecodedTags decode_tags(const std::string& encoded) {
    DecodedTags out;
    std::size_t i = 0;
    while (i < encoded.size()) {
        const auto k = static_cast<uint8_t>(encoded[i++]);
        const std::size_t end = encoded.find('\0', i);
        out.value[k] = std::string_view(encoded).substr(i, end - i);
        out.mask = static_cast<uint8_t>(out.mask | (1u << k));
        i = end + 1;
    }
    return out;
}

// Builds the CSR graph (and, when `metadata` is given, its tag columns) from the
// ways in file order: a counting pass over the sources, prefix sums, and a
// placement pass in raw edge order, so each node's edges keep that order.
std::unique_ptr<ArrayGraph> build_graph(RoadData data, EdgeMetadata* metadata, const std::string& op) {
    Numbering numbering = number_nodes(data, op);
    // Ids are not needed past numbering; give their memory back before the graph grows.
    std::vector<osmium::object_id_type>().swap(data.ref_ids);

    const auto& loc = data.ref_locations;
    const auto& node = numbering.ref_node;
    const std::size_t n = numbering.coords.size();

    std::vector<uint32_t> offsets(n + 1, 0);
    uint64_t m = 0;
    uint8_t key_mask = 0;
    std::vector<uint8_t> tag_set_mask;
    if (metadata) {
        tag_set_mask.resize(data.tag_sets.size());
        for (std::size_t t = 0; t < data.tag_sets.size(); ++t)
            tag_set_mask[t] = decode_tags(data.tag_sets[t]).mask;
    }
    std::size_t begin = 0;
    for (const RoadWay& way : data.ways) {
        bool any_kept = false;
        for (std::size_t j = begin; j + 1 < way.refs_end; ++j) {
            if (!segment_kept(loc, j)) continue;
            any_kept = true;
            ++offsets[std::size_t{node[j]} + 1];
            ++m;
            if (way.two_way) {
                ++offsets[std::size_t{node[j + 1]} + 1];
                ++m;
            }
        }
        if (metadata && any_kept) key_mask = static_cast<uint8_t>(key_mask | tag_set_mask[way.tag_set]);
        begin = way.refs_end;
    }
    if (m > 0xFFFFFFFFull) throw std::length_error(op + ": at most 4294967295 road edges, got " + std::to_string(m));
    for (std::size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];

    std::array<std::size_t, kTagKeys> column_of{};
    if (metadata) {
        for (uint8_t k = 0; k < kTagKeys; ++k) {
            if (!(key_mask & (1u << k))) continue;
            column_of[k] = metadata->keys.size();
            metadata->keys.emplace_back(kTagKeyNames[k]);
        }
        metadata->columns.resize(metadata->keys.size());
        for (auto& column : metadata->columns) column.resize(m);
    }

    std::vector<uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<uint32_t> targets(m);
    std::vector<double> weights(m);
    DecodedTags tags;
    auto place = [&](uint32_t from, uint32_t to, double weight) {
        const uint32_t p = cursor[from]++;
        targets[p] = to;
        weights[p] = weight;
        if (!metadata) return;
        for (uint8_t k = 0; k < kTagKeys; ++k)
            if (tags.mask & (1u << k)) metadata->columns[column_of[k]][p].assign(tags.value[k]);
    };
    begin = 0;
    for (const RoadWay& way : data.ways) {
        if (metadata) tags = decode_tags(data.tag_sets[way.tag_set]);
        const double metres_per_second = way.speed_kmh / 3.6;
        for (std::size_t j = begin; j + 1 < way.refs_end; ++j) {
            if (!segment_kept(loc, j)) continue;
            const double length_m = segment_haversine_m(to_coord(loc[j]), to_coord(loc[j + 1]));
            const double weight = length_m / metres_per_second;
            if (!std::isfinite(weight))
                throw std::invalid_argument(op + ": the travel time of a " + shortest_text(length_m) +
                                            " m segment at " + shortest_text(way.speed_kmh) +
                                            " km/h is not finite (speed too small)");
            place(node[j], node[j + 1], weight);
            if (way.two_way) place(node[j + 1], node[j], weight);
        }
        begin = way.refs_end;
    }
    return std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                        std::move(numbering.coords));
}

}  // namespace

std::unique_ptr<ArrayGraph> load_osm_graph(const OSMConfig& config) {
    const std::string op = "load_osm_graph";
    check_path(config.pbf_path, op);
    check_profile(config.speed_profile, op);
    return build_graph(read_roads(config, false), nullptr, op);
}

OsmGraphWithMetadata load_osm_graph_with_metadata(const OSMConfig& config) {
    const std::string op = "load_osm_graph_with_metadata";
    check_path(config.pbf_path, op);
    check_profile(config.speed_profile, op);
    OsmGraphWithMetadata result;
    result.graph = build_graph(read_roads(config, true), &result.metadata, op);
    return result;
}

}  // namespace nubrix
