// The tags the OSM loader keeps: the captured keys, the distinct tag sets of a
// load (each text stored once), their encoding, and the per-edge metadata built
// from them.
//
// Internal to the OSM loader. TagSets is not thread-safe; the decoding functions
// are pure; build_metadata runs one column per thread.
#pragma once

#include <osmium/osm/tag.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "geo/edge_metadata.h"

namespace nubrix::osm {

// The captured tag keys, indexed in ascending byte order, which is the order of
// the metadata keys.
enum TagKey : uint8_t { kBridge, kHighway, kLanes, kMaxspeed, kName, kRef, kSurface, kTunnel, kTagKeys };
inline constexpr std::array<const char*, kTagKeys> kTagKeyNames = {
    "bridge", "highway", "lanes", "maxspeed", "name", "ref", "surface", "tunnel"};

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

    // The number of the set `text`, added when new. `hash` is seeded_bytes_hash of
    // text: the texts come from the file, and a fixed-seed hash would let a crafted
    // file put every set into one probe run.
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

    // Stores the text of a new set.
    void add(std::string_view text, uint32_t h);
    // Doubles the slot table (at least 1024 slots) and files every set again.
    void grow();

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = kBlock;          // bytes used in the last block
    std::vector<const char*> text_;      // per set
    std::vector<uint32_t> length_;       // per set
    std::vector<uint32_t> hash_;         // per set, the low bits of its hash
    std::vector<uint32_t> slots_;        // set number + 1, or 0 when free
};

// The first value of each captured key, encoded: for each present key in TagKey
// order, the key's index as one byte, the value, and a NUL (OSM values are C
// strings without NULs).
void encode_tags(const osmium::TagList& tags, std::string& encoded);

// The values of one encoded tag set, by key.
struct DecodedTags {
    std::array<std::string_view, kTagKeys> value{};
    uint8_t mask = 0;
};
DecodedTags decode_tags(std::string_view encoded);

// The value of `key` in an encoded tag set, "" when it lacks the key.
std::string_view tag_value(std::string_view encoded, uint8_t key);

// The metadata of the keys in `key_mask` (ascending): one row per tag set, in tag
// set order (so the edges' tag set numbers are their row numbers), each value of a
// key stored once. Keys are independent, so each is built by one thread.
void build_metadata(const TagSets& tag_sets, uint8_t key_mask, std::vector<uint32_t> edge_tag_set,
                    EdgeMetadata& metadata);

}  // namespace nubrix::osm
