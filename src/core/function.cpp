#include "core/function.hpp"

#include <stdexcept>

#include "core/attrs.hpp"

namespace zorvane::core {

struct ParamData {
    std::string name;
    Check check;
    Kind kind;
    py::object default_;  // null when required
};

struct FunctionData {
    std::string name, qualname;
    std::vector<ParamData> params;
    std::vector<size_t> check_order;  // indices of the checked params, in the order their checks run
    size_t positional = 0;            // the Positional params come first
    bool var_args = false, var_keywords = false;
    Impl impl;
    py::dict globals;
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

class FunctionObject {
  public:
    explicit FunctionObject(std::shared_ptr<FunctionData> data) : data_(std::move(data)) {}

    py::object call(py::args args, py::kwargs kwargs) const {
        const FunctionData& d = *data_;
        std::vector<py::object> values(d.params.size());
        const size_t given = args.size();
        if (given > d.positional && !d.var_args) report_too_many(d, given);
        for (size_t i = 0; i < given && i < d.positional; ++i) values[i] = args[i];
        py::tuple extra =
            given > d.positional ? py::tuple(args[py::slice(d.positional, given, 1)]) : py::tuple();

        py::dict varkw;
        for (auto item : kwargs) {
            std::string key = utf8(item.first);
            size_t idx = find(key);
            if (idx == npos) {
                if (!d.var_keywords)
                    raise_call_error(d.qualname + "() got an unexpected keyword argument '" + key + "'");
                varkw[item.first] = item.second;
            } else if (values[idx]) {
                raise_call_error(d.qualname + "() got multiple values for argument '" + key + "'");
            } else {
                values[idx] = py::reinterpret_borrow<py::object>(item.second);
            }
        }
        fill_defaults(values);
        for (size_t i : d.check_order) {
            const ParamData& p = d.params[i];
            if (p.default_ && values[i].is(p.default_)) continue;  // defaults conform by construction
            values[i] = check_value(p.check, values[i], p.name);
        }
        Args bound(data_, std::move(values), std::move(extra), std::move(varkw));
        return d.impl(bound);
    }

  private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    size_t find(const std::string& key) const {
        const auto& params = data_->params;
        for (size_t i = 0; i < params.size(); ++i)
            if ((params[i].kind == Kind::Positional || params[i].kind == Kind::KeywordOnly) &&
                params[i].name == key)
                return i;
        return npos;
    }

    void fill_defaults(std::vector<py::object>& values) const {
        const FunctionData& d = *data_;
        std::vector<std::string> missing_positional, missing_keyword;
        for (size_t i = 0; i < d.params.size(); ++i) {
            const ParamData& p = d.params[i];
            if (values[i] || p.kind == Kind::VarArgs || p.kind == Kind::VarKeywords) continue;
            if (p.default_) {
                values[i] = p.default_;
            } else if (p.kind == Kind::Positional) {
                missing_positional.push_back(p.name);
            } else {
                missing_keyword.push_back(p.name);
            }
        }
        report_missing(d, missing_positional, "positional");
        report_missing(d, missing_keyword, "keyword-only");
    }

  public:
    // The cycle collector's view of what the function holds besides its
    // attribute dict: module namespace, defaults, the implementation's own.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(data_->globals.ptr());
        for (const ParamData& p : data_->params) Py_VISIT(p.default_.ptr());
        for (const py::object* held : data_->impl.held()) Py_VISIT(held->ptr());
        return 0;
    }

    // Breaks a cycle: the function keeps working, seeing an empty namespace,
    // None defaults and None for the implementation's objects.
    void clear() {
        data_->globals = py::dict();
        for (ParamData& p : data_->params)
            if (p.default_) p.default_ = py::none();
        for (py::object* held : data_->impl.held()) *held = py::none();
    }

  private:
    std::shared_ptr<FunctionData> data_;
};

// The function type takes part in the cycle collector (a module namespace
// holds its functions and each function holds the namespace). Its attribute
// dict is already visited by pybind11's own slots; these extend them.
void enable_gc(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
        if (!py::detail::is_holder_constructed(self)) return 0;
        return py::cast<const FunctionObject&>(py::handle(self)).traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (py::detail::is_holder_constructed(self)) py::cast<FunctionObject&>(py::handle(self)).clear();
        return py::detail::pybind11_clear(self);
    };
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

Args::Args(std::shared_ptr<const FunctionData> fn, std::vector<py::object> values, py::tuple varargs,
           py::dict varkw)
    : fn_(std::move(fn)),
      values_(std::move(values)),
      varargs_(std::move(varargs)),
      varkw_(std::move(varkw)) {}

size_t Args::index(std::string_view name) const {
    for (size_t i = 0; i < fn_->params.size(); ++i)
        if (fn_->params[i].name == name) return i;
    throw std::logic_error("zorvane: no parameter named " + std::string(name) + " in " + fn_->qualname);
}

py::object Args::operator[](std::string_view name) const {
    return values_[index(name)];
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
py::object Args::late(const char* name) const {
    return core::late(fn_->globals, name);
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
    py::object fn = py::cast(FunctionObject(data));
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

void register_function_type(py::module_& m, py::list& keep) {
    py::class_<FunctionObject> cls(m, "_Function", py::module_local(), py::dynamic_attr(),
                                   py::custom_type_setup(enable_gc));
    cls.def("__call__", &FunctionObject::call)
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                if (instance.is_none()) return self;
                return py::module_::import("types").attr("MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__", [](py::handle self) {
            py::str q = self.attr("__qualname__");
            return py::reinterpret_steal<py::str>(
                PyUnicode_FromFormat("<function %U at %p>", q.ptr(), self.ptr()));
        });
    cls.attr("__module__") = "zorvane";
    cls.attr("__qualname__") = "function";
    keep.append(cls);
    py::delattr(m, "_Function");
}

}  // namespace zorvane::core
