// The module's import entry, shared by the real module and the test probes.
#pragma once

#include "python/binding.h"

namespace nubrix::python {

using ModuleBody = void (*)(py::module_&);

// True when `interpreter_version` starts with the four characters of `built_for`
// and the fifth character, if any, is not a decimal digit ("3.13.1" matches
// "3.13", "3.130" does not).
bool interpreter_version_matches(const char* built_for, const char* interpreter_version);

// Checks the interpreter version, creates the single-phase module "_nubrix" and
// runs `body` on it. Returns a new reference, or null with ImportError set.
PyObject* init_module(const char* built_for, ModuleBody body);

}  // namespace nubrix::python
