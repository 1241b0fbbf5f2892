// The feedback desk's ticket store: the ticket vocabulary and record, the
// desk-wide settings, protocol numbers, and tickets kept per tenant in memory
// and persisted to one JSON file (ticket_file.cpp).
//
// The state is process-wide and unguarded on purpose: callers run the store's
// operations one at a time. Processes sharing one ticket file take turns at
// each save (ticket_file.cpp).
#include "zorvane/agents/feedback/storage.hpp"

#include <cstring>
#include <tuple>

namespace zorvane::agents::feedback::storage {
namespace {
using core::Check;
using core::Kind;

constexpr const char* kModuleDoc =
    "\nFeedback storage layer: Ticket dataclass, in-memory + JSON persistence,\n"
    "protocol generation and configuration.\n";
// Placed in the working directory when neither an argument nor the environment names a path.
constexpr const char* kDefaultFileName = "feedback_tickets.json";

// ---- tickets -----------------------------------------------------------------

py::object now() {
    // Local time without a zone. Ticket history and protocol dates both take their time from here,
    // so they agree with the record's own datetime.now defaults.
    return core::import_attr("datetime", "datetime").attr("now")();
}

py::object adicionar_historico(core::Args& a) {
    py::object self = a["self"];
    py::dict entry;
    // Stored as ISO text, while the ticket's own times stay datetime objects.
    entry["data"] = now().attr("isoformat")();
    entry["acao"] = a.str("acao");
    entry["detalhes"] = a.str("detalhes");
    self.attr("historico").attr("append")(entry);
    // Read after the entry's time, so the ticket is never older than its history.
    self.attr("data_atualizacao") = now();
    return py::none();
}

const core::FunctionSpec adicionar_historico_spec{
    "adicionar_historico",
    {{"self", Check::Any, ""}, {"acao", Check::Str}, {"detalhes", Check::Str, nullptr, "''"}},
    "None",
    "Add entry to ticket history."};

// The order is that of the constructor's positional arguments, so a new field belongs at the end,
// with a default. The factories run for each ticket: every one gets its own history list, and its
// two times come from separate calls and may differ slightly.
const std::vector<core::Field> kTicketFields = {
    {"protocolo", "str"},
    {"tipo", "str"},
    {"descricao", "str"},
    {"email_usuario", "str"},
    {"nome_usuario", "str", "''"},
    {"telefone_usuario", "str", "''"},
    {"prioridade", "str", "'normal'"},
    {"status", "str", "'aberto'"},
    {"categoria", "str", "''"},
    {"data_criacao", "datetime", "field(default_factory=datetime.now)"},
    {"data_atualizacao", "datetime", "field(default_factory=datetime.now)"},
    {"resposta", "Optional[str]", "None"},
    {"atendente", "Optional[str]", "None"},
    {"historico", "List[Dict[str, Any]]", "field(default_factory=list)"},
};

// ---- path resolution -----------------------------------------------------------

py::object resolve_path(const py::object& candidate) {
    // Tries the given path, then a non-empty FEEDBACK_STORAGE_PATH, then the default file under
    // the current directory. That last one is joined to the directory as it is now, so changing
    // directory later does not move the file.
    py::object path_type = core::import_attr("pathlib", "Path");
    if (truthy(candidate)) return path_type(candidate);
    auto from_env = core::env::get("FEEDBACK_STORAGE_PATH");
    if (from_env && py::len(*from_env) > 0) return path_type(*from_env);
    return path_type(core::import_attr("os", "getcwd")()).attr("joinpath")(kDefaultFileName);
}

// Applies to the whole process. Each call overwrites all settings except the path, so an argument
// left out goes back to its default and does not keep its earlier value.
py::object configure_feedback_storage(core::Args& a) {
    py::dict g = a.globals();
    g["_protocol_prefix"] = a["protocol_prefix"];
    // Changed in place and never replaced: email.cpp bound this same dict when it loaded and would
    // otherwise go on rendering with the old branding.
    py::object config = late(g, "_email_config");
    config["brand_color"] = a["email_brand_color"];
    config["brand_name"] = a["email_brand_name"];
    config["sla_message"] = a["email_sla_message"];
    g["_allowed_ticket_types"] = a["allowed_ticket_types"];
    // A path set explicitly stays until another is given: every agent build
    // configures the desk without one and must not move its tickets.
    py::object given = a["storage_path"];
    // A first call without a path settles the default, a second one without a path leaves it
    // alone, and a call with a path replaces it at any time.
    if (truthy(given) || late(g, "_storage_path").is_none()) g["_storage_path"] = resolve_path(given);
    return py::none();
}

const core::FunctionSpec configure_feedback_storage_spec{
    "configure_feedback_storage",
    {{"protocol_prefix", Check::Str, nullptr, "'TKT'"},
     {"email_brand_color", Check::Str, nullptr, "'#4A90D9'"},
     {"email_brand_name", Check::Str, nullptr, "'Atendimento'"},
     {"email_sla_message", Check::Str, nullptr, "'Retornaremos em até 24h úteis.'"},
     {"allowed_ticket_types", Check::OptList, "Optional[List[str]]", "None"},
     {"storage_path", Check::Any, "Optional[Union[str, Path]]", "None"}},
    "None",
    "Configure feedback storage settings.\n\n"
    "Args:\n"
    "    protocol_prefix: Prefix for protocol numbers (e.g. \"SAC\", \"TKT\", \"SUP\").\n"
    "    email_brand_color: Hex color for email templates branding.\n"
    "    email_brand_name: Brand name shown in email templates.\n"
    "    email_sla_message: SLA message shown in the confirmation email.\n"
    "    allowed_ticket_types: List of allowed ticket types (None accepts any).\n"
    "    storage_path: Path of the JSON file (None uses FEEDBACK_STORAGE_PATH or the\n"
    "        default); a path set once is kept until another one is given.\n"};

py::object get_storage_path(core::Args& a) {
    return storage_path(a.globals());
}

const core::FunctionSpec get_storage_path_spec{
    "_get_storage_path", {}, "Path", "Get the storage path, initializing default if needed."};

// ---- buckets -------------------------------------------------------------------

bool is_default_tenant(const py::object& tenant) {
    // None, the empty string and the default key all mean the default bucket, so the key cannot be
    // used for a tenant of its own.
    if (tenant.is_none()) return true;
    // Plain strings are compared natively and run no Python code. Other values go through len()
    // and str() below.
    if (PyUnicode_CheckExact(tenant.ptr()))
        return PyUnicode_GET_LENGTH(tenant.ptr()) == 0 ||
               PyUnicode_CompareWithASCIIString(tenant.ptr(), kDefaultTenantKey) == 0;
    return py::len(tenant) == 0 || py::str(tenant).equal(py::str(kDefaultTenantKey));
}

// Guards the native dict calls made on buckets, which need an exact dict. None passes through
// because it is bucket_for's answer for a tenant without a bucket.
py::object checked_bucket(py::object bucket) {
    if (bucket.is_none() || PyDict_CheckExact(bucket.ptr())) return bucket;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(bucket.ptr())->tp_name);
    throw py::error_already_set();
}

py::object bucket_for_impl(core::Args& a) {
    return bucket_for(a.globals(), a["tenant_id"]);
}

const core::FunctionSpec bucket_for_spec{
    "_bucket_for",
    {{"tenant_id", Check::OptStr}},
    "Dict[str, Ticket]",
    "Return the bucket of *tenant_id*; None and the default key route to the\n"
    "module-level default bucket."};

// Only the outer dict is new. The buckets in it are the live ones, so tickets saved later show up
// in them, and a change made through the result changes the store.
py::object all_buckets(core::Args& a) {
    py::dict g = a.globals();
    py::dict out;
    py::object default_bucket = bucket_for(g, py::none());
    // Empty buckets are left out, the default one included.
    if (truthy(default_bucket)) out[kDefaultTenantKey] = default_bucket;
    py::object tenants = late(g, "_tenants_tickets");
    for (py::handle item : tenants.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (truthy(pair[1])) out[pair[0]] = pair[1];
    }
    return out;
}

const core::FunctionSpec all_buckets_spec{
    "_all_buckets",
    {},
    "Dict[str, Dict[str, Ticket]]",
    "Snapshot of every populated tenant bucket including the default one."};

// ---- protocol numbers ------------------------------------------------------------

py::str new_protocol(const py::object& prefix) {
    // With prefix SAC the result is SAC, a dash, the local date as eight digits, a dash and six
    // capital hex digits such as 1F09AC.
    py::str date = now().attr("strftime")("%Y%m%d");
    py::str hex = core::import_attr("uuid", "uuid4")().attr("hex");
    // Six hex digits give 16,777,216 possible numbers per prefix and day, so a clash is rare but
    // possible, which is why the caller checks for one.
    py::str unique = hex[py::slice(0, 6, 1)].attr("upper")();
    return core::concat_of(prefix, "-", date, "-", unique);
}

// Compares in capitals because salvar_ticket files tickets under the upper-case number: with
// prefix sac, a number sac-... is looked for as SAC-... . A tenant without a bucket has no number
// taken.
bool key_taken(const py::object& bucket, const py::str& protocol) {
    if (bucket.is_none()) return false;
    const int found = PySequence_Contains(bucket.ptr(), protocol.attr("upper")().ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The function object behind _gerar_protocolo. It keeps the ticket class because reading the file
// in has to rebuild tickets.
struct ProtocolMaker {
    TicketClass ticket;
    auto python_objects() { return ticket.python_objects(); }

    py::object operator()(core::Args& a) const {
        py::dict g = a.globals();
        // Only None falls back to the desk-wide prefix; an empty string is used as given.
        py::object prefix = a.is_none("prefix") ? late(g, "_protocol_prefix") : a["prefix"];
        // The tenant's tickets must be in memory for the collision check; a
        // file that cannot be taken in stops the save, not this.
        take_in_file_before_write(g, ticket);
        // Does not create the bucket, so asking for a number leaves no empty entry behind for a
        // tenant who never saves a ticket.
        py::object bucket = bucket_for(g, a["tenant_id"], /*create=*/false);
        // Draws again until the number is free. Nothing is reserved: a number counts as taken once
        // a ticket with it has been saved.
        py::str protocol = new_protocol(prefix);
        while (key_taken(bucket, protocol)) protocol = new_protocol(prefix);
        return protocol;
    }
};

const core::FunctionSpec gerar_protocolo_spec{
    "_gerar_protocolo",
    {{"prefix", Check::OptStr, nullptr, "None"},
     {"tenant_id", Check::OptStr, nullptr, "None", Kind::KeywordOnly}},
    "str",
    "Generate unique ticket protocol.\n\n"
    "A number already used in *tenant_id*'s bucket is generated again."};

// ---- saving, finding, listing ------------------------------------------------------

py::object salvar_ticket(core::Args& a) {
    py::dict g = a.globals();
    py::object bucket = bucket_for(g, a["tenant_id"]);
    py::object ticket = a["ticket"];
    // Upper-casing the key is what makes lookups ignore case, and the ticket itself keeps its
    // number as written. A second ticket with the same number in the same bucket replaces the
    // first.
    bucket[ticket.attr("protocolo").attr("upper")()] = ticket;
    // Memory comes first and the file second, so an error here leaves the ticket findable in this
    // process. The saver is fetched by its module name, which lets a replacement put under that
    // name take effect.
    late(g, "_save_tickets_to_file")();
    return py::none();
}

const core::FunctionSpec salvar_ticket_spec{
    "_salvar_ticket",
    {{"ticket", Check::Any, "Ticket"}, {"tenant_id", Check::OptStr, nullptr, "None", Kind::KeywordOnly}},
    "None",
    "Save ticket to storage (memory + file), scoped by *tenant_id*.\n\n"
    "None lands in the default bucket. A failed write is logged and raised; the\n"
    "ticket stays in memory and reaches the file with the next save."};

// The lookups' lazy load. The module's own loader is run in place, which is
// what calling it does; a loader put in its place is called.
struct LazyLoad {
    TicketClass ticket;
    // The loader object made at load time, kept to tell whether the module attribute still holds
    // it.
    py::object loader;
    auto python_objects() { return std::tuple_cat(ticket.python_objects(), std::tie(loader)); }

    void operator()(const py::dict& g) const {
        // One ticket in any tenant's bucket is enough to skip the load. While the whole store is
        // empty, each lookup that gets here tries the load again.
        if (!store_is_empty(g)) return;
        py::object current = late(g, "_load_tickets_from_file");
        if (current.is(loader))
            load_tickets(g, ticket);
        else
            current();
    }
};

// str.upper() of an exact str, natively for ASCII.
py::object upper(const py::str& text) {
    PyObject* s = text.ptr();
    // Outside ASCII a capital can be longer than its letter, as ß becomes SS, so Python does that
    // work.
    if (!PyUnicode_IS_ASCII(s)) return text.attr("upper")();
    const auto* data = static_cast<const char*>(PyUnicode_DATA(s));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // Finds the first small letter. If there is none, the same object is returned with nothing
    // allocated, which is the usual case for a number typed as it was issued.
    Py_ssize_t i = 0;
    while (i < n && !(data[i] >= 'a' && data[i] <= 'z')) ++i;
    if (i == n) return text;
    // The maximum character 127 asks for a compact ASCII string with one byte per character, which
    // is what lets the bytes be copied and changed directly. That is allowed only while nobody
    // else holds the new string.
    PyObject* out = PyUnicode_New(n, 127);
    if (out == nullptr) throw py::error_already_set();
    auto* dst = static_cast<char*>(PyUnicode_DATA(out));
    std::memcpy(dst, data, static_cast<size_t>(n));
    // Continues from the first small letter found, since everything before it is already right.
    // Small and capital ASCII letters lie 32 apart: a is 97 and A is 65.
    for (; i < n; ++i)
        if (dst[i] >= 'a' && dst[i] <= 'z') dst[i] = static_cast<char>(dst[i] - 32);
    return py::reinterpret_steal<py::object>(out);
}

// A module attribute that is a plain, non-empty dict, else nullptr (borrowed).
PyObject* filled_dict(PyObject* holder, PyObject* name) {
    // Gives a borrowed reference, or null both for a missing key and for an error, so the error
    // state has to be asked for separately.
    PyObject* d = PyDict_GetItemWithError(holder, name);
    if (d == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return d != nullptr && PyDict_CheckExact(d) && PyDict_GET_SIZE(d) > 0 ? d : nullptr;
}

// The function object behind _buscar_ticket. It first tries a direct path to a filled bucket and
// only otherwise goes through the lazy load and bucket_for; both paths end in the same search.
struct Lookup {
    LazyLoad load;
    // The two attribute names are made once, so a lookup does not build new key strings each time.
    py::str tickets_name = core::interned("_tickets_storage"),
            tenants_name = core::interned("_tenants_tickets");
    auto python_objects() { return load.python_objects(); }

    py::object operator()(core::Args& a) const {
        py::dict g = a.globals();
        py::object tenant = a["tenant_id"];
        PyObject* bucket = ready_bucket(g.ptr(), tenant);
        // Owns the bucket on the general path while the raw pointer below is in use. On the direct
        // path the store's own tables keep it alive.
        py::object held;
        if (bucket == nullptr) {
            // The load has to come before bucket_for, so that the bucket is looked up in the store
            // as it stands after the file was read.
            load(g);
            held = bucket_for(g, tenant);  // an exact dict
            bucket = held.ptr();
        }
        // The search is for the capital form because that is how salvar_ticket files tickets:
        // tkt-... finds TKT-... .
        PyObject* found = PyDict_GetItemWithError(bucket, upper(a.str("protocolo")).ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // The dict only lends its entry, so a reference is added before it is returned. A number
        // that is not found gives None and no error.
        return py::reinterpret_borrow<py::object>(found == nullptr ? Py_None : found);
    }

    // The common case read directly: a bucket that holds tickets (so the
    // store is not empty and no load runs), where bucket_for would find it.
    // nullptr sends the lookup the general way.
    PyObject* ready_bucket(PyObject* g, const py::object& tenant) const {
        if (is_default_tenant(tenant)) return filled_dict(g, tickets_name.ptr());
        // A str subclass may bring its own hash or equality, so it takes the general way.
        if (!PyUnicode_CheckExact(tenant.ptr())) return nullptr;
        PyObject* tenants = PyDict_GetItemWithError(g, tenants_name.ptr());
        if (tenants == nullptr || !PyDict_CheckExact(tenants)) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        // An unknown tenant and an empty bucket both give nullptr here. That does not yet mean
        // there is no ticket, since the file may still have to be loaded.
        return filled_dict(tenants, tenant.ptr());
    }
};

const core::FunctionSpec buscar_ticket_spec{
    "_buscar_ticket",
    {{"protocolo", Check::Str}, {"tenant_id", Check::OptStr, nullptr, "None", Kind::KeywordOnly}},
    "Optional[Ticket]",
    "Find ticket by protocol within *tenant_id*'s bucket."};

// Compares without regard to case. With no filter value, or an empty one, the list comes back as
// it is and not as a copy, which is fine for Listing because it made that list itself.
py::list filtered(const py::list& tickets, const char* field, const py::object& wanted) {
    if (wanted.is_none() || py::len(wanted) == 0) return tickets;
    py::object target = wanted.attr("lower")();
    py::list kept;
    for (py::handle t : tickets)
        if (t.attr(field).attr("lower")().equal(target)) kept.append(t);
    return kept;
}

// The function object behind _listar_tickets. It has no direct path like Lookup's, since it walks
// the whole bucket anyway.
struct Listing {
    LazyLoad load;
    auto python_objects() { return load.python_objects(); }
    py::object operator()(core::Args& a) const;
};

py::object Listing::operator()(core::Args& a) const {
    py::dict g = a.globals();
    load(g);
    py::object bucket = bucket_for(g, a["tenant_id"]);
    // Copies the values into a new list, so sorting and changes made by the caller leave the
    // bucket's order alone.
    py::list tickets(bucket.attr("values")());
    tickets = filtered(tickets, "email_usuario", a["email"]);
    // Works on what the e-mail filter kept, so a ticket has to satisfy both.
    tickets = filtered(tickets, "status", a["status"]);
    // Newest first; Python's sort stays stable with reverse, so tickets created
    // at the same moment keep the order they were first saved in.
    py::dict kw;
    // Sorting compares the creation times with each other, so they must all be with a zone or all
    // without: Python refuses to order a mix.
    kw["key"] = core::import_attr("operator", "attrgetter")("data_criacao");
    kw["reverse"] = true;
    tickets.attr("sort")(**kw);
    return tickets;
}

const core::FunctionSpec listar_tickets_spec{
    "_listar_tickets",
    {{"email", Check::OptStr, nullptr, "None"},
     {"status", Check::OptStr, nullptr, "None"},
     {"tenant_id", Check::OptStr, nullptr, "None", Kind::KeywordOnly}},
    "List[Ticket]",
    "List tickets within *tenant_id*'s bucket, optionally filtered."};

// Brand, colour and message equal the defaults of configure_feedback_storage, so mails look the
// same before the desk is configured and after a call without arguments.
py::dict default_email_config() {
    py::dict config;
    config["enabled"] = true;
    config["brand_color"] = "#4A90D9";
    config["brand_name"] = "Atendimento";
    config["sla_message"] = "Retornaremos em até 24h úteis.";
    return config;
}

}  // namespace

// Settles the path at its first use and remembers it, so a later change of FEEDBACK_STORAGE_PATH
// has no effect on its own.
py::object storage_path(const py::dict& g) {
    if (late(g, "_storage_path").is_none()) g["_storage_path"] = resolve_path(py::none());
    return late(g, "_storage_path");
}

// Finds the live bucket of a tenant, not a copy. With create false, a tenant without one gives
// None and the table is left unchanged; otherwise an empty bucket is put into the table and
// returned.
py::object bucket_for(const py::dict& g, const py::object& tenant, bool create) {
    if (is_default_tenant(tenant)) return checked_bucket(late(g, "_tickets_storage"));
    py::object tenants = late(g, "_tenants_tickets");
    // The native path needs a plain dict and a plain str. Anything else falls through to the
    // ordinary get and setdefault calls, so a table or key with methods of its own is respected.
    if (PyDict_CheckExact(tenants.ptr()) && PyUnicode_CheckExact(tenant.ptr())) {
        // dict.get / dict.setdefault, without making the empty default each time.
        PyObject* found = PyDict_GetItemWithError(tenants.ptr(), tenant.ptr());
        if (found != nullptr) return checked_bucket(py::reinterpret_borrow<py::object>(found));
        if (PyErr_Occurred()) throw py::error_already_set();
        // The key is known to be missing at this point, so the second lookup below can be skipped.
        if (!create) return py::none();
    }
    if (!create) return checked_bucket(tenants.attr("get")(tenant));
    // setdefault returns the object that is really in the table, so what the caller writes into it
    // is stored.
    return checked_bucket(tenants.attr("setdefault")(tenant, py::dict()));
}

// Decides whether the lookups read the file. Tenants with empty buckets do not count as content: a
// table holding only empty dicts is still empty.
bool store_is_empty(const py::dict& g) {
    if (truthy(bucket_for(g, py::none()))) return false;
    py::object tenants = late(g, "_tenants_tickets");
    if (PyDict_CheckExact(tenants.ptr())) {
        // Buckets that are all plain dicts are tested natively (no code of
        // a host's runs, so nothing changes the table meanwhile).
        Py_ssize_t pos = 0;
        // PyDict_Next lends both references and requires that the table does not change size
        // during the walk.
        PyObject *key, *bucket;
        bool plain = true;
        while (plain && PyDict_Next(tenants.ptr(), &pos, &key, &bucket)) {
            // One bucket of another type ends the native walk, and the loop further down then
            // tests all buckets by Python's truth rules. A filled plain bucket met earlier has
            // already given the answer.
            if (!PyDict_CheckExact(bucket))
                plain = false;
            else if (PyDict_GET_SIZE(bucket) > 0)
                return false;
        }
        if (plain) return true;
    }
    for (py::handle bucket : tenants.attr("values")())
        if (truthy(bucket)) return false;
    return true;
}

// Creates the vocabulary and the record, publishes them under their Python names and returns the
// class wrapped for the native code that loads tickets.
TicketClass define_tickets(core::Module& m) {
    // The record's tipo field is a plain str, so these are the standard values and not a limit.
    // The mail labels are keyed by the same strings.
    m.constant("TicketType", core::str_enum(m, "TicketType",
                                            {{"DUVIDA", "duvida"},
                                             {"FEEDBACK", "feedback"},
                                             {"RECLAMACAO", "reclamacao"},
                                             {"SUGESTAO", "sugestao"},
                                             {"ELOGIO", "elogio"},
                                             {"PROBLEMA", "problema"},
                                             {"OUTRO", "outro"}},
                                            "Default ticket types."));
    m.constant(
        "TicketPriority",
        core::str_enum(m, "TicketPriority",
                       {{"BAIXA", "baixa"}, {"NORMAL", "normal"}, {"ALTA", "alta"}, {"URGENTE", "urgente"}},
                       "Ticket priority levels."));
    // Filtering goes by the value and not the member name: tickets in state AGUARDANDO are found
    // with aguardando_usuario. The record's default aberto is the first value here.
    m.constant("TicketStatus", core::str_enum(m, "TicketStatus",
                                              {{"ABERTO", "aberto"},
                                               {"EM_ANDAMENTO", "em_andamento"},
                                               {"AGUARDANDO", "aguardando_usuario"},
                                               {"RESOLVIDO", "resolvido"},
                                               {"FECHADO", "fechado"},
                                               {"CANCELADO", "cancelado"}},
                                              "Ticket status states."));
    // The method is handed over as a callable whose first parameter is self, which is how it
    // reaches the ticket it is called on.
    py::object ticket = core::dataclass(
        m, "Ticket", kTicketFields, "Represents a feedback/support ticket.",
        {{"adicionar_historico",
          m.callable(adicionar_historico_spec, adicionar_historico, "Ticket.adicionar_historico")}});
    m.constant("Ticket", ticket);
    return TicketClass(ticket);
}

// Sets up the empty state and the functions over it. The functions read these module attributes by
// name on each call, so the strings must match those used above.
void define_store(core::Module& m, const TicketClass& ticket, const py::object& loader) {
    m.constant("_tickets_storage", py::dict());
    m.constant("_tenants_tickets", py::dict());
    m.constant("_DEFAULT_TENANT_KEY", py::str(kDefaultTenantKey));
    m.constant("_protocol_prefix", py::str("TKT"));
    m.constant("_email_config", default_email_config());
    m.constant("_allowed_ticket_types", py::none());
    // None means not settled yet. Environment and working directory are therefore read at first
    // use and not at import, which leaves the program time to configure a path.
    m.constant("_storage_path", py::none());
    m.function(configure_feedback_storage_spec, configure_feedback_storage);
    m.function(get_storage_path_spec, get_storage_path);
    m.function(bucket_for_spec, bucket_for_impl);
    m.function(all_buckets_spec, all_buckets);
    // Lookup and listing each get a copy with the same loader object, so both judge in the same
    // way whether the module's loader has been replaced.
    const LazyLoad load{ticket, loader};
    m.function(gerar_protocolo_spec, ProtocolMaker{ticket});
    m.function(salvar_ticket_spec, salvar_ticket);
    m.function(buscar_ticket_spec, Lookup{load});
    m.function(listar_tickets_spec, Listing{load});
}

namespace {
void define(core::Module& m) {
    m.py().doc() = kModuleDoc;
    m.logger();
    // Names the annotations and defaults of the module's records refer to.
    m.import_from("dataclasses", "field");
    m.import_from("datetime", "datetime");
    m.import_from("pathlib", "Path");
    // The order matters from here: the loader needs the ticket class, and the store's lookups need
    // the loader to compare against.
    const TicketClass ticket = define_tickets(m);
    const py::object loader = make_loader(m, ticket);
    define_store(m, ticket, loader);
    define_file(m, ticket, loader);
}
}  // namespace

}  // namespace zorvane::agents::feedback::storage

ZORVANE_MODULE(storage, zorvane::agents::feedback::storage::define)
