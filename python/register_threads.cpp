// Module flags and the process-wide thread cap of the parallel kernels.
#include "python/binding.h"

#include "core/parallel.h"
#include "python/registration.h"

namespace nubrix::python {

void register_threads(py::module_& m) {
    m.attr("HAS_ARROW") = false;
    m.attr("HAS_OPENMP") = true;
    m.def("max_threads", []() { return nubrix::max_threads(); },
          "Maximum number of threads the parallel kernels may use.");
    m.def("set_max_threads", [](int32_t n) { nubrix::set_max_threads(n); }, py::arg("n"),
          "Cap the threads used by the parallel kernels (>=1). Useful for reproducible runs and "
          "to avoid oversubscription under a process pool.");
}

}  // namespace nubrix::python
