// The extension module's only exported symbol.
#include "python/module_entry.h"
#include "python/registration.h"

#ifndef NUBRIX_BUILT_FOR
#error "NUBRIX_BUILT_FOR must name the interpreter minor version, e.g. \"3.13\""
#endif

// Passes the targeted interpreter version and the module body to init_module, whose result or null
// goes straight to the importer.
extern "C" PYBIND11_EXPORT PyObject* PyInit__nubrix() {
    return nubrix::python::init_module(NUBRIX_BUILT_FOR, &nubrix::python::define_module);
}
