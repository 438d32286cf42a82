#include "core/derived_cache.h"

#include <pthread.h>

#include <algorithm>
#include <new>

#include "core/parallel.h"

namespace nubrix {

// Every live cache, so that a child made by fork can start each of them over. At
// the fork another thread may have been inside a step that holds a cache's lock
// or changes its vectors; in the child that thread does not exist, and waiting
// for it at the fork instead could deadlock (it may itself wait for the
// allocator, which some allocators lock before the fork handlers run). So the
// child, still on one thread, gives every cache a fresh lock and empty entries
// and pools, leaking what was there (pages shared with the parent until
// written): derived data is built again on first use. A lease held by an object
// of the child (a blocked query) keeps its workspace and returns it to the fresh
// pool. Only the registry's own lock is held across the fork: the steps under it
// neither allocate nor wait for anything.
struct DerivedCacheRegistry {
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex;  // never destroyed: caches may outlive static destructors
        return *m;
    }
    static DerivedCache*& head() {
        static DerivedCache* h = nullptr;
        return h;
    }
    static void before_fork() { mutex().lock(); }
    static void in_parent() { mutex().unlock(); }
    static void in_child() {
        for (DerivedCache* c = head(); c != nullptr; c = c->next_) c->start_over_after_fork();
        mutex().unlock();
    }
};

void DerivedCache::start_over_after_fork() noexcept {
    new (&mutex_) std::mutex();
    new (&entries_) std::vector<std::unique_ptr<Entry>>();
    new (&pools_) std::vector<Pool>();
}

void DerivedCache::enroll() {
    static const bool installed = [] {
        pthread_atfork(&DerivedCacheRegistry::before_fork, &DerivedCacheRegistry::in_parent,
                       &DerivedCacheRegistry::in_child);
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
