/*
 * Turns C++ tables of fields and methods into the arguments of make_dataclass, create_model, Enum
 * and type(), evaluating each default expression through the module. The dataclass and model
 * builders finish with place_class, while exception_class goes through new_type, which puts the
 * names into the namespace beforehand. DirectRecord works on a class that already exists: its
 * constructor records the class's __init__ and what hangs on it, and builds() compares the class
 * with that record. build() checks nothing itself, so it may only follow a builds() that returned
 * true.
 */
#include "core/records.hpp"

#include "core/module.hpp"
#include "core/pybind_internals.hpp"
#include "core/text.hpp"

namespace zorvane::core {

void place_class(Module& m, py::handle cls, const char* name) {
    cls.attr("__module__") = m.name();
    cls.attr("__qualname__") = name;
}

py::object dataclass(Module& m, const char* name, const std::vector<Field>& fields, const char* doc,
                     const std::vector<Method>& methods, const py::dict& options) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::dict extra;
    extra["field"] = dataclasses.attr("field");
    py::list spec;
    for (const Field& f : fields) {
        py::str annotation = declared_type(m.ns(), f.annotation);
        if (f.default_) {
            py::object dflt = m.eval(f.default_, extra);
            // A plain value is wrapped, so the text "0" becomes field(default=0), while a text
            // that is itself a field(...) call passes through as it is. An unhashable default such
            // as [] is refused by dataclasses with ValueError and needs
            // field(default_factory=list).
            if (!py::isinstance(dflt, dataclasses.attr("Field")))
                dflt = dataclasses.attr("field")(py::arg("default") = dflt);
            spec.append(py::make_tuple(f.name, annotation, dflt));
        } else {
            // A pair without a third item is a required field. Unless the options make the fields
            // keyword-only, dataclasses raises TypeError when one follows a field with a default.
            spec.append(py::make_tuple(f.name, annotation));
        }
    }
    py::dict ns;
    ns["__module__"] = m.name();
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Methods join the namespace before the class is made, so a __repr__ given here is kept and
    // dataclasses generates none over it.
    for (const Method& meth : methods) ns[meth.name] = meth.function;
    py::dict kw = options;
    kw["namespace"] = ns;
    py::object cls = dataclasses.attr("make_dataclass")(name, spec, **kw);
    place_class(m, cls, name);
    return cls;
}

py::object model(Module& m, const char* name, const std::vector<Field>& fields, const char* doc,
                 const std::vector<Method>& methods, py::object base) {
    py::module_ pydantic = py::module_::import("pydantic");
    py::dict extra;
    extra["Field"] = pydantic.attr("Field");
    py::dict kw;
    kw["__module__"] = m.name();
    kw["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // A null `base` means pydantic's BaseModel. The three dunder keys are create_model's own
    // keywords; the remaining keys of kw are fields.
    kw["__base__"] = base ? base : py::object(pydantic.attr("BaseModel"));
    for (const Field& f : fields) {
        // pydantic resolves the text in the module's namespace, as it does
        // for a class body under postponed evaluation.
        py::str annotation = declared_type(m.ns(), f.annotation);
        // Ellipsis is pydantic's mark for a required field, so a null default makes the field
        // mandatory, not None.
        py::object dflt = f.default_ ? m.eval(f.default_, extra) : py::object(py::ellipsis());
        kw[f.name] = py::make_tuple(annotation, dflt);
    }
    py::object cls = pydantic.attr("create_model")(name, **kw);
    for (const Method& meth : methods) py::setattr(cls, meth.name, meth.function);
    place_class(m, cls, name);
    return cls;
}

py::object str_enum(Module& m, const char* name,
                    const std::vector<std::pair<const char*, const char*>>& members, const char* doc) {
    py::list items;
    for (const auto& [key, value] : members) items.append(py::make_tuple(key, value));
    py::dict kw;
    // The str mixin makes a member equal to its value: with RED given as "red", Color.RED == "red"
    // holds.
    kw["type"] = py::module_::import("builtins").attr("str");
    // Module and qualname are given because Enum would otherwise guess the module from the calling
    // frame, and pickle finds members by these names.
    kw["module"] = m.name();
    kw["qualname"] = name;
    py::object cls = py::module_::import("enum").attr("Enum")(name, items, **kw);
    // Enum's functional form takes no docstring, so it is set afterwards; a null doc leaves what
    // Enum provides.
    if (doc) cls.attr("__doc__") = doc;
    return cls;
}

py::object exception_class(Module& m, const char* name, py::handle base, const std::vector<Field>& fields,
                           const char* doc) {
    std::vector<Param> params{{"self"}, {"message", Check::Any, ""}};
    std::vector<std::string> names;
    for (const Field& f : fields) {
        // A field without a default expression still gets "None", so leaving it out of the call is
        // no error: the attribute exists and is None.
        params.push_back(
            Param{f.name, Check::Any, f.annotation, f.default_ ? f.default_ : "None", Kind::KeywordOnly});
        names.emplace_back(f.name);
    }
    FunctionSpec spec{"__init__", params, "None"};
    py::object base_obj = py::reinterpret_borrow<py::object>(base);
    // The lambda outlives this call, so it owns the base and copies of the field names instead of
    // referring to `fields`.
    Impl init = [base_obj, names](Args& a) -> py::object {
        py::object self = a["self"];
        // The base sees the message alone. With a base such as RuntimeError, args is therefore
        // (message,), even when the message came by keyword.
        base_obj.attr("__init__")(self, a["message"]);
        for (const std::string& field : names) py::setattr(self, field.c_str(), a[field]);
        return py::none();
    };
    py::dict ns;
    ns["__init__"] = m.callable(spec, std::move(init), std::string(name) + ".__init__");
    return new_type(m, name, base_obj, doc, ns);
}

py::object new_type(Module& m, const char* name, py::handle base, const char* doc, py::dict ns) {
    ns["__module__"] = m.name();
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    return py::module_::import("builtins").attr("type")(name, py::make_tuple(base), ns);
}

DirectRecord::DirectRecord(py::object cls, const std::vector<const char*>& fields, bool frozen)
    : cls_(std::move(cls)), frozen_(frozen) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
    // Only the class's own dict is searched, so an inherited __init__ is refused below.
    PyObject* own_init = PyDict_GetItemString(type->tp_dict, "__init__");  // borrowed
    if (own_init == nullptr) throw std::runtime_error("a record class without an __init__ of its own");
    if (!PyFunction_Check(own_init)) throw std::runtime_error("a record class whose __init__ is no function");
    init_ = py::reinterpret_borrow<py::object>(own_init);
    code_ = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(own_init));
    // A function without defaults gives a null pointer here, which stays a null object and
    // compares equal later. Holding references also keeps these addresses from being reused, so
    // comparing pointers in builds() is enough.
    defaults_ = py::reinterpret_borrow<py::object>(PyFunction_GET_DEFAULTS(own_init));
    kwdefaults_ = py::reinterpret_borrow<py::object>(PyFunction_GET_KW_DEFAULTS(own_init));
    for (const char* field : fields) names_.push_back(interned(field));
}

bool DirectRecord::builds(py::handle current) const {
    // A default-constructed DirectRecord has no class and never matches. The metaclass must be
    // exactly type, since another could change what calling the class does.
    if (!cls_ || !current.is(cls_) || Py_TYPE(cls_.ptr()) != &PyType_Type) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
    if (type->tp_new != PyBaseObject_Type.tp_new) return false;
    // A frozen dataclass has a generated __setattr__ that raises, so this test applies only to
    // classes that are not frozen.
    if (!frozen_ && type->tp_setattro != PyObject_GenericSetAttr) return false;
    if (PyDict_GetItemString(type->tp_dict, "__init__") != init_.ptr()) return false;
    // What a host may replace on the function itself.
    PyObject* init = init_.ptr();
    if (PyFunction_GET_CODE(init) != code_.ptr() || PyFunction_GET_DEFAULTS(init) != defaults_.ptr() ||
        PyFunction_GET_KW_DEFAULTS(init) != kwdefaults_.ptr())
        return false;
    for (const py::str& name : names_) {
        PyObject* attr = internals::type_lookup(type, name.ptr());  // borrowed, sets no error
        // A property or a __slots__ member has a setter and sends the caller to the ordinary
        // constructor; a plain class-level default such as an int does not.
        if (attr != nullptr && Py_TYPE(attr)->tp_descr_set != nullptr) return false;
    }
    return true;
}

// `values` must hold one non-null handle per name, with defaults already filled in, since a null
// value would ask for the attribute to be deleted.
py::object DirectRecord::build(const py::handle* values) const {
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
    py::tuple no_args;
    PyObject* made = PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    // From here the instance is owned, so a failure while setting a later field releases the
    // half-filled record.
    py::object record = py::reinterpret_steal<py::object>(made);
    for (size_t i = 0; i < names_.size(); ++i)
        if (PyObject_GenericSetAttr(record.ptr(), names_[i].ptr(), values[i].ptr()) < 0)
            throw py::error_already_set();
    return record;
}

}  // namespace zorvane::core
