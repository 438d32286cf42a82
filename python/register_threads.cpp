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
    m.def("parallel_threshold_scale", []() { return nubrix::parallel_threshold_scale(); },
          "The factor on the work a parallel kernel needs before it starts a team of threads."
          "\n\nReturns\n"
          "-------\n"
          "float\n"
          "    The current factor (see set_parallel_threshold_scale); 1.0 unless set.");
    m.def(
        "set_parallel_threshold_scale",
        [](double scale) { return nubrix::set_parallel_threshold_scale(scale); }, py::arg("scale"),
        "Scale the work a parallel kernel needs before it starts a team of threads, process-wide.\n\n"
        "Each kernel shares its loop among threads only when the loop's work (settled nodes and edges "
        "looked at by its searches, counted or estimated) is worth a team; below that it runs on the "
        "calling thread, so that small inputs are never slower on many threads than on one, also on a busy "
        "machine. The thresholds were measured on a machine of 8 cores; the factor multiplies them all: 0 "
        "starts a team for any loop of two or more iterations, 2.0 asks twice the work. Results do not "
        "depend on it."
        "\n\nParameters\n"
        "----------\n"
        "scale : float\n"
        "    A finite number >= 0; 1.0 restores the measured thresholds.\n\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "    The factor set.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If scale is negative, NaN or infinite.");
}

}  // namespace nubrix::python
