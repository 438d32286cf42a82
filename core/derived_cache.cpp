#include "core/derived_cache.h"

#include <pthread.h>

#include <algorithm>

#include "core/parallel.h"

namespace nubrix {

// Every live cache, so that fork can wait until none is inside a step that holds
// one of its locks: the prepare handler takes the registry's lock, then each
// cache's lock and each of its entries' build locks (a build never needs the
// cache's lock while it holds its build lock, nor the registry's); the handlers
// after fork, in the parent and in the child alike, release them in reverse.
struct DerivedCacheRegistry {
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex;  // never destroyed: caches may outlive static destructors
        return *m;
    }
    static DerivedCache*& head() {
        static DerivedCache* h = nullptr;
        return h;
    }
    static void before_fork() {
        mutex().lock();
        for (DerivedCache* c = head(); c != nullptr; c = c->next_) {
            c->mutex_.lock();
            for (const std::unique_ptr<DerivedCache::Entry>& e : c->entries_) e->build_mutex.lock();
        }
    }
    static void after_fork() {
        for (DerivedCache* c = head(); c != nullptr; c = c->next_) {
            for (const std::unique_ptr<DerivedCache::Entry>& e : c->entries_) e->build_mutex.unlock();
            c->mutex_.unlock();
        }
        mutex().unlock();
    }
};

void DerivedCache::enroll() {
    static const bool installed = [] {
        pthread_atfork(&DerivedCacheRegistry::before_fork, &DerivedCacheRegistry::after_fork,
                       &DerivedCacheRegistry::after_fork);
        return true;
    }();
    (void)installed;
    std::lock_guard<std::mutex> lock(DerivedCacheRegistry::mutex());
    DerivedCache*& head = DerivedCacheRegistry::head();
    next_ = head;
    if (head != nullptr) head->previous_ = this;
    head = this;
}

void DerivedCache::withdraw() noexcept {
    std::lock_guard<std::mutex> lock(DerivedCacheRegistry::mutex());
    if (previous_ != nullptr)
        previous_->next_ = next_;
    else
        DerivedCacheRegistry::head() = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
}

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
