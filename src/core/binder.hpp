// The one argument binder of the core, for the function type and the fast
// methods: a call's arguments bound to the parameters as the interpreter
// binds them for a Python function of the same signature, defaults included
// (live: __defaults__ and __kwdefaults__ as last assigned).
//
// Whether a call binds is decided natively, allocating nothing for the usual
// few parameters. A wrong call is answered by the interpreter itself: the
// same arguments go to a Python function compiled from the same parameter
// list, with the same qualified name and defaults, whose binding fails. So
// the exception's type, its text and which of several faults is reported
// are those of the running interpreter, whatever its version.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zorvane::core {
namespace py = pybind11;

// Positional: positional or keyword, as a plain Python parameter is.
enum class Kind { Positional, KeywordOnly, VarArgs, VarKeywords, PositionalOnly };

inline bool is_positional(Kind kind) {
    return kind == Kind::Positional || kind == Kind::PositionalOnly;
}

// The values of one call's parameters, inline for the usual few, so that a
// call allocates nothing on the common path. A value is borrowed from the
// caller's arguments (alive until the call returns) or owned: a default
// (the function's defaults may be reassigned while the call runs) or a
// value a check converted.
class ArgValues {
  public:
    static constexpr size_t kInline = 8;
    explicit ArgValues(size_t n) {
        if (n > kInline) {
            heap_ = std::make_unique<PyObject*[]>(n);
            owned_heap_ = std::make_unique<PyObject*[]>(2 * n);
        }
        data_ = heap_ ? heap_.get() : inline_.data();
        owned_ = owned_heap_ ? owned_heap_.get() : owned_inline_.data();
    }
    ArgValues(const ArgValues&) = delete;
    ArgValues& operator=(const ArgValues&) = delete;
    ~ArgValues() {
        for (size_t i = 0; i < n_owned_; ++i) Py_DECREF(owned_[i]);
    }
    PyObject* get(size_t i) const { return data_[i]; }
    PyObject* const* data() const { return data_; }
    void borrow(size_t i, PyObject* value) { data_[i] = value; }
    // At most twice per slot (a default, then its conversion): room for 2n.
    void hold(size_t i, PyObject* value) { data_[i] = owned_[n_owned_++] = Py_NewRef(value); }
    void keep(size_t i, py::object value) { data_[i] = owned_[n_owned_++] = value.release().ptr(); }

  private:
    std::array<PyObject*, kInline> inline_{};
    std::array<PyObject*, 2 * kInline> owned_inline_;
    std::unique_ptr<PyObject*[]> heap_, owned_heap_;
    PyObject** data_;
    PyObject** owned_;
    size_t n_owned_ = 0;
};

class Signature {
  public:
    struct Parameter {
        std::string name;
        Kind kind;
        bool keyword;  // a keyword may name it (not positional-only, *args or **kwargs)
        py::str key;   // the name interned: call sites pass interned names, matched by identity first
    };

    // `name`: the def's name; `qualname`: the name errors give when the
    // callable shows no __qualname__.
    Signature(std::string name, std::string qualname);

    // Parameters in declaration order: positional-only ones, the other
    // positional ones, then *args, the keyword-only ones, **kwargs.
    void add(const std::string& name, Kind kind);

    const std::vector<Parameter>& params() const { return params_; }
    size_t positional() const { return positional_; }
    const std::string& qualname() const { return qualname_; }

    // "def name(a, /, b, *args, c, **kw): pass", the parameter list of a Python twin.
    std::string stub(bool is_async) const;

    // Binds a vectorcall's arguments (`callable`: the object called, whose
    // __qualname__ a wrong call's error names) into `out`, one slot per
    // parameter; `varargs`/`varkw` receive the surplus when the signature
    // has *args/**kwargs. Returns false with the Python error set.
    bool bind(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames, ArgValues& out,
              py::tuple* varargs, py::dict* varkw) const {
        // The usual call, every parameter by position, decided inline.
        if (kwnames == nullptr && nargs == positional_ && only_positional_) {
            for (size_t i = 0; i < nargs; ++i) out.borrow(i, args[i]);
            return true;
        }
        return bind_any(callable, args, nargs, kwnames, out, varargs, varkw);
    }

    // As a Python function keeps them: a tuple of the last positional
    // parameters' values, and a dict of keyword-only ones; null for none.
    py::object defaults, kwdefaults;

    int traverse(visitproc visit, void* arg) const;
    void clear();

  private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    bool bind_any(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames, ArgValues& out,
                  py::tuple* varargs, py::dict* varkw) const;
    size_t find(PyObject* name, size_t hint) const;
    bool fill_defaults(ArgValues& out, size_t from) const;
    // Sets the error the interpreter raises for the same call; returns false.
    bool refuse(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames) const;

    std::string name_, qualname_;
    std::vector<Parameter> params_;
    size_t positional_ = 0;
    bool var_args_ = false, var_keywords_ = false;
    bool only_positional_ = true;  // no *args, keyword-only parameters or **kwargs
    size_t bindable_ = 0;          // the parameters that are not *args or **kwargs
    mutable py::object twin_;      // made at the first wrong call
};

}  // namespace zorvane::core
