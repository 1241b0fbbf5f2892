/*
 * Binds a call's arguments to a parameter list natively and leaves the wording of a failed call to
 * the interpreter. `add` fills the list and the counts that binding relies on, so the parameters
 * are all added before the first call. `bind_any` then works in a fixed order: positional
 * arguments, surplus, keywords, defaults. When the call does not fit, it goes to `refuse`, which
 * replays the same arguments on a Python function compiled from `stub`. The live `defaults` and
 * `kwdefaults` are read by both paths, so they judge a call alike.
 */
#include "core/binder.hpp"

#include <utility>

namespace zorvane::core {

Signature::Signature(std::string name, std::string qualname)
    : name_(std::move(name)), qualname_(std::move(qualname)) {}

// A parameter's index in `params_` is also its slot in ArgValues. `bind_any` copies positional
// arguments to slots 0 up to `positional_`, so a positional parameter added after any other kind
// would receive the wrong value. For (a, /, b, *args, c), `positional_` is 2 and `bindable_` is 3.
void Signature::add(const std::string& name, Kind kind) {
    PyObject* key = PyUnicode_InternFromString(name.c_str());
    if (key == nullptr) throw py::error_already_set();
    const bool keyword = kind == Kind::Positional || kind == Kind::KeywordOnly;
    params_.push_back({name, kind, keyword, py::reinterpret_steal<py::str>(key)});
    if (is_positional(kind)) ++positional_;
    if (kind == Kind::VarArgs) var_args_ = true;
    if (kind == Kind::VarKeywords) var_keywords_ = true;
    if (!is_positional(kind)) only_positional_ = false;
    if (kind != Kind::VarArgs && kind != Kind::VarKeywords) ++bindable_;
}

std::string Signature::stub(bool is_async) const {
    std::string src = std::string(is_async ? "async def " : "def ") + name_ + "(";
    bool star_written = false;
    for (size_t i = 0; i < params_.size(); ++i) {
        const Parameter& p = params_[i];
        if (i > 0) src += ", ";
        // The slash goes in where the positional-only run ends: positional-only a and keyword-only
        // b give "a, /, *, b".
        if (i > 0 && params_[i - 1].kind == Kind::PositionalOnly && p.kind != Kind::PositionalOnly)
            src += "/, ";
        switch (p.kind) {
            case Kind::Positional:
            case Kind::PositionalOnly:
                break;
            case Kind::VarArgs:
                src += "*";
                star_written = true;
                break;
            case Kind::KeywordOnly:
                // A bare star is needed only before the first keyword-only parameter, and only
                // when no *args has already written one.
                if (!star_written) src += "*, ";
                star_written = true;
                break;
            case Kind::VarKeywords:
                src += "**";
                break;
        }
        src += p.name;
    }
    // With nothing after the positional-only run, the loop never reaches the point that writes the
    // slash.
    if (!params_.empty() && params_.back().kind == Kind::PositionalOnly) src += ", /";
    return src + "): pass\n";
}

// The parameter a keyword names: the one at `hint` (where a call naming its
// arguments in declaration order puts it), then by identity (call sites
// pass interned names), then by value.
inline size_t Signature::find(PyObject* name, size_t hint) const {
    const size_t n = params_.size();
    if (hint < n && params_[hint].key.ptr() == name) return hint;
    for (size_t i = 0; i < n; ++i)
        if (params_[i].key.ptr() == name) return i;
    // PyUnicode_Compare needs a str, so any other object ends the search here.
    if (!PyUnicode_Check(name)) return npos;
    for (size_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(params_[i].key.ptr(), name) == 0) return i;
    return npos;
}

bool Signature::bind_any(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames,
                         ArgValues& out, py::tuple* varargs, py::dict* varkw) const {
    if (nargs > positional_ && !var_args_) return refuse(callable, args, nargs, kwnames);
    // With two positional parameters, five arguments give `direct` 2 and a surplus of three; one
    // argument gives `direct` 1.
    const size_t direct = nargs < positional_ ? nargs : positional_;
    for (size_t i = 0; i < direct; ++i) out.borrow(i, args[i]);
    if (nargs > positional_) {
        PyObject* surplus = PyTuple_New(static_cast<Py_ssize_t>(nargs - positional_));
        if (surplus == nullptr) return false;
        for (size_t i = positional_; i < nargs; ++i)
            PyTuple_SET_ITEM(surplus, i - positional_, Py_NewRef(args[i]));
        *varargs = py::reinterpret_steal<py::tuple>(surplus);
    }
    // Made even when the call has no keywords, so **kwargs is then an empty dict.
    if (var_keywords_) {
        PyObject* kw = PyDict_New();
        if (kw == nullptr) return false;
        *varkw = py::reinterpret_steal<py::dict>(kw);
    }
    // Counts filled slots, each once, since a second value for a slot is refused. When it reaches
    // `bindable_`, the defaults need not be looked at.
    size_t bound = direct;
    if (kwnames != nullptr) {
        // A vectorcall puts the keyword values right after the positional ones, in the order of
        // `kwnames`.
        PyObject* const* values = args + nargs;
        const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            // For f(a, b, c) called as f(1, b=2, c=3), the hints are 1 and 2, which are the slots
            // of b and c.
            const size_t idx = find(name, nargs + static_cast<size_t>(k));
            // `find` also matches positional-only, *args and **kwargs names. Those are not bound
            // by keyword: with (a, /, **kw), the call f(1, a=2) puts a into kw.
            if (idx == npos || !params_[idx].keyword) {
                if (!var_keywords_ || !PyUnicode_Check(name)) return refuse(callable, args, nargs, kwnames);
                if (PyDict_SetItem(varkw->ptr(), name, values[k]) < 0) return false;
            } else if (out.get(idx) != nullptr) {
                // The slot already has a value, as in f(1, a=2) for a plain parameter a.
                return refuse(callable, args, nargs, kwnames);
            } else {
                out.borrow(idx, values[k]);
                ++bound;
            }
        }
    }
    // Without keywords, the parameters before `direct` are all bound.
    if (bound < bindable_ && !fill_defaults(out, kwnames != nullptr ? 0 : direct)) {
        // An error already set comes from the keyword-only lookup and must leave as it is; without
        // one, an argument is missing.
        if (PyErr_Occurred()) return false;
        return refuse(callable, args, nargs, kwnames);
    }
    return true;
}

// Fills unbound parameters from the defaults as the interpreter does: the
// defaults tuple gives the last positional parameters (a longer tuple's
// first items are never used), the dict the keyword-only ones by name.
// False when a parameter stays unbound (or, with an error set, when the
// dict's lookup failed).
bool Signature::fill_defaults(ArgValues& out, size_t from) const {
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    // Negative when the tuple is longer than the positional list. Three parameters with two
    // defaults give 1, so slot 2 takes item 1; with four defaults it is -1, and slot 0 takes item
    // 1.
    const Py_ssize_t first_default = static_cast<Py_ssize_t>(positional_) - ndefaults;
    bool complete = true;
    for (size_t i = from; i < params_.size(); ++i) {
        if (out.get(i) != nullptr) continue;
        const Parameter& p = params_[i];
        // *args and **kwargs match neither branch: their slots stay null and do not count as
        // missing.
        if (is_positional(p.kind)) {
            const Py_ssize_t at = static_cast<Py_ssize_t>(i) - first_default;
            if (at >= 0) {
                out.hold(i, PyTuple_GET_ITEM(defaults.ptr(), at));
            } else {
                complete = false;
            }
        } else if (p.kind == Kind::KeywordOnly) {
            PyObject* value = kwdefaults ? PyDict_GetItemWithError(kwdefaults.ptr(), p.key.ptr()) : nullptr;
            if (value != nullptr) {
                out.hold(i, value);
            } else {
                // A null lookup result means either a missing key or a failed lookup; only the
                // error indicator tells them apart.
                if (PyErr_Occurred()) return false;
                complete = false;
            }
        }
    }
    return complete;
}

// The twin's code is compiled once and kept, while the name and defaults are applied at each
// refusal, so reassigned defaults show in the error.
bool Signature::refuse(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    if (!twin_) {
        try {
            py::module_ builtins = py::module_::import("builtins");
            py::dict ns;
            ns["__builtins__"] = builtins;
            builtins.attr("exec")(builtins.attr("compile")(stub(false), "<zorvane>", "exec"), ns);
            if (!twin_) twin_ = ns[name_.c_str()];  // another thread may have made it meanwhile
        } catch (py::error_already_set& e) {
            e.restore();
            return false;
        }
    }
    PyObject* qualname = callable != nullptr ? PyObject_GetAttrString(callable, "__qualname__") : nullptr;
    // Covers a null `callable`, a failed lookup and a __qualname__ that is not a str; the stored
    // name then stands in.
    if (qualname == nullptr || !PyUnicode_Check(qualname)) {
        PyErr_Clear();
        Py_XDECREF(qualname);
        qualname = PyUnicode_FromString(qualname_.c_str());
        if (qualname == nullptr) return false;
    }
    // A fresh function of the twin's code for each wrong call: calls on
    // several threads share nothing mutable.
    PyObject* twin = PyFunction_NewWithQualName(PyFunction_GET_CODE(twin_.ptr()),
                                                PyFunction_GET_GLOBALS(twin_.ptr()), qualname);
    if (twin == nullptr) {
        Py_DECREF(qualname);
        return false;
    }
    PyObject* result = nullptr;
    if (PyFunction_SetDefaults(twin, defaults ? defaults.ptr() : Py_None) == 0 &&
        PyFunction_SetKwDefaults(twin, kwdefaults ? kwdefaults.ptr() : Py_None) == 0)
        result = PyObject_Vectorcall(twin, args, nargs, kwnames);
    // The twin accepted what the native binder refused. An error is set all the same, because
    // callers take false to mean that one is pending.
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_Format(PyExc_SystemError, "%U() refused a call its parameters accept", qualname);
    }
    Py_DECREF(twin);
    Py_DECREF(qualname);
    return false;
}

// Py_VISIT skips null, so a signature without defaults needs no test here.
int Signature::traverse(visitproc visit, void* arg) const {
    Py_VISIT(defaults.ptr());
    Py_VISIT(kwdefaults.ptr());
    return 0;
}

// Null is the "no defaults" state that `fill_defaults` and `refuse` test for, so the signature can
// still be used afterwards.
void Signature::clear() {
    defaults = py::object();
    kwdefaults = py::object();
}

}  // namespace zorvane::core
