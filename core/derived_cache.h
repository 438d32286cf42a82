// What a read-only object (a graph, a hierarchy) derives from itself, built on
// first use and kept with it, and the reusable search workspaces sized to it.
//
// An analysis that is called thousands of times (route_fragility in a loop over
// trips) must not pay for its graph-sized set-up on every call: the incoming
// edges of a graph, its bridges, the search arrays of one node or edge each. The
// first kind depends on the object alone and is built once, by the first thread
// that asks (the others wait for it), then shared read-only (get). The second
// kind is state that one search owns while it runs: a call borrows a workspace
// from the object's pool and hands it back when done (borrow), so the next call,
// or the next thread of a team, finds its arrays already sized and resets them
// by generation stamps or touched lists instead of allocating and clearing them.
// A pool holds as many workspaces as threads have used the object at once (at
// most twice the processors are kept between calls); they are freed with the
// object, so memory follows the objects a program keeps, not the largest graph
// it ever searched.
//
// Both kinds are keyed by their C++ type: one entry and one pool per type.
// Thread-safe; a lease must not outlive the object that lent it, and a build
// must not use the cache it builds for. A copy or a move starts empty (derived
// data is rebuilt on first use): a workspace may point at its owner, and the
// owner of a copy may be changed before it is used.
//
// Fork-safe: a process may fork while another of its threads borrows, returns
// or builds (multiprocessing forks while a thread pool may be searching), which
// would leave the child a lock held by a thread that does not exist there; so a
// child starts every cache over, empty, and builds again what it needs
// (pthread_atfork, over a registry of the live caches).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nubrix {

class DerivedCache {
public:
    DerivedCache() { enroll(); }
    DerivedCache(const DerivedCache&) { enroll(); }
    DerivedCache(DerivedCache&&) { enroll(); }
    DerivedCache& operator=(const DerivedCache& other) noexcept {
        if (this != &other) clear();
        return *this;
    }
    DerivedCache& operator=(DerivedCache&& other) noexcept {
        if (this != &other) clear();
        return *this;
    }
    ~DerivedCache() { withdraw(); }

    // The entry of type T, made by build() (returning a T) on the first call.
    // Concurrent first calls build once; an exception from build() leaves the
    // entry unbuilt and reaches the caller.
    template <typename T, typename Build>
    const T& get(Build&& build) const {
        Entry& entry = entry_for(key_of<T>());
        if (const void* ready = entry.ready.load(std::memory_order_acquire)) return *static_cast<const T*>(ready);
        std::lock_guard<std::mutex> lock(entry.build_mutex);
        if (const void* ready = entry.ready.load(std::memory_order_relaxed)) return *static_cast<const T*>(ready);
        std::shared_ptr<const T> made = std::make_shared<const T>(build());
        entry.value = made;
        entry.ready.store(made.get(), std::memory_order_release);
        return *made;
    }

    // A workspace of type T lent to one thread until the lease ends.
    template <typename T>
    class Lease {
    public:
        Lease(Lease&& other) noexcept : owner_(other.owner_), object_(std::move(other.object_)) {
            other.owner_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (owner_ != nullptr && object_) owner_->give_back(key_of<T>(), Erased(object_.release(), &destroy<T>));
        }
        T& operator*() const { return *object_; }
        T* operator->() const { return object_.get(); }

    private:
        friend class DerivedCache;
        Lease(const DerivedCache* owner, std::unique_ptr<T> object) : owner_(owner), object_(std::move(object)) {}
        const DerivedCache* owner_;
        std::unique_ptr<T> object_;
    };

    // A workspace of type T from the pool, or make() (returning a std::unique_ptr<T>)
    // when the pool has none free.
    template <typename T, typename Make>
    Lease<T> borrow(Make&& make) const {
        Erased kept = take(key_of<T>());
        if (kept) return Lease<T>(this, std::unique_ptr<T>(static_cast<T*>(kept.release())));
        return Lease<T>(this, make());
    }
    template <typename T>
    Lease<T> borrow() const {
        return borrow<T>([] { return std::make_unique<T>(); });
    }

    // Workspaces kept between calls, over all types (for tests and benchmarks).
    std::size_t pooled_count() const;

private:
    using Key = const void*;
    using Erased = std::unique_ptr<void, void (*)(void*)>;

    template <typename T>
    struct KeyOf {
        static constexpr char id = 0;
    };
    template <typename T>
    static Key key_of() {
        return &KeyOf<T>::id;
    }
    template <typename T>
    static void destroy(void* p) {
        delete static_cast<T*>(p);
    }

    struct Entry {
        Key key = nullptr;
        std::mutex build_mutex;
        std::atomic<const void*> ready{nullptr};
        std::shared_ptr<const void> value;
    };
    struct Pool {
        Key key = nullptr;
        std::vector<Erased> free;
    };

    Entry& entry_for(Key key) const;
    Erased take(Key key) const;
    void give_back(Key key, Erased object) const;
    void clear() noexcept;
    void enroll();
    void withdraw() noexcept;
    void start_over_after_fork() noexcept;
    friend struct DerivedCacheRegistry;

    // The live caches, linked under the registry's lock (derived_cache.cpp).
    DerivedCache* previous_ = nullptr;
    DerivedCache* next_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<Entry>> entries_;  // unique_ptr: entries stay put while others are added
    mutable std::vector<Pool> pools_;
};

}  // namespace nubrix
