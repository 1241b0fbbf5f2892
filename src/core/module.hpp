// The module wrapper handed to each module's define(), plus the small
// services every module uses: logging, the environment and late lookup.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/function.hpp"

namespace zorvane::core {
namespace py = pybind11;

class Module {
  public:
    explicit Module(py::module_ m);

    py::module_& py() { return module_; }
    py::dict ns() const { return module_.attr("__dict__"); }
    const std::string& name() const { return name_; }

    void constant(const char* name, py::object value);
    // Defines a module function from its table; returns the function object.
    py::object function(const FunctionSpec& spec, Impl impl);
    // A function object that is not a module attribute (methods, closures).
    py::object callable(const FunctionSpec& spec, Impl impl, const std::string& qualname = {});
    // logging.getLogger(<module path>), kept as the module attribute `logger`.
    py::object logger();
    // `from dotted import attr [as alias]`, kept as a module attribute.
    py::object import_from(const char* dotted, const char* attr, const char* alias = nullptr);
    // Evaluates a Python expression in the module's namespace.
    py::object eval(std::string_view expr, const py::dict& extra = py::dict()) const;

  private:
    py::module_ module_;
    std::string name_;
};

// The exec step of a module's multi-phase initialisation (ZORVANE_MODULE):
// runs `define` once per interpreter and returns 0, or sets the error that
// stopped it, unchanged, and returns -1.
int exec_module(PyObject* pymodule, void (*define)(Module&));

// `mapping.get(key)` as Python calls it; for an exact dict (whose get cannot
// be replaced) a native lookup, with no method lookup or call.
py::object mapping_get(py::handle mapping, py::handle key);

py::object import(const char* dotted);
py::object import_attr(const char* dotted, const char* attr);

// Logging through the standard facility: the %-style arguments go to logging
// unformatted, so records keep msg and args apart as Python code does.
class Logger {
  public:
    explicit Logger(py::object logger) : logger_(std::move(logger)) {}
    template <class... A>
    void debug(const char* msg, A&&... a) const {
        emit("debug", msg, std::forward<A>(a)...);
    }
    template <class... A>
    void info(const char* msg, A&&... a) const {
        emit("info", msg, std::forward<A>(a)...);
    }
    template <class... A>
    void warning(const char* msg, A&&... a) const {
        emit("warning", msg, std::forward<A>(a)...);
    }
    template <class... A>
    void error(const char* msg, A&&... a) const {
        emit("error", msg, std::forward<A>(a)...);
    }
    // Inside a catch block: logs at error level with the current exception's traceback.
    template <class... A>
    void exception(const char* msg, A&&... a) const {
        py::dict kw;
        kw["exc_info"] = current_exc_info();
        logger_.attr("error")(msg, std::forward<A>(a)..., **kw);
    }
    bool enabled_for(int level) const { return py::bool_(logger_.attr("isEnabledFor")(level)); }
    const py::object& object() const { return logger_; }

  private:
    template <class... A>
    void emit(const char* level, const char* msg, A&&... a) const {
        logger_.attr(level)(msg, std::forward<A>(a)...);
    }
    static py::object current_exc_info();
    py::object logger_;
};

// The process environment, read and written through os.environ at each use
// (the C library's getenv/setenv neither see nor update os.environ).
namespace env {
std::optional<py::str> get(std::string_view name);
py::str get_or(std::string_view name, std::string_view fallback);
bool contains(std::string_view name);
void set(std::string_view name, const py::str& value);
void set_default(std::string_view name, std::string_view value);
}  // namespace env

}  // namespace zorvane::core
