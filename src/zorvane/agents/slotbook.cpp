// The scheduling agent's tools: stubs that answer instead of acting.
//
// The server side has no calendar and no credentials of the tenant's booking
// system; the client's edge function does. So each tool only answers with a
// "pending_client_persist" payload naming the operation and its arguments, and
// the client replays the tool calls it reads from the chat response against its
// own backend. The three write actions can be switched off per tenant; the
// same switches feed the scheduling prompt, so the tools an agent has and the
// actions its prompt declares unavailable always agree.
#include "core/core.hpp"
#include "core/walk.hpp"

namespace zorvane::agents::slotbook {
namespace {
using core::Check;
using core::Kind;

constexpr const char* kPendingStatus = "pending_client_persist";

// The write actions in the order the switches and the labels use.
constexpr const char* kCreate = "create_appointment";
constexpr const char* kReschedule = "reschedule_appointment";
constexpr const char* kCancel = "cancel_appointment";

py::object stub_payload(core::Args& a) {
    py::dict payload;
    payload["status"] = a.late("_PENDING_STATUS");
    payload["operation"] = a.str("operation");
    for (auto item : a.varkw())
        if (!item.second.is_none()) payload[item.first] = item.second;
    py::dict kw;
    kw["ensure_ascii"] = false;
    return a.late("json").attr("dumps")(payload, **kw);
}

// Every stub hands its own name and its arguments, in parameter order, to
// _stub_payload; the tool's parameter table says which they are.
class StubCall {
  public:
    explicit StubCall(const core::FunctionSpec& spec) : spec_(spec) {}

    py::object operator()(core::Args& a) const {
        py::dict fields;
        for (const core::Param& p : spec_.params) fields[p.name] = a[p.name];
        return a.late("_stub_payload")(py::str(spec_.name), **fields);
    }

  private:
    const core::FunctionSpec& spec_;
};

const core::FunctionSpec stub_payload_spec{
    "_stub_payload",
    {{"operation", Check::Str}, {"fields", Check::Any, "Any", nullptr, Kind::VarKeywords}},
    "str",
    "Render the canonical pending-persist payload as a JSON string."};

const core::FunctionSpec list_available_slots_spec{
    "list_available_slots",
    {{"start_date", Check::Str},
     {"end_date", Check::Str},
     {"professional_id", Check::OptStr, nullptr, "None"}},
    "str",
    "List available appointment slots in the given window.\n\n"
    "Args:\n"
    "    start_date: ISO date (YYYY-MM-DD) the search starts at, inclusive.\n"
    "    end_date: ISO date the search ends at, inclusive.\n"
    "    professional_id: Optional filter by professional/staff identifier.\n"};

const core::FunctionSpec create_appointment_spec{
    kCreate,
    {{"slot_id", Check::Str}, {"patient_id", Check::Str}, {"notes", Check::OptStr, nullptr, "None"}},
    "str",
    "Book a previously listed slot for the given patient.\n\n"
    "Args:\n"
    "    slot_id: Identifier of the slot returned by ``list_available_slots``.\n"
    "    patient_id: Identifier of the patient/customer.\n"
    "    notes: Optional free-form notes attached to the appointment.\n"};

const core::FunctionSpec cancel_appointment_spec{
    kCancel,
    {{"appointment_id", Check::Str}, {"reason", Check::OptStr, nullptr, "None"}},
    "str",
    "Cancel an existing appointment.\n\n"
    "Args:\n"
    "    appointment_id: Identifier of the appointment to cancel.\n"
    "    reason: Optional human-readable reason captured for audit.\n"};

const core::FunctionSpec reschedule_appointment_spec{
    kReschedule,
    {{"appointment_id", Check::Str}, {"new_slot_id", Check::Str}},
    "str",
    "Move an existing appointment to a different slot.\n\n"
    "Args:\n"
    "    appointment_id: Identifier of the appointment to move.\n"
    "    new_slot_id: Identifier of the new slot.\n"};

// In the order of SLOTBOOK.
const core::FunctionSpec* const kStubs[] = {&list_available_slots_spec, &create_appointment_spec,
                                            &cancel_appointment_spec, &reschedule_appointment_spec};

struct Switches {
    bool create, reschedule, cancel;
};

Switches switches_of(const core::Args& a) {
    return {a.truth("allow_create"), a.truth("allow_reschedule"), a.truth("allow_cancel")};
}

// The canonical names of the switched-off write actions: create, reschedule, cancel.
py::list disabled_names(const Switches& s) {
    py::list names;
    if (!s.create) names.append(kCreate);
    if (!s.reschedule) names.append(kReschedule);
    if (!s.cancel) names.append(kCancel);
    return names;
}

// A tool without a name (or with a name that is not text) is never gated.
bool is_disabled(const py::handle& tool, const py::list& disabled) {
    py::object name = core::getattr_or(tool, "name");
    if (!name || !PyUnicode_Check(name.ptr())) return false;
    for (auto item : disabled)
        if (name.equal(item)) return true;
    return false;
}

py::object filter_slotbook(core::Args& a) {
    py::list tools = a.list("tools");
    py::list disabled = disabled_names(switches_of(a));
    py::list kept;
    for (py::handle tool : core::each(tools))
        if (py::len(disabled) == 0 || !is_disabled(tool, disabled)) kept.append(tool);
    return kept;
}

py::object disabled_action_labels(core::Args& a) {
    return disabled_names(switches_of(a));
}

const core::FunctionSpec filter_slotbook_spec{
    "filter_slotbook",
    {{"tools", Check::List, "List[Any]"},
     {"allow_create", Check::Bool, nullptr, "True", Kind::KeywordOnly},
     {"allow_reschedule", Check::Bool, nullptr, "True", Kind::KeywordOnly},
     {"allow_cancel", Check::Bool, nullptr, "True", Kind::KeywordOnly}},
    "List[Any]",
    "Return ``tools`` with the toggle-disabled write actions stripped.\n\n"
    "Filtering is by the canonical tool ``name``, so consumers who pass their\n"
    "own tools for the scheduling agent under the same names get the same\n"
    "gating (defense in depth). Tools with other names, and\n"
    "``list_available_slots``, are always kept. The result is a new list; the\n"
    "input is never changed."};

const core::FunctionSpec disabled_action_labels_spec{
    "disabled_action_labels",
    {{"allow_create", Check::Bool, nullptr, "True", Kind::KeywordOnly},
     {"allow_reschedule", Check::Bool, nullptr, "True", Kind::KeywordOnly},
     {"allow_cancel", Check::Bool, nullptr, "True", Kind::KeywordOnly}},
    "List[str]",
    "Return the canonical names of disabled write actions.\n\n"
    "In the order create, reschedule, cancel; meant for the ``disabled_actions``\n"
    "argument of ``get_scheduling_prompt``, so that the prompt and the tools\n"
    "left by ``filter_slotbook`` agree."};

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Stub tools of the scheduling agent (the pending_client_persist pattern).\n\n"
        "The tools perform nothing on the server side: each answers with a JSON\n"
        "text whose ``status`` is \"pending_client_persist\", naming the operation and\n"
        "its arguments. The client's edge function reads the tool calls of the chat\n"
        "response (``ChatResponse.tool_calls``) and replays each one against its own\n"
        "backend with its own credentials. The four canonical names give clinics,\n"
        "beauty salons and other appointment-based businesses one vocabulary.\n"
        "Consumers replace any stub with a real implementation by passing their own\n"
        "tools under the key \"scheduling\" of ``custom_tools`` of\n"
        "``create_standard_network``; ``filter_slotbook`` gates those by name too.";
    m.constant("json", core::import("json"));
    m.import_from("typing", "Any");
    m.import_from("typing", "List");
    m.import_from("typing", "Optional");
    m.import_from("agents", "function_tool");

    m.constant("_PENDING_STATUS", py::str(kPendingStatus));
    m.function(stub_payload_spec, stub_payload);
    py::object function_tool = m.ns()["function_tool"];
    py::list slotbook;
    for (const core::FunctionSpec* spec : kStubs) {
        py::object tool = function_tool(m.callable(*spec, StubCall(*spec)));
        m.constant(spec->name, tool);
        slotbook.append(tool);
    }
    m.constant("SLOTBOOK", slotbook);
    py::set toggleable;
    for (const char* name : {kCreate, kReschedule, kCancel}) toggleable.add(py::str(name));
    m.constant("_TOGGLEABLE_TOOL_NAMES", toggleable);
    m.function(filter_slotbook_spec, filter_slotbook);
    m.function(disabled_action_labels_spec, disabled_action_labels);
}

}  // namespace zorvane::agents::slotbook

ZORVANE_MODULE(slotbook, zorvane::agents::slotbook::define)
