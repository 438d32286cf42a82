// The node store of the OSM loader: every node location of the file, looked up by
// OSM id, and the chunked array that holds the large arrays of a load.
//
// Internal to the OSM loader. Not thread-safe while entries are added; after
// prepare(), any number of threads may call find() at once.
#pragma once

#include <osmium/osm/location.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/coord.h"

namespace nubrix::osm {

inline constexpr double kFixedPointPerDegree = 10000000.0;  // osmium::Location's 1e-7 degree units

// (lat, lon) in degrees of a location.
inline Coord to_coord(osmium::Location loc) {
    return Coord{static_cast<double>(loc.y()) / kFixedPointPerDegree,
                 static_cast<double>(loc.x()) / kFixedPointPerDegree};
}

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

}  // namespace nubrix::osm
