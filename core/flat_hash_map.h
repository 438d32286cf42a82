// Open-addressing hash map and set keyed by u64 node-pair keys ((u << 32) | v).
//
// The hierarchy's pair maps (middle nodes, shortcut ids, blocked pairs) are read
// on every shortcut unpacking. A node-based std::unordered_map costs a pointer
// chase per lookup and about 50 bytes per entry; these tables keep keys and values
// in two flat arrays with linear probing (a probe scans 8 keys per cache line).
// Measured on the 1.26 million pairs of a 300 x 300 grid hierarchy: random
// lookups (a quarter of them misses) 43-48 ns against 80-86 ns for
// std::unordered_map, inserts 17 ns against 170 ns; slots holding key and value
// together were slower (50-52 ns).
// Against absl::flat_hash_map (bench/native/hash_map_vs_absl.cpp, New York road
// hierarchy, 1.79 million pairs): unpacking every shortcut 27.8 ns per lookup
// against 30.1 ns (absl's own hash) and 35.1 ns (absl with the per-table salted
// mixer below, which every table here must keep); random lookups with a quarter
// misses 26.0 ns against 19.6 / 23.3 ns; filling a reserved map 34.9 ns against
// 34.4 / 32.6 ns per entry. For the blocked pairs of a query (8 pairs, then only
// misses) absl's set answers in 2.8-3.5 ns against 12 ns here, but the blocked
// query asks the set only for edges leaving the tail of a blocked pair, a few
// times per query. Unpacking is the lookup that matters, so these tables stay.
//
// The all-ones key marks an empty slot. It is never a pair of valid node ids, but
// a file may still hold it, so it is stored apart instead of being refused.
// Iteration order is the slot order, which differs between tables and processes;
// nothing may depend on it.
// Erasure is not supported (nothing in the library needs it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/huge_pages.h"

namespace nubrix {

namespace detail {

inline constexpr uint64_t kEmptyPairKey = ~uint64_t{0};

// Slot of a key in a table of 2^(64 - shift) slots: the splitmix64 finaliser of
// the key mixed with the table's `mix` (table_mix below), top bits.
inline std::size_t pair_slot(uint64_t key, uint64_t mix, unsigned shift) {
    uint64_t z = key ^ mix;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::size_t>(z >> shift);
}

// A secret salt per table: a per-process random value stepped by a counter. Keys
// come from files and callers, and the finaliser is invertible, so with a fixed
// salt anyone could craft keys that all land in one probe run (a 12 MB hierarchy
// file then took minutes to load); with a secret one they cannot.
uint64_t next_table_salt();

// The value a table of 2^(64 - shift) slots mixes into its keys: the salt and the
// table size. The size matters: copying one table into another in slot order
// would otherwise insert keys in ascending order of their new slots too, and
// linear probing degrades to quadratic time on such runs (a smaller or growing
// destination piles them into one cluster).
inline uint64_t table_mix(uint64_t salt, unsigned shift) { return salt ^ (0x9E3779B97F4A7C15ull * (shift + 1)); }

// An allocator whose construct() leaves a trivial element unwritten, so that a
// table sized for a fill by ranges on many threads (reserve_unset below) is first
// written, and its pages first touched, by the threads that fill it.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};


}  // namespace detail

template <typename V>
class FlatHashMap {
public:
    // Reference to one stored entry, shaped like a std::pair so that callers can
    // read `first` and `second`.
    struct Ref {
        const uint64_t first;
        V& second;
    };
    struct ConstRef {
        const uint64_t first;
        const V& second;
    };

    template <bool Const>
    class Iter {
        using Map = std::conditional_t<Const, const FlatHashMap, FlatHashMap>;

    public:
        using Value = std::conditional_t<Const, ConstRef, Ref>;
        struct Arrow {
            Value v;
            const Value* operator->() const { return &v; }
        };
        Iter(Map* map, std::size_t pos) : map_(map), pos_(pos) { skip(); }
        Value operator*() const {
            if (pos_ == map_->keys_.size()) return Value{detail::kEmptyPairKey, map_->sentinel_value_};
            return Value{map_->keys_[pos_], map_->values_[pos_]};
        }
        Arrow operator->() const { return Arrow{**this}; }
        Iter& operator++() {
            ++pos_;
            skip();
            return *this;
        }
        bool operator==(const Iter& o) const { return pos_ == o.pos_; }
        bool operator!=(const Iter& o) const { return pos_ != o.pos_; }
        // The entry's position (see position() of the map).
        std::size_t position() const { return pos_; }

    private:
        friend class FlatHashMap;
        // Positions 0..capacity-1 are slots; position `capacity` is the entry of the
        // all-ones key; `capacity + 1` is the end.
        void skip() {
            const std::size_t cap = map_->keys_.size();
            while (pos_ < cap && map_->keys_[pos_] == detail::kEmptyPairKey) ++pos_;
            if (pos_ == cap && !map_->has_sentinel_) ++pos_;
        }
        Map* map_;
        std::size_t pos_;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    FlatHashMap() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Makes room for n entries without rehashing while they are inserted.
    void reserve(std::size_t n) {
        const std::size_t want = capacity_for(n);
        if (want > keys_.size()) rehash(want);
    }

    void clear() {
        std::fill(keys_.begin(), keys_.end(), detail::kEmptyPairKey);
        for (V& v : values_) v = V{};
        has_sentinel_ = false;
        sentinel_value_ = V{};
        size_ = 0;
    }

    // Pointer to the value stored under key, or nullptr.
    const V* lookup(uint64_t key) const {
        if (key == detail::kEmptyPairKey) return has_sentinel_ ? &sentinel_value_ : nullptr;
        if (keys_.empty()) return nullptr;
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = detail::pair_slot(key, mix_, shift_);; i = (i + 1) & mask) {
            const uint64_t k = keys_[i];
            if (k == key) return &values_[i];
            if (k == detail::kEmptyPairKey) return nullptr;
        }
    }
    V* lookup(uint64_t key) { return const_cast<V*>(static_cast<const FlatHashMap*>(this)->lookup(key)); }

    bool contains(uint64_t key) const { return lookup(key) != nullptr; }
    std::size_t count(uint64_t key) const { return lookup(key) != nullptr ? 1 : 0; }

    // Value under key, value-initialised first when the key is new.
    V& operator[](uint64_t key) { return *insert_slot(key).first; }

    // Inserts (key, value) unless the key is present; returns whether it was new.
    bool insert(uint64_t key, V value) {
        auto slot = insert_slot(key);
        if (slot.second) *slot.first = std::move(value);
        return slot.second;
    }

    // Filling from several threads at once. The slots split into 2^bits ranges of
    // consecutive slots (room reserved beforehand; bits at most part_bits_limit(),
    // the log2 of the slot count); part_of(key, bits) is the range that holds the
    // key's home slot. insert_new_in_part places a key of range `part` that is not
    // in the map (and is not the all-ones key) by probing inside that range only,
    // so threads that fill different ranges never touch the same slot. It places
    // nothing and returns false when the probe reaches the range's end: such a key
    // goes in afterwards, on one thread, with insert(). Keys placed this way are
    // not counted: add_placed(count) adds them to the size once the threads are
    // done.
    unsigned part_bits_limit() const { return keys_.empty() ? 0 : 64 - shift_; }
    // The bits of ranges of 16,384 slots (12 bytes each with a u32 value), which
    // stay in a core's own cache while their keys go in at random; at most 2^12
    // ranges, so that placing keys by range writes few places at once.
    unsigned cached_part_bits() const {
        const unsigned limit = part_bits_limit();
        return limit > 14 ? std::min(12u, limit - 14) : 0;
    }
    std::size_t part_of(uint64_t key, unsigned bits) const {
        return detail::pair_slot(key, mix_, shift_) >> (64 - shift_ - bits);
    }
    bool insert_new_in_part(uint64_t key, V value, std::size_t part, unsigned bits) {
        const std::size_t end = (part + 1) << (64 - shift_ - bits);
        for (std::size_t i = detail::pair_slot(key, mix_, shift_); i < end; ++i) {
            if (keys_[i] != detail::kEmptyPairKey) continue;
            keys_[i] = key;
            values_[i] = std::move(value);
            return true;
        }
        return false;
    }
    void add_placed(std::size_t count) { size_ += count; }
    // For such a fill on a map that was never filled: makes room for n entries as
    // reserve() does, but leaves the slots unwritten, so that each range's first
    // write (and the first touch of its memory) falls to the thread that fills it.
    // Until clear_part(part, bits) has emptied every range, the map may be used
    // for nothing but part_of, part_bits_limit and clear_part.
    void reserve_unset(std::size_t n) {
        static_assert(std::is_trivially_default_constructible<V>::value, "unset slots only of plain values");
        const std::size_t capacity = capacity_for(n);
        keys_.resize(capacity);
        values_.resize(capacity);
        prefer_huge_pages(keys_.data(), capacity * sizeof(uint64_t));
        prefer_huge_pages(values_.data(), capacity * sizeof(V));
        set_shift(capacity);
    }
    void clear_part(std::size_t part, unsigned bits) {
        const std::size_t begin = part << (64 - shift_ - bits);
        const std::size_t end = (part + 1) << (64 - shift_ - bits);
        std::fill(keys_.begin() + static_cast<std::ptrdiff_t>(begin), keys_.begin() + static_cast<std::ptrdiff_t>(end),
                  detail::kEmptyPairKey);
        std::fill(values_.begin() + static_cast<std::ptrdiff_t>(begin),
                  values_.begin() + static_cast<std::ptrdiff_t>(end), V{});
    }
    // The same for keys that may be in the map already: assign_in_part stores
    // `value` under `key` (a key of range `part`, not the all-ones key) by probing
    // inside that range only, replacing the value of a key met on the way. Returns
    // 1 when it placed a new key (to be counted by add_placed), 0 when it replaced
    // a value, -1 when the probe reached the range's end without doing either
    // (nothing changed: the key goes in afterwards, on one thread).
    int assign_in_part(uint64_t key, V value, std::size_t part, unsigned bits) {
        const std::size_t end = (part + 1) << (64 - shift_ - bits);
        for (std::size_t i = detail::pair_slot(key, mix_, shift_); i < end; ++i) {
            if (keys_[i] == key) {
                values_[i] = std::move(value);
                return 0;
            }
            if (keys_[i] != detail::kEmptyPairKey) continue;
            keys_[i] = key;
            values_[i] = std::move(value);
            return 1;
        }
        return -1;
    }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, keys_.size() + 1); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, keys_.size() + 1); }

    iterator find(uint64_t key) {
        std::size_t pos = position(key);
        return pos == npos ? end() : iterator(this, pos);
    }
    const_iterator find(uint64_t key) const {
        std::size_t pos = position(key);
        return pos == npos ? end() : const_iterator(this, pos);
    }

    friend bool operator==(const FlatHashMap& a, const FlatHashMap& b) {
        if (a.size_ != b.size_) return false;
        for (auto e : a) {
            const V* v = b.lookup(e.first);
            if (v == nullptr || !(*v == e.second)) return false;
        }
        return true;
    }
    friend bool operator!=(const FlatHashMap& a, const FlatHashMap& b) { return !(a == b); }

    // Where a key's entry lies: one of positions() values, npos when the key is
    // absent. Valid until the next insert or clear; for side arrays indexed
    // alongside the map (one value per entry without a second table).
    static constexpr std::size_t npos = ~std::size_t{0};
    std::size_t positions() const { return keys_.size() + 1; }
    std::size_t position(uint64_t key) const {
        if (key == detail::kEmptyPairKey) return has_sentinel_ ? keys_.size() : npos;
        if (keys_.empty()) return npos;
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = detail::pair_slot(key, mix_, shift_);; i = (i + 1) & mask) {
            if (keys_[i] == key) return i;
            if (keys_[i] == detail::kEmptyPairKey) return npos;
        }
    }

    // The entry at a position that holds one (an iterator's position(), or a
    // position() that was not npos).
    uint64_t key_at(std::size_t pos) const { return pos == keys_.size() ? detail::kEmptyPairKey : keys_[pos]; }
    const V& value_at(std::size_t pos) const { return pos == keys_.size() ? sentinel_value_ : values_[pos]; }

    // Asks the CPU to fetch the slot where a probe for `key` starts, so that a
    // loop over keys met in random order can look a few keys ahead and wait for
    // memory once per several lookups instead of once per lookup. Returns that
    // slot, so that side arrays indexed by position can be fetched alike (npos
    // for an empty table or the all-ones key). Changes nothing.
    std::size_t prefetch(uint64_t key) const {
        if (keys_.empty() || key == detail::kEmptyPairKey) return npos;
        const std::size_t slot = detail::pair_slot(key, mix_, shift_);
        __builtin_prefetch(keys_.data() + slot);
        __builtin_prefetch(values_.data() + slot);
        return slot;
    }
    // The same for the entry at a position.
    void prefetch_position(std::size_t pos) const {
        if (pos >= keys_.size()) return;
        __builtin_prefetch(keys_.data() + pos);
        __builtin_prefetch(values_.data() + pos);
    }

private:
    // The value slot of key, and whether the key was new.
    std::pair<V*, bool> insert_slot(uint64_t key) {
        if (key == detail::kEmptyPairKey) {
            const bool fresh = !has_sentinel_;
            if (fresh) {
                has_sentinel_ = true;
                ++size_;
            }
            return {&sentinel_value_, fresh};
        }
        if (keys_.empty() || (size_ + 1) > keys_.size() - keys_.size() / 4) rehash(keys_.empty() ? 8 : keys_.size() * 2);
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = detail::pair_slot(key, mix_, shift_);; i = (i + 1) & mask) {
            if (keys_[i] == key) return {&values_[i], false};
            if (keys_[i] == detail::kEmptyPairKey) {
                keys_[i] = key;
                ++size_;
                return {&values_[i], true};
            }
        }
    }

    static std::size_t capacity_for(std::size_t n) {
        std::size_t want = 8;
        while (want - want / 4 < n) want *= 2;  // load factor at most 3/4
        return want;
    }

    void set_shift(std::size_t capacity) {
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        mix_ = detail::table_mix(salt_, shift_);
    }

    void rehash(std::size_t capacity) {
        Keys old_keys(capacity, detail::kEmptyPairKey);
        Values old_values(capacity, V{});
        old_keys.swap(keys_);
        old_values.swap(values_);
        set_shift(capacity);
        const std::size_t mask = capacity - 1;
        for (std::size_t j = 0; j < old_keys.size(); ++j) {
            if (old_keys[j] == detail::kEmptyPairKey) continue;
            std::size_t i = detail::pair_slot(old_keys[j], mix_, shift_);
            while (keys_[i] != detail::kEmptyPairKey) i = (i + 1) & mask;
            keys_[i] = old_keys[j];
            values_[i] = std::move(old_values[j]);
        }
    }

    using Keys = std::vector<uint64_t, detail::UnsetAllocator<uint64_t>>;
    using Values = std::vector<V, detail::UnsetAllocator<V>>;
    Keys keys_;
    Values values_;
    uint64_t salt_ = detail::next_table_salt();
    uint64_t mix_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
    bool has_sentinel_ = false;
    V sentinel_value_{};
};

// A set of pair keys that is cleared and refilled often with a few entries (the
// blocked pairs of one query): clearing touches only the slots that were filled.
class SmallPairSet {
public:
    bool empty() const { return filled_.empty() && !has_sentinel_; }
    std::size_t size() const { return filled_.size() + (has_sentinel_ ? 1 : 0); }

    void clear() {
        for (std::size_t i : filled_) keys_[i] = detail::kEmptyPairKey;
        filled_.clear();
        has_sentinel_ = false;
    }

    void insert(uint64_t key) {
        if (key == detail::kEmptyPairKey) {
            has_sentinel_ = true;
            return;
        }
        if ((filled_.size() + 1) * 2 > keys_.size()) grow();
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = detail::pair_slot(key, mix_, shift_);; i = (i + 1) & mask) {
            if (keys_[i] == key) return;
            if (keys_[i] == detail::kEmptyPairKey) {
                keys_[i] = key;
                filled_.push_back(i);
                return;
            }
        }
    }

    bool contains(uint64_t key) const {
        if (key == detail::kEmptyPairKey) return has_sentinel_;
        if (filled_.empty()) return false;
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = detail::pair_slot(key, mix_, shift_);; i = (i + 1) & mask) {
            const uint64_t k = keys_[i];
            if (k == key) return true;
            if (k == detail::kEmptyPairKey) return false;
        }
    }

private:
    void grow() {
        std::vector<uint64_t> live;
        live.reserve(filled_.size());
        for (std::size_t i : filled_) live.push_back(keys_[i]);
        const std::size_t capacity = keys_.empty() ? 16 : keys_.size() * 2;
        keys_.assign(capacity, detail::kEmptyPairKey);
        filled_.clear();
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        mix_ = detail::table_mix(salt_, shift_);
        for (uint64_t k : live) insert(k);
    }

    std::vector<uint64_t> keys_;
    std::vector<std::size_t> filled_;
    uint64_t salt_ = detail::next_table_salt();
    uint64_t mix_ = 0;
    unsigned shift_ = 64;
    bool has_sentinel_ = false;
};

}  // namespace nubrix
