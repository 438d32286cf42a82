// A stand-in for the real module body, used to test the import entry. The test
// chooses the body through NUBRIX_PROBE_BODY (this probe only; the real module
// reads no environment variable):
//   unset     registers BUILT_FOR and version_matches, the entry's version test;
//   "pyerr"   raises a Python error;  "stdexc"  throws a standard exception.
#include "python/module_entry.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

void probe_body(py::module_& m) {
    const char* body = std::getenv("NUBRIX_PROBE_BODY");
    if (body != nullptr && std::strcmp(body, "pyerr") == 0) {
        PyErr_SetString(PyExc_ValueError, "body failed on purpose");
        throw py::error_already_set();
    }
    if (body != nullptr && std::strcmp(body, "stdexc") == 0)
        throw std::runtime_error("registration failed on purpose");
    m.doc() = "probe";
    m.attr("BUILT_FOR") = NUBRIX_BUILT_FOR;
    m.def("version_matches", [](const std::string& built_for, const std::string& version) {
        return nubrix::python::interpreter_version_matches(built_for.c_str(), version.c_str());
    });
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__nubrix() {
    return nubrix::python::init_module(NUBRIX_BUILT_FOR, &probe_body);
}
