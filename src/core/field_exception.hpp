// An exception class whose constructor takes its fields as ordinary
// parameters (by position or by name, checked like any function's), keeps
// each as an attribute, in order, and hands the base one argument: a message
// built from the checked fields. So the message is the exception's only
// argument and its text.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "core/module.hpp"
#include "core/records.hpp"

namespace zorvane::core {
namespace py = pybind11;

using MessageFn = std::function<py::object(const Args&)>;

inline py::object field_exception(Module& m, const char* name, py::handle base,
                                  const std::vector<Param>& fields, MessageFn message, const char* doc) {
    std::vector<Param> params{{"self", Check::Any, ""}};
    std::vector<std::string> names;
    for (const Param& p : fields) {
        params.push_back(p);
        names.emplace_back(p.name);
    }
    py::object base_obj = py::reinterpret_borrow<py::object>(base);
    Impl init = [base_obj, names, message = std::move(message)](Args& a) -> py::object {
        py::object self = a["self"];
        for (const std::string& field : names) py::setattr(self, field.c_str(), a[field]);
        base_obj.attr("__init__")(self, message(a));
        return py::none();
    };
    const FunctionSpec spec{"__init__", params, "None"};
    py::dict ns;
    ns["__module__"] = m.name();
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    ns["__init__"] = m.callable(spec, std::move(init), std::string(name) + ".__init__");
    py::object cls = py::module_::import("builtins").attr("type")(name, py::make_tuple(base_obj), ns);
    place_class(m, cls, name);
    return cls;
}

}  // namespace zorvane::core
