// Python objects over native objects that read other Python objects: a query over
// a hierarchy, a sampler over a graph, a context built from a graph.
//
// Such an object holds the Python objects it was built from. They keep what the
// native object reads alive (in place of keep_alive) and they are its pickled form:
// the object pickles as (its class, those objects) and is rebuilt on load, so a
// hierarchy shared by a query and an index is stored once through pickle's memo.
//
// Objects with a search workspace (CHQuery, BlockedCHQuery) also hold a mutex that
// serialises the calls on one object, so two Python threads never search in the same
// arrays at once; any number of objects over one hierarchy run at the same time.
// A thread never waits for that mutex while it holds the interpreter lock: the
// thread that owns the mutex may be waiting for the interpreter lock to return its
// result, and would wait forever.
#pragma once

#include "python/binding.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace nubrix::python {

// The registered Python object of a native object that a binding received by
// reference (pybind11 finds it by address and type).
template <typename T>
py::object python_object_of(const T& native) {
    return py::cast(&native, py::return_value_policy::reference);
}

// Increases in every child that fork makes, so objects can tell that they were
// copied by a fork (ObjectMutex).
unsigned fork_generation();

// A mutex that survives fork. A child made by fork while another thread of the
// parent held the mutex would find it locked by a thread that does not exist
// there (multiprocessing forks while a thread pool may be querying); the first
// use in the child replaces it. Call get() with the interpreter lock held, which
// keeps two threads from replacing it at once.
class ObjectMutex {
public:
    std::mutex& get() {
        const unsigned generation = fork_generation();
        if (generation != generation_) {
            // The old mutex may be locked for good: destroying it would be undefined,
            // so it is left behind (a few dozen bytes per object and fork).
            mutex_.release();
            mutex_ = std::make_unique<std::mutex>();
            generation_ = generation;
        }
        return *mutex_;
    }

private:
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    unsigned generation_ = fork_generation();
};

// A native object with the Python objects it was built from. `inputs` is
// declared first so that it outlives `native`, which reads them.
template <typename Native>
struct Bound {
    template <typename... A>
    explicit Bound(py::tuple built_from, A&&... args)
        : inputs(std::move(built_from)), native(std::forward<A>(args)...) {}

    py::tuple inputs;  // the arguments that rebuild it, in order
    Native native;
    ObjectMutex mutex;  // used by objects with a workspace only
};

// __reduce_ex__ of a Bound class: (type(self), the inputs), so that loading calls
// the class with the objects it was built from. The same under every protocol.
template <typename Native>
py::tuple reduce_to_inputs(py::handle self, py::handle /*protocol*/) {
    return py::make_tuple(py::type::handle_of(self), self.cast<const Bound<Native>&>().inputs);
}

// __repr__ of a Bound class: Class(name=repr(input), ...), naming the objects it
// was built from in order.
template <typename Native, std::size_t N>
std::string bound_repr(const char* class_name, const char* const (&names)[N], const Bound<Native>& object) {
    std::string out = std::string(class_name) + "(";
    for (std::size_t i = 0; i < N && i < object.inputs.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::string(names[i]) + "=" + py::repr(object.inputs[i]).template cast<std::string>();
    }
    return out + ")";
}

// Runs call() on the object with its mutex held and the interpreter lock released.
template <typename Native, typename F>
auto call_locked(Bound<Native>& object, F&& call) -> decltype(call()) {
    std::mutex& mutex = object.mutex.get();
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex);
    return call();
}

// For calls too short to be worth giving the interpreter lock away (a hierarchy
// query takes microseconds; releasing and taking back the lock can cost a switch
// interval when other threads run Python): runs call() with the interpreter lock
// held when the mutex is free, and only when another thread holds the mutex (a
// long call with the interpreter lock released) waits for it with the lock released.
template <typename Native, typename F>
auto call_locked_short(Bound<Native>& object, F&& call) -> decltype(call()) {
    std::unique_lock<std::mutex> lock(object.mutex.get(), std::try_to_lock);
    if (lock.owns_lock()) return call();
    return call_locked(object, std::forward<F>(call));
}

}  // namespace nubrix::python
