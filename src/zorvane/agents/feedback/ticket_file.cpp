// The ticket file: the one JSON document that holds the tickets of every
// tenant, in the legacy single-tenant layout or the versioned per-tenant one.
//
// No ticket is lost on its way to or from the file: memory takes in the
// file's tickets before the first write to a path, a file that cannot be read
// is moved aside instead of being overwritten, and a save replaces the file
// atomically (temporary file in the same folder, fsync, rename) or raises.
// The document is written by a native encoder that produces exactly what
// json.dumps(indent=2, ensure_ascii=False) would; values it does not know
// send the save through the interpreter's own encoder.
#include <Python.h>
#include <datetime.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/walk.hpp"
#include "zorvane/agents/feedback/storage.hpp"

namespace zorvane::agents::feedback::storage {
namespace {
using core::Check;

constexpr const char* kTicketKeys[] = {
    "protocolo",        "tipo",       "descricao", "email_usuario", "nome_usuario",
    "telefone_usuario", "prioridade", "status",    "categoria",     "data_criacao",
    "data_atualizacao", "resposta",   "atendente", "historico",
};
constexpr int kMaxDepth = 200;  // deeper values go to the interpreter's encoder

bool is_date_key(const char* key) {
    return std::string_view(key) == "data_criacao" || std::string_view(key) == "data_atualizacao";
}

// ---- date-time texts -----------------------------------------------------------

void put_digits(std::string& out, int value, int width) {
    char buf[8];
    for (int i = width - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
    out.append(buf, static_cast<size_t>(width));
}

// The ISO text of a naive datetime, as datetime.isoformat() writes it.
std::optional<std::string> naive_iso_text(PyObject* v) {
    if (!PyDateTime_CheckExact(v) || PyDateTime_DATE_GET_TZINFO(v) != Py_None) return std::nullopt;
    std::string out;
    out.reserve(26);
    put_digits(out, PyDateTime_GET_YEAR(v), 4);
    out += '-';
    put_digits(out, PyDateTime_GET_MONTH(v), 2);
    out += '-';
    put_digits(out, PyDateTime_GET_DAY(v), 2);
    out += 'T';
    put_digits(out, PyDateTime_DATE_GET_HOUR(v), 2);
    out += ':';
    put_digits(out, PyDateTime_DATE_GET_MINUTE(v), 2);
    out += ':';
    put_digits(out, PyDateTime_DATE_GET_SECOND(v), 2);
    if (const int us = PyDateTime_DATE_GET_MICROSECOND(v); us != 0) {
        out += '.';
        put_digits(out, us, 6);
    }
    return out;
}

py::object iso_text(const py::object& value) {
    if (auto text = naive_iso_text(value.ptr())) return py::str(*text);
    return value.attr("isoformat")();
}

// Reads the forms the file has always held: the date alone, or the date, one
// separator character and HH[:MM[:SS[.fff|.ffffff]]], then an optional
// +HH:MM / -HH:MM offset. Anything else (a trailing Z among them) is refused.
class IsoReader {
  public:
    explicit IsoReader(const py::handle& text) : text_(text), len_(PyUnicode_GET_LENGTH(text.ptr())) {}

    py::object datetime() {
        const int year = digits(4);
        expect('-');
        const int month = digits(2);
        expect('-');
        const int day = digits(2);
        int hour = 0, minute = 0, second = 0, micro = 0;
        py::object tz = py::none();
        if (pos_ < len_) {
            ++pos_;  // any one separator
            hour = digits(2);
            if (at(':')) {
                ++pos_;
                minute = digits(2);
                if (at(':')) {
                    ++pos_;
                    second = digits(2);
                    if (at('.')) micro = fraction();
                }
            }
            if (at('+') || at('-')) tz = offset();
        }
        if (pos_ != len_) refuse();
        py::object dt = core::import_attr("datetime", "datetime");
        return dt(year, month, day, hour, minute, second, micro, tz);
    }

  private:
    Py_UCS4 ch(Py_ssize_t i) const { return PyUnicode_READ_CHAR(text_.ptr(), i); }
    bool at(Py_UCS4 c) const { return pos_ < len_ && ch(pos_) == c; }
    void expect(Py_UCS4 c) {
        if (!at(c)) refuse();
        ++pos_;
    }
    int digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i, ++pos_) {
            if (pos_ >= len_ || ch(pos_) < '0' || ch(pos_) > '9') refuse();
            value = value * 10 + static_cast<int>(ch(pos_) - '0');
        }
        return value;
    }
    int fraction() {
        ++pos_;
        const Py_ssize_t start = pos_;
        while (pos_ < len_ && ch(pos_) >= '0' && ch(pos_) <= '9') ++pos_;
        const Py_ssize_t count = pos_ - start;
        if (count != 3 && count != 6) refuse();
        pos_ = start;
        const int value = digits(static_cast<int>(count));
        return count == 3 ? value * 1000 : value;
    }
    py::object offset() {
        const int sign = ch(pos_) == '-' ? -1 : 1;
        ++pos_;
        const int hours = digits(2);
        expect(':');
        const int minutes = digits(2);
        py::dict kw;
        kw["hours"] = sign * hours;
        kw["minutes"] = sign * minutes;
        py::object delta = core::import_attr("datetime", "timedelta")(**kw);
        return core::import_attr("datetime", "timezone")(delta);
    }
    [[noreturn]] void refuse() const {
        core::raise(PyExc_ValueError, py::str("Invalid isoformat string: ") + py::repr(text_));
    }

    py::handle text_;
    Py_ssize_t len_;
    Py_ssize_t pos_ = 0;
};

py::object parse_iso(const py::object& value) {
    if (!PyUnicode_Check(value.ptr()))
        core::raise(PyExc_TypeError, py::str("fromisoformat: argument must be str"));
    return IsoReader(value).datetime();
}

// ---- tickets as JSON objects ------------------------------------------------------

py::object ticket_to_dict(core::Args& a) {
    py::object ticket = a["ticket"];
    py::dict out;
    for (const char* key : kTicketKeys) {
        py::object value = ticket.attr(key);
        out[key] = is_date_key(key) ? iso_text(value) : value;
    }
    return out;
}

const core::FunctionSpec ticket_to_dict_spec{"_ticket_to_dict",
                                             {{"ticket", Check::Any, "Ticket"}},
                                             "Dict[str, Any]",
                                             "Convert a ticket to a JSON-ready dict."};

py::object item(const py::dict& d, const char* key) {
    PyObject* v = PyObject_GetItem(d.ptr(), py::str(key).ptr());  // KeyError naming the key
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// A new dict with the same items (py::dict(d) would be d itself).
py::dict copy_of(const py::handle& d) {
    PyObject* copy = PyDict_Copy(d.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

py::object ticket_from_dict(const py::dict& g, const py::object& data) {
    // A shallow copy: the caller's mapping is left alone.
    py::dict copy = copy_of(core::check_value(Check::Dict, data, "ticket_data"));
    copy["data_criacao"] = parse_iso(item(copy, "data_criacao"));
    copy["data_atualizacao"] = parse_iso(item(copy, "data_atualizacao"));
    return late(g, "Ticket")(**copy);
}

py::object ticket_from_dict_impl(core::Args& a) {
    return ticket_from_dict(a.globals(), a["ticket_data"]);
}

const core::FunctionSpec ticket_from_dict_spec{"_ticket_from_dict",
                                               {{"ticket_data", Check::Any, "Dict[str, Any]"}},
                                               "Ticket",
                                               "Build a ticket from its JSON object."};

// ---- reading the file -----------------------------------------------------------

// What a read took from the file, in file order; kept when the read stopped
// part-way, so the tickets converted before the failure are not dropped.
struct FileTickets {
    bool layout_known = false;
    bool per_tenant = false;
    std::vector<std::pair<py::object, py::dict>> buckets;  // tenant key -> protocol key -> Ticket
};

void read_bucket(const py::dict& g, const py::object& tickets, py::dict& into) {
    for (py::handle entry : tickets.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        py::object ticket = ticket_from_dict(g, pair[1]);
        into[pair[0].attr("upper")()] = ticket;
    }
}

void read_document(const py::dict& g, const py::object& data, FileTickets& out) {
    if (!PyDict_Check(data.ptr()))
        core::raise(PyExc_ValueError, py::str("the ticket file holds no JSON object"));
    py::dict doc = py::reinterpret_borrow<py::dict>(data);
    if (doc.contains("tenants")) {
        out.layout_known = out.per_tenant = true;
        for (py::handle entry : doc["tenants"].attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            out.buckets.emplace_back(pair[0], py::dict());
            read_bucket(g, pair[1], out.buckets.back().second);
        }
        return;
    }
    // A document of another program is not taken for an empty ticket file:
    // the next save would replace it.
    if (!doc.contains("tickets") && py::len(doc) > 0)
        core::raise(PyExc_ValueError, py::str("not a ticket file (no 'tickets' or 'tenants' member)"));
    out.layout_known = true;
    out.buckets.emplace_back(py::str(kDefaultTenantKey), py::dict());
    read_bucket(g, doc.attr("get")("tickets", py::dict()), out.buckets.back().second);
}

bool is_default_key(const py::object& key) {
    return key.equal(py::str(kDefaultTenantKey));
}

// The lookups' load: the file becomes what memory holds.
void replace_memory(const py::dict& g, const FileTickets& ft) {
    py::dict fresh;
    if (ft.per_tenant) {
        g["_tickets_storage"] = fresh;
        py::object tenants = late(g, "_tenants_tickets");
        tenants.attr("clear")();
        for (const auto& [key, bucket] : ft.buckets) {
            py::object target =
                is_default_key(key) ? py::object(fresh) : tenants.attr("setdefault")(key, py::dict());
            target.attr("update")(bucket);
        }
        return;
    }
    for (const auto& [key, bucket] : ft.buckets) fresh.attr("update")(bucket);
    g["_tickets_storage"] = fresh;
}

// Before a write: the file's tickets join memory's, which win on a shared key;
// each bucket keeps its identity, the file's tickets first.
void merge_into_memory(const py::dict& g, const FileTickets& ft) {
    for (const auto& [key, bucket] : ft.buckets) {
        py::object target = bucket_for(g, is_default_key(key) ? py::object(py::none()) : key);
        if (target.is_none()) continue;
        py::dict merged = copy_of(bucket);
        merged.attr("update")(target);
        target.attr("clear")();
        target.attr("update")(merged);
    }
}

enum class Intake { Replace, Merge };

py::str absolute(const py::object& path) {
    return core::import_attr("os.path", "abspath")(core::import_attr("os", "fspath")(path));
}

// Moves an unreadable file to "<name>.corrupt-<time>" so nothing overwrites it.
bool move_aside(const py::dict& g, const py::object& path) {
    core::Logger log(late(g, "logger"));
    py::str source = absolute(path);
    py::str stamp = core::import_attr("datetime", "datetime").attr("now")().attr("strftime")("%Y%m%d-%H%M%S");
    py::str target = source + py::str(".corrupt-") + stamp;
    py::object exists = core::import_attr("os.path", "lexists");
    for (int n = 1; py::bool_(exists(target)); ++n)
        target = source + py::str(".corrupt-") + stamp + py::str("-") + py::str(py::int_(n));
    try {
        core::import_attr("os", "rename")(source, target);
    } catch (...) {
        core::rethrow_unless_ordinary();
        log.error("Arquivo de tickets ilegível não pôde ser preservado (%s): %s", source,
                  core::current_exception());
        return false;
    }
    log.error("Arquivo de tickets ilegível preservado em %s", target);
    return true;
}

// Reads the file at `path` into memory. Returns false when the file could be
// neither read nor moved aside.
bool take_in(const py::dict& g, const py::object& path, Intake mode) {
    py::object as_path = core::import_attr("pathlib", "Path")(path);
    if (!py::bool_(as_path.attr("exists")())) return true;
    FileTickets ft;
    py::object failure;
    try {
        py::dict kw;
        kw["encoding"] = "utf-8";
        py::object data = core::import_attr("json", "loads")(as_path.attr("read_text")(**kw));
        read_document(g, data, ft);
    } catch (...) {
        core::rethrow_unless_ordinary();
        failure = core::current_exception();
    }
    if (ft.layout_known) {
        if (mode == Intake::Replace)
            replace_memory(g, ft);
        else
            merge_into_memory(g, ft);
    }
    if (!failure) return true;
    core::Logger(late(g, "logger")).warning("Erro ao carregar tickets do arquivo: %s", failure);
    return move_aside(g, path);
}

py::object load_tickets_from_file(core::Args& a) {
    py::dict g = a.globals();
    py::object path = storage_path(g);
    if (take_in(g, path, Intake::Replace)) g["_loaded_path"] = absolute(path);
    return py::none();
}

const core::FunctionSpec load_tickets_from_file_spec{
    "_load_tickets_from_file",
    {},
    "None",
    "Load tickets from the JSON file into the buckets.\n\n"
    "A file that cannot be read is moved aside (\"<name>.corrupt-<time>\") and\n"
    "never overwritten; the tickets read before the failure are kept."};

// ---- the document text -------------------------------------------------------------

// json.dumps(value, indent=2, ensure_ascii=False) for the values a ticket
// file holds; add() answers false for anything else.
class JsonText {
  public:
    std::string out;

    bool add(PyObject* v, int depth) {
        if (depth > kMaxDepth) return false;
        if (v == Py_None) return literal("null");
        if (v == Py_True) return literal("true");
        if (v == Py_False) return literal("false");
        if (PyUnicode_Check(v)) return string(v);
        if (PyLong_CheckExact(v)) return repr(v);
        if (PyFloat_CheckExact(v)) return real(v);
        if (PyDict_CheckExact(v)) return object(v, depth);
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return array(v, depth);
        return false;
    }

    bool string(PyObject* s) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(s, &size);
        if (data == nullptr) throw py::error_already_set();
        out += '"';
        // Characters that need no escape are copied in runs.
        Py_ssize_t run = 0;
        for (Py_ssize_t i = 0; i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(data + run, static_cast<size_t>(i - run));
            escape(c);
            run = i + 1;
        }
        out.append(data + run, static_cast<size_t>(size - run));
        out += '"';
        return true;
    }
    void key(const char* k) {
        out += '"';
        out += k;
        out += "\": ";
    }
    bool key(PyObject* k) {
        if (!PyUnicode_Check(k)) return false;
        string(k);
        out += ": ";
        return true;
    }
    void newline(int depth) {
        out += '\n';
        out.append(static_cast<size_t>(depth) * 2, ' ');
    }

  private:
    bool literal(const char* text) {
        out += text;
        return true;
    }
    bool repr(PyObject* v) {
        out += core::utf8(py::repr(v));
        return true;
    }
    bool real(PyObject* v) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) return literal("NaN");
        if (std::isinf(d)) return literal(d > 0 ? "Infinity" : "-Infinity");
        return repr(v);
    }
    void escape(unsigned char c) {
        switch (c) {
            case '"':
                out += "\\\"";
                return;
            case '\\':
                out += "\\\\";
                return;
            case '\n':
                out += "\\n";
                return;
            case '\r':
                out += "\\r";
                return;
            case '\t':
                out += "\\t";
                return;
            case '\b':
                out += "\\b";
                return;
            case '\f':
                out += "\\f";
                return;
            default:
                break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    bool object(PyObject* d, int depth) {
        if (PyDict_GET_SIZE(d) == 0) return literal("{}");
        out += '{';
        Py_ssize_t pos = 0, n = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (n++ > 0) out += ',';
            newline(depth + 1);
            if (!key(k) || !add(v, depth + 1)) return false;
        }
        newline(depth);
        out += '}';
        return true;
    }
    bool array(PyObject* seq, int depth) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
        if (size == 0) return literal("[]");
        out += '[';
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (i > 0) out += ',';
            newline(depth + 1);
            if (!add(PySequence_Fast_GET_ITEM(seq, i), depth + 1)) return false;
        }
        newline(depth);
        out += ']';
        return true;
    }
};

// The ticket fields' names, made once per document.
struct TicketFields {
    std::vector<py::str> names;
    TicketFields() {
        for (const char* k : kTicketKeys) names.emplace_back(k);
    }
};

// One ticket object, as _ticket_to_dict gives it, straight from the ticket.
bool add_ticket(JsonText& j, const TicketFields& fields, PyObject* ticket, int depth) {
    j.out += '{';
    for (size_t i = 0; i < fields.names.size(); ++i) {
        if (i > 0) j.out += ',';
        j.newline(depth + 1);
        j.key(kTicketKeys[i]);
        PyObject* raw = PyObject_GetAttr(ticket, fields.names[i].ptr());
        if (raw == nullptr) throw py::error_already_set();
        py::object value = py::reinterpret_steal<py::object>(raw);
        if (is_date_key(kTicketKeys[i])) {
            if (auto text = naive_iso_text(value.ptr())) {
                j.out += '"';
                j.out += *text;
                j.out += '"';
                continue;
            }
            value = iso_text(value);
        }
        if (!j.add(value.ptr(), depth + 1)) return false;
    }
    j.newline(depth);
    j.out += '}';
    return true;
}

// Whether str.upper() would give the key back unchanged; decided natively
// for ASCII keys, the store's own.
bool is_upper_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    if (PyUnicode_IS_ASCII(key)) {
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(key));
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(key); ++i)
            if (data[i] >= 'a' && data[i] <= 'z') return false;
        return true;
    }
    py::handle k(key);
    return k.attr("upper")().equal(k);
}

// A bucket's keys are written upper-cased; a key that is not (a host wrote
// it) could collide with another once upper-cased: the interpreter's path
// collapses them as a mapping does.
bool add_bucket(JsonText& j, const TicketFields& fields, const py::handle& bucket, int depth) {
    if (!PyDict_CheckExact(bucket.ptr())) return false;
    if (PyDict_GET_SIZE(bucket.ptr()) == 0) {
        j.out += "{}";
        return true;
    }
    j.out += '{';
    size_t n = 0;
    // Reading a field may run host code that changes the bucket: walked as json.dumps walks it.
    for (auto [key, ticket] : core::each_entry(py::reinterpret_borrow<py::dict>(bucket))) {
        if (!is_upper_key(key.ptr())) return false;
        if (n++ > 0) j.out += ',';
        j.newline(depth + 1);
        j.key(key.ptr());
        if (!add_ticket(j, fields, ticket.ptr(), depth + 1)) return false;
    }
    j.newline(depth);
    j.out += '}';
    return true;
}

bool is_per_tenant(const py::dict& buckets) {
    for (auto [key, bucket] : core::each_entry(buckets))
        if (!py::reinterpret_borrow<py::object>(key).equal(py::str(kDefaultTenantKey))) return true;
    return false;
}

std::optional<std::string> native_document(const py::dict& buckets, size_t size_hint) {
    const TicketFields fields;
    JsonText j;
    j.out.reserve(size_hint);
    j.out += '{';
    j.newline(1);
    if (is_per_tenant(buckets)) {
        j.key("version");
        j.out += "2,";
        j.newline(1);
        j.key("tenants");
        j.out += '{';
        bool first = true;
        for (auto [tenant, bucket] : core::each_entry(buckets)) {
            if (!first) j.out += ',';
            first = false;
            j.newline(2);
            if (!j.key(tenant.ptr()) || !add_bucket(j, fields, bucket, 2)) return std::nullopt;
        }
        j.newline(1);
        j.out += '}';
    } else {
        j.key("tickets");
        py::object bucket = buckets.attr("get")(kDefaultTenantKey, py::dict());
        if (!add_bucket(j, fields, bucket, 1)) return std::nullopt;
    }
    j.newline(0);
    j.out += '}';
    return std::move(j.out);
}

// The document as the interpreter builds and encodes it.
std::string python_document(const py::dict& g, const py::dict& buckets) {
    py::object to_dict = late(g, "_ticket_to_dict");
    auto bucket_object = [&](const py::handle& bucket) {
        py::dict out;
        for (py::handle entry : bucket.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            out[pair[0].attr("upper")()] = to_dict(pair[1]);
        }
        return out;
    };
    py::dict doc;
    if (is_per_tenant(buckets)) {
        doc["version"] = 2;
        py::dict tenants;
        doc["tenants"] = tenants;
        for (auto [tenant, bucket] : core::each_entry(buckets)) tenants[tenant] = bucket_object(bucket);
    } else {
        doc["tickets"] = bucket_object(buckets.attr("get")(kDefaultTenantKey, py::dict()));
    }
    py::dict kw;
    kw["indent"] = 2;
    kw["ensure_ascii"] = false;
    return core::utf8(core::import_attr("json", "dumps")(doc, **kw));
}

// ---- writing the file ---------------------------------------------------------------

struct WriteError {
    int err = 0;
    std::string file;
};

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Pure native work, run without the GIL: a temporary file beside the target
// (owner-only, or the mode of the file it replaces), flushed to disk, then
// renamed over the target, so a reader sees the old file or the new one.
std::optional<WriteError> replace_file(const std::string& path, const std::string& data) {
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return WriteError{errno, temp};
    struct stat existing{};
    bool ok = true;
    if (::stat(path.c_str(), &existing) == 0) ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    ok = ok && write_all(fd, data) && ::fsync(fd) == 0;
    const int saved = errno;
    if (::close(fd) != 0 && ok) return WriteError{errno, temp};
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = ok ? errno : saved;
        ::unlink(temp.c_str());
        return WriteError{err, path};
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

// The size of the file a save replaces, plus room for a new ticket: the
// document is built in one allocation instead of growing step by step.
size_t document_size_hint(const py::str& path) {
    const std::string target = py::bytes(core::import_attr("os", "fsencode")(path));
    struct stat existing{};
    if (::stat(target.c_str(), &existing) != 0) return 0;
    return static_cast<size_t>(existing.st_size) + 4096;
}

void write_document(const py::str& path, const std::string& text) {
    const std::string target = py::bytes(core::import_attr("os", "fsencode")(path));
    std::optional<WriteError> failure;
    {
        py::gil_scoped_release unlocked;
        failure = replace_file(target, text);
    }
    if (!failure) return;
    py::object strerror = core::import_attr("os", "strerror")(failure->err);
    py::object filename = core::import_attr("os", "fsdecode")(py::bytes(failure->file));
    core::raise_instance(py::reinterpret_borrow<py::object>(PyExc_OSError)(failure->err, strerror, filename));
}

py::object save_tickets_to_file(core::Args& a) {
    py::dict g = a.globals();
    py::object path = storage_path(g);
    try {
        if (!take_in_file_before_write(g))
            core::raise(PyExc_OSError,
                        py::str("the ticket file at ") + absolute(path) +
                            py::str(" could not be read nor moved aside; it is left as it is"));
        py::dict buckets = late(g, "_all_buckets")();
        py::str target = absolute(path);
        std::optional<std::string> text = native_document(buckets, document_size_hint(target));
        if (!text) text = python_document(g, buckets);
        py::dict kw;
        kw["parents"] = true;
        kw["exist_ok"] = true;
        core::import_attr("pathlib", "Path")(target).attr("parent").attr("mkdir")(**kw);
        write_document(target, *text);
    } catch (...) {
        core::rethrow_unless_ordinary();
        core::Logger(late(g, "logger"))
            .warning("Erro ao salvar tickets no arquivo: %s", core::current_exception());
        throw;
    }
    return py::none();
}

const core::FunctionSpec save_tickets_to_file_spec{
    "_save_tickets_to_file",
    {},
    "None",
    "Rewrite the JSON file from every populated bucket.\n\n"
    "The file is replaced atomically; a failed write is logged and raised."};

}  // namespace

bool take_in_file_before_write(const py::dict& g) {
    py::object path = storage_path(g);
    py::str where = absolute(path);
    if (late(g, "_loaded_path").equal(where)) return true;
    if (!take_in(g, path, Intake::Merge)) return false;
    g["_loaded_path"] = where;
    return true;
}

void define_file(core::Module& m) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    // The absolute path whose file memory has taken in (None: none yet).
    m.constant("_loaded_path", py::none());
    m.function(ticket_to_dict_spec, ticket_to_dict);
    m.function(ticket_from_dict_spec, ticket_from_dict_impl);
    m.function(load_tickets_from_file_spec, load_tickets_from_file);
    m.function(save_tickets_to_file_spec, save_tickets_to_file);
}

}  // namespace zorvane::agents::feedback::storage
