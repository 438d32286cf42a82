#include "loaders/osm.h"

#include <osmium/index/index.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/memory/buffer.hpp>
#include <osmium/osm/entity.hpp>
#include <osmium/osm/location.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/way.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/interrupt.h"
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

// The distinct tag sets of a load, each text stored once.
//
// A country has millions of road ways but far fewer distinct tag sets; a hash map
// of std::string would spend about 100 bytes of nodes and headers on each. Here a
// set costs its text (in blocks that never move) plus 16 bytes, and an
// open-addressing table of set numbers, at most half full, finds a text again.
class TagSets {
public:
    std::size_t size() const { return text_.size(); }
    std::string_view operator[](std::size_t t) const { return {text_[t], length_[t]}; }

    // The number of the set `text`, added when new. `hash` is std::hash of text.
    uint32_t intern(std::string_view text, std::size_t hash) {
        const auto h = static_cast<uint32_t>(hash);
        if (2 * (size() + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t slot = slots_[i];
            if (slot == 0) {
                slots_[i] = static_cast<uint32_t>(size() + 1);
                add(text, h);
                return static_cast<uint32_t>(size() - 1);
            }
            if (hash_[slot - 1] == h && (*this)[slot - 1] == text) return slot - 1;
        }
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;

    void add(std::string_view text, uint32_t h) {
        if (text.size() > kBlock - used_) {
            blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, text.size())));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::memcpy(at, text.data(), text.size());
        used_ += text.size();
        text_.push_back(at);
        length_.push_back(static_cast<uint32_t>(text.size()));
        hash_.push_back(h);
    }

    void grow() {
        std::vector<uint32_t> slots(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t t = 0; t < size(); ++t) {
            std::size_t i = hash_[t] & mask;
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = static_cast<uint32_t>(t + 1);
        }
        slots_.swap(slots);
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = kBlock;          // bytes used in the last block
    std::vector<const char*> text_;      // per set
    std::vector<uint32_t> length_;       // per set
    std::vector<uint32_t> hash_;         // per set, the low bits of its hash
    std::vector<uint32_t> slots_;        // set number + 1, or 0 when free
};

// Flag of a reference entry whose node's location is out of range; the rest of the
// entry is the position (positions and ids are below 2^63).
constexpr uint64_t kOutOfRange = uint64_t{1} << 63;

// What reading keeps: the node references of each kept road way once (as
// positions in NodeLocations, not once per segment) and, for metadata loads, each
// distinct combination of captured tags once.
struct RoadData {
    ChunkedArray<RoadWay> ways;
    // Position of each reference's node in NodeLocations, with kOutOfRange set
    // when its location is outside the valid range.
    ChunkedArray<uint64_t> ref_entry;
    // Tag set encoding: for each present key in TagKey order, the key's index as
    // one byte, the value, and a NUL (OSM values are C strings without NULs).
    TagSets tag_sets;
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
            poll_interrupt();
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

    ReadResult take() { return std::move(result_); }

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
            for (std::size_t j = 0; j < data.ref_entry.size(); ++j) {
                const uint64_t e = data.ref_entry[j];
                data.ref_entry[j] = nodes.id(static_cast<std::size_t>(e & ~kOutOfRange)) | (e & kOutOfRange);
            }
            nodes.prepare();
            const auto count = static_cast<int64_t>(data.ref_entry.size());
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (count > 100000)
            for (int64_t j = 0; j < count; ++j) {
                errors.run([&] {
                    uint64_t& e = data.ref_entry[static_cast<std::size_t>(j)];
                    e = nodes.find(e & ~kOutOfRange) | (e & kOutOfRange);
                });
            }
            errors.rethrow();
        }
        nodes.prepare();

        const std::size_t count = run_.size();
        const bool parallel = run_refs_ > 4096;
        classes_.assign(count, WayClass{});
        const auto ways = static_cast<int64_t>(count);
        if (capture_tags_ && encoded_.size() < count) {
            encoded_.resize(count);
            encoded_hash_.resize(count);
        }
#pragma omp parallel for schedule(dynamic, 64) num_threads(max_threads()) if (parallel)
        for (int64_t i = 0; i < ways; ++i) {
            errors.run([&] {
                const auto w = static_cast<std::size_t>(i);
                classes_[w] = classify(*run_[w]);
                if (capture_tags_ && classes_[w].road) {
                    encode_tags(run_[w]->tags(), encoded_[w]);
                    encoded_hash_[w] = std::hash<std::string_view>{}(encoded_[w]);
                }
            });
        }
        errors.rethrow();

        // Road ways are recorded in file order, and their tag sets numbered in
        // that order, so the numbers do not depend on the thread count.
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
            if (capture_tags_) road.tag_set = data.tag_sets.intern(encoded_[i], encoded_hash_[i]);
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
                    if (classes_[w].road) data.ref_entry[out++] = nodes.location(pos).valid() ? pos : pos | kOutOfRange;
                }
            });
        }
        errors.rethrow();
        run_.clear();
        run_refs_ = 0;
        held_.clear();
        if (missing.load()) throw osmium::not_found{"location for one or more nodes not found in node location index"};
    }

    // The first value of each captured key, encoded as RoadData describes.
    static void encode_tags(const osmium::TagList& tags, std::string& encoded) {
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
        encoded.clear();
        for (uint8_t k = 0; k < kTagKeys; ++k) {
            if (first[k] == nullptr) continue;
            encoded.push_back(static_cast<char>(k));
            encoded.append(first[k]);
            encoded.push_back('\0');
        }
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
    // Per way of the run: its encoded tag set and the set's hash (road ways of
    // metadata loads). The strings keep their capacity from run to run.
    std::vector<std::string> encoded_;
    std::vector<std::size_t> encoded_hash_;
};

ReadResult read_roads(const OSMConfig& config, bool capture_tags) {
    osmium::io::File file{config.pbf_path};
    osmium::io::Reader reader{file};
    RoadReader roads{config.speed_profile, config.bidirectional, capture_tags};
    roads.read(reader);
    reader.close();
    return roads.take();
}

// Hands the pages of freed heap memory back to the system. The node store's chunks
// are freed in the middle of the heap, below blocks allocated later (the reader's
// buffers, the tag sets), so the allocator keeps them; the graph's arrays are then
// mapped afresh beside them, and the load's peak would hold both.
void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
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

// Runs the tasks at once, each on its own thread (when `parallel`). Used to size
// several large arrays: first touching fresh memory is bound by page faults, and
// faults taken on different threads overlap.
void side_by_side(bool parallel, const std::vector<std::function<void()>>& tasks) {
    const auto count = static_cast<int>(tasks.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(static, 1) num_threads(std::min(count, max_threads())) if (parallel)
    for (int i = 0; i < count; ++i) errors.run(tasks[static_cast<std::size_t>(i)]);
    errors.rethrow();
}

// Node numbers: the ids of the nodes that end a kept segment (one whose two ends
// have valid locations), numbered in ascending order, with their coordinates.
//
// A segment j -> j + 1 of a way is kept exactly when both of its references have
// a number: a kept segment gives its two ends one, and a node has one only if its
// location is valid. So no per-segment flag is stored.
struct Numbering {
    std::vector<uint32_t> ref_node;  // per reference; INVALID_NODE for a node without a number
    std::vector<Coord> coords;       // per node
};

// Numbers the nodes of kept segments. The file's node locations are released once
// the coordinates are taken, and the references once numbered, so that neither is
// held beside the per-reference numbers (the load's peak is reached here).
Numbering number_nodes(NodeLocations& nodes, RoadData& data, const std::string& op) {
    const std::size_t refs = data.ref_entry.size();
    const bool parallel = refs > 50000;

    // Mark the entries of the nodes that end a kept segment in a bitmap, then
    // number them in entry (= id) order: a node's number is the count of marked
    // entries before it.
    const std::size_t words = (nodes.size() + 63) / 64;
    std::vector<std::atomic<uint64_t>> marked(words);
    auto valid = [&](std::size_t j) { return !(data.ref_entry[j] & kOutOfRange); };
    // Consecutive nodes of a way often share a word (ids close together), so the
    // bits of one word are gathered and set together, and only when not all set.
    auto set_bits = [&](std::size_t word, uint64_t bits) {
        if (bits != 0 && (marked[word].load(std::memory_order_relaxed) & bits) != bits)
            marked[word].fetch_or(bits, std::memory_order_relaxed);
    };
    for_each_way_parallel(data, [&](std::size_t w) {
        const std::size_t end = data.ways[w].refs_end;
        bool previous = false;
        bool current = valid(refs_begin(data, w));
        std::size_t word = 0;
        uint64_t bits = 0;
        for (std::size_t j = refs_begin(data, w); j < end; ++j) {
            const bool next = j + 1 < end && valid(j + 1);
            if (current && (previous || next)) {
                const auto e = static_cast<std::size_t>(data.ref_entry[j]);
                if ((e >> 6) != word) {
                    set_bits(word, bits);
                    word = e >> 6;
                    bits = 0;
                }
                bits |= uint64_t{1} << (e & 63);
            }
            previous = current;
            current = next;
        }
        set_bits(word, bits);
    });
    std::vector<uint32_t> before(words);  // marked entries in the words before
    uint64_t distinct = 0;
    for (std::size_t w = 0; w < words; ++w) {
        before[w] = static_cast<uint32_t>(distinct);  // meaningful only if the check below passes
        distinct += static_cast<uint64_t>(__builtin_popcountll(marked[w].load(std::memory_order_relaxed)));
    }
    if (distinct >= INVALID_NODE)
        throw std::length_error(op + ": at most 4294967294 road nodes, got " + std::to_string(distinct));

    Numbering numbering;
    numbering.coords.resize(static_cast<std::size_t>(distinct));
    ParallelErrors errors;
    const auto word_count = static_cast<int64_t>(words);
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (parallel)
    for (int64_t i = 0; i < word_count; ++i) {
        errors.run([&] {
            const auto w = static_cast<std::size_t>(i);
            uint32_t next = before[w];
            for (uint64_t bits = marked[w].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1)
                numbering.coords[next++] = to_coord(nodes.location(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
        });
    }
    errors.rethrow();
    nodes = NodeLocations{};
    release_free_memory();

    numbering.ref_node.resize(refs);
    const auto ref_count = static_cast<int64_t>(refs);
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (parallel)
    for (int64_t i = 0; i < ref_count; ++i) {
        errors.run([&] {
            const auto j = static_cast<std::size_t>(i);
            const uint64_t entry = data.ref_entry[j];
            if (entry & kOutOfRange) {
                numbering.ref_node[j] = INVALID_NODE;
                return;
            }
            const auto e = static_cast<std::size_t>(entry);
            const uint64_t word = marked[e >> 6].load(std::memory_order_relaxed);
            const uint64_t bit = uint64_t{1} << (e & 63);
            numbering.ref_node[j] =
                (word & bit) ? before[e >> 6] + static_cast<uint32_t>(__builtin_popcountll(word & (bit - 1)))
                             : INVALID_NODE;
        });
    }
    errors.rethrow();
    data.ref_entry = ChunkedArray<uint64_t>{};
    release_free_memory();
    return numbering;
}

// The values of one encoded tag set, by key.
struct DecodedTags {
    std::array<std::string_view, kTagKeys> value{};
    uint8_t mask = 0;
};

DecodedTags decode_tags(std::string_view encoded) {
    DecodedTags out;
    std::size_t i = 0;
    while (i < encoded.size()) {
        const auto k = static_cast<uint8_t>(encoded[i++]);
        const std::size_t end = encoded.find('\0', i);
        out.value[k] = encoded.substr(i, end - i);
        out.mask = static_cast<uint8_t>(out.mask | (1u << k));
        i = end + 1;
    }
    return out;
}

// The value of `key` in an encoded tag set, "" when it lacks the key.
std::string_view tag_value(std::string_view encoded, uint8_t key) {
    std::size_t i = 0;
    while (i < encoded.size()) {
        const auto k = static_cast<uint8_t>(encoded[i++]);
        const std::size_t end = encoded.find('\0', i);
        if (k == key) return encoded.substr(i, end - i);
        if (k > key) break;
        i = end + 1;
    }
    return {};
}

// The metadata of the keys in `key_mask` (ascending): one row per tag set, in tag
// set order (so the edges' tag set numbers are their row numbers), each value of a
// key stored once. Keys are independent, so each is built by one thread.
void build_metadata(const TagSets& tag_sets, uint8_t key_mask,
                    std::vector<uint32_t> edge_tag_set, EdgeMetadata& metadata) {
    std::vector<uint8_t> key_of_column;
    for (uint8_t k = 0; k < kTagKeys; ++k) {
        if (!(key_mask & (1u << k))) continue;
        key_of_column.push_back(k);
        metadata.keys.emplace_back(kTagKeyNames[k]);
    }
    const std::size_t columns = key_of_column.size();

    metadata.values.resize(columns);
    metadata.rows.resize(tag_sets.size() * columns);
    ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(max_threads()) if (tag_sets.size() > 10000)
    for (int64_t c = 0; c < static_cast<int64_t>(columns); ++c) {
        errors.run([&] {
            const auto column = static_cast<std::size_t>(c);
            const uint8_t key = key_of_column[column];
            std::vector<std::string>& values = metadata.values[column];
            std::unordered_map<std::string_view, uint32_t> index;
            values.emplace_back();
            index.emplace(std::string_view(), 0);
            for (std::size_t t = 0; t < tag_sets.size(); ++t) {
                const std::string_view value = tag_value(tag_sets[t], key);
                const auto [it, added] = index.try_emplace(value, static_cast<uint32_t>(values.size()));
                if (added) values.emplace_back(value);
                metadata.rows[t * columns + column] = it->second;
            }
        });
    }
    errors.rethrow();
    metadata.edge_row = std::move(edge_tag_set);
}

// Builds the CSR graph (and, when `metadata` is given, its tag metadata) from the
// ways in file order. Raw edge order: ways in file order, segments in way order,
// each forward edge followed by its reverse. A counting pass over the sources,
// prefix sums and a placement pass in raw order keep that order within each row.
// Both passes split the node range into parts: each part walks the edges in raw
// order and handles the sources in its range, so every row is written by one
// part and the result does not depend on how parts are given to threads. There
// are eight parts per thread, taken on demand: with one part per thread the whole
// pass would wait for the slowest (a core busy with other work).
std::unique_ptr<ArrayGraph> build_graph(ReadResult read, EdgeMetadata* metadata, const std::string& op) {
    RoadData& data = read.data;
    Numbering numbering = number_nodes(read.nodes, data, op);  // releases nodes and references
    const auto& node = numbering.ref_node;
    const auto& coords = numbering.coords;
    const std::size_t n = coords.size();
    auto kept = [&](std::size_t j) { return node[j] != INVALID_NODE && node[j + 1] != INVALID_NODE; };

    // Edge count, the keys of the tag sets of ways with a kept segment, and the
    // range of node numbers each way's kept segments touch (empty without one).
    std::vector<uint8_t> tag_set_mask(metadata ? data.tag_sets.size() : 0);
    for (std::size_t t = 0; t < tag_set_mask.size(); ++t) tag_set_mask[t] = decode_tags(data.tag_sets[t]).mask;
    uint64_t m = 0;
    uint8_t key_mask = 0;
    std::vector<std::pair<uint32_t, uint32_t>> way_nodes(data.ways.size());
    {
        const auto way_count = static_cast<int64_t>(data.ways.size());
        ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 256) num_threads(max_threads()) reduction(+ : m) \
    reduction(| : key_mask) if (node.size() > 50000)
        for (int64_t i = 0; i < way_count; ++i) {
            errors.run([&] {
                const auto w = static_cast<std::size_t>(i);
                const RoadWay& way = data.ways[w];
                uint64_t segments = 0;
                uint32_t low = INVALID_NODE;
                uint32_t high = 0;
                for (std::size_t j = refs_begin(data, w); j + 1 < way.refs_end; ++j) {
                    if (!kept(j)) continue;
                    ++segments;
                    low = std::min({low, node[j], node[j + 1]});
                    high = std::max({high, node[j], node[j + 1]});
                }
                way_nodes[w] = {low, high};
                m += way.two_way ? 2 * segments : segments;
                if (metadata && segments > 0) key_mask = static_cast<uint8_t>(key_mask | tag_set_mask[way.tag_set]);
            });
        }
        errors.rethrow();
    }
    if (m > 0xFFFFFFFFull)
        throw std::length_error(op + ": at most 4294967295 road edges, got " + std::to_string(m));

    const int threads = m > 100000 ? std::max(1, max_threads()) : 1;
    const int parts = threads == 1 ? 1 : 8 * threads;
    auto part_range = [&](int t) {
        return std::pair<uint32_t, uint32_t>{
            static_cast<uint32_t>(n * static_cast<std::size_t>(t) / static_cast<std::size_t>(parts)),
            static_cast<uint32_t>(n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(parts))};
    };
    // A part passes over the ways whose nodes all lie outside its range without
    // reading their references. (Node numbers follow OSM ids, and the nodes of one
    // way mostly have ids close together.)
    auto touches = [&](std::size_t w, uint32_t lo, uint32_t hi) {
        return way_nodes[w].first < hi && way_nodes[w].second >= lo;
    };
    ParallelErrors errors;

    // offsets[a + 1] = out-degree of a, then prefix sums.
    std::vector<uint32_t> offsets(n + 1, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int t = 0; t < parts; ++t) {
        errors.run([&] {
            const auto [lo, hi] = part_range(t);
            for (std::size_t w = 0; w < data.ways.size(); ++w) {
                if (!touches(w, lo, hi)) continue;
                const RoadWay& way = data.ways[w];
                for (std::size_t j = refs_begin(data, w); j + 1 < way.refs_end; ++j) {
                    if (!kept(j)) continue;
                    if (node[j] >= lo && node[j] < hi) ++offsets[std::size_t{node[j]} + 1];
                    if (way.two_way && node[j + 1] >= lo && node[j + 1] < hi) ++offsets[std::size_t{node[j + 1]} + 1];
                }
            }
        });
    }
    errors.rethrow();
    for (std::size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];

    // Placement in raw order. offsets[a] serves as a's write cursor and ends at
    // the start of row a + 1, so shifting the array by one restores it. The weight,
    // length_m / (speed_kmh / 3.6), is computed by the thread that places the edge
    // (twice for a two-way segment whose ends lie in different parts).
    std::vector<uint32_t> targets;
    std::vector<double> weights;
    std::vector<uint32_t> position_tags;  // tag set of each CSR position (metadata loads)
    side_by_side(m > 100000, {[&] { targets.resize(m); }, [&] { weights.resize(m); },
                              [&] { position_tags.resize(metadata ? m : 0); }});
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int t = 0; t < parts; ++t) {
        errors.run([&] {
            const auto [lo, hi] = part_range(t);
            for (std::size_t w = 0; w < data.ways.size(); ++w) {
                if (!touches(w, lo, hi)) continue;
                const RoadWay& way = data.ways[w];
                const double metres_per_second = way.speed_kmh / 3.6;
                for (std::size_t j = refs_begin(data, w); j + 1 < way.refs_end; ++j) {
                    if (!kept(j)) continue;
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
            }
        });
    }
    errors.rethrow();
    for (std::size_t i = n; i > 0; --i) offsets[i] = offsets[i - 1];
    offsets[0] = 0;
    std::vector<uint32_t>().swap(numbering.ref_node);

    if (metadata) build_metadata(data.tag_sets, key_mask, std::move(position_tags), *metadata);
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
