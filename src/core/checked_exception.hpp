// Exception classes whose keyword-only fields are checked at the call.
//
// Like records.hpp's exception_class (message positional and handed alone to
// the base, fields keyword-only and kept as attributes), but the message must
// be exactly text and each field has a check and, optionally, an adopter that
// turns the checked value into the stored one (a copy of a collection, a new
// empty one for None) or refuses it. Every field is adopted before anything
// is stored, so a refused value leaves nothing behind.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"

namespace zorvane::core {
namespace py = pybind11;

struct CheckedField {
    const char* name;
    Check check;
    const char* annotation;  // the declared type's text
    const char* default_;    // Python expression
    py::object (*adopt)(py::handle value, std::string_view param) = nullptr;
};

// None gives a new empty list; a list gives a new list of the same elements.
// (pybind11's py::list(obj) would borrow a list instead of copying it.)
inline py::object adopt_list_copy(py::handle value, std::string_view) {
    if (value.is_none()) return py::list();
    PyObject* copy = PySequence_List(value.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// None gives a new empty dict; a dict gives a new dict of the same items.
inline py::object adopt_dict_copy(py::handle value, std::string_view) {
    if (value.is_none()) return py::dict();
    PyObject* copy = PyDict_Copy(value.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// None or an exception instance of any class, stored unchanged.
inline py::object adopt_exception_or_none(py::handle value, std::string_view param) {
    if (!value.is_none() && !PyExceptionInstance_Check(value.ptr()))
        raise_arg_type(param, "BaseException", value);
    return py::reinterpret_borrow<py::object>(value);
}

inline py::object checked_exception_class(Module& m, const char* name, py::handle base,
                                          const std::vector<CheckedField>& fields, const char* doc) {
    std::vector<Param> params{{"self", Check::Any, ""}, {"message", Check::Str, "str"}};
    for (const CheckedField& f : fields)
        params.push_back(Param{f.name, f.check, f.annotation, f.default_, Kind::KeywordOnly});
    FunctionSpec spec{"__init__", params, "None"};
    py::object base_obj = py::reinterpret_borrow<py::object>(base);
    Impl init = [base_obj, fields](Args& a) -> py::object {
        std::vector<py::object> values;
        for (const CheckedField& f : fields)
            values.push_back(f.adopt ? f.adopt(a[f.name], f.name) : a[f.name]);
        py::object self = a["self"];
        base_obj.attr("__init__")(self, a["message"]);
        for (size_t i = 0; i < fields.size(); ++i) py::setattr(self, fields[i].name, values[i]);
        return py::none();
    };
    py::dict ns;
    ns["__init__"] = m.callable(spec, std::move(init), std::string(name) + ".__init__");
    return new_type(m, name, base_obj, doc, ns);
}

}  // namespace zorvane::core
