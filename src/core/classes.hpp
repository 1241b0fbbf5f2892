// Classes made through Python's own class machinery (types.new_class), for
// what a record factory cannot give: bases that are generic aliases (the
// SDK's RunHooks) and runtime-checkable typing Protocols. The class body is
// filled before the metaclass runs, so a Protocol sees its members exactly as
// it would in a class statement.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorvane::core {
namespace py = pybind11;

// types.new_class(name, bases, exec_body=<copy body into the namespace>),
// placed in `module` under `qualname`.
inline py::object new_class(const std::string& module, const std::string& qualname, const char* name,
                            const py::tuple& bases, const py::dict& body) {
    py::dict members = body;
    members["__module__"] = module;
    members["__qualname__"] = qualname;
    py::cpp_function fill([members](py::dict ns) {
        for (auto item : members) ns[item.first] = item.second;
    });
    return py::module_::import("types").attr("new_class")(name, bases, py::dict(), fill);
}

// A runtime-checkable Protocol: `body` holds its members (methods,
// `__annotations__` for declared attributes, `__doc__`).
inline py::object runtime_protocol(const std::string& module, const char* name, const py::dict& body) {
    py::module_ typing = py::module_::import("typing");
    py::object cls = new_class(module, name, name, py::make_tuple(typing.attr("Protocol")), body);
    return typing.attr("runtime_checkable")(cls);
}

}  // namespace zorvane::core
