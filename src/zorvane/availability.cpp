// Business hours of a tenant: whether the agent network answers at all at a
// given instant. The host asks before each turn and, when closed, answers
// with the schedule's message instead of running the network.
//
// Times are read on the IANA zone database through zoneinfo (the tzdata
// package stands in where the system has no zone files); the date and time
// arithmetic is the interpreter's datetime.
#include "core/core.hpp"

namespace zorvane::availability {
namespace {

constexpr const char* kDefaultZone = "America/Sao_Paulo";

// value when it is true, else the fallback; a value that is not text
// becomes its text.
py::object text_or(const py::object& value, const py::object& fallback) {
    if (core::is_empty(value)) return fallback;
    if (PyUnicode_Check(value.ptr())) return value;
    return py::str(value);
}

// Lower-cased day -> {"start", "end"}, keeping only windows that are
// mappings with text bounds; a later entry for the same day wins.
py::dict normalise_hours(const py::object& raw) {
    py::dict hours;
    if (core::is_empty(raw)) return hours;
    for (py::handle item : raw.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object day = pair[0], window = pair[1];
        if (!PyDict_Check(window.ptr())) continue;
        py::object start = window.attr("get")("start");
        py::object end = window.attr("get")("end");
        if (!PyUnicode_Check(start.ptr()) || !PyUnicode_Check(end.ptr())) continue;
        py::dict bounds;
        bounds["start"] = start;
        bounds["end"] = end;
        hours[py::str(day).attr("lower")()] = bounds;
    }
    return hours;
}

py::object from_dict(core::Args& a) {
    py::dict data = a.dict("data");
    py::dict hours = normalise_hours(data.attr("get")("hours"));
    py::object zone = text_or(data.attr("get")("timezone"), py::str(kDefaultZone));
    py::object message =
        text_or(data.attr("get")("out_of_hours_message"), a.late("DEFAULT_OUT_OF_HOURS_MESSAGE"));
    // Through the class it was called on, so a derived class builds itself.
    return a["cls"](py::arg("timezone") = zone, py::arg("hours") = hours,
                    py::arg("out_of_hours_message") = message);
}

// The instant as a date-time in the schedule's zone: now there when absent,
// a naive one read as already local, an aware one converted.
py::object local_time(core::Args& a, const py::object& zone) {
    py::object now = a["now"];
    if (now.is_none()) return a.late("datetime").attr("now")(zone);
    if (now.attr("tzinfo").is_none()) return now;
    return now.attr("astimezone")(zone);
}

// A window's bounds as times of day; none when a bound is missing or is
// not a valid time text (such a window fails open).
bool parse_bounds(core::Args& a, const py::object& window, py::object& start, py::object& end) {
    py::object parse = a.late("time").attr("fromisoformat");
    try {
        start = parse(window["start"]);
        end = parse(window["end"]);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

py::object is_available(core::Args& a) {
    py::object self = a["self"];
    py::object hours = self.attr("hours");
    // No hours is no schedule: nothing else (the zone included) is looked at,
    // so a half-configured schedule never gates the whole network.
    if (core::is_empty(hours)) return py::bool_(true);
    py::object zone = a.late("ZoneInfo")(self.attr("timezone"));
    py::object local = local_time(a, zone);
    py::object day = a.late("_WEEKDAY_NAMES")[local.attr("weekday")()];
    py::object window = hours.attr("get")(day);
    if (core::is_empty(window)) return py::bool_(false);
    py::object start, end;
    if (!parse_bounds(a, window, start, end)) return py::bool_(true);
    // Inclusive bounds, no wrap past midnight: an end before the start never opens.
    py::object clock = local.attr("time")();
    return py::bool_(start <= clock && clock <= end);
}

const core::FunctionSpec from_dict_spec{
    "from_dict",
    {{"cls", core::Check::Any, ""}, {"data", core::Check::Dict, "Dict[str, Any]"}},
    "AvailabilitySchedule",
    "Build an AvailabilitySchedule from an arbitrary dict (e.g. parsed YAML)."};

const core::FunctionSpec is_available_spec{
    "is_available",
    {{"self", core::Check::Any, ""}, {"now", core::Check::Any, "Optional[datetime]", "None"}},
    "bool",
    "Whether ``now`` (default: the current time) lies inside an open window.\n\n"
    "A naive ``now`` is read as local time in the schedule's zone; an aware one\n"
    "is converted to it. Bounds are inclusive; a window with a missing or\n"
    "invalid bound is open all day; no hours at all means always open."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Business-hours schedule of a tenant's agent network.\n\n"
        "``AvailabilitySchedule.is_available()`` tells whether the network answers\n"
        "now; when it does not, the host replies with ``out_of_hours_message`` and\n"
        "the no-reply reason \"out_of_hours\" without running any agent. A tenant\n"
        "without a schedule is always served.\n";
    m.import_from("datetime", "datetime");
    m.import_from("datetime", "time");
    m.import_from("zoneinfo", "ZoneInfo");
    m.import_from("dataclasses", "dataclass");
    m.import_from("dataclasses", "field");
    for (const char* name : {"Any", "Dict", "Optional"}) m.import_from("typing", name);
    m.constant(
        "DEFAULT_OUT_OF_HOURS_MESSAGE",
        py::str("No momento estamos fora do horário de atendimento. Retornaremos no próximo dia útil."));
    m.constant("_WEEKDAY_NAMES",
               py::make_tuple("monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"));

    py::object classmethod = core::import_attr("builtins", "classmethod");
    m.constant("AvailabilitySchedule",
               core::dataclass(m, "AvailabilitySchedule",
                               {{"timezone", "str", "'America/Sao_Paulo'"},
                                {"hours", "Dict[str, Dict[str, str]]", "field(default_factory=dict)"},
                                {"out_of_hours_message", "str", "DEFAULT_OUT_OF_HOURS_MESSAGE"}},
                               "Declares the windows during which the agent network may answer.",
                               {{"from_dict", classmethod(m.callable(from_dict_spec, from_dict,
                                                                     "AvailabilitySchedule.from_dict"))},
                                {"is_available", m.callable(is_available_spec, is_available,
                                                            "AvailabilitySchedule.is_available")}}));
}

}  // namespace zorvane::availability

ZORVANE_MODULE(availability, zorvane::availability::define)
