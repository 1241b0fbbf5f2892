#include "core/function.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include <structmember.h>

#include "core/attrs.hpp"
#include "core/pybind_internals.hpp"
#include "core/errors.hpp"

namespace zorvane::core {

// What a parameter adds to the binder's view of it: its check, and the
// declared default (a value that is this object conforms by construction).
struct ParamData {
    Check check;
    py::object declared;
};

// A name the function looks up late, with its
// interned str (hash kept), found again by the address of the caller's text
// (a literal or a table entry) and checked by its content.
struct LateKey {
    const char* address;
    std::string text;
    py::str key;
};

struct FunctionData {
    FunctionData(const std::string& name, const std::string& qualname)
        : qualname(qualname), sig(name, qualname) {}
    std::string qualname;
    Signature sig;
    std::vector<ParamData> params;    // as sig.params()
    std::vector<size_t> check_order;  // indices of the checked params, in the order their checks run
    Impl impl;
    py::dict globals;
    mutable std::vector<LateKey> late_keys;

    // The module namespace, defaults and the implementation's own objects,
    // for the cycle collector.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(globals.ptr());
        for (const ParamData& p : params) Py_VISIT(p.declared.ptr());
        for (const py::object* held : impl.held()) Py_VISIT(held->ptr());
        return sig.traverse(visit, arg);
    }

    // Breaks a cycle: the function keeps working, seeing an empty namespace,
    // no defaults (as a Python function cleared) and None for the
    // implementation's objects.
    void clear() {
        globals = py::dict();
        for (ParamData& p : params) p.declared = py::object();
        for (py::object* held : impl.held()) *held = py::none();
        sig.clear();
    }
};

namespace {

constexpr const char* kTypingNames[] = {
    "Any",      "Optional", "List",      "Dict", "Union",    "Callable",  "Tuple",     "Literal",
    "Sequence", "Mapping",  "Awaitable", "Type", "Iterable", "Coroutine", "TypedDict", "TypeAlias"};

py::dict eval_globals(const py::dict& extra) {
    py::dict g;
    g["__builtins__"] = py::module_::import("builtins");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : kTypingNames) g[name] = typing.attr(name);
    for (auto item : extra) g[item.first] = item.second;
    return g;
}

}  // namespace

// Binds one call's arguments through the core's binder, then runs the
// checks. The common path builds nothing but the values; the error texts
// are worded only when a call is wrong.
class Binding {
  public:
    static py::object call(const FunctionData& d, PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
        Args a(d);
        if (!d.sig.bind(self, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, a.values_,
                        &a.varargs_, &a.varkw_))
            throw py::error_already_set();
        for (size_t i : d.check_order) {
            const ParamData& p = d.params[i];
            PyObject* value = a.values_.get(i);
            if (value == p.declared.ptr()) continue;  // declared defaults conform by construction
            if (kept_as_is(p.check, value)) continue;
            a.values_.keep(i, check_value(p.check, value, d.sig.params()[i].name));
        }
        return d.impl(a);
    }

  private:
    // The common case of the checks, decided inline: a value check_value
    // would hand back unchanged.
    static bool kept_as_is(Check check, PyObject* v) {
        switch (check) {
            case Check::Str:
                return PyUnicode_CheckExact(v);
            case Check::OptStr:
                return v == Py_None || PyUnicode_CheckExact(v);
            case Check::Int:
                return PyLong_CheckExact(v);
            case Check::Float:
                return PyFloat_CheckExact(v);
            case Check::Bool:
                return PyBool_Check(v);
            case Check::List:
                return PyList_CheckExact(v);
            case Check::Dict:
                return PyDict_CheckExact(v);
            default:
                return false;
        }
    }
};

namespace {

// The Python object of a package function: CPython's vectorcall protocol
// (a call builds no argument tuple or dict), an attribute dict, weak
// references, and the function's data.
struct FunctionObject {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    std::shared_ptr<FunctionData> data;  // placement-constructed after allocation
};

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return Binding::call(*as_function(self)->data, self, args, nargsf, kwnames).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        pass_forced_unwind();
        internals::translate_exception();
    }
    return nullptr;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    FunctionObject* f = as_function(self);
    Py_VISIT(f->dict);
    return f->data ? f->data->traverse(visit, arg) : 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    if (f->data) f->data->clear();
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    f->data.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

// Stored on a class it binds as a method; looked up on the class, it is itself.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (qualname == nullptr) return nullptr;
    PyObject* text = PyUnicode_FromFormat("<function %S at %p>", qualname, self);
    Py_DECREF(qualname);
    return text;
}

// Copied, it is itself; pickled, it is found again by module and qualified
// name, as a Python function is.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __defaults__ and __kwdefaults__ are the binder's own: an assignment is
// honoured by the next call. The checks, audit events and texts are those of
// CPython's function type (None or deletion removes them).
PyObject* get_default_values(const py::object& held) {
    return Py_NewRef(held ? held.ptr() : Py_None);
}

int set_default_values(PyObject* self, PyObject* value, py::object& held, const char* name, bool is_dict) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !(is_dict ? PyDict_Check(value) : PyTuple_Check(value))) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", name, is_dict ? "dict" : "tuple");
        return -1;
    }
    const int audited = value != nullptr ? PySys_Audit("object.__setattr__", "OsO", self, name, value)
                                         : PySys_Audit("object.__delattr__", "Os", self, name);
    if (audited < 0) return -1;
    held = py::reinterpret_borrow<py::object>(value);
    return 0;
}

PyObject* function_get_defaults(PyObject* self, void*) {
    return get_default_values(as_function(self)->data->sig.defaults);
}
int function_set_defaults(PyObject* self, PyObject* value, void*) {
    return set_default_values(self, value, as_function(self)->data->sig.defaults, "__defaults__", false);
}
PyObject* function_get_kwdefaults(PyObject* self, void*) {
    return get_default_values(as_function(self)->data->sig.kwdefaults);
}
int function_set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_default_values(self, value, as_function(self)->data->sig.kwdefaults, "__kwdefaults__", true);
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// zorvane.function, named as CPython names its own function type; like it,
// not subclassable, and not made from Python (there is nothing to build one
// from).
PyType_Spec function_spec = {
    "zorvane.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// This shared object's function type, made once and never freed (every
// function object of the module refers to it).
PyTypeObject* function_type = nullptr;

py::object new_function_object(std::shared_ptr<FunctionData> data) {
    if (function_type == nullptr) throw std::logic_error("zorvane: the function type is not registered");
    PyObject* self = function_type->tp_alloc(function_type, 0);
    if (self == nullptr) throw py::error_already_set();
    FunctionObject* f = as_function(self);
    new (&f->data) std::shared_ptr<FunctionData>(std::move(data));
    f->vectorcall = function_vectorcall;
    return py::reinterpret_steal<py::object>(self);
}

// A stub compiled from the parameter list gives a genuine code object.
py::object make_code(const FunctionSpec& spec, const FunctionData& d, const std::string& module) {
    py::module_ builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(d.sig.stub(spec.is_async), "<" + module + ">", "exec");
    py::dict ns;
    builtins.attr("exec")(code, ns);
    py::object fcode = ns[spec.name].attr("__code__");
    if (core::hasattr(fcode, "co_qualname")) {
        py::dict kw;
        kw["co_qualname"] = d.qualname;
        fcode = fcode.attr("replace")(**kw);
    }
    return fcode;
}

py::str annotation_of(const py::dict& module_dict, const Param& p) {
    return declared_type(module_dict, p.annotation ? p.annotation : implied_annotation(p.check));
}

// The group a check belongs to under an order policy (lower runs first).
int check_group(CheckOrder order, Check check) {
    const bool truth = check == Check::Bool;
    const bool number =
        check == Check::Int || check == Check::OptInt || check == Check::Float || check == Check::OptFloat;
    switch (order) {
        case CheckOrder::Declared:
            return 0;
        case CheckOrder::TruthFirst:
            return truth ? 0 : 1;
        case CheckOrder::NumbersThenTruth:
            return number ? 0 : truth ? 1 : 2;
    }
    return 0;
}

std::vector<size_t> checks_in_order(const FunctionData& d, CheckOrder order) {
    std::vector<size_t> out;
    for (int group = 0; group < 3; ++group)
        for (size_t i = 0; i < d.params.size(); ++i) {
            const Kind kind = d.sig.params()[i].kind;
            const Check check = d.params[i].check;
            if (kind == Kind::VarArgs || kind == Kind::VarKeywords || check == Check::Any) continue;
            if (check_group(order, check) == group) out.push_back(i);
        }
    return out;
}

}  // namespace

Args::Args(const FunctionData& fn)
    : fn_(&fn),
      values_(fn.params.size()),
      varargs_(py::reinterpret_steal<py::tuple>(py::handle())),
      varkw_(py::reinterpret_steal<py::dict>(py::handle())) {}

const py::tuple& Args::varargs() const {
    if (!varargs_) varargs_ = py::tuple();
    return varargs_;
}

const py::dict& Args::varkw() const {
    if (!varkw_) varkw_ = py::dict();
    return varkw_;
}

size_t Args::index(std::string_view name) const {
    const auto& params = fn_->sig.params();
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return i;
    throw std::logic_error("zorvane: no parameter named " + std::string(name) + " in " + fn_->qualname);
}

py::object Args::operator[](std::string_view name) const {
    return py::reinterpret_borrow<py::object>(values_.get(index(name)));
}

// A typed accessor reads the value its parameter's check guarantees; a
// parameter declared with another check (or none) would hand it any object,
// so each checks the type it assumes (NDEBUG builds have no assertions).
PyObject* Args::typed(std::string_view name, bool (*is)(PyObject*), const char* type, bool or_none) const {
    PyObject* value = values_.get(index(name));
    if ((or_none && value == Py_None) || is(value)) return value;
    PyErr_Format(PyExc_SystemError, "%s(): parameter '%s' is read as %s%s but holds %s",
                 fn_->qualname.c_str(), std::string(name).c_str(), type, or_none ? " or None" : "",
                 Py_TYPE(value)->tp_name);
    throw py::error_already_set();
}

namespace {
bool is_str(PyObject* v) {
    return PyUnicode_Check(v);
}
bool is_int(PyObject* v) {
    return PyLong_Check(v);
}
bool is_float(PyObject* v) {
    return PyFloat_Check(v);
}
bool is_list(PyObject* v) {
    return PyList_Check(v);
}
bool is_dict(PyObject* v) {
    return PyDict_Check(v);
}
template <class T>
std::optional<T> unless_none(PyObject* v) {
    if (v == Py_None) return std::nullopt;
    return py::reinterpret_borrow<T>(v);
}
}  // namespace

py::str Args::str(std::string_view name) const {
    return py::reinterpret_borrow<py::str>(typed(name, is_str, "str"));
}
std::optional<py::str> Args::opt_str(std::string_view name) const {
    return unless_none<py::str>(typed(name, is_str, "str", true));
}
long long Args::integer(std::string_view name) const {
    const long long value = PyLong_AsLongLong(typed(name, is_int, "int"));
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}
py::int_ Args::int_(std::string_view name) const {
    return py::reinterpret_borrow<py::int_>(typed(name, is_int, "int"));
}
double Args::real(std::string_view name) const {
    return PyFloat_AS_DOUBLE(typed(name, is_float, "float"));
}
bool Args::truth(std::string_view name) const {
    return truthy((*this)[name]);
}
py::list Args::list(std::string_view name) const {
    return py::reinterpret_borrow<py::list>(typed(name, is_list, "list"));
}
std::optional<py::list> Args::opt_list(std::string_view name) const {
    return unless_none<py::list>(typed(name, is_list, "list", true));
}
py::dict Args::dict(std::string_view name) const {
    return py::reinterpret_borrow<py::dict>(typed(name, is_dict, "dict"));
}
std::optional<py::dict> Args::opt_dict(std::string_view name) const {
    return unless_none<py::dict>(typed(name, is_dict, "dict", true));
}
py::dict Args::globals() const {
    return fn_->globals;
}
py::object late(const py::dict& module_dict, const char* name) {
    PyObject* v = PyDict_GetItemString(module_dict.ptr(), name);  // borrowed
    if (v == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}
const py::str& Args::key(const char* name) const {
    for (const LateKey& k : fn_->late_keys)
        if (k.address == name && std::strcmp(k.text.c_str(), name) == 0) return k.key;
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) throw py::error_already_set();
    fn_->late_keys.push_back({name, name, py::reinterpret_steal<py::str>(key)});
    return fn_->late_keys.back().key;
}

py::object Args::late(const char* name) const {
    PyObject* v = PyDict_GetItemWithError(fn_->globals.ptr(), key(name).ptr());  // borrowed
    if (v == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}
py::object Args::coroutine(Coro coro) const {
    return start(std::move(coro), fn_->qualname);
}
const std::string& Args::qualname() const {
    return fn_->qualname;
}

py::object eval_in(const py::dict& module_dict, std::string_view expr, const py::dict& extra) {
    py::dict globals = eval_globals(extra);
    return py::module_::import("builtins").attr("eval")(py::str(std::string(expr)), globals, module_dict);
}

namespace {
bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void import_typing_names(const py::dict& module_dict, std::string_view text) {
    py::object typing;
    size_t i = 0;
    while (i < text.size()) {
        if (!is_identifier_char(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && is_identifier_char(text[end])) ++end;
        const bool qualified = i > 0 && text[i - 1] == '.';  // typing.X, not a bare X
        const std::string name(text.substr(i, end - i));
        i = end;
        if (qualified || module_dict.contains(name)) continue;
        for (const char* known : kTypingNames)
            if (name == known) {
                if (!typing) typing = py::module_::import("typing");
                module_dict[py::str(name)] = typing.attr(known);
            }
    }
}
}  // namespace

py::str declared_type(const py::dict& module_dict, std::string_view text) {
    import_typing_names(module_dict, text);
    return py::str(std::string(text));
}

py::dict declared_types(const py::dict& module_dict,
                        std::initializer_list<std::pair<const char*, const char*>> types) {
    py::dict out;
    for (const auto& [name, text] : types) out[name] = declared_type(module_dict, text);
    return out;
}

py::object make_function(const py::dict& module_dict, const FunctionSpec& spec, Impl impl,
                         const std::string& qualname) {
    auto data = std::make_shared<FunctionData>(spec.name, qualname.empty() ? spec.name : qualname);
    data->impl = std::move(impl);
    data->globals = module_dict;

    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const Param& p : spec.params) {
        data->sig.add(p.name, p.kind);
        ParamData pd{p.check, py::object()};
        if (p.default_) pd.declared = eval_in(module_dict, p.default_);
        if (is_positional(p.kind) && pd.declared) defaults.append(pd.declared);
        // The defaults tuple gives the last positional parameters, as Python's rule has it.
        if (is_positional(p.kind) && !pd.declared && !defaults.empty())
            throw std::logic_error(std::string("zorvane: ") + spec.name + ": parameter " + p.name +
                                   " without a default follows one with a default");
        if (p.kind == Kind::KeywordOnly && pd.declared) kwdefaults[p.name] = pd.declared;
        if (!(p.annotation && *p.annotation == '\0')) annotations[p.name] = annotation_of(module_dict, p);
        data->params.push_back(std::move(pd));
    }
    data->check_order = checks_in_order(*data, spec.order);
    if (!defaults.empty()) data->sig.defaults = py::tuple(defaults);
    if (!kwdefaults.empty()) data->sig.kwdefaults = kwdefaults;
    if (spec.returns) annotations["return"] = declared_type(module_dict, spec.returns);

    std::string module =
        module_dict.contains("__name__") ? utf8(module_dict["__name__"]) : std::string("zorvane");
    py::object fn = new_function_object(data);
    fn.attr("__name__") = spec.name;
    fn.attr("__qualname__") = data->qualname;
    fn.attr("__module__") = module;
    fn.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    fn.attr("__code__") = make_code(spec, *data, module);
    fn.attr("__annotations__") = annotations;
    fn.attr("__globals__") = module_dict;
    return fn;
}

void register_function_type(py::module_&, py::list& keep) {
    if (function_type == nullptr) {
        PyObject* type = PyType_FromSpec(&function_spec);
        if (type == nullptr) throw py::error_already_set();
        // Errors name the type as CPython's: "'function' object ...".
        py::handle(type).attr("__name__") = "function";
        function_type = reinterpret_cast<PyTypeObject*>(type);  // the reference is kept for good
    }
    keep.append(py::handle(reinterpret_cast<PyObject*>(function_type)));
}

}  // namespace zorvane::core
