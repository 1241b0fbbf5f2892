// Exercises the shared core from Python: coroutines, tools, records,
// exceptions and argument checks. Used by the core's own tests.
#include <memory>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/json_values.hpp"

namespace zorvane::coretest {
namespace core = zorvane::core;
using core::Check;
using core::Kind;

namespace {

// The parameter is taken by value, so the coroutine frame owns the awaitable after relay() has
// returned. A reference would dangle at the first resume.
core::Coro relay_run(py::object awaitable) {
    py::object value = co_await core::await_(std::move(awaitable));
    co_return py::make_tuple("got", value);
}

// The argument is read out before the coroutine is made, so the coroutine holds its own reference
// and nothing of `a`. The other coroutine functions here follow the same pattern.
py::object relay(core::Args& a) {
    return a.coroutine(relay_run(a["awaitable"]));
}

// Strictly sequential: `second` is not awaited until `first` has finished, and not at all when
// `first` raises.
core::Coro relay_chain_run(py::object first, py::object second) {
    py::object a = co_await core::await_(std::move(first));
    py::object b = co_await core::await_(std::move(second));
    co_return py::make_tuple(a, b);
}

py::object relay_chain(core::Args& a) {
    return a.coroutine(relay_chain_run(a["first"], a["second"]));
}

// Ordinary errors of the awaited object come back wrapped, with the original
// as cause; cancellation passes through untouched.
core::Coro wrap_errors_run(py::object awaitable) {
    try {
        co_return co_await core::await_(std::move(awaitable));
    } catch (...) {
        // This comes first, so that cancellation leaves the handler before anything is wrapped.
        // C++ allows no co_await inside a handler, so the rest of it runs without suspending.
        core::rethrow_unless_ordinary();
        py::object cause = core::current_exception();
        // The text is the formatted cause: an error reading "boom" arrives as ValueError("wrapped:
        // boom") with the original as its __cause__.
        core::raise_from(PyExc_ValueError, py::str("wrapped: {}").format(cause), cause);
    }
}

py::object wrap_errors(core::Args& a) {
    return a.coroutine(wrap_errors_run(a["awaitable"]));
}

core::Coro fail_run(py::str message) {
    throw py::value_error(core::utf8(message));
    // Never reached, but the keyword is what makes this function a coroutine. Without it the throw
    // would leave the plain call inside fail() instead of the coroutine's body.
    co_return py::none();
}

py::object fail(core::Args& a) {
    return a.coroutine(fail_run(a.str("message")));
}

core::Coro city_weather_run(py::str city) {
    // get_running_loop raises RuntimeError when no loop is running in this thread, so reaching the
    // next line shows that the body is driven by asyncio.
    py::object loop = core::import_attr("asyncio", "get_running_loop")();
    // sleep(0) gives the loop one turn, so the coroutine really suspends and resumes. The thread
    // is read afterwards and is the one it was resumed on.
    co_await core::await_(core::import_attr("asyncio", "sleep")(0));
    long long thread = core::import_attr("threading", "get_ident")().cast<long long>();
    co_return py::str("{}: ensolarado (thread {})").format(city, thread);
}

py::object city_weather(core::Args& a) {
    return a.coroutine(city_weather_run(a.str("city")));
}

// The plain counterpart of city_weather: it reports its thread too, so a caller can compare where
// each of them ran. With b left at its default of 1, add_numbers(2) gives "3 (thread ...)".
py::object add_numbers(core::Args& a) {
    long long thread = core::import_attr("threading", "get_ident")().cast<long long>();
    return py::str("{} (thread {})").format(a.integer("a") + a.integer("b"), thread);
}

// The tuple follows the order of describe_spec, so defaults are visible from Python: describe("t")
// starts with "t", 0, None, False, None, None and ends with the extra keywords.
py::object describe(core::Args& a) {
    return py::make_tuple(a["text"], a["count"], a["ratio"], a["flag"], a["items"], a["mapping"], a.varkw());
}

py::object point_norm1(core::Args& a) {
    py::object self = a["self"];
    // The fields are read as Python attributes, so a subclass may override them. A dataclass does
    // not check its field types, so a value that is no integer fails only here, in the cast. For x
    // = -3 and y = 4 the result is 7.
    return py::int_(std::abs(self.attr("x").cast<long long>()) + std::abs(self.attr("y").cast<long long>()));
}

py::object log_twice(core::Args& a) {
    core::Logger log(a.logger());
    // Template and values are passed apart, as Python's logging takes them. For "x" the two lines
    // read "first x of 2" and "second 'x'", the quotes coming from %r.
    log.info("first %s of %d", a.str("what"), 2);
    log.warning("second %r", a.str("what"));
    return py::none();
}

py::object read_env(core::Args& a) {
    auto v = core::env::get(core::utf8(a.str("name")));
    // A lookup without a value gives None, where indexing os.environ would raise KeyError.
    return v ? py::object(*v) : py::object(py::none());
}

py::object has_attribute(core::Args& a) {
    return py::bool_(core::hasattr(a["obj"], a.str("name")));
}

// A closure-like function: it returns the object it was made with.
class Holder {
  public:
    explicit Holder(py::object value) : value_(std::move(value)) {}
    py::object operator()(core::Args&) const { return value_; }
    // std::tie yields a reference to the member, not a copy. A further py::object member would
    // have to be added here as well, as DirectRecord lists its own.
    auto python_objects() { return std::tie(value_); }

  private:
    py::object value_;
};

const core::FunctionSpec held_spec{"held", {}, nullptr, "The object the function was made with."};

// Each call makes a new function whose Holder owns `value`, so the object lives at least as long
// as that function. The qualified name is the one Python gives a function nested in make_holder.
py::object make_holder(core::Args& a) {
    return core::make_function(a.globals(), held_spec, Holder(a["value"]), "make_holder.<locals>.held");
}

// Bodies that do nothing, to time the call itself.
py::object nothing(core::Args&) {
    return py::none();
}

// Serves both pair_spec and five_spec: the body does the same work for two parameters as for five,
// so a difference in time comes from handling the call.
py::object first(core::Args& a) {
    return a["a"];
}

// More parameters than a call keeps inline.
py::object ten(core::Args& a) {
    py::tuple out(10);
    // Builds the one-letter names from the index: 0 gives "a" and 9 gives "j". They must match the
    // names in ten_spec.
    for (size_t i = 0; i < 10; ++i) out[i] = a[std::string(1, static_cast<char>('a' + i))];
    return out;
}

// The name is looked up while the call runs, so rebinding `collaborator` on the module changes the
// next call without registering the function again.
py::object late_call(core::Args& a) {
    return a.late("collaborator")(a["value"]);
}

// Reads an unchecked value through the typed accessor `kind` names: each
// refuses a value of another type.
py::object read_as(core::Args& a) {
    const std::string kind = core::utf8(a["kind"]);
    if (kind == "str") return a.str("value");
    // The accessor runs twice, once to test for a value and once to read it; an empty optional
    // becomes None. opt_list and opt_dict are read the same way.
    if (kind == "opt_str") return a.opt_str("value") ? py::object(*a.opt_str("value")) : py::none();
    if (kind == "integer") return py::int_(a.integer("value"));
    if (kind == "int_") return a.int_("value");
    if (kind == "real") return py::float_(a.real("value"));
    if (kind == "list") return a.list("value");
    if (kind == "opt_list") return a.opt_list("value") ? py::object(*a.opt_list("value")) : py::none();
    if (kind == "dict") return a.dict("value");
    // The fallthrough: "opt_dict" ends here, and so does any kind not named above, without an
    // error for an unknown name.
    return a.opt_dict("value") ? py::object(*a.opt_dict("value")) : py::none();
}

// The parameter kinds the other functions lack: positional-only, *args,
// required keyword-only.
py::object spread(core::Args& a) {
    // The tuple keeps the declaration order, with the surplus positionals in the middle: spread(1,
    // 2, 3, key=4) gives 1, 2, the rest holding 3, then 4 and False.
    return py::make_tuple(a["a"], a["b"], a.varargs(), a["key"], a["flag"]);
}

py::object strict(core::Args& a) {
    return py::make_tuple(a["text"], a["key"], a["limit"]);
}

// The trailing true stands on the specs whose implementation returns a.coroutine(...) and on no
// others here, so the two must be changed together.
const core::FunctionSpec relay_spec{"relay",
                                    {{"awaitable", Check::Any, "Awaitable"}},
                                    "tuple",
                                    "Await `awaitable` and return ('got', its result).",
                                    true};
const core::FunctionSpec relay_chain_spec{"relay_chain",
                                          {{"first", Check::Any, ""}, {"second", Check::Any, ""}},
                                          nullptr,
                                          "Await two objects in turn.",
                                          true};
const core::FunctionSpec wrap_errors_spec{"wrap_errors",
                                          {{"awaitable", Check::Any, ""}},
                                          nullptr,
                                          "Await, wrapping ordinary errors in ValueError.",
                                          true};
const core::FunctionSpec fail_spec{
    "fail", {{"message", Check::Str}}, nullptr, "Raise ValueError(message).", true};
const core::FunctionSpec city_weather_spec{"city_weather",
                                           {{"city", Check::Str}},
                                           "str",
                                           "Informa o tempo numa cidade.\n\n"
                                           "Args:\n    city: Nome da cidade.\n",
                                           true};
// A parameter lists its name, check, annotation, default and kind, in that order. The default is
// the text of a Python expression, hence "1" in quotes; `a` has none and is required.
const core::FunctionSpec add_numbers_spec{"add_numbers",
                                          {{"a", Check::Int}, {"b", Check::Int, nullptr, "1"}},
                                          "str",
                                          "Soma dois inteiros.\n\n"
                                          "Args:\n    a: Primeira parcela.\n    b: Segunda parcela.\n"};
// Puts three positional parameters, three keyword-only ones and a catch-all in one signature. The
// catch-all stands last, as Python's grammar requires of **kwargs.
const core::FunctionSpec describe_spec{
    "describe",
    {{"text", Check::Str},
     {"count", Check::Int, nullptr, "0"},
     {"ratio", Check::OptFloat, nullptr, "None"},
     {"flag", Check::Bool, nullptr, "False", Kind::KeywordOnly},
     {"items", Check::OptList, "Optional[List[Any]]", "None", Kind::KeywordOnly},
     {"mapping", Check::OptDict, "Optional[Dict[str, Any]]", "None", Kind::KeywordOnly},
     {"extra", Check::Any, "", nullptr, Kind::VarKeywords}},
    "tuple",
    "Return the checked arguments."};
const core::FunctionSpec point_norm1_spec{"norm1", {{"self", Check::Any, ""}}, "int", "Manhattan length."};
const core::FunctionSpec log_twice_spec{"log_twice", {{"what", Check::Str}}, "None", "Log two lines."};
const core::FunctionSpec read_env_spec{
    "read_env", {{"name", Check::Str}}, "Optional[str]", "os.environ lookup."};
const core::FunctionSpec has_attribute_spec{
    "has_attribute", {{"obj", Check::Any, ""}, {"name", Check::Str}}, "bool", "hasattr(obj, name)."};
const core::FunctionSpec make_holder_spec{
    "make_holder", {{"value", Check::Any, ""}}, nullptr, "A function that returns `value`."};
// The annotation is plain text, and define() binds no NotBound, so registering the function must
// not depend on resolving that name.
const core::FunctionSpec declared_elsewhere_spec{
    "declared_elsewhere", {{"x", Check::Any, "NotBound"}}, "None", "Names a type the module does not bind."};
const core::FunctionSpec late_call_spec{
    "late_call", {{"value", Check::Any, ""}}, nullptr, "Call the module's `collaborator` as it stands now."};
// `key` is required although `b` before it has a default. Python permits this because keyword-only
// parameters are matched by name, not by position.
const core::FunctionSpec spread_spec{"spread",
                                     {{"a", Check::Any, "", nullptr, Kind::PositionalOnly},
                                      {"b", Check::Any, "", "1"},
                                      {"rest", Check::Any, "", nullptr, Kind::VarArgs},
                                      {"key", Check::Any, "", nullptr, Kind::KeywordOnly},
                                      {"flag", Check::Any, "", "False", Kind::KeywordOnly}},
                                     "tuple",
                                     "Return (a, b, rest, key, flag)."};
// `text` cannot be passed by keyword and `key` cannot be passed by position: strict("x", key=1)
// gives ("x", 1, 3).
const core::FunctionSpec strict_spec{"strict",
                                     {{"text", Check::Str, nullptr, nullptr, Kind::PositionalOnly},
                                      {"key", Check::Any, "", nullptr, Kind::KeywordOnly},
                                      {"limit", Check::Int, nullptr, "3", Kind::KeywordOnly}},
                                     "tuple",
                                     "Return (text, key, limit)."};
// `value` is declared Any, so a value of the wrong type gets past the argument checks and reaches
// the accessor, which is what read_as is there to exercise.
const core::FunctionSpec read_as_spec{"read_as",
                                      {{"value", Check::Any, ""}, {"kind", Check::Str}},
                                      nullptr,
                                      "Return `value` read through the typed accessor `kind`."};
const core::FunctionSpec nothing_spec{"nothing", {}, "None", "Return None."};
const core::FunctionSpec pair_spec{
    "pair", {{"a", Check::Any, ""}, {"b", Check::Any, ""}}, nullptr, "Return `a`."};
const core::FunctionSpec five_spec{"five",
                                   {{"a", Check::Any, ""},
                                    {"b", Check::Any, ""},
                                    {"c", Check::Any, ""},
                                    {"d", Check::Any, ""},
                                    {"e", Check::Any, ""}},
                                   nullptr,
                                   "Return `a`."};
// Every parameter defaults to None, so the function can be called with anything from no arguments
// to ten, and the defaults fill the remaining places.
const core::FunctionSpec ten_spec{"ten",
                                  {{"a", Check::Any, "", "None"},
                                   {"b", Check::Any, "", "None"},
                                   {"c", Check::Any, "", "None"},
                                   {"d", Check::Any, "", "None"},
                                   {"e", Check::Any, "", "None"},
                                   {"f", Check::Any, "", "None"},
                                   {"g", Check::Any, "", "None"},
                                   {"h", Check::Any, "", "None"},
                                   {"i", Check::Any, "", "None"},
                                   {"j", Check::Any, "", "None"}},
                                  "tuple",
                                  "Return the ten arguments."};

// The core's JSON reader over `text`, as UTF-8 bytes or as UTF-32 code
// units: (True, the value) when it reads the text, (False, None) when it
// leaves it to json.loads.
py::object json_read(core::Args& a) {
    const py::object text = a["text"];
    core::json::PythonValues values;
    bool read = false;
    if (a.truth("wide")) {
        // PyUnicode_AsUCS4Copy hands over a buffer that must be released with PyMem_Free. The
        // unique_ptr does so on every way out, including a throw from the reader.
        const std::unique_ptr<Py_UCS4, void (*)(void*)> units(PyUnicode_AsUCS4Copy(text.ptr()), PyMem_Free);
        if (!units) throw py::error_already_set();
        const auto* begin = reinterpret_cast<const char32_t*>(units.get());
        // The end comes from the length in code points, which leaves out the null unit that the
        // copy adds after the text.
        read = core::json::read_document(begin, begin + PyUnicode_GET_LENGTH(text.ptr()),
                                         core::json::interpreter_limits(), values);
    } else {
        Py_ssize_t n = 0;
        // These bytes belong to the str object and are not freed here; `text` keeps them alive
        // during the read. The length counts bytes, so "é" is 2 here and 1 in the wide branch. A
        // lone surrogate cannot be encoded as UTF-8 and raises here, while the wide branch passes
        // it on to the reader.
        const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (bytes == nullptr) throw py::error_already_set();
        read = core::json::read_document(bytes, bytes + n, core::json::interpreter_limits(), values);
    }
    // The result is taken from `values` only after a successful read; whatever a refused text left
    // there is dropped with it.
    if (!read) return py::make_tuple(false, py::none());
    return py::make_tuple(true, values.take());
}
const core::FunctionSpec json_read_spec{"json_read",
                                        {{"text", Check::Str, "str"}, {"wide", Check::Bool, "bool", "False"}},
                                        "tuple",
                                        "Read `text` with the core's JSON reader."};

}  // namespace

void define(core::Module& m) {
    m.logger();
    m.function(relay_spec, relay);
    m.function(relay_chain_spec, relay_chain);
    m.function(wrap_errors_spec, wrap_errors);
    m.function(fail_spec, fail);
    m.function(city_weather_spec, city_weather);
    m.function(add_numbers_spec, add_numbers);
    m.function(describe_spec, describe);
    m.function(log_twice_spec, log_twice);
    m.function(read_env_spec, read_env);
    m.function(has_attribute_spec, has_attribute);
    m.function(make_holder_spec, make_holder);
    m.function(declared_elsewhere_spec, [](core::Args&) -> py::object { return py::none(); });
    // The initial collaborator is repr, so late_call("x") returns "'x'" until something rebinds
    // the name.
    m.constant("collaborator", py::module_::import("builtins").attr("repr"));
    m.function(late_call_spec, late_call);
    m.function(nothing_spec, nothing);
    m.function(pair_spec, first);
    m.function(five_spec, first);
    m.function(ten_spec, ten);
    m.function(json_read_spec, json_read);
    m.function(spread_spec, spread);
    m.function(read_as_spec, read_as);
    m.function(strict_spec, strict);

    // `label` is required and `score` defaults to 0.5. Both bounds are inclusive, so 1.0 is
    // accepted while 1.5 raises pydantic's ValidationError.
    m.constant("Verdict",
               core::model(m, "Verdict", {{"label", "str"}, {"score", "float", "Field(0.5, ge=0.0, le=1.0)"}},
                           "A scored label."));
    // norm1 is made before the class exists and takes `self` as an ordinary first parameter; its
    // qualified name is therefore spelled out. Point(3) has y = 0, so its norm1() is 3.
    m.constant("Point",
               core::dataclass(m, "Point", {{"x", "int"}, {"y", "int", "0"}}, "A point on the grid.",
                               {{"norm1", m.callable(point_norm1_spec, point_norm1, "Point.norm1")}}));
    m.constant("Color", core::str_enum(m, "Color", {{"RED", "red"}, {"GREEN", "green"}}, "Two colours."));
    // As a RuntimeError subclass it is caught by handlers for that type. `key` has no default
    // text, so LimitError("slow") is accepted with both key and retry_after set to None.
    m.constant("LimitError",
               core::exception_class(m, "LimitError", PyExc_RuntimeError,
                                     {{"key", "str"}, {"retry_after", "Optional[float]", "None"}},
                                     "Raised when a key is over its limit."));
}

}  // namespace zorvane::coretest

ZORVANE_MODULE(_coretest, zorvane::coretest::define)
