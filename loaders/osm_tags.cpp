#include "loaders/osm_tags.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/parallel.h"
#include "core/seeded_hash.h"

namespace nubrix::osm {

void TagSets::add(std::string_view text, uint32_t h) {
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

void TagSets::grow() {
    std::vector<uint32_t> slots(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t t = 0; t < size(); ++t) {
        std::size_t i = hash_[t] & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = static_cast<uint32_t>(t + 1);
    }
    slots_.swap(slots);
}

void encode_tags(const osmium::TagList& tags, std::string& encoded) {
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
            SeededMap<std::string_view, uint32_t> index;  // values come from the file: seeded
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

}  // namespace nubrix::osm
