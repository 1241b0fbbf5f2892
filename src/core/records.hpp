// Classes made at module exec by Python's own factories: dataclasses,
// pydantic models, str enums and exception classes with keyword-only
// fields. Host code can subclass all of them. Declared types are texts, as
// a Python module with postponed evaluation has them (core::declared_type).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zorvane::core {
namespace py = pybind11;

class Module;

struct Field {
    const char* name;
    const char* annotation;          // the declared type's text, published unevaluated
    const char* default_ = nullptr;  // Python expression; `field(...)` / `Field(...)` allowed
};

struct Method {
    const char* name;
    py::object function;  // usually Module::callable(spec, impl, "Class.name")
};

// dataclasses.make_dataclass; `options` are its keywords (frozen, kw_only, ...).
py::object dataclass(Module& m, const char* name, const std::vector<Field>& fields, const char* doc,
                     const std::vector<Method>& methods = {}, const py::dict& options = py::dict());

// pydantic.create_model; methods are attached after the class exists, since
// pydantic refuses non-function callables in a class body.
py::object model(Module& m, const char* name, const std::vector<Field>& fields, const char* doc,
                 const std::vector<Method>& methods = {}, py::object base = py::object());

// An Enum whose members are also str.
py::object str_enum(Module& m, const char* name,
                    const std::vector<std::pair<const char*, const char*>>& members, const char* doc);

// An exception class: message positional (handed alone to the base), the
// fields keyword-only and kept as attributes.
py::object exception_class(Module& m, const char* name, py::handle base, const std::vector<Field>& fields,
                           const char* doc);

// type(name, (base,), ns): a class of the module, with its __module__,
// __qualname__ and __doc__ set in the namespace before the class exists.
py::object new_type(Module& m, const char* name, py::handle base, const char* doc, py::dict ns = py::dict());

// Sets __module__ and __qualname__ of a class made at run time.
void place_class(Module& m, py::handle cls, const char* name);

// Instances of a record class built natively as its generated __init__
// builds them, without running it: object.__new__, then each field set as
// that __init__ sets it (object.__setattr__; for a class that is not frozen
// only while its attribute assignment is still object's). Only while the
// class is unchanged: still the one made, with its own __init__ (the same
// function, with the same __code__, __defaults__ and __kwdefaults__: a host
// that instruments __init__ sees every record), made by object.__new__,
// and no data descriptor over a field.
class DirectRecord {
  public:
    DirectRecord() = default;
    DirectRecord(py::object cls, const std::vector<const char*>& fields, bool frozen);
    // Whether `current` (what the module holds now) may be built directly.
    bool builds(py::handle current) const;
    // A new instance from the fields' values, in declaration order.
    py::object build(const py::handle* values) const;
    const std::vector<py::str>& names() const { return names_; }
    auto python_objects() { return std::tie(cls_, init_, code_, defaults_, kwdefaults_); }

  private:
    py::object cls_, init_;
    py::object code_, defaults_, kwdefaults_;  // __init__'s as made (a null object: none)
    std::vector<py::str> names_;               // interned
    bool frozen_ = false;
};

}  // namespace zorvane::core
