#include "core/derived_cache.h"

#include <algorithm>

#include "core/parallel.h"

namespace nubrix {

DerivedCache::Entry& DerivedCache::entry_for(Key key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::unique_ptr<Entry>& entry : entries_)
        if (entry->key == key) return *entry;
    entries_.push_back(std::make_unique<Entry>());
    entries_.back()->key = key;
    return *entries_.back();
}

DerivedCache::Erased DerivedCache::take(Key key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Pool& pool : pools_) {
        if (pool.key != key || pool.free.empty()) continue;
        Erased object = std::move(pool.free.back());
        pool.free.pop_back();
        return object;
    }
    return Erased(nullptr, nullptr);
}

void DerivedCache::give_back(Key key, Erased object) const {
    // More workspaces than this were in use at once only when several callers
    // ran teams on one object together; the extra ones are freed rather than
    // kept for good.
    const auto keep = static_cast<std::size_t>(2 * available_processors());
    std::lock_guard<std::mutex> lock(mutex_);
    auto pool = std::find_if(pools_.begin(), pools_.end(), [key](const Pool& p) { return p.key == key; });
    if (pool == pools_.end()) {
        pools_.push_back(Pool{key, {}});
        pool = pools_.end() - 1;
    }
    if (pool->free.size() < keep) pool->free.push_back(std::move(object));
    // Otherwise `object`, a parameter, is freed once the lock is released.
}

std::size_t DerivedCache::pooled_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const Pool& pool : pools_) count += pool.free.size();
    return count;
}

void DerivedCache::clear() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    pools_.clear();
}

}  // namespace nubrix
