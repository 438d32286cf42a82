#include "loaders/osm.h"

#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map.hpp>
#include <osmium/index/map/dummy.hpp>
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
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/file_path.h"
#include "core/parallel.h"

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

// Buckets over the high bits of ids for a sorted id array: bucket b holds the
// entries whose id >> shift is b, so a lookup searches about four entries instead
// of the whole array.
class IdBuckets {
public:
    // `id_at(i)` is the i-th of `count` ids, ascending.
    template <typename IdAt>
    void build(std::size_t count, IdAt id_at) {
        const uint64_t max_id = count == 0 ? 0 : id_at(count - 1);
        const uint64_t wanted = std::max<uint64_t>(count / 4, 1);
        shift_ = 0;
        while ((max_id >> shift_) >= wanted) ++shift_;
        first_.assign(static_cast<std::size_t>(max_id >> shift_) + 2, 0);
        std::size_t b = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const uint64_t bucket = id_at(i) >> shift_;
            while (b <= bucket) first_[b++] = i;
        }
        while (b < first_.size()) first_[b++] = count;
    }

    // The index range [first, last) that holds `id` if anything does.
    std::pair<std::size_t, std::size_t> range(uint64_t id) const noexcept {
        const uint64_t bucket = id >> shift_;
        if (bucket + 1 >= first_.size()) return {0, 0};
        return {static_cast<std::size_t>(first_[bucket]), static_cast<std::size_t>(first_[bucket + 1])};
    }

    std::size_t memory() const { return first_.capacity() * sizeof(uint64_t); }
    void clear() { std::vector<uint64_t>().swap(first_); }

private:
    std::vector<uint64_t> first_;
    unsigned shift_ = 0;
};

// Position of the first element of sorted [first, last) whose id is >= id.
template <typename It, typename IdOf>
It lower_bound_by_id(It first, It last, uint64_t id, IdOf id_of) {
    while (last - first > 8) {
        const It mid = first + (last - first) / 2;
        if (id_of(*mid) < id) first = mid + 1; else last = mid + 1;
    }
    while (first != last && id_of(*first) < id) ++first;
    return first;
}

// Node locations by non-negative id, for libosmium's NodeLocationsForWays.
//
// Like libosmium's sparse index it keeps (id, location) pairs sorted by id, but a
// lookup goes through IdBuckets instead of binary-searching the whole array. Every
// reference of every way is looked up, so this is the loader's hottest loop: on
// extracts of tens of millions of nodes a full binary search costs several cache
// misses per lookup, the buckets one or two. 16 bytes per node, plus about 2.
class SortedLocationIndex final
    : public osmium::index::map::Map<osmium::unsigned_object_id_type, osmium::Location> {
public:
    void set(const osmium::unsigned_object_id_type id, const osmium::Location value) final {
        if (!entries_.empty() && id < entries_.back().id) sorted_ = false;
        entries_.push_back(Entry{id, value});
        ready_ = false;
    }

    osmium::Location get(const osmium::unsigned_object_id_type id) const final {
        const osmium::Location value = get_noexcept(id);
        if (!value) throw osmium::not_found{id};
        return value;
    }

    // Fast after prepare(); correct without it as long as the entries are sorted.
    osmium::Location get_noexcept(const osmium::unsigned_object_id_type id) const noexcept final {
        std::size_t first = 0;
        std::size_t last = entries_.size();
        if (ready_) std::tie(first, last) = buckets_.range(id);
        const auto it = lower_bound_by_id(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                                          entries_.begin() + static_cast<std::ptrdiff_t>(last), id,
                                          [](const Entry& e) { return e.id; });
        if (it == entries_.begin() + static_cast<std::ptrdiff_t>(last) || it->id != id) return osmium::Location{};
        return it->location;
    }

    std::size_t size() const final { return entries_.size(); }
    std::size_t used_memory() const final { return entries_.capacity() * sizeof(Entry) + buckets_.memory(); }
    void clear() final {
        std::vector<Entry>().swap(entries_);
        buckets_.clear();
        sorted_ = true;
        ready_ = false;
    }
    void sort() final { prepare(); }

    // Sorts when ids arrived out of order (stably, so a node given twice keeps
    // its first location) and rebuilds the buckets after new entries.
    void prepare() {
        if (ready_) return;
        if (!sorted_) {
            std::stable_sort(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; });
            sorted_ = true;
        }
        buckets_.build(entries_.size(), [this](std::size_t i) { return entries_[i].id; });
        ready_ = true;
    }

private:
    struct Entry {
        osmium::unsigned_object_id_type id;
        osmium::Location location;
    };
    std::vector<Entry> entries_;
    IdBuckets buckets_;
    bool sorted_ = true;
    bool ready_ = false;
};

// libosmium's location handler over the index above. Negative ids are never
// stored, so a way that references one fails as for a missing node. The index is
// made ready before each way is given its locations.
class WayLocations : public osmium::handler::Handler {
public:
    using NegativeIds = osmium::index::map::Dummy<osmium::unsigned_object_id_type, osmium::Location>;

    void node(const osmium::Node& node) { locations_.node(node); }
    void way(osmium::Way& way) {
        positive_ids_.prepare();
        locations_.way(way);
    }

private:
    SortedLocationIndex positive_ids_;
    NegativeIds negative_ids_;
    osmium::handler::NodeLocationsForWays<SortedLocationIndex, NegativeIds> locations_{positive_ids_,
                                                                                     negative_ids_};
};

// Reads the file once through libosmium. The node locations live only for the
// read, so their memory is returned before the graph is built.
RoadData read_roads(const OSMConfig& config, bool capture_tags) {
    osmium::io::File file{config.pbf_path};
    osmium::io::Reader reader{file};
    auto locations = std::make_unique<WayLocations>();
    RoadHandler roads{config.speed_profile, config.bidirectional, capture_tags};
    osmium::apply(reader, *locations, roads);
    reader.close();
    return roads.take();
}

// Runs body(w) for every way, in parallel when there are enough references.
// Bodies must only write slots of their own way.
template <typename Body>
void for_each_way_parallel(const RoadData& data, Body body) {
    const auto way_count = static_cast<int64_t>(data.ways.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 256) num_threads(max_threads()) \
    if (data.ref_locations.size() > 50000)
    for (int64_t w = 0; w < way_count; ++w) errors.run([&] { body(static_cast<std::size_t>(w)); });
    errors.rethrow();
}

std::size_t refs_begin(const RoadData& data, std::size_t w) { return w == 0 ? 0 : data.ways[w - 1].refs_end; }

// A segment (j, j + 1) of a way is kept when both ends have valid locations.
inline bool segment_kept(const std::vector<osmium::Location>& loc, std::size_t j) {
    return loc[j].valid() && loc[j + 1].valid();
}

// Whether reference j (of a way spanning [begin, end)) ends a kept segment.
inline bool ref_used(const std::vector<osmium::Location>& loc, std::size_t begin, std::size_t end,
                     std::size_t j) {
    return (j > begin && segment_kept(loc, j - 1)) || (j + 1 < end && segment_kept(loc, j));
}

// Stable LSD radix sort with as few passes of at most 11 bits as the largest
// value needs (OSM ids have about 34 bits today). Each pass counts and scatters
// in parallel: thread t owns a fixed slice of the input and, within every digit,
// the output range after the slices before it, so the order is that of a
// sequential sort whatever the thread count.
void radix_sort(std::vector<uint64_t>& values) {
    const std::size_t n = values.size();
    uint64_t max_value = 0;
    for (const uint64_t v : values) max_value = std::max(max_value, v);
    unsigned bits = 0;
    while (bits < 64 && (max_value >> bits) != 0) ++bits;
    if (bits == 0) return;
    const unsigned passes = (bits + 10) / 11;
    const unsigned digit_bits = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    const int parts = n > (std::size_t{1} << 16) ? std::max(1, max_threads()) : 1;
    auto slice = [&](int t) {
        return std::pair<std::size_t, std::size_t>{n * static_cast<std::size_t>(t) / static_cast<std::size_t>(parts),
                                                   n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(parts)};
    };
    std::vector<uint64_t> buffer(n);
    std::vector<std::size_t> next(static_cast<std::size_t>(parts) * buckets);
    ParallelErrors errors;
    for (unsigned pass = 0, shift = 0; pass < passes; ++pass, shift += digit_bits) {
        auto digit = [&](uint64_t v) { return static_cast<std::size_t>((v >> shift) & (buckets - 1)); };
        std::fill(next.begin(), next.end(), 0);
#pragma omp parallel for schedule(static, 1) num_threads(parts)
        for (int t = 0; t < parts; ++t) {
            errors.run([&] {
                std::size_t* count = next.data() + static_cast<std::size_t>(t) * buckets;
                const auto [lo, hi] = slice(t);
                for (std::size_t i = lo; i < hi; ++i) ++count[digit(values[i])];
            });
        }
        errors.rethrow();
        std::size_t sum = 0;
        for (std::size_t d = 0; d < buckets; ++d)
            for (int t = 0; t < parts; ++t) sum += std::exchange(next[static_cast<std::size_t>(t) * buckets + d], sum);
#pragma omp parallel for schedule(static, 1) num_threads(parts)
        for (int t = 0; t < parts; ++t) {
            errors.run([&] {
                std::size_t* cursor = next.data() + static_cast<std::size_t>(t) * buckets;
                const auto [lo, hi] = slice(t);
                for (std::size_t i = lo; i < hi; ++i) buffer[cursor[digit(values[i])]++] = values[i];
            });
        }
        errors.rethrow();
        values.swap(buffer);
    }
}

// Node numbers: the OSM ids of the references that end a kept segment, numbered
// in ascending order. The coordinate of an id is that of its last such reference
// in file order (all of them agree unless a node appears twice in the file).
struct Numbering {
    std::vector<uint32_t> ref_node;  // per reference; INVALID_NODE where no kept segment ends
    std::vector<Coord> coords;       // per node
};

Numbering number_nodes(RoadData& data, const std::string& op) {
    const auto& loc = data.ref_locations;
    // The ids of used references, gathered in parallel: a count per way, prefix
    // sums, then each way fills its own range.
    std::vector<std::size_t> way_start(data.ways.size() + 1, 0);
    for_each_way_parallel(data, [&](std::size_t w) {
        std::size_t used = 0;
        for (std::size_t j = refs_begin(data, w), first = j; j < data.ways[w].refs_end; ++j)
            used += ref_used(loc, first, data.ways[w].refs_end, j);
        way_start[w + 1] = used;
    });
    for (std::size_t w = 1; w < way_start.size(); ++w) way_start[w] += way_start[w - 1];
    std::vector<uint64_t> ids(way_start.back());
    for_each_way_parallel(data, [&](std::size_t w) {
        std::size_t out = way_start[w];
        for (std::size_t j = refs_begin(data, w), first = j; j < data.ways[w].refs_end; ++j)
            if (ref_used(loc, first, data.ways[w].refs_end, j)) ids[out++] = static_cast<uint64_t>(data.ref_ids[j]);
    });
    std::vector<std::size_t>().swap(way_start);
    radix_sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() >= INVALID_NODE)
        throw std::length_error(op + ": at most 4294967294 road nodes, got " + std::to_string(ids.size()));

    // The number of a node is the rank of its id among the sorted distinct ids.
    IdBuckets buckets;
    buckets.build(ids.size(), [&](std::size_t i) { return ids[i]; });
    Numbering numbering;
    numbering.ref_node.assign(loc.size(), INVALID_NODE);
    for_each_way_parallel(data, [&](std::size_t w) {
        const std::size_t end = data.ways[w].refs_end;
        for (std::size_t j = refs_begin(data, w), first = j; j < end; ++j) {
            if (!ref_used(loc, first, end, j)) continue;
            const auto id = static_cast<uint64_t>(data.ref_ids[j]);
            const auto [lo, hi] = buckets.range(id);
            const auto it = lower_bound_by_id(ids.begin() + static_cast<std::ptrdiff_t>(lo),
                                              ids.begin() + static_cast<std::ptrdiff_t>(hi), id,
                                              [](uint64_t v) { return v; });
            numbering.ref_node[j] = static_cast<uint32_t>(it - ids.begin());
        }
    });
    numbering.coords.resize(ids.size());
    std::vector<uint64_t>().swap(ids);
    std::vector<osmium::object_id_type>().swap(data.ref_ids);

    for (std::size_t j = 0; j < loc.size(); ++j)
        if (numbering.ref_node[j] != INVALID_NODE) numbering.coords[numbering.ref_node[j]] = to_coord(loc[j]);
    return numbering;
}

constexpr double kNoSegment = -1.0;  // no kept segment starts at this reference

// The travel time of the segment that starts at each reference, kNoSegment where
// none is kept: length_m / (speed_kmh / 3.6). The trigonometry runs in parallel.
std::vector<double> segment_weights(const RoadData& data) {
    const auto& loc = data.ref_locations;
    std::vector<double> weight(loc.size(), kNoSegment);
    for_each_way_parallel(data, [&](std::size_t w) {
        const RoadWay& way = data.ways[w];
        const double metres_per_second = way.speed_kmh / 3.6;
        for (std::size_t j = refs_begin(data, w); j + 1 < way.refs_end; ++j)
            if (segment_kept(loc, j))
                weight[j] = segment_haversine_m(to_coord(loc[j]), to_coord(loc[j + 1])) / metres_per_second;
    });
    return weight;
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

// One column per key of `key_mask` (ascending), entry p the value of that key in
// the tag set of CSR position p, "" where the set lacks it. The columns are
// allocated side by side and filled in parallel, each position by one thread.
void fill_metadata(const std::vector<std::string>& tag_sets, uint8_t key_mask,
                   const std::vector<uint32_t>& position_tags, EdgeMetadata& metadata) {
    std::array<std::size_t, kTagKeys> column_of{};
    for (uint8_t k = 0; k < kTagKeys; ++k) {
        if (!(key_mask & (1u << k))) continue;
        column_of[k] = metadata.keys.size();
        metadata.keys.emplace_back(kTagKeyNames[k]);
    }
    const std::size_t m = position_tags.size();
    metadata.columns.resize(metadata.keys.size());
    const auto columns = static_cast<int64_t>(metadata.columns.size());
    const auto count = static_cast<int64_t>(m);
    ParallelErrors errors;
    // A column of m strings is tens of bytes per edge: touching it for the first
    // time is page-fault bound, and faults on several threads overlap.
#pragma omp parallel for schedule(static, 1) num_threads(max_threads()) if (m > 20000)
    for (int64_t c = 0; c < columns; ++c)
        errors.run([&] { metadata.columns[static_cast<std::size_t>(c)].resize(m); });
    errors.rethrow();
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (m > 20000)
    for (int64_t p = 0; p < count; ++p) {
        errors.run([&] {
            const auto pos = static_cast<std::size_t>(p);
            const DecodedTags tags = decode_tags(tag_sets[position_tags[pos]]);
            for (uint8_t k = 0; k < kTagKeys; ++k)
                if (tags.mask & (1u << k)) metadata.columns[column_of[k]][pos].assign(tags.value[k]);
        });
    }
    errors.rethrow();
}

// Builds the CSR graph (and, when `metadata` is given, its tag columns) from the
// ways in file order. Raw edge order: ways in file order, segments in way order,
// each forward edge followed by its reverse. A counting pass over the sources,
// prefix sums and a placement pass in raw order keep that order within each row.
// Both passes split the node range among threads: every thread scans all edges in
// raw order and handles the sources of its own range, so rows are written by one
// thread each and the result does not depend on the thread count.
std::unique_ptr<ArrayGraph> build_graph(RoadData data, EdgeMetadata* metadata, const std::string& op) {
    Numbering numbering = number_nodes(data, op);
    const std::vector<double> seg_weight = segment_weights(data);
    std::vector<osmium::Location>().swap(data.ref_locations);
    const auto& node = numbering.ref_node;
    const std::size_t n = numbering.coords.size();

    // Edge count, non-finite weights (first in file order) and metadata keys.
    uint64_t m = 0;
    uint8_t key_mask = 0;
    std::vector<uint8_t> tag_set_mask(metadata ? data.tag_sets.size() : 0);
    for (std::size_t t = 0; t < tag_set_mask.size(); ++t) tag_set_mask[t] = decode_tags(data.tag_sets[t]).mask;
    std::size_t begin = 0;
    for (const RoadWay& way : data.ways) {
        for (std::size_t j = begin; j + 1 < way.refs_end; ++j) {
            const double weight = seg_weight[j];
            if (weight == kNoSegment) continue;
            if (!std::isfinite(weight))
                throw std::invalid_argument(op + ": the travel time of a segment at " +
                                            shortest_text(way.speed_kmh) +
                                            " km/h is not finite (speed too small)");
            m += way.two_way ? 2 : 1;
            if (metadata) key_mask = static_cast<uint8_t>(key_mask | tag_set_mask[way.tag_set]);
        }
        begin = way.refs_end;
    }
    if (m > 0xFFFFFFFFull)
        throw std::length_error(op + ": at most 4294967295 road edges, got " + std::to_string(m));

    const int parts = m > 100000 ? std::max(1, max_threads()) : 1;
    // Visits the edges whose source lies in part `t`, in raw order.
    auto for_each_edge_in_part = [&](int t, auto&& visit) {
        const auto lo = static_cast<uint32_t>(n * static_cast<std::size_t>(t) / static_cast<std::size_t>(parts));
        const auto hi = static_cast<uint32_t>(n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(parts));
        std::size_t first = 0;
        for (const RoadWay& way : data.ways) {
            for (std::size_t j = first; j + 1 < way.refs_end; ++j) {
                if (seg_weight[j] == kNoSegment) continue;
                const uint32_t a = node[j];
                const uint32_t b = node[j + 1];
                if (a >= lo && a < hi) visit(a, b, seg_weight[j], way.tag_set);
                if (way.two_way && b >= lo && b < hi) visit(b, a, seg_weight[j], way.tag_set);
            }
            first = way.refs_end;
        }
    };

    std::vector<uint32_t> offsets(n + 1, 0);
    ParallelErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(parts)
    for (int t = 0; t < parts; ++t)
        errors.run([&] { for_each_edge_in_part(t, [&](uint32_t a, uint32_t, double, uint32_t) { ++offsets[a + 1]; }); });
    errors.rethrow();
    for (std::size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];

    std::vector<uint32_t> targets(m);
    std::vector<double> weights(m);
    std::vector<uint32_t> position_tags(metadata ? m : 0);  // tag set of each CSR position
    std::vector<uint32_t> cursor(offsets.begin(), offsets.end() - 1);
#pragma omp parallel for schedule(static, 1) num_threads(parts)
    for (int t = 0; t < parts; ++t) {
        errors.run([&] {
            for_each_edge_in_part(t, [&](uint32_t a, uint32_t b, double weight, uint32_t tag_set) {
                const uint32_t p = cursor[a]++;
                targets[p] = b;
                weights[p] = weight;
                if (metadata) position_tags[p] = tag_set;
            });
        });
    }
    errors.rethrow();
    std::vector<uint32_t>().swap(cursor);

    if (metadata) fill_metadata(data.tag_sets, key_mask, position_tags, *metadata);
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
