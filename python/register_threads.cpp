// Module flags and the process-wide thread cap of the parallel kernels.
#include "python/binding.h"

#include "core/parallel.h"
#include "python/registration.h"

namespace nubrix::python {

void register_threads(py::module_& m) {
    m.attr("HAS_ARROW") = false;
    m.attr("HAS_OPENMP") = true;
    m.def("max_threads", []() { return nubrix::max_threads(); },
          "Maximum number of threads the parallel kernels may use."
          "\n\nReturns\n"
          "-------\n"
          "int\n"
          "    The current cap (see set_max_threads).");
    m.def("set_max_threads", [](int32_t n) { nubrix::set_max_threads(n); }, py::arg("n"),
          "Cap the threads used by the parallel kernels, process-wide. Values below 1 become 1 "
          "and values above the number of processors available to the process become that "
          "number. Useful to avoid oversubscription under a process pool.\n\n"
          "In a process made by fork (multiprocessing's default start method on Linux) after "
          "the parent ran a parallel kernel, calls made from the thread that forked run on one "
          "thread: the OpenMP worker threads do not survive fork. Calls from any other thread of "
          "the child (threading.Thread, concurrent.futures.ThreadPoolExecutor) use the cap as "
          "usual, and so do processes started with the 'spawn' or 'forkserver' method."
          "\n\nParameters\n"
          "----------\n"
          "n : int\n"
          "    The wanted number of threads.");
}

}  // namespace nubrix::python
