// A native class's constructor shown as a Python one. pybind11's own
// __init__ has no signature inspect can read and answers a wrong call with
// its overload listing; this puts a function object made from a FunctionSpec
// in its place (a real signature, the interpreter's texts for missing or
// surplus arguments, the declared argument checks), which hands the checked values on, in
// order, to the pybind11 constructor, so the native object is still built
// there.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/module.hpp"

namespace zorvane::core {
namespace py = pybind11;

// Replaces cls.__init__, a pybind11 constructor taking the parameters after
// `self` by position, with a function made from `spec`, whose first
// parameter is `self`.
inline void python_init(Module& m, py::handle cls, const FunctionSpec& spec) {
    struct Forward {
        py::object native;
        std::vector<std::string> names;
        auto python_objects() { return std::tie(native); }
        py::object operator()(Args& a) {
            py::tuple values(names.size());
            for (size_t i = 0; i < names.size(); ++i) values[i] = a[names[i]];
            native(*values);
            return py::none();
        }
    };
    Forward forward{cls.attr("__init__"), {}};
    for (const Param& p : spec.params) forward.names.emplace_back(p.name);
    const std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + ".__init__";
    py::setattr(cls, "__init__", m.callable(spec, std::move(forward), qualname));
}

}  // namespace zorvane::core
