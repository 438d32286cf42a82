#include "loaders/osm.h"

#include <osmium/index/index.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/memory/buffer.hpp>
#include <osmium/osm/entity.hpp>
#include <osmium/osm/location.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/way.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/file_path.h"
#include "core/geometry.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

constexpr double kEarthDiameterM = 12742000.0;
constexpr double kFixedPointPerDegree = 10000000.0;  // osmium::Location's 1e-7 degree units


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

// No segment is longer than half the earth's circumference.
constexpr double kLongestSegmentM = kEarthDiameterM * 1.5707963267948966;

// A speed of zero gives infinite travel times (NaN on zero-length segments), a
// negative one negative times: none of them is a weight a graph may hold. Speeds
// so small that the longest segment's time overflows are refused with them, so
// every weight computed later is finite.
void check_profile(const std::unordered_map<std::string, double>& profile, const std::string& op) {
    for (const auto& [highway, kmh] : profile)
        if (!(std::isfinite(kmh) && kmh > 0.0 && std::isfinite(kLongestSegmentM / (kmh / 3.6))))
            throw std::invalid_argument(op + ": speed_profile[\"" + highway +
                                        "\"] must be finite and > 0 km/h, got " + shortest_text(kmh) +
                                        " (travel times would be infinite, NaN or negative)");
}

// The captured tag keys, indexed in ascending byte order, which is the order of
// the metadata keys.
enum TagKey : uint8_t { kBridge, kHighway, kLanes, kMaxspeed, kName, kRef, kSurface, kTunnel, kTagKeys };
constexpr std::array<const char*, kTagKeys> kTagKeyNames = {
    "bridge", "highway", "lanes", "maxspeed", "name", "ref", "surface", "tunnel"};

// A kept road way: its node references are [previous way's refs_end, refs_end) in
// RoadData::ref_entry.
struct RoadWay {
    std::size_t refs_end = 0;
    double speed_kmh = 0.0;
    uint32_t tag_set = 0;   // index into RoadData::tag_sets (metadata loads only)
    bool two_way = false;   // a reverse edge follows each forward edge
};

// An array that grows by fixed chunks of 2^16 elements. The large arrays of a
// load (a country's node locations reach gigabytes) grow while the file is read,
// and a std::vector's doubling would hold the old and the new copy at once and
// leave up to half of the final one unused.
template <typename T>
class ChunkedArray {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return chunks_[i >> kShift][i & kMask]; }
    const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & kMask]; }
    const T& back() const { return (*this)[size_ - 1]; }

    void push_back(const T& value) {
        resize(size_ + 1);
        (*this)[size_ - 1] = value;
    }
    // Grows (never shrinks) to `n` elements; new ones are default-constructed.
    void resize(std::size_t n) {
        while ((chunks_.size() << kShift) < n) chunks_.push_back(std::make_unique<T[]>(kChunk));
        size_ = std::max(size_, n);
    }

private:
    static constexpr unsigned kShift = 16;
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;
    static constexpr std::size_t kMask = kChunk - 1;
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t size_ = 0;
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

private:
    std::vector<uint64_t> first_;
    unsigned shift_ = 0;
};

// The node locations of the file, (id, location) sorted by id.
//
// Every reference of every way is looked up here, which makes this the hottest
// loop of a load: a binary search over tens of millions of entries costs several
// cache misses per lookup, a bucket of IdBuckets one or two. 16 bytes per node of
// the file, plus about 2 for the buckets. Negative ids are never stored (a way that
// references one fails as for a missing node).
class NodeLocations {
public:
    static constexpr std::size_t npos = ~std::size_t{0};

    void add(uint64_t id, osmium::Location location) {
        if (!entries_.empty() && id < entries_.back().id) sorted_ = false;
        entries_.push_back(Entry{id, location});
        ready_ = false;
    }

    bool needs_sort() const { return !sorted_; }

    // Sorts when ids arrived out of order (stably, so a node given twice keeps its
    // first location) and rebuilds the buckets after new entries.
    void prepare() {
        if (ready_) return;
        if (!sorted_) {
            std::vector<Entry> all(entries_.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = entries_[i];
            std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
            for (std::size_t i = 0; i < all.size(); ++i) entries_[i] = all[i];
            sorted_ = true;
        }
        buckets_.build(entries_.size(), [this](std::size_t i) { return entries_[i].id; });
        ready_ = true;
    }

    // Position of the first entry of `id`, or npos. Precondition: prepare() since
    // the last add().
    std::size_t find(uint64_t id) const noexcept {
        auto [first, last] = buckets_.range(id);
        while (last - first > 8) {
            const std::size_t mid = first + (last - first) / 2;
            if (entries_[mid].id < id) first = mid + 1; else last = mid + 1;
        }
        for (; first < last; ++first)
            if (entries_[first].id >= id) return entries_[first].id == id ? first : npos;
        return npos;
    }

    std::size_t size() const { return entries_.size(); }
    uint64_t id(std::size_t pos) const { return entries_[pos].id; }
    osmium::Location location(std::size_t pos) const { return entries_[pos].location; }

private:
    struct Entry {
        uint64_t id = 0;
        osmium::Location location;
    };
    ChunkedArray<Entry> entries_;
    IdBuckets buckets_;
    bool sorted_ = true;
    bool ready_ = false;
};

// What reading keeps: the node references of each kept road way once (as
// positions in NodeLocations, not once per segment) and, for metadata loads, each
// distinct combination of captured tags once.
struct RoadData {
    std::vector<RoadWay> ways;
    ChunkedArray<uint64_t> ref_entry;
    // Tag set encoding: for each present key in TagKey order, the key's index as
    // one byte, the value, and a NUL (OSM values are C strings without NULs).
    std::vector<std::string> tag_sets;
};

struct ReadResult {
    NodeLocations nodes;
    RoadData data;
};

// Reads the entities of a file in file order: nodes are stored by id; ways get
// the locations of their node references, and those of road ways are kept.
//
// The rules are those of libosmium's NodeLocationsForWays (every way of the file,
// road or not, must find a defined location for each of its nodes among the nodes
// read before it, else osmium::not_found "location for one or more nodes not found
// in node location index") followed by the road rules. To use more than one core
// on that work, ways are handled a run at a time: a run of consecutive ways (up to
// about a million references) is classified and looked up in parallel, then
// recorded in file order, before the next node is stored.
class RoadReader {
public:
    RoadReader(const std::unordered_map<std::string, double>& profile, bool bidirectional,
               bool capture_tags)
        : profile_(profile), bidirectional_(bidirectional), capture_tags_(capture_tags) {}

    void read(osmium::io::Reader& reader) {
        while (osmium::memory::Buffer buffer = reader.read()) {
            for (const osmium::OSMEntity& entity : buffer.select<osmium::OSMEntity>()) {
                if (entity.type() == osmium::item_type::node) {
                    flush_ways();
                    const auto& node = static_cast<const osmium::Node&>(entity);
                    if (node.id() >= 0) result_.nodes.add(static_cast<uint64_t>(node.id()), node.location());
                } else if (entity.type() == osmium::item_type::way) {
                    const auto& way = static_cast<const osmium::Way&>(entity);
                    run_.push_back(&way);
                    run_refs_ += way.nodes().size();
                }
            }
            // The reader's buffers are small; ways of several of them make one run,
            // their buffers kept until it is done.
            if (!run_.empty()) held_.push_back(std::move(buffer));
            if (run_refs_ >= kRunRefs) flush_ways();
        }
        flush_ways();
    }

    ReadResult take() {
        RoadData& data = result_.data;
        data.tag_sets.resize(tag_set_ids_.size());
        while (!tag_set_ids_.empty()) {
            auto node = tag_set_ids_.extract(tag_set_ids_.begin());
            data.tag_sets[node.mapped()] = std::move(node.key());
        }
        return std::move(result_);
    }

private:
    struct WayClass {
        double speed_kmh = 0.0;
        bool road = false;
        bool two_way = false;
    };

    // The road rules: a way is a road when its first "highway" value is in the
    // profile (exactly) and it has two references; it is one-way when "oneway" is
    // exactly "yes", "1" or "true", and always for motorway and motorway_link.
    WayClass classify(const osmium::Way& way) const {
        const osmium::TagList& tags = way.tags();
        const char* highway = tags.get_value_by_key("highway");
        if (highway == nullptr || way.nodes().size() < 2) return {};
        const auto speed = profile_.find(std::string(highway));
        if (speed == profile_.end()) return {};
        bool one_way = false;
        if (const char* oneway = tags.get_value_by_key("oneway"))
            one_way = std::strcmp(oneway, "yes") == 0 || std::strcmp(oneway, "1") == 0 ||
                      std::strcmp(oneway, "true") == 0;
        if (std::strcmp(highway, "motorway") == 0 || std::strcmp(highway, "motorway_link") == 0)
            one_way = true;
        return {speed->second, true, !one_way && bidirectional_};
    }

    void flush_ways() {
        if (run_.empty()) return;
        NodeLocations& nodes = result_.nodes;
        RoadData& data = result_.data;
        ParallelErrors errors;
        if (nodes.needs_sort()) {
            // Nodes came out of id order: entries are about to move, so the recorded
            // references are held by id while they do.
            for (std::size_t j = 0; j < data.ref_entry.size(); ++j)
                data.ref_entry[j] = nodes.id(static_cast<std::size_t>(data.ref_entry[j]));
            nodes.prepare();
            const auto count = static_cast<int64_t>(data.ref_entry.size());
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (count > 100000)
            for (int64_t j = 0; j < count; ++j) {
                errors.run([&] {
                    uint64_t& e = data.ref_entry[static_cast<std::size_t>(j)];
                    e = nodes.find(e);
                });
            }
            errors.rethrow();
        }
        nodes.prepare();

        const std::size_t count = run_.size();
        const bool parallel = run_refs_ > 4096;
        classes_.assign(count, WayClass{});
        const auto ways = static_cast<int64_t>(count);
#pragma omp parallel for schedule(dynamic, 64) num_threads(max_threads()) if (parallel)
        for (int64_t i = 0; i < ways; ++i)
            errors.run([&] { classes_[static_cast<std::size_t>(i)] = classify(*run_[static_cast<std::size_t>(i)]); });
        errors.rethrow();

        // Road ways are recorded in file order; tag sets are interned one by one.
        out_.assign(count, 0);
        std::size_t next = data.ref_entry.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (!classes_[i].road) continue;
            out_[i] = next;
            next += run_[i]->nodes().size();
            RoadWay road;
            road.refs_end = next;
            road.speed_kmh = classes_[i].speed_kmh;
            road.two_way = classes_[i].two_way;
            if (capture_tags_) road.tag_set = intern_tags(run_[i]->tags());
            data.ways.push_back(road);
        }
        data.ref_entry.resize(next);

        std::atomic<bool> missing{false};
#pragma omp parallel for schedule(dynamic, 64) num_threads(max_threads()) if (parallel)
        for (int64_t i = 0; i < ways; ++i) {
            errors.run([&] {
                const auto w = static_cast<std::size_t>(i);
                std::size_t out = out_[w];
                for (const osmium::NodeRef& ref : run_[w]->nodes()) {
                    const std::size_t pos = ref.ref() < 0 ? NodeLocations::npos
                                                          : nodes.find(static_cast<uint64_t>(ref.ref()));
                    if (pos == NodeLocations::npos || !nodes.location(pos)) {
                        missing.store(true, std::memory_order_relaxed);
                        return;
                    }
                    if (classes_[w].road) data.ref_entry[out++] = pos;
                }
            });
        }
        errors.rethrow();
        run_.clear();
        run_refs_ = 0;
        held_.clear();
        if (missing.load()) throw osmium::not_found{"location for one or more nodes not found in node location index"};
    }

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
    ReadResult result_;
    // Ways read since the last node, not yet handled, and the buffers they are in.
    static constexpr std::size_t kRunRefs = std::size_t{1} << 20;
    std::vector<const osmium::Way*> run_;
    std::size_t run_refs_ = 0;
    std::vector<osmium::memory::Buffer> held_;
    std::vector<WayClass> classes_;
    std::vector<std::size_t> out_;
    std::unordered_map<std::string, uint32_t> tag_set_ids_;
    std::string encoded_;
};

ReadResult read_roads(const OSMConfig& config, bool capture_tags) {
    osmium::io::File file{config.pbf_path};
    osmium::io::Reader reader{file};
    RoadReader roads{config.speed_profile, config.bidirectional, capture_tags};
    roads.read(reader);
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
    if (data.ref_entry.size() > 50000)
    for (int64_t w = 0; w < way_count; ++w) errors.run([&] { body(static_cast<std::size_t>(w)); });
    errors.rethrow();
}

std::size_t refs_begin(const RoadData& data, std::size_t w) { return w == 0 ? 0 : data.ways[w - 1].refs_end; }

// Node numbers: the ids of the nodes that end a kept segment (one whose two ends
// have valid locations), numbered in ascending order, with their coordinates.
struct Numbering {
    std::vector<uint32_t> ref_node;  // per reference; INVALID_NODE where no kept segment ends
    std::vector<Coord> coords;       // per node
    std::vector<uint8_t> kept;       // per reference: a kept segment starts here
};

Numbering number_nodes(const NodeLocations& nodes, const RoadData& data, const std::string& op) {
    const std::size_t refs = data.ref_entry.size();
    Numbering numbering;
    numbering.kept.assign(refs, 0);
    for_each_way_parallel(data, [&](std::size_t w) {
        const std::size_t end = data.ways[w].refs_end;
        std::size_t j = refs_begin(data, w);
        bool valid = nodes.location(static_cast<std::size_t>(data.ref_entry[j])).valid();
        for (; j + 1 < end; ++j) {
            const bool next_valid = nodes.location(static_cast<std::size_t>(data.ref_entry[j + 1])).valid();
            numbering.kept[j] = valid && next_valid;
            valid = next_valid;
        }
    });
    auto used = [&](std::size_t j, std::size_t begin) { return numbering.kept[j] || (j > begin && numbering.kept[j - 1]); };

    // Mark the entries of used nodes in a bitmap, then number them in entry (= id)
    // order: a node's number is the count of marked entries before it.
    const std::size_t words = (nodes.size() + 63) / 64;
    std::vector<std::atomic<uint64_t>> marked(words);
    for_each_way_parallel(data, [&](std::size_t w) {
        const std::size_t first = refs_begin(data, w);
        for (std::size_t j = first; j < data.ways[w].refs_end; ++j) {
            if (!used(j, first)) continue;
            const auto e = static_cast<std::size_t>(data.ref_entry[j]);
            marked[e >> 6].fetch_or(uint64_t{1} << (e & 63), std::memory_order_relaxed);
        }
    });
    uint64_t distinct = 0;
    for (const auto& word : marked) distinct += static_cast<uint64_t>(__builtin_popcountll(word.load()));
    if (distinct >= INVALID_NODE)
        throw std::length_error(op + ": at most 4294967294 road nodes, got " + std::to_string(distinct));
    std::vector<uint32_t> before(words);  // marked entries in the words before
    numbering.coords.resize(static_cast<std::size_t>(distinct));
    uint32_t next = 0;
    for (std::size_t w = 0; w < words; ++w) {
        before[w] = next;
        for (uint64_t bits = marked[w].load(); bits != 0; bits &= bits - 1)
            numbering.coords[next++] = to_coord(nodes.location(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
    }

    numbering.ref_node.assign(refs, INVALID_NODE);
    for_each_way_parallel(data, [&](std::size_t w) {
        const std::size_t first = refs_begin(data, w);
        for (std::size_t j = first; j < data.ways[w].refs_end; ++j) {
            if (!used(j, first)) continue;
            const auto e = static_cast<std::size_t>(data.ref_entry[j]);
            const uint64_t lower = marked[e >> 6].load(std::memory_order_relaxed) & ((uint64_t{1} << (e & 63)) - 1);
            numbering.ref_node[j] = before[e >> 6] + static_cast<uint32_t>(__builtin_popcountll(lower));
        }
    });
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

// One column per key of `key_mask` (ascending), entry p the value of that key in
// the tag set of CSR position p, "" where the set lacks it. The columns are
// allocated side by side (first touching memory is page-fault bound, and faults
// on several threads overlap), then filled in parallel, each position by one
// thread, from a table of every tag set's values by column.
void fill_metadata(const std::vector<std::string>& tag_sets, uint8_t key_mask,
                   const std::vector<uint32_t>& position_tags, EdgeMetadata& metadata) {
    std::vector<uint8_t> key_of_column;
    for (uint8_t k = 0; k < kTagKeys; ++k) {
        if (!(key_mask & (1u << k))) continue;
        key_of_column.push_back(k);
        metadata.keys.emplace_back(kTagKeyNames[k]);
    }
    const std::size_t columns = key_of_column.size();
    std::vector<std::string_view> value(tag_sets.size() * columns);  // [tag set * columns + column]
    for (std::size_t t = 0; t < tag_sets.size(); ++t) {
        const DecodedTags tags = decode_tags(tag_sets[t]);
        for (std::size_t c = 0; c < columns; ++c) value[t * columns + c] = tags.value[key_of_column[c]];
    }
    const std::size_t m = position_tags.size();
    metadata.columns.resize(columns);
    ParallelErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(max_threads()) if (m > 20000)
    for (int64_t c = 0; c < static_cast<int64_t>(columns); ++c)
        errors.run([&] { metadata.columns[static_cast<std::size_t>(c)].resize(m); });
    errors.rethrow();
    const auto count = static_cast<int64_t>(m);
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (m > 20000)
    for (int64_t p = 0; p < count; ++p) {
        errors.run([&] {
            const auto pos = static_cast<std::size_t>(p);
            const std::string_view* row = value.data() + std::size_t{position_tags[pos]} * columns;
            for (std::size_t c = 0; c < columns; ++c)
                if (!row[c].empty()) metadata.columns[c][pos].assign(row[c]);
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
std::unique_ptr<ArrayGraph> build_graph(ReadResult read, EdgeMetadata* metadata, const std::string& op) {
    RoadData& data = read.data;
    Numbering numbering = number_nodes(read.nodes, data, op);
    // The file's node locations and the reference positions are done with.
    read.nodes = NodeLocations{};
    data.ref_entry = ChunkedArray<uint64_t>{};
    const auto& node = numbering.ref_node;
    const auto& kept = numbering.kept;
    const auto& coords = numbering.coords;
    const std::size_t n = coords.size();

    uint64_t m = 0;
    uint8_t key_mask = 0;
    std::vector<uint8_t> tag_set_mask(metadata ? data.tag_sets.size() : 0);
    for (std::size_t t = 0; t < tag_set_mask.size(); ++t) tag_set_mask[t] = decode_tags(data.tag_sets[t]).mask;
    std::size_t begin = 0;
    for (const RoadWay& way : data.ways) {
        std::size_t segments = 0;
        for (std::size_t j = begin; j + 1 < way.refs_end; ++j) segments += kept[j];
        m += way.two_way ? 2 * segments : segments;
        if (metadata && segments > 0) key_mask = static_cast<uint8_t>(key_mask | tag_set_mask[way.tag_set]);
        begin = way.refs_end;
    }
    if (m > 0xFFFFFFFFull)
        throw std::length_error(op + ": at most 4294967295 road edges, got " + std::to_string(m));

    const int parts = m > 100000 ? std::max(1, max_threads()) : 1;
    auto part_range = [&](int t) {
        return std::pair<uint32_t, uint32_t>{
            static_cast<uint32_t>(n * static_cast<std::size_t>(t) / static_cast<std::size_t>(parts)),
            static_cast<uint32_t>(n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(parts))};
    };
    ParallelErrors errors;

    // offsets[a + 1] = out-degree of a, then prefix sums.
    std::vector<uint32_t> offsets(n + 1, 0);
#pragma omp parallel for schedule(static, 1) num_threads(parts)
    for (int t = 0; t < parts; ++t) {
        errors.run([&] {
            const auto [lo, hi] = part_range(t);
            std::size_t first = 0;
            for (const RoadWay& way : data.ways) {
                for (std::size_t j = first; j + 1 < way.refs_end; ++j) {
                    if (!kept[j]) continue;
                    if (node[j] >= lo && node[j] < hi) ++offsets[std::size_t{node[j]} + 1];
                    if (way.two_way && node[j + 1] >= lo && node[j + 1] < hi) ++offsets[std::size_t{node[j + 1]} + 1];
                }
                first = way.refs_end;
            }
        });
    }
    errors.rethrow();
    for (std::size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];

    // Placement in raw order. offsets[a] serves as a's write cursor and ends at
    // the start of row a + 1, so shifting the array by one restores it. The weight,
    // length_m / (speed_kmh / 3.6), is computed by the thread that places the edge
    // (twice for a two-way segment whose ends lie in different parts).
    std::vector<uint32_t> targets(m);
    std::vector<double> weights(m);
    std::vector<uint32_t> position_tags(metadata ? m : 0);  // tag set of each CSR position
#pragma omp parallel for schedule(static, 1) num_threads(parts)
    for (int t = 0; t < parts; ++t) {
        errors.run([&] {
            const auto [lo, hi] = part_range(t);
            std::size_t first = 0;
            for (const RoadWay& way : data.ways) {
                const double metres_per_second = way.speed_kmh / 3.6;
                for (std::size_t j = first; j + 1 < way.refs_end; ++j) {
                    if (!kept[j]) continue;
                    const uint32_t a = node[j];
                    const uint32_t b = node[j + 1];
                    const bool forward = a >= lo && a < hi;
                    const bool reverse = way.two_way && b >= lo && b < hi;
                    if (!forward && !reverse) continue;
                    const double weight = haversine_m(coords[a], coords[b]) / metres_per_second;
                    if (forward) {
                        const uint32_t p = offsets[a]++;
                        targets[p] = b;
                        weights[p] = weight;
                        if (metadata) position_tags[p] = way.tag_set;
                    }
                    if (reverse) {
                        const uint32_t p = offsets[b]++;
                        targets[p] = a;
                        weights[p] = weight;
                        if (metadata) position_tags[p] = way.tag_set;
                    }
                }
                first = way.refs_end;
            }
        });
    }
    errors.rethrow();
    for (std::size_t i = n; i > 0; --i) offsets[i] = offsets[i - 1];
    offsets[0] = 0;
    std::vector<uint8_t>().swap(numbering.kept);
    std::vector<uint32_t>().swap(numbering.ref_node);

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
