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

// Re-initialises an instance whose native object is already built, from the
// checked values after `self`, as a Python class's second __init__ sets its
// fields anew (pybind11's constructor would ignore the call); returns false
// when the instance is not built yet.
using Renew = bool (*)(py::handle self, const py::tuple& values);

// Replaces cls.__init__, a pybind11 constructor taking the parameters after
// `self` by position, with a function made from `spec`, whose first
// parameter is `self`.
inline void python_init(Module& m, py::handle cls, const FunctionSpec& spec, Renew renew = nullptr) {
    struct Forward {
        py::object native;
        std::vector<std::string> names;
        Renew renew;
        auto python_objects() { return std::tie(native); }
        py::object operator()(Args& a) {
            py::tuple values(names.size());
            for (size_t i = 0; i < names.size(); ++i) values[i] = a[names[i]];
            if (renew != nullptr) {
                py::tuple after_self(names.size() - 1);
                for (size_t i = 1; i < names.size(); ++i) after_self[i - 1] = values[i];
                if (renew(values[0], after_self)) return py::none();
            }
            native(*values);
            return py::none();
        }
    };
    Forward forward{cls.attr("__init__"), {}, renew};
    for (const Param& p : spec.params) forward.names.emplace_back(p.name);
    const std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + ".__init__";
    py::setattr(cls, "__init__", m.callable(spec, std::move(forward), qualname));
}

}  // namespace zorvane::core
