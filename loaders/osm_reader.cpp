#include "loaders/osm_reader.h"

#include <osmium/index/index.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/memory/buffer.hpp>
#include <osmium/osm/entity.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/way.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "core/seeded_hash.h"

namespace nubrix::osm {

namespace {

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
//
// With cut_clipped_ways, a missing node is no error: a road way records it as
// kMissingNode, which splits the way there, and other ways need no locations.
class RoadReader {
public:
    RoadReader(const std::unordered_map<std::string, double>& profile, bool bidirectional,
               bool capture_tags, bool cut_clipped_ways)
        : profile_(profile),
          bidirectional_(bidirectional),
          capture_tags_(capture_tags),
          cut_clipped_ways_(cut_clipped_ways) {}

    void read(osmium::io::Reader& reader) {
        const ProgressWork progress(reader.file_size());  // bytes; 0 for a stream of unknown length
        while (osmium::memory::Buffer buffer = reader.read()) {
            progress.set_done(reader.offset());
            poll_interrupt();
            for (const osmium::OSMEntity& entity : buffer.select<osmium::OSMEntity>()) {
                if (entity.type() == osmium::item_type::node) {
                    flush_ways();
                    const auto& node = static_cast<const osmium::Node&>(entity);
                    if (node.id() >= 0 && node.id() != kUnstoredId)
                        result_.nodes.add(static_cast<uint64_t>(node.id()), node.location());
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
                if (e == kMissingNode) continue;
                data.ref_entry[j] = nodes.id(static_cast<std::size_t>(e & ~kOutOfRange)) | (e & kOutOfRange);
            }
            nodes.prepare();
            const auto count = static_cast<int64_t>(data.ref_entry.size());
#pragma omp parallel for schedule(static) num_threads(max_threads()) if (count > 100000)
            for (int64_t j = 0; j < count; ++j) {
                errors.run([&] {
                    uint64_t& e = data.ref_entry[static_cast<std::size_t>(j)];
                    if (e != kMissingNode) e = nodes.find(e & ~kOutOfRange) | (e & kOutOfRange);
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
                    encoded_hash_[w] = seeded_bytes_hash(encoded_[w].data(), encoded_[w].size());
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
            road.way_id = run_[i]->id();
            road.two_way = classes_[i].two_way;
            if (capture_tags_) road.tag_set = data.tag_sets.intern(encoded_[i], encoded_hash_[i]);
            data.ways.push_back(road);
        }
        data.ref_entry.resize(next);

        std::atomic<bool> missing{false};
        std::atomic<uint64_t> cut{0};
        std::atomic<uint64_t> dropped{0};
#pragma omp parallel for schedule(dynamic, 64) num_threads(max_threads()) if (parallel)
        for (int64_t i = 0; i < ways; ++i) {
            errors.run([&] {
                const auto w = static_cast<std::size_t>(i);
                const bool road = classes_[w].road;
                if (cut_clipped_ways_ && !road) return;  // its nodes need no location
                std::size_t out = out_[w];
                bool any_missing = false;
                bool kept_pair = false;    // two present references in a row
                bool previous = false;     // the reference before was present
                for (const osmium::NodeRef& ref : run_[w]->nodes()) {
                    const std::size_t pos = ref.ref() < 0 ? NodeLocations::npos
                                                          : nodes.find(static_cast<uint64_t>(ref.ref()));
                    const bool present = pos != NodeLocations::npos && nodes.location(pos);
                    if (!present) {
                        if (!cut_clipped_ways_) {
                            missing.store(true, std::memory_order_relaxed);
                            return;
                        }
                        data.ref_entry[out++] = kMissingNode;
                        any_missing = true;
                        previous = false;
                        continue;
                    }
                    kept_pair = kept_pair || previous;
                    previous = true;
                    if (road) data.ref_entry[out++] = nodes.location(pos).valid() ? pos : pos | kOutOfRange;
                }
                // Sums: the same totals whatever the order the threads add them in.
                if (any_missing) (kept_pair ? cut : dropped).fetch_add(1, std::memory_order_relaxed);
            });
        }
        errors.rethrow();
        result_.ways_cut += cut.load();
        result_.ways_dropped += dropped.load();
        run_.clear();
        run_refs_ = 0;
        held_.clear();
        if (missing.load()) throw osmium::not_found{"location for one or more nodes not found in node location index"};
    }

    // Read as a missing node id, see kMissingNode.
    static constexpr int64_t kUnstoredId = INT64_MAX;

    const std::unordered_map<std::string, double>& profile_;
    bool bidirectional_;
    bool capture_tags_;
    bool cut_clipped_ways_;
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

}  // namespace

ReadResult read_roads(const OSMConfig& config, bool capture_tags) {
    osmium::io::File file{config.pbf_path};
    osmium::io::Reader reader{file};
    RoadReader roads{config.speed_profile, config.bidirectional, capture_tags, config.cut_clipped_ways};
    roads.read(reader);
    reader.close();
    return roads.take();
}

}  // namespace nubrix::osm
