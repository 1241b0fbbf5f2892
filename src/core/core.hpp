// The shared core of every zorvane extension module.
//
// A module file includes this one header and gets: argument checks with the
// system's one TypeError wording (args), C++ coroutines that Python sees as
// real coroutines (coro), function-like objects that inspect and the agents
// SDK read like Python functions (function), classes made by Python's own
// factories (records), exception helpers (errors), logging, environment
// access through os.environ, and late lookup of collaborators (module).
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

#include "core/args.hpp"
#include "core/attrs.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/function.hpp"
#include "core/gil.hpp"
#include "core/module.hpp"
#include "core/records.hpp"
#include "core/text.hpp"

// Defines the initialiser of extension module `name` (the last part of its
// dotted path); `define` receives the module wrapper and defines its names.
// pybind11's multi-phase entry point, with an exec step of the core's own: an
// error raised while the module loads leaves as it was raised (type, message,
// traceback), as a Python module's does, not as ImportError("initialization
// failed") with the real error as its cause.
#define ZORVANE_MODULE(name, define)                                                                  \
    PYBIND11_MODULE_PYINIT(name)                                                                      \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pymodule) {                                  \
        return ::zorvane::core::exec_module(pymodule, [](::zorvane::core::Module& m) { define(m); }); \
    }
