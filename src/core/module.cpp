#include "core/module.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "core/pybind_internals.hpp"

namespace zorvane::core {

void register_runtime_types(py::module_& m);

Module::Module(py::module_ m) : module_(std::move(m)), name_(utf8(module_.attr("__name__"))) {
    register_runtime_types(module_);
}

void Module::constant(const char* name, py::object value) {
    module_.attr(name) = std::move(value);
}

py::object Module::function(const FunctionSpec& spec, Impl impl) {
    py::object fn = callable(spec, std::move(impl));
    module_.attr(spec.name) = fn;
    return fn;
}

py::object Module::callable(const FunctionSpec& spec, Impl impl, const std::string& qualname) {
    return make_function(ns(), spec, std::move(impl), qualname);
}

py::object Module::logger() {
    py::object lg = import_attr("logging", "getLogger")(name_);
    module_.attr("logger") = lg;
    return lg;
}

py::object Module::import_from(const char* dotted, const char* attr, const char* alias) {
    py::object value = import_attr(dotted, attr);
    module_.attr(alias ? alias : attr) = value;
    return value;
}

py::object Module::eval(std::string_view expr, const py::dict& extra) const {
    return eval_in(ns(), expr, extra);
}

int exec_module(PyObject* pymodule, void (*define)(Module&)) {
    try {
        internals::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pymodule);
        // A module already built in this interpreter is not built twice
        // (pybind11's own rule for its multi-phase modules).
        if (!internals::module_built(py::str(m.attr("__spec__").attr("name")))) {
            Module wrapper(m);
            define(wrapper);
            internals::module_completed(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        pass_forced_unwind();
        internals::translate_exception();
    }
    return -1;
}

py::object mapping_get(py::handle mapping, py::handle key) {
    if (!PyDict_CheckExact(mapping.ptr())) return mapping.attr("get")(key);
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found != nullptr ? found : Py_None);
}

// What an `import` statement does when builtins.__import__ is the
// interpreter's own: a module already in sys.modules (and fully initialised)
// comes back from there at once. PyImport_ImportModule would go through a
// call of __import__ every time, several times the cost on hot paths.
py::object import(const char* name) {
    py::str dotted(name);
    PyObject* top = PyImport_ImportModuleLevelObject(dotted.ptr(), nullptr, nullptr, nullptr, 0);
    if (!top) throw py::error_already_set();
    py::object module = py::reinterpret_steal<py::object>(top);
    // A dotted name gives the top-level package: the module itself is in sys.modules.
    if (std::strchr(name, '.') == nullptr) return module;
    PyObject* found = PyImport_GetModule(dotted.ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    // It left sys.modules while loading: what the import system hands back then.
    PyObject* imported = PyImport_Import(dotted.ptr());
    if (!imported) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(imported);
}

py::object import_attr(const char* dotted, const char* attr) {
    return import(dotted).attr(attr);
}

py::object Logger::current_exc_info() {
    py::object exc = current_exception();
    return py::make_tuple(py::type::of(exc), exc, exc.attr("__traceback__"));
}

namespace env {
namespace {
py::object environ() {
    return import_attr("os", "environ");
}
py::str key(std::string_view name) {
    return py::str(std::string(name));
}
}  // namespace

std::optional<py::str> get(std::string_view name) {
    py::object v = environ().attr("get")(key(name));
    if (v.is_none()) return std::nullopt;
    return py::reinterpret_borrow<py::str>(v);
}

py::str get_or(std::string_view name, std::string_view fallback) {
    auto v = get(name);
    return v ? *v : py::str(std::string(fallback));
}

bool contains(std::string_view name) {
    return environ().contains(key(name));
}

void set(std::string_view name, const py::str& value) {
    environ()[key(name)] = value;
}

void set_default(std::string_view name, std::string_view value) {
    environ().attr("setdefault")(key(name), py::str(std::string(value)));
}
}  // namespace env

}  // namespace zorvane::core
