// The ticket file: the one JSON document that holds the tickets of every
// tenant, in the legacy single-tenant layout or the versioned per-tenant one.
//
// No ticket is lost on its way to or from the file: memory takes in the
// file's tickets before the first write to a path; content that was read
// and cannot be taken in is moved aside instead of being overwritten; a file
// that cannot be read at all (refused, out of descriptors, not a regular
// file) is left where it is and no save overwrites it until it can be read;
// a save replaces the file atomically (a new temporary file in the same
// folder, fsync, rename) or raises. Saves of several processes take turns
// under a lock beside the file, each first taking in what another wrote
// since. A symbolic link stays one: the file it points to is replaced. The
// document is written by a native encoder that produces exactly what
// json.dumps(indent=2, ensure_ascii=False) would; values it does not know
// send the save through the interpreter's encoder.
#include <Python.h>
#include <datetime.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/pybind_internals.hpp"
#include "core/walk.hpp"
#include "zorvane/agents/feedback/storage.hpp"

namespace zorvane::agents::feedback::storage {
namespace {
using core::Check;

bool is_date_field(size_t i) {
    return i == 9 || i == 10;
}

// ---- date-time texts -----------------------------------------------------------

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `value` as `width` decimal digits (2, 4 or 6), two at a time.
char* put_digits(char* out, int value, int width) {
    for (int i = width - 2; i >= 0; i -= 2, value /= 100) {
        const int pair = value % 100;
        out[i] = kPairs[2 * pair];
        out[i + 1] = kPairs[2 * pair + 1];
    }
    return out + width;
}

constexpr size_t kIsoMax = 26;  // YYYY-MM-DDTHH:MM:SS.ffffff

// The ISO text of a naive datetime, as datetime.isoformat() writes it, at
// `out` (room for kIsoMax bytes); the end, or nullptr for another value.
char* naive_iso_text(PyObject* v, char* out) {
    if (!PyDateTime_CheckExact(v) || PyDateTime_DATE_GET_TZINFO(v) != Py_None) return nullptr;
    out = put_digits(out, PyDateTime_GET_YEAR(v), 4);
    *out++ = '-';
    out = put_digits(out, PyDateTime_GET_MONTH(v), 2);
    *out++ = '-';
    out = put_digits(out, PyDateTime_GET_DAY(v), 2);
    *out++ = 'T';
    out = put_digits(out, PyDateTime_DATE_GET_HOUR(v), 2);
    *out++ = ':';
    out = put_digits(out, PyDateTime_DATE_GET_MINUTE(v), 2);
    *out++ = ':';
    out = put_digits(out, PyDateTime_DATE_GET_SECOND(v), 2);
    if (const int us = PyDateTime_DATE_GET_MICROSECOND(v); us != 0) {
        *out++ = '.';
        out = put_digits(out, us, 6);
    }
    return out;
}

py::object iso_text(const py::object& value) {
    char buf[kIsoMax];
    if (char* end = naive_iso_text(value.ptr(), buf)) return py::str(buf, static_cast<size_t>(end - buf));
    return value.attr("isoformat")();
}

// ---- tickets as JSON objects ------------------------------------------------------

py::object ticket_to_dict(core::Args& a) {
    py::object ticket = a["ticket"];
    py::dict out;
    for (size_t i = 0; i < kTicketFieldCount; ++i) {
        py::object value = ticket.attr(kTicketKeys[i]);
        out[kTicketKeys[i]] = is_date_field(i) ? iso_text(value) : value;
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

// ---- the content, the interpreter's way ---------------------------------------------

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

// What Path.read_text(encoding="utf-8") gives for these bytes (universal
// newlines), then json.loads and the tickets, one by one.
void read_with_interpreter(const py::dict& g, std::string_view bytes, FileTickets& out) {
    py::object text =
        steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    if (bytes.find('\r') != std::string_view::npos)
        text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
    read_document(g, core::import_attr("json", "loads")(text), out);
}

bool is_default_key(const py::object& key) {
    return key.equal(py::str(kDefaultTenantKey));
}

// The bucket a file's tenant key fills: "_default" is the default bucket,
// every other key, whatever its text ("" included), names a tenant.
py::object file_bucket(const py::dict& g, const py::object& key) {
    if (is_default_key(key)) return bucket_for(g, py::none());
    py::object tenants = late(g, "_tenants_tickets");
    py::object bucket = tenants.attr("setdefault")(key, py::dict());
    if (!PyDict_CheckExact(bucket.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(bucket.ptr())->tp_name);
        throw py::error_already_set();
    }
    return bucket;
}

// The lookups' load: the file becomes what memory holds.
void replace_memory(const py::dict& g, const FileTickets& ft) {
    py::dict fresh;
    if (ft.per_tenant) {
        g["_tickets_storage"] = fresh;
        late(g, "_tenants_tickets").attr("clear")();
        for (const auto& [key, bucket] : ft.buckets) file_bucket(g, key).attr("update")(bucket);
        return;
    }
    for (const auto& [key, bucket] : ft.buckets) fresh.attr("update")(bucket);
    g["_tickets_storage"] = fresh;
}

// Whether the file's copy of a ticket was updated after memory's (dates
// that do not compare, naive against aware, leave memory's).
bool updated_later(const py::handle& theirs, const py::handle& mine) {
    static constexpr const char* kField = "data_atualizacao";
    py::object a = theirs.attr(kField), b = mine.attr(kField);
    const int later = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (later < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return later == 1;
}

// Before a write: the file's tickets join memory's; of a ticket both hold,
// the copy updated later stays (memory's on a tie), so a ticket another
// process changed meanwhile is not written back as it was. Each bucket
// keeps its identity, the file's tickets first.
void merge_into_memory(const py::dict& g, const FileTickets& ft) {
    for (const auto& [key, bucket] : ft.buckets) {
        py::dict target = file_bucket(g, key);
        py::dict merged = copy_of(bucket);
        for (auto [protocol, mine] : core::each_entry(target)) {
            PyObject* theirs = PyDict_GetItemWithError(merged.ptr(), protocol.ptr());  // borrowed
            if (theirs == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (theirs == nullptr || !updated_later(py::reinterpret_borrow<py::object>(theirs), mine))
                merged[protocol] = mine;
        }
        target.attr("clear")();
        target.attr("update")(merged);
    }
}

// ---- paths ------------------------------------------------------------------------

py::str absolute(const py::object& path) {
    return core::import_attr("os.path", "abspath")(core::import_attr("os", "fspath")(path));
}

// The path as the system calls take it; nullopt for a path no system call
// can name (a NUL, or text the file-system encoding refuses).
std::optional<std::string> system_path(const py::handle& path) {
    PyObject* text = PyOS_FSPath(path.ptr());
    if (text == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(text);
    py::object encoded;
    if (PyBytes_Check(text)) {
        encoded = owned;
    } else {
        PyObject* bytes = PyUnicode_EncodeFSDefault(text);
        if (bytes == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        encoded = py::reinterpret_steal<py::object>(bytes);
    }
    std::string out(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// Whether something exists at `path`, as Path.exists() answers (its own
// errors, a refused search among them, are raised by it).
bool exists(const py::object& path, const std::string& where) {
    struct stat info{};
    if (::stat(where.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return false;
    return py::bool_(core::import_attr("pathlib", "Path")(path).attr("exists")());
}

// The file a write goes to: the path itself, or the file a symbolic link
// there points to (the link stays).
py::str file_behind(const py::str& path) {
    if (py::bool_(core::import_attr("os.path", "islink")(path)))
        return core::import_attr("os.path", "realpath")(path);
    return path;
}

py::object os_error(int err, const std::string& detail, const py::object& filename) {
    py::str text = core::import_attr("os", "strerror")(err);
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(err, text + py::str(detail), filename);
}

// Which file memory last read or wrote at the loaded path: device, inode,
// size and modification time (None: none there).
py::object identity(const struct stat& info) {
    return py::make_tuple(info.st_dev, info.st_ino, info.st_size,
                          static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec);
}

// ---- reading the file ---------------------------------------------------------------

struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    int err = 0;               // the failing call's errno
    bool not_regular = false;  // read nothing: neither a regular file nor a folder
    struct stat info{};        // the file read
    std::string_view view() const { return {data.get(), size}; }
    bool read() const { return err == 0 && !not_regular; }
};

// Pure native work, run without the GIL. Opened without blocking (a FIFO
// must not hang the store), checked to be a regular file, read to its end.
FileBytes read_file(const std::string& where) {
    FileBytes out;
    const int fd = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        out.err = errno;
        return out;
    }
    struct stat& info = out.info;
    if (::fstat(fd, &info) != 0) {
        out.err = errno;
    } else if (S_ISDIR(info.st_mode)) {
        out.err = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        out.not_regular = true;
    } else {
        size_t capacity = static_cast<size_t>(info.st_size) + 1;
        out.data.reset(new char[capacity]);
        for (;;) {
            if (out.size == capacity) {
                std::unique_ptr<char[]> bigger(new char[capacity * 2]);
                std::memcpy(bigger.get(), out.data.get(), out.size);
                out.data = std::move(bigger);
                capacity *= 2;
            }
            const ssize_t n = ::read(fd, out.data.get() + out.size, capacity - out.size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.err = errno;
                break;
            }
            if (n == 0) break;
            out.size += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return out;
}

// The error of a file that could not be read, as logged and as a save raises it.
py::object unreadable(const FileBytes& bytes, const py::object& path) {
    const std::string tail = " (the ticket file is left as it is; nothing is saved until it can be read)";
    py::object name = core::import_attr("os", "fspath")(path);
    if (bytes.err != 0) return os_error(bytes.err, tail, name);
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(py::repr(name) +
                                                             py::str(" is not a regular file" + tail));
}

// Moves a file whose content cannot be taken in to "<name>.corrupt-<time>",
// so nothing overwrites it (the file a link points to; the link stays).
bool move_aside(const py::dict& g, const py::object& path) {
    core::Logger log(late(g, "logger"));
    py::str source = file_behind(absolute(path));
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

enum class Intake { Replace, Merge };

struct TakenIn {
    bool read = false;                // the file's content was read
    py::object refusal = py::none();  // the error a save raises instead of writing
};

// Reads the file at `path` into memory.
TakenIn take_in(const py::dict& g, const py::object& path, Intake mode, const TicketClass& ticket) {
    std::optional<std::string> where = system_path(path);
    g["_loaded_file"] = py::none();
    if (!where || !exists(path, *where)) return {};
    core::Logger log(late(g, "logger"));
    FileBytes bytes = core::without_gil([&] { return read_file(*where); });
    if (!bytes.read()) {
        // Nothing was read: the file is left where it is, and kept from saves.
        py::object error = unreadable(bytes, path);
        log.warning("Erro ao carregar tickets do arquivo: %s", error);
        return {false, error};
    }
    FileTickets ft;
    std::optional<FileTickets> native;
    if (ticket.builds_directly(late(g, "Ticket"))) native = read_natively(bytes.view(), ticket);
    py::object failure;
    if (native) {
        ft = std::move(*native);
    } else {
        try {
            read_with_interpreter(g, bytes.view(), ft);
        } catch (...) {
            core::rethrow_unless_ordinary();
            failure = core::current_exception();
        }
    }
    if (!failure) g["_loaded_file"] = identity(bytes.info);
    bytes = FileBytes();
    if (ft.layout_known) {
        if (mode == Intake::Replace)
            replace_memory(g, ft);
        else
            merge_into_memory(g, ft);
    }
    if (!failure) return {true};
    log.warning("Erro ao carregar tickets do arquivo: %s", failure);
    if (move_aside(g, path)) return {true};
    return {true, py::reinterpret_borrow<py::object>(PyExc_OSError)(
                      py::str("the ticket file at ") + absolute(path) +
                      py::str(" could not be read nor moved aside; it is left as it is"))};
}

struct Loader {
    TicketClass ticket;
    py::object operator()(core::Args& a) const {
        load_tickets(a.globals(), ticket);
        return py::none();
    }
    auto python_objects() { return ticket.python_objects(); }
};

const core::FunctionSpec load_tickets_from_file_spec{
    "_load_tickets_from_file",
    {},
    "None",
    "Load tickets from the JSON file into the buckets.\n\n"
    "Content that cannot be taken in is moved aside (\"<name>.corrupt-<time>\")\n"
    "and never overwritten; the tickets read before the failure are kept. A\n"
    "file that cannot be read is left as it is, and saves refuse until it can."};

// ---- the document text -------------------------------------------------------------

// memcpy for the short pieces a document is made of (keys, indents, field
// texts), copied inline instead of through a library call each.
inline void copy_bytes(char* dst, const char* src, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, src, 8);
        std::memcpy(&tail, src + n - 8, 8);
        std::memcpy(dst, &head, 8);
        std::memcpy(dst + n - 8, &tail, 8);
    } else if (n < 8) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else if (n <= 32) {
        uint64_t a, b, c, d;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + 8, 8);
        std::memcpy(&c, src + n - 16, 8);
        std::memcpy(&d, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + 8, &b, 8);
        std::memcpy(dst + n - 16, &c, 8);
        std::memcpy(dst + n - 8, &d, 8);
    } else {
        std::memcpy(dst, src, n);
    }
}

// The document's bytes, never zero-filled. The whole document is made
// while the GIL is held and no other thread runs, so nothing the walk reads
// changes under it; only then are the bytes, owned here, written without it.
class Buffer {
  public:
    static constexpr size_t kChunk = size_t{256} << 10;

    Buffer() = default;
    explicit Buffer(size_t capacity) { grow(capacity); }
    Buffer(Buffer&& other) noexcept { *this = std::move(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~Buffer() { std::free(data_); }

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    void clear() {
        size_ = 0;
        if (capacity_ < kChunk) grow(kChunk);
    }
    // Room for n more bytes at the end; commit() what was written there.
    char* room(size_t n) {
        if (capacity_ - size_ < n) grow(std::max(capacity_ * 2, size_ + n));
        return data_ + size_;
    }
    void commit(char* end) { size_ = static_cast<size_t>(end - data_); }
    void put(char c) { *room(1) = c, ++size_; }
    void put(const char* text, size_t n) {
        copy_bytes(room(n), text, n);
        size_ += n;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    std::string_view view() const { return {data_, size_}; }

  private:
    void grow(size_t capacity) {
        char* bigger = static_cast<char*>(std::realloc(data_, capacity));
        if (bigger == nullptr) throw std::bad_alloc();
        data_ = bigger;
        capacity_ = capacity;
    }
    char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of 8 bytes needs an escape: a quote, a backslash, below 0x20.
bool needs_escape(uint64_t w) {
    const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    const uint64_t zero = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    return (zero & kHighs) != 0;
}

// json.dumps(value, indent=2, ensure_ascii=False) for the values a ticket
// file holds; add() answers false for anything else. Runs no Python code.
class JsonText {
  public:
    explicit JsonText(Buffer& into) : out(into) {}
    Buffer& out;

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
        if (PyUnicode_IS_COMPACT_ASCII(s)) {  // its bytes are its UTF-8
            quoted(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
            return true;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(s, &size);
        if (data == nullptr) throw py::error_already_set();
        quoted(data, static_cast<size_t>(size));
        return true;
    }
    void quoted(const char* data, size_t size) {
        char* o = out.room(size * 6 + 2);
        *o++ = '"';
        size_t i = 0;
        // Characters that need no escape are copied eight at a time.
        for (;;) {
            while (size - i >= 8) {
                uint64_t w;
                std::memcpy(&w, data + i, 8);
                if (needs_escape(w)) break;
                std::memcpy(o, data + i, 8);
                o += 8, i += 8;
            }
            if (i == size) break;
            const auto c = static_cast<unsigned char>(data[i++]);
            if (c >= 0x20 && c != '"' && c != '\\')
                *o++ = static_cast<char>(c);
            else
                o = escape(o, c);
        }
        *o++ = '"';
        out.commit(o);
    }
    void key(std::string_view quoted_key) { out.put(quoted_key); }
    bool key(PyObject* k) {
        if (!PyUnicode_Check(k)) return false;
        string(k);
        out.put(": ", 2);
        return true;
    }
    void newline(int depth) {
        static constexpr char kLine[] = "\n                                                                ";
        const size_t n = static_cast<size_t>(depth) * 2;
        if (n + 1 < sizeof kLine) {
            out.put(kLine, n + 1);
        } else {
            out.put('\n');
            std::memset(out.room(n), ' ', n);
            out.commit(out.room(0) + n);
        }
    }
    static constexpr int kMaxDepth = 200;  // deeper values go to the interpreter's encoder

  private:
    bool literal(std::string_view text) {
        out.put(text);
        return true;
    }
    bool repr(PyObject* v) {
        py::object text = steal(PyObject_Repr(v));
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
        out.put(data, static_cast<size_t>(size));
        return true;
    }
    bool real(PyObject* v) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) return literal("NaN");
        if (std::isinf(d)) return literal(d > 0 ? "Infinity" : "-Infinity");
        return repr(v);
    }
    static char* escape(char* o, unsigned char c) {
        *o++ = '\\';
        switch (c) {
            case '"':
                *o++ = '"';
                return o;
            case '\\':
                *o++ = '\\';
                return o;
            case '\n':
                *o++ = 'n';
                return o;
            case '\r':
                *o++ = 'r';
                return o;
            case '\t':
                *o++ = 't';
                return o;
            case '\b':
                *o++ = 'b';
                return o;
            case '\f':
                *o++ = 'f';
                return o;
            default:
                break;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 15];
        return o;
    }
    // Python's own `for` over the containers: no code runs in the walk
    // today, and a change met if one ever did raises instead of reading
    // freed memory.
    bool object(PyObject* d, int depth) {
        if (PyDict_GET_SIZE(d) == 0) return literal("{}");
        out.put('{');
        size_t n = 0;
        for (auto [k, v] : core::each_entry(py::reinterpret_borrow<py::dict>(d))) {
            if (n++ > 0) out.put(',');
            newline(depth + 1);
            if (!key(k.ptr()) || !add(v.ptr(), depth + 1)) return false;
        }
        newline(depth);
        out.put('}');
        return true;
    }
    bool array(PyObject* seq, int depth) {
        if (PySequence_Fast_GET_SIZE(seq) == 0) return literal("[]");
        out.put('[');
        size_t n = 0;
        for (py::handle item : core::Each(py::reinterpret_borrow<py::object>(seq))) {
            if (n++ > 0) out.put(',');
            newline(depth + 1);
            if (!add(item.ptr(), depth + 1)) return false;
        }
        newline(depth);
        out.put(']');
        return true;
    }
};

// The ticket fields' names (interned: attribute lookups compare them by
// identity) and their quoted keys, made once per document.
struct TicketFields {
    const std::vector<py::str>& names;
    explicit TicketFields(const TicketClass& ticket) : names(ticket.names()) {}

    // What precedes each field's value in a ticket object at `depth` (the
    // comma, the line break, the indent, the quoted key), and what closes
    // it: one copy each instead of four.
    const std::vector<std::string>& lead_ins(int depth) const {
        if (depth != depth_) {
            depth_ = depth;
            lead_ins_.clear();
            const std::string indent = "\n" + std::string(static_cast<size_t>(depth + 1) * 2, ' ');
            for (size_t i = 0; i < kTicketFieldCount; ++i)
                lead_ins_.push_back((i > 0 ? "," : "") + indent + "\"" + kTicketKeys[i] + "\": ");
            lead_ins_.push_back("\n" + std::string(static_cast<size_t>(depth) * 2, ' ') + "}");
        }
        return lead_ins_;
    }

    // Whether reading a ticket of this type's fields is reading its
    // instance dict: plain attribute access, no field behind a data
    // descriptor. Decided once per type and document.
    bool reads_dict(PyTypeObject* type) const {
        if (type == checked_) return plain_;
        checked_ = type;
        plain_ = type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset != 0;
        for (const py::str& name : names) {
            PyObject* attr = plain_ ? core::internals::type_lookup(type, name.ptr()) : nullptr;  // borrowed
            if (attr != nullptr && Py_TYPE(attr)->tp_descr_set != nullptr) plain_ = false;
        }
        return plain_;
    }

  private:
    mutable PyTypeObject* checked_ = nullptr;
    mutable bool plain_ = false;
    mutable int depth_ = -1;
    mutable std::vector<std::string> lead_ins_;
};

// The fields' values straight from the instance dict when it holds exactly
// the fields, in their order (what the record's __init__ leaves); false
// when they must be read one by one.
bool values_from_dict(const TicketFields& fields, PyObject* ticket, py::object (&values)[kTicketFieldCount]) {
    if (!fields.reads_dict(Py_TYPE(ticket))) return false;
    PyObject* raw = PyObject_GenericGetDict(ticket, nullptr);
    if (raw == nullptr) throw py::error_already_set();
    py::object dict = py::reinterpret_steal<py::object>(raw);
    if (!PyDict_CheckExact(raw) || PyDict_GET_SIZE(raw) != static_cast<Py_ssize_t>(kTicketFieldCount))
        return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (size_t i = 0; PyDict_Next(raw, &pos, &key, &value); ++i) {
        if (key != fields.names[i].ptr()) return false;
        values[i] = py::reinterpret_borrow<py::object>(value);
    }
    return true;
}

// One ticket object, as _ticket_to_dict gives it, straight from the ticket.
bool add_ticket(JsonText& j, const TicketFields& fields, PyObject* ticket, int depth) {
    py::object values[kTicketFieldCount];
    const bool read = values_from_dict(fields, ticket, values);
    const std::vector<std::string>& lead_ins = fields.lead_ins(depth);
    j.out.put('{');
    for (size_t i = 0; i < kTicketFieldCount; ++i) {
        j.out.put(lead_ins[i]);
        py::object value =
            read ? std::move(values[i]) : steal(PyObject_GetAttr(ticket, fields.names[i].ptr()));
        if (is_date_field(i)) {
            char* o = j.out.room(kIsoMax + 2);
            if (char* end = naive_iso_text(value.ptr(), o + 1)) {
                *o = '"';
                *end++ = '"';
                j.out.commit(end);
                continue;
            }
            value = iso_text(value);
        }
        if (!j.add(value.ptr(), depth + 1)) return false;
    }
    j.out.put(lead_ins[kTicketFieldCount]);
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
// collapses them as a mapping does. Reading a field may run host code that
// changes the bucket: the walk then raises as the interpreter's does.
bool add_bucket(JsonText& j, const TicketFields& fields, const py::handle& bucket, int depth) {
    if (!PyDict_CheckExact(bucket.ptr())) return false;
    if (PyDict_GET_SIZE(bucket.ptr()) == 0) {
        j.out.put("{}", 2);
        return true;
    }
    j.out.put('{');
    size_t n = 0;
    // Reading a field may run host code that changes the bucket: walked as json.dumps walks it.
    for (auto [key, ticket] : core::each_entry(py::reinterpret_borrow<py::dict>(bucket))) {
        if (!is_upper_key(key.ptr())) return false;
        if (n++ > 0) j.out.put(',');
        j.newline(depth + 1);
        j.key(key.ptr());
        if (!add_ticket(j, fields, ticket.ptr(), depth + 1)) return false;
    }
    j.newline(depth);
    j.out.put('}');
    return true;
}

bool is_per_tenant(const py::dict& buckets) {
    for (auto [key, bucket] : core::each_entry(buckets))
        if (!py::reinterpret_borrow<py::object>(key).equal(py::str(kDefaultTenantKey))) return true;
    return false;
}

// Writes the document into `out`; false when a value needs the
// interpreter's encoder (what was written is then to be discarded).
bool native_document(const py::dict& buckets, const TicketClass& ticket, Buffer& out) {
    const TicketFields fields(ticket);
    JsonText j(out);
    j.out.put('{');
    j.newline(1);
    if (is_per_tenant(buckets)) {
        j.key("\"version\": ");
        j.out.put("2,", 2);
        j.newline(1);
        j.key("\"tenants\": ");
        j.out.put('{');
        bool first = true;
        for (auto [tenant, bucket] : core::each_entry(buckets)) {
            if (!first) j.out.put(',');
            first = false;
            j.newline(2);
            if (!j.key(tenant.ptr()) || !add_bucket(j, fields, bucket, 2)) return false;
        }
        j.newline(1);
        j.out.put('}');
    } else {
        j.key("\"tickets\": ");
        py::object bucket = buckets.attr("get")(kDefaultTenantKey, py::dict());
        if (!add_bucket(j, fields, bucket, 1)) return false;
    }
    j.newline(0);
    j.out.put('}');
    return true;
}

// The document as the interpreter builds and encodes it.
Buffer python_document(const py::dict& g, const py::dict& buckets) {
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
    py::object text = core::import_attr("json", "dumps")(doc, **kw);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    Buffer out(static_cast<size_t>(size) + 1);
    out.put(data, static_cast<size_t>(size));
    return out;
}

// The whole document in memory: the native encoder's (into `spare`, the
// memory of an earlier save: pages the kernel need not fault in and zero
// again), else the interpreter's.
Buffer document_in_memory(const py::dict& g, const py::dict& buckets, const TicketClass& ticket,
                          Buffer spare) {
    spare.clear();
    if (native_document(buckets, ticket, spare)) return spare;
    return python_document(g, buckets);
}

// ---- writing the file ---------------------------------------------------------------

struct Written {
    std::optional<core::FileError> failure;
    bool in_place = false;  // saved by rewriting the file itself
    int temp_err = 0;       // why the folder refused the temporary file
    struct stat state{};    // the file as written
};

// Pure native work, run without the GIL on bytes it owns: a new temporary
// (owner-only for a new file, see core::AtomicFile) replaces the file; when
// the folder takes no new file, the file itself is rewritten (not atomic).
Written write_document(const std::string& where, std::string_view text) {
    Written out;
    std::unique_ptr<core::AtomicFile> temp;
    try {
        temp = std::make_unique<core::AtomicFile>(where, 0600);
    } catch (const core::FileError& e) {
        out.temp_err = e.err != 0 ? e.err : EINVAL;
    }
    if (!temp) {
        int err = out.temp_err;
        if (err == EACCES || err == EPERM) {
            out.in_place = true;
            err = core::rewrite_in_place(where, text, out.temp_err, &out.state);
        }
        if (err != 0) out.failure = core::FileError{err, where, {}};
        return out;
    }
    try {
        temp->write(text);
        temp->commit();
        out.state = temp->committed();
    } catch (core::FileError& e) {
        out.failure = std::move(e);
    }
    return out;
}

// A failed save as OSError naming the ticket file, never the temporary.
[[noreturn]] void raise_save_error(const core::FileError& failure, const py::str& target) {
    if (failure.err == 0) core::raise_file_error(failure);
    core::raise_instance(os_error(failure.err, "", target));
}

// Writes the document to `target` (`where`, as the system calls take it),
// and records the file written as the one memory holds.
void save_document(const py::dict& g, const py::dict& buckets, const py::str& target,
                   const std::string& where, const TicketClass& ticket, Buffer& spare) {
    Buffer text = document_in_memory(g, buckets, ticket, std::move(spare));
    const Written written = core::without_gil([&] { return write_document(where, text.view()); });
    spare = std::move(text);
    if (written.failure) {
        g["_loaded_file"] = py::none();
        raise_save_error(*written.failure, target);
    }
    g["_loaded_file"] = identity(written.state);
    if (written.in_place)
        core::Logger(late(g, "logger"))
            .warning(
                "Arquivo de tickets regravado no próprio lugar, sem troca atômica: a pasta de %s recusou o "
                "arquivo temporário (%s)",
                target, core::import_attr("os", "strerror")(written.temp_err));
}

// Path(path).parent.mkdir(parents=True, exist_ok=True), for a folder that
// is not there yet (one that is needs no call).
void make_folder(const py::str& path) {
    const std::string folder = core::folder_of(core::fs_path(path));
    struct stat info{};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    py::dict kw;
    kw["parents"] = true;
    kw["exist_ok"] = true;
    core::import_attr("pathlib", "Path")(path).attr("parent").attr("mkdir")(**kw);
}

// Under the file's lock, before a save: memory takes in what the file holds
// unless it is the very file this process last read or wrote there.
py::object take_in_before_save(const py::dict& g, const TicketClass& ticket, const std::string& file) {
    if (late(g, "_loaded_path").equal(absolute(storage_path(g)))) {
        struct stat info{};
        py::object now = ::stat(file.c_str(), &info) == 0 ? identity(info) : py::object(py::none());
        if (late(g, "_loaded_file").equal(now)) return py::none();
        g["_loaded_path"] = py::none();  // another process wrote it: read it again
    }
    return take_in_file_before_write(g, ticket);
}

struct Saver {
    TicketClass ticket;
    // The last save's document memory, for the next one. Taken and given
    // back with the GIL held; a save meanwhile (nested) makes its own.
    std::shared_ptr<Buffer> spare = std::make_shared<Buffer>();
    auto python_objects() { return ticket.python_objects(); }

    py::object operator()(core::Args& a) const {
        py::dict g = a.globals();
        py::object path = storage_path(g);
        try {
            py::str given = absolute(path);
            core::fs_path(given);
            make_folder(given);
            py::str target = file_behind(given);
            const std::string where = core::fs_path(target);
            // Every process saving into this file waits here for the others,
            // so none writes back a file without what another just wrote.
            std::optional<core::FileLock> lock;
            core::without_gil([&] {
                lock.emplace(where);
                core::remove_stale_temporaries(where);
            });
            py::object refusal = take_in_before_save(g, ticket, where);
            if (!refusal.is_none()) core::raise_instance(refusal);
            py::dict buckets = late(g, "_all_buckets")();
            save_document(g, buckets, target, where, ticket, *spare);
        } catch (...) {
            core::rethrow_unless_ordinary();
            core::Logger(late(g, "logger"))
                .warning("Erro ao salvar tickets no arquivo: %s", core::current_exception());
            throw;
        }
        return py::none();
    }
};

const core::FunctionSpec save_tickets_to_file_spec{
    "_save_tickets_to_file",
    {},
    "None",
    "Rewrite the JSON file from every populated bucket.\n\n"
    "The file is replaced atomically, under a lock every process saving into\n"
    "it takes; what another process wrote since this one last read or wrote\n"
    "the file is taken in first. A failed write is logged and raised."};

}  // namespace

void load_tickets(const py::dict& g, const TicketClass& ticket) {
    py::object path = storage_path(g);
    if (take_in(g, path, Intake::Replace, ticket).read) g["_loaded_path"] = absolute(path);
}

py::object take_in_file_before_write(const py::dict& g, const TicketClass& ticket) {
    py::object path = storage_path(g);
    py::str where = absolute(path);
    if (late(g, "_loaded_path").equal(where)) return py::none();
    TakenIn taken = take_in(g, path, Intake::Merge, ticket);
    if (!taken.refusal.is_none()) return taken.refusal;
    g["_loaded_path"] = where;
    return py::none();
}

py::object make_loader(core::Module& m, const TicketClass& ticket) {
    return m.callable(load_tickets_from_file_spec, Loader{ticket});
}

void define_file(core::Module& m, const TicketClass& ticket, const py::object& loader) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    import_datetime_api();
    // The absolute path whose file memory has taken in (None: none yet),
    // and which file that was as last read or written there.
    m.constant("_loaded_path", py::none());
    m.constant("_loaded_file", py::none());
    m.function(ticket_to_dict_spec, ticket_to_dict);
    m.function(ticket_from_dict_spec, ticket_from_dict_impl);
    m.constant("_load_tickets_from_file", loader);
    m.function(save_tickets_to_file_spec, Saver{ticket});
}

}  // namespace zorvane::agents::feedback::storage
