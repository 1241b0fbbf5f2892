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
#include "core/module.hpp"
#include "core/records.hpp"
#include "core/text.hpp"

// Defines the initialiser of extension module `name` (the last part of its
// dotted path); `define` receives the module wrapper and defines its names.
#define ZORVANE_MODULE(name, define)                      \
    PYBIND11_MODULE(name, pymodule) {                     \
        ::zorvane::core::Module zorvane_module(pymodule); \
        define(zorvane_module);                           \
    }
