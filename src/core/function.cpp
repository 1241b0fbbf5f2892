#include "core/function.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include <structmember.h>

#include "core/attrs.hpp"
#include "core/errors.hpp"

namespace zorvane::core {

struct ParamData {
    std::string name;
    Check check;
    Kind kind;
    py::object default_;  // null when required
    py::str key;          // the name as an interned str, matched against a call's keywords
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
    std::string name, qualname;
    std::vector<ParamData> params;
    std::vector<size_t> check_order;  // indices of the checked params, in the order their checks run
    size_t positional = 0;            // the Positional params come first
    bool var_args = false, var_keywords = false;
    Impl impl;
    py::dict globals;
    mutable std::vector<LateKey> late_keys;

    // The module namespace, defaults and the implementation's own objects,
    // for the cycle collector.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(globals.ptr());
        for (const ParamData& p : params) Py_VISIT(p.default_.ptr());
        for (const py::object* held : impl.held()) Py_VISIT(held->ptr());
        return 0;
    }

    // Breaks a cycle: the function keeps working, seeing an empty namespace,
    // None defaults and None for the implementation's objects.
    void clear() {
        globals = py::dict();
        for (ParamData& p : params)
            if (p.default_) p.default_ = py::none();
        for (py::object* held : impl.held()) *held = py::none();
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

// Python's own phrasing of a list of names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void raise_call_error(const std::string& text) {
    throw py::type_error(text);
}

std::string plural(size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void report_missing(const FunctionData& d, const std::vector<std::string>& names, const char* kind) {
    if (names.empty()) return;
    raise_call_error(d.qualname + "() missing " + std::to_string(names.size()) + " required " + kind +
                     " argument" + (names.size() == 1 ? "" : "s") + ": " + join_names(names));
}

void report_too_many(const FunctionData& d, size_t given) {
    size_t required = 0;
    for (size_t i = 0; i < d.positional; ++i)
        if (!d.params[i].default_) ++required;
    std::string takes = required == d.positional ? plural(d.positional, "positional argument")
                                                 : "from " + std::to_string(required) + " to " +
                                                       plural(d.positional, "positional argument");
    raise_call_error(d.qualname + "() takes " + takes + " but " + std::to_string(given) +
                     (given == 1 ? " was" : " were") + " given");
}

}  // namespace

// Binds one call's arguments to the parameters as Python binds them, then
// runs the checks. The common path walks the arguments once and builds
// nothing but the values; the error texts are worded only when a call is
// wrong.
class Binding {
  public:
    static py::object call(const FunctionData& d, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        const size_t given = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
        if (given > d.positional && !d.var_args) report_too_many(d, given);
        Args a(d);
        const size_t direct = given < d.positional ? given : d.positional;
        for (size_t i = 0; i < direct; ++i) a.values_.borrow(i, args[i]);
        if (given > d.positional) a.varargs_ = surplus(args, d.positional, given);
        if (d.var_keywords) a.varkw_ = py::dict();
        if (kwnames != nullptr) bind_keywords(d, args + given, kwnames, a);
        // Without keywords, the parameters before `direct` are all bound.
        fill_defaults(d, a, kwnames != nullptr ? 0 : direct);
        for (size_t i : d.check_order) {
            const ParamData& p = d.params[i];
            PyObject* value = a.values_.get(i);
            if (value == p.default_.ptr()) continue;  // defaults conform by construction
            if (kept_as_is(p.check, value)) continue;
            a.values_.keep(i, check_value(p.check, value, p.name));
        }
        return d.impl(a);
    }

  private:
    static constexpr size_t npos = static_cast<size_t>(-1);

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

    static py::tuple surplus(PyObject* const* args, size_t from, size_t to) {
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(to - from));
        if (t == nullptr) throw py::error_already_set();
        for (size_t i = from; i < to; ++i) PyTuple_SET_ITEM(t, i - from, Py_NewRef(args[i]));
        return py::reinterpret_steal<py::tuple>(t);
    }

    static bool by_keyword(const ParamData& p) {
        return p.kind == Kind::Positional || p.kind == Kind::KeywordOnly;
    }

    // The parameter a keyword names: by identity first (call sites pass
    // interned names), then by value.
    static size_t find(const FunctionData& d, PyObject* name) {
        for (size_t i = 0; i < d.params.size(); ++i)
            if (d.params[i].key.ptr() == name && by_keyword(d.params[i])) return i;
        for (size_t i = 0; i < d.params.size(); ++i)
            if (by_keyword(d.params[i]) && PyUnicode_Compare(d.params[i].key.ptr(), name) == 0) return i;
        return npos;
    }

    static void bind_keywords(const FunctionData& d, PyObject* const* values, PyObject* kwnames, Args& a) {
        const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            const size_t idx = find(d, name);
            if (idx == npos) {
                if (!d.var_keywords)
                    raise_call_error(d.qualname + "() got an unexpected keyword argument '" + utf8(name) +
                                     "'");
                if (PyDict_SetItem(a.varkw_.ptr(), name, values[k]) < 0) throw py::error_already_set();
            } else if (a.values_.get(idx) != nullptr) {
                raise_call_error(d.qualname + "() got multiple values for argument '" + utf8(name) + "'");
            } else {
                a.values_.borrow(idx, values[k]);
            }
        }
    }

    static void fill_defaults(const FunctionData& d, Args& a, size_t from) {
        bool missing = false;
        for (size_t i = from; i < d.params.size(); ++i) {
            const ParamData& p = d.params[i];
            if (a.values_.get(i) != nullptr || p.kind == Kind::VarArgs || p.kind == Kind::VarKeywords)
                continue;
            if (p.default_) {
                a.values_.borrow(i, p.default_.ptr());
            } else {
                missing = true;
            }
        }
        if (missing) report_missing(d, a);
    }

    [[noreturn]] static void report_missing(const FunctionData& d, const Args& a) {
        std::vector<std::string> positional, keyword;
        for (size_t i = 0; i < d.params.size(); ++i) {
            const ParamData& p = d.params[i];
            if (a.values_.get(i) != nullptr || p.kind == Kind::VarArgs || p.kind == Kind::VarKeywords)
                continue;
            (p.kind == Kind::Positional ? positional : keyword).push_back(p.name);
        }
        core::report_missing(d, positional, "positional");
        core::report_missing(d, keyword, "keyword-only");
        throw std::logic_error("zorvane: a missing argument went unreported");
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
        return Binding::call(*as_function(self)->data, args, nargsf, kwnames).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        pass_forced_unwind();
        py::detail::try_translate_exceptions();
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

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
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
    for (ParamData& p : data->params) {
        PyObject* key = PyUnicode_InternFromString(p.name.c_str());
        if (key == nullptr) throw py::error_already_set();
        p.key = py::reinterpret_steal<py::str>(key);
    }
    PyObject* self = function_type->tp_alloc(function_type, 0);
    if (self == nullptr) throw py::error_already_set();
    FunctionObject* f = as_function(self);
    new (&f->data) std::shared_ptr<FunctionData>(std::move(data));
    f->vectorcall = function_vectorcall;
    return py::reinterpret_steal<py::object>(self);
}

// A stub compiled from the parameter list gives a genuine code object.
py::object make_code(const FunctionSpec& spec, const std::string& qualname, const std::string& module) {
    std::string src = std::string(spec.is_async ? "async def " : "def ") + spec.name + "(";
    bool first = true, star_written = false;
    auto sep = [&] {
        if (!first) src += ", ";
        first = false;
    };
    for (const Param& p : spec.params) {
        sep();
        switch (p.kind) {
            case Kind::Positional:
                src += p.name;
                break;
            case Kind::VarArgs:
                src += std::string("*") + p.name;
                star_written = true;
                break;
            case Kind::KeywordOnly:
                if (!star_written) {
                    src += "*, ";
                    star_written = true;
                }
                src += p.name;
                break;
            case Kind::VarKeywords:
                src += std::string("**") + p.name;
                break;
        }
    }
    src += "): pass\n";
    py::module_ builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(src, "<" + module + ">", "exec");
    py::dict ns;
    builtins.attr("exec")(code, ns);
    py::object fcode = ns[spec.name].attr("__code__");
    if (core::hasattr(fcode, "co_qualname")) {
        py::dict kw;
        kw["co_qualname"] = qualname;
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

std::vector<size_t> checks_in_order(const std::vector<ParamData>& params, CheckOrder order) {
    std::vector<size_t> out;
    for (int group = 0; group < 3; ++group)
        for (size_t i = 0; i < params.size(); ++i) {
            const ParamData& p = params[i];
            if (p.kind == Kind::VarArgs || p.kind == Kind::VarKeywords || p.check == Check::Any) continue;
            if (check_group(order, p.check) == group) out.push_back(i);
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
    for (size_t i = 0; i < fn_->params.size(); ++i)
        if (fn_->params[i].name == name) return i;
    throw std::logic_error("zorvane: no parameter named " + std::string(name) + " in " + fn_->qualname);
}

py::object Args::operator[](std::string_view name) const {
    return py::reinterpret_borrow<py::object>(values_.get(index(name)));
}
py::str Args::str(std::string_view name) const {
    return py::reinterpret_borrow<py::str>((*this)[name]);
}
std::optional<py::str> Args::opt_str(std::string_view name) const {
    py::object v = (*this)[name];
    if (v.is_none()) return std::nullopt;
    return py::reinterpret_borrow<py::str>(v);
}
long long Args::integer(std::string_view name) const {
    return (*this)[name].cast<long long>();
}
py::int_ Args::int_(std::string_view name) const {
    return py::reinterpret_borrow<py::int_>((*this)[name]);
}
double Args::real(std::string_view name) const {
    return (*this)[name].cast<double>();
}
bool Args::truth(std::string_view name) const {
    return py::bool_((*this)[name]);
}
py::list Args::list(std::string_view name) const {
    return py::reinterpret_borrow<py::list>((*this)[name]);
}
std::optional<py::list> Args::opt_list(std::string_view name) const {
    py::object v = (*this)[name];
    if (v.is_none()) return std::nullopt;
    return py::reinterpret_borrow<py::list>(v);
}
py::dict Args::dict(std::string_view name) const {
    return py::reinterpret_borrow<py::dict>((*this)[name]);
}
std::optional<py::dict> Args::opt_dict(std::string_view name) const {
    py::object v = (*this)[name];
    if (v.is_none()) return std::nullopt;
    return py::reinterpret_borrow<py::dict>(v);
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
    auto data = std::make_shared<FunctionData>();
    data->name = spec.name;
    data->qualname = qualname.empty() ? spec.name : qualname;
    data->impl = std::move(impl);
    data->globals = module_dict;

    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const Param& p : spec.params) {
        ParamData pd{p.name, p.check, p.kind, py::object()};
        if (p.default_) pd.default_ = eval_in(module_dict, p.default_);
        if (p.kind == Kind::Positional) {
            ++data->positional;
            if (pd.default_) defaults.append(pd.default_);
        }
        if (p.kind == Kind::KeywordOnly && pd.default_) kwdefaults[p.name] = pd.default_;
        if (p.kind == Kind::VarArgs) data->var_args = true;
        if (p.kind == Kind::VarKeywords) data->var_keywords = true;
        if (!(p.annotation && *p.annotation == '\0')) annotations[p.name] = annotation_of(module_dict, p);
        data->params.push_back(std::move(pd));
    }
    data->check_order = checks_in_order(data->params, spec.order);
    if (spec.returns) annotations["return"] = declared_type(module_dict, spec.returns);

    std::string module =
        module_dict.contains("__name__") ? utf8(module_dict["__name__"]) : std::string("zorvane");
    py::object fn = new_function_object(data);
    fn.attr("__name__") = spec.name;
    fn.attr("__qualname__") = data->qualname;
    fn.attr("__module__") = module;
    fn.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    fn.attr("__code__") = make_code(spec, data->qualname, module);
    fn.attr("__defaults__") = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    fn.attr("__kwdefaults__") = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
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
