// How the hierarchy build hands out loops that may run on several threads.
//
// Internal to the build: the parallel build's crew (build_crew.h) runs the tasks
// on its threads, the sequential build one after another on the calling thread.
// Every such loop is written so that its result does not depend on which thread
// runs which task, nor in what order.
#pragma once

#include <cstddef>
#include <functional>

namespace nubrix {

// Runs task(0) .. task(count - 1), in any order and possibly at once.
using TaskRunner = std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

// Runs the tasks one after another on the calling thread.
inline void run_in_turn(std::size_t count, const std::function<void(std::size_t)>& task) {
    for (std::size_t t = 0; t < count; ++t) task(t);
}

}  // namespace nubrix
