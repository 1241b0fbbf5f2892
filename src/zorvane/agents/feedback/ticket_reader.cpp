// Reading the ticket file natively: its date-time texts, and its whole
// text in the common case, turned straight into tickets.
//
// A load is mostly object building: a ticket per JSON object, two
// date-times each. The interpreter's way builds a dict per ticket and
// calls the record with it as keywords; here each ticket is built directly
// (what that call does, when the class is still the module's own) from
// values parsed off the bytes. Nothing here is ever more lenient or
// stricter than json.loads: whatever is not plainly the common case gives
// up and leaves the text to the interpreter's reader.
#include <Python.h>
#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "zorvane/agents/feedback/storage.hpp"

namespace zorvane::agents::feedback::storage {
namespace {

// ---- date-time texts -----------------------------------------------------------

struct DateParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    bool zoned = false;
    int offset_seconds = 0;
};

// The forms the file has always held: the date alone, or the date, one
// separator character and HH[:MM[:SS[.fff|.ffffff]]], then an optional
// +HH:MM / -HH:MM offset. Anything else (a trailing Z among them) is refused.
// `Text` gives size() and the code point at an index.
template <class Text>
class IsoGrammar {
  public:
    explicit IsoGrammar(const Text& text) : text_(text), len_(text.size()) {}

    std::optional<DateParts> parts() {
        DateParts d;
        if (!digits(4, d.year) || !expect('-') || !digits(2, d.month) || !expect('-') || !digits(2, d.day))
            return std::nullopt;
        if (pos_ < len_) {
            ++pos_;  // any one separator
            if (!digits(2, d.hour)) return std::nullopt;
            if (at(':')) {
                ++pos_;
                if (!digits(2, d.minute)) return std::nullopt;
                if (at(':')) {
                    ++pos_;
                    if (!digits(2, d.second)) return std::nullopt;
                    if (at('.') && !fraction(d.micro)) return std::nullopt;
                }
            }
            if ((at('+') || at('-')) && !offset(d)) return std::nullopt;
        }
        if (pos_ != len_) return std::nullopt;
        return d;
    }

  private:
    bool at(uint32_t c) const { return pos_ < len_ && text_[pos_] == c; }
    bool expect(uint32_t c) {
        if (!at(c)) return false;
        ++pos_;
        return true;
    }
    bool digits(int count, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i, ++pos_) {
            if (pos_ >= len_ || text_[pos_] < '0' || text_[pos_] > '9') return false;
            value = value * 10 + static_cast<int>(text_[pos_] - '0');
        }
        return true;
    }
    bool fraction(int& micro) {
        ++pos_;
        const size_t start = pos_;
        while (pos_ < len_ && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        const size_t count = pos_ - start;
        if (count != 3 && count != 6) return false;
        pos_ = start;
        if (!digits(static_cast<int>(count), micro)) return false;
        if (count == 3) micro *= 1000;
        return true;
    }
    bool offset(DateParts& d) {
        const int sign = text_[pos_] == '-' ? -1 : 1;
        ++pos_;
        int hours = 0, minutes = 0;
        if (!digits(2, hours) || !expect(':') || !digits(2, minutes)) return false;
        d.zoned = true;
        d.offset_seconds = sign * (hours * 3600 + minutes * 60);
        return true;
    }

    const Text& text_;
    size_t len_;
    size_t pos_ = 0;
};

struct StrText {
    PyObject* s;
    size_t size() const { return static_cast<size_t>(PyUnicode_GET_LENGTH(s)); }
    uint32_t operator[](size_t i) const { return PyUnicode_READ_CHAR(s, static_cast<Py_ssize_t>(i)); }
};

struct ByteText {
    std::string_view s;
    size_t size() const { return s.size(); }
    uint32_t operator[](size_t i) const { return static_cast<unsigned char>(s[i]); }
};

// datetime(year, ..., tzinfo=timezone(timedelta(...))): the same checks and
// errors, through the C API.
py::object make_datetime(const DateParts& d) {
    py::object tz = py::none();
    if (d.zoned) {
        py::object delta = steal(PyDelta_FromDSU(0, d.offset_seconds, 0));
        tz = steal(PyTimeZone_FromOffset(delta.ptr()));
    }
    return steal(PyDateTimeAPI->DateTime_FromDateAndTime(d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                         d.micro, tz.ptr(), PyDateTimeAPI->DateTimeType));
}

// ---- the text, natively ----------------------------------------------------------

struct GiveUp {};  // the interpreter's reader takes the text

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr int kMaxDepth = 100;  // deeper nesting is the interpreter's to judge

uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// Exact as truth values: whether any byte is zero, equal to c, below n (n <= 128).
bool any_zero(uint64_t w) {
    return ((w - kOnes) & ~w & kHighs) != 0;
}
bool any_equal(uint64_t w, unsigned char c) {
    return any_zero(w ^ (kOnes * c));
}
bool any_below(uint64_t w, unsigned char n) {
    return ((w - kOnes * n) & ~w & kHighs) != 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A JSON string's raw bytes between its quotes, and what decoding them needs.
struct RawString {
    std::string_view bytes;
    bool escaped = false;
    bool ascii = true;
};

class Reader {
  public:
    Reader(std::string_view text, const TicketClass& ticket)
        : p_(text.data()), end_(text.data() + text.size()), ticket_(ticket) {}

    FileTickets document() {
        skip_space();
        expect('{');
        py::set seen;  // a member met twice is the interpreter's to settle
        std::optional<py::dict> tickets;
        std::vector<std::pair<py::object, py::dict>> tenants;
        bool has_tenants = false;
        skip_space();
        if (!take('}')) {
            do {
                py::object key = member_key_once(seen);
                if (text_is(key, "tenants")) {
                    tenants = tenant_buckets();
                    has_tenants = true;
                } else if (text_is(key, "tickets")) {
                    tickets = bucket();
                } else {
                    value();
                }
                skip_space();
            } while (take(','));
            expect('}');
        }
        skip_space();
        if (p_ != end_) throw GiveUp{};
        FileTickets ft;
        ft.layout_known = true;
        if (has_tenants) {
            ft.per_tenant = true;
            ft.buckets = std::move(tenants);
        } else if (tickets) {
            ft.buckets.emplace_back(py::str(kDefaultTenantKey), std::move(*tickets));
        } else if (PySet_GET_SIZE(seen.ptr()) == 0) {
            ft.buckets.emplace_back(py::str(kDefaultTenantKey), py::dict());
        } else {
            throw GiveUp{};  // not a ticket file: the interpreter's reader says so
        }
        return ft;
    }

  private:
    // -- structure
    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool take(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) throw GiveUp{};
    }
    void colon() {
        skip_space();
        expect(':');
        skip_space();
    }
    static bool text_is(const py::object& s, const char* text) {
        return PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
    }
    void enter() {
        if (++depth_ > kMaxDepth) throw GiveUp{};
    }
    // A member's key and its colon; a key already in `seen` is left to the
    // interpreter (which of the two wins is its dict's to say).
    py::object member_key_once(py::set& seen) {
        skip_space();
        expect('"');
        py::object key = string_object(raw_string());
        if (PySet_Contains(seen.ptr(), key.ptr()) != 0 || PySet_Add(seen.ptr(), key.ptr()) != 0)
            throw GiveUp{};
        colon();
        return key;
    }

    // "tenants": {tenant key: bucket, ...}
    std::vector<std::pair<py::object, py::dict>> tenant_buckets() {
        std::vector<std::pair<py::object, py::dict>> out;
        py::set seen;
        expect('{');
        skip_space();
        if (take('}')) return out;
        do {
            py::object key = member_key_once(seen);
            out.emplace_back(std::move(key), bucket());
            skip_space();
        } while (take(','));
        expect('}');
        return out;
    }

    // {protocol key: ticket object, ...}; two keys that upper-case alike
    // are left to the interpreter (which of them wins depends on its dict).
    py::dict bucket() {
        py::dict out;
        expect('{');
        skip_space();
        if (take('}')) return out;
        do {
            skip_space();
            expect('"');
            py::object key = upper(string_object(raw_string()));
            colon();
            py::object t = ticket();
            const Py_ssize_t before = PyDict_GET_SIZE(out.ptr());
            if (PyDict_SetItem(out.ptr(), key.ptr(), t.ptr()) != 0) throw py::error_already_set();
            if (PyDict_GET_SIZE(out.ptr()) == before) throw GiveUp{};
            skip_space();
        } while (take(','));
        expect('}');
        return out;
    }

    static py::object upper(py::object key) {
        if (PyUnicode_IS_ASCII(key.ptr())) {
            const auto* data = static_cast<const char*>(PyUnicode_DATA(key.ptr()));
            const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
            Py_ssize_t i = 0;
            while (i < n && !(data[i] >= 'a' && data[i] <= 'z')) ++i;
            if (i == n) return key;
            py::object out = steal(PyUnicode_New(n, 127));
            auto* dst = static_cast<char*>(PyUnicode_DATA(out.ptr()));
            for (Py_ssize_t j = 0; j < n; ++j)
                dst[j] = data[j] >= 'a' && data[j] <= 'z' ? static_cast<char>(data[j] - 32) : data[j];
            return out;
        }
        return key.attr("upper")();
    }

    // A ticket object with all its members, each one of the record's fields.
    py::object ticket() {
        py::object values[kTicketFieldCount];
        expect('{');
        skip_space();
        size_t next = 0;
        if (!take('}')) {
            do {
                skip_space();
                expect('"');
                const RawString key = raw_string();
                if (key.escaped) throw GiveUp{};
                const size_t field = field_index(key.bytes, next);
                next = field + 1;
                colon();
                if (field == 9 || field == 10)
                    values[field] = date_value();
                else
                    values[field] = value();
                skip_space();
            } while (take(','));
            expect('}');
        }
        for (const py::object& v : values)
            if (!v) throw GiveUp{};  // a default or an error: the interpreter's call settles it
        return ticket_.build(values);
    }

    static size_t field_index(std::string_view key, size_t expected) {
        if (expected < kTicketFieldCount && key == kTicketKeys[expected]) return expected;
        for (size_t i = 0; i < kTicketFieldCount; ++i)
            if (key == kTicketKeys[i]) return i;
        throw GiveUp{};
    }

    py::object date_value() {
        expect('"');
        const RawString raw = raw_string();
        if (raw.escaped || !raw.ascii) throw GiveUp{};
        const ByteText text{raw.bytes};
        std::optional<DateParts> parts = IsoGrammar<ByteText>(text).parts();
        if (!parts) throw GiveUp{};
        return make_datetime(*parts);
    }

    // -- values, as json.loads makes them
    py::object value() {
        if (p_ >= end_) throw GiveUp{};
        switch (*p_) {
            case '"':
                ++p_;
                return string_object(raw_string());
            case '{':
                return object();
            case '[':
                return array();
            case 't':
                return literal("true", Py_True);
            case 'f':
                return literal("false", Py_False);
            case 'n':
                return literal("null", Py_None);
            case 'N':
                return constant("NaN", std::numeric_limits<double>::quiet_NaN());
            case 'I':
                return constant("Infinity", std::numeric_limits<double>::infinity());
            case '-':
                if (p_ + 1 < end_ && p_[1] == 'I')
                    return constant("-Infinity", -std::numeric_limits<double>::infinity());
                return number();
            default:
                if (is_digit(*p_)) return number();
                throw GiveUp{};
        }
    }

    void take_word(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            throw GiveUp{};
        p_ += word.size();
    }
    py::object literal(std::string_view word, PyObject* result) {
        take_word(word);
        return py::reinterpret_borrow<py::object>(result);
    }
    py::object constant(std::string_view word, double v) {
        take_word(word);
        return steal(PyFloat_FromDouble(v));
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?: an int, or a float as
    // float() reads the same digits.
    py::object number() {
        const char* start = p_;
        take('-');
        if (take('0')) {
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            throw GiveUp{};
        }
        bool real = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) throw GiveUp{};
            while (p_ < end_ && is_digit(*p_)) ++p_;
            real = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) throw GiveUp{};
            while (p_ < end_ && is_digit(*p_)) ++p_;
            real = true;
        }
        const std::string digits(start, p_);
        if (real) {
            const double v = PyOS_string_to_double(digits.c_str(), nullptr, nullptr);
            if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return steal(PyFloat_FromDouble(v));
        }
        if (digits.size() <= 18) return steal(PyLong_FromLongLong(std::stoll(digits)));
        return steal(PyLong_FromString(digits.c_str(), nullptr, 10));
    }

    py::object array() {
        enter();
        expect('[');
        std::vector<py::object> items;
        skip_space();
        if (!take(']')) {
            do {
                skip_space();
                items.push_back(value());
                skip_space();
            } while (take(','));
            expect(']');
        }
        py::object out = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (size_t i = 0; i < items.size(); ++i)
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
        --depth_;
        return out;
    }

    py::object object() {
        enter();
        expect('{');
        py::object out = steal(PyDict_New());
        skip_space();
        if (!take('}')) {
            do {
                skip_space();
                expect('"');
                py::object key = memo_key(raw_string());
                colon();
                py::object v = value();
                if (PyDict_SetItem(out.ptr(), key.ptr(), v.ptr()) != 0) throw py::error_already_set();
                skip_space();
            } while (take(','));
            expect('}');
        }
        --depth_;
        return out;
    }

    // Keys repeat across tickets (json.loads shares them the same way).
    py::object memo_key(const RawString& raw) {
        if (raw.escaped) return string_object(raw);
        auto found = keys_.find(raw.bytes);
        if (found != keys_.end()) return found->second;
        py::object key = string_object(raw);
        keys_.emplace(raw.bytes, key);
        return key;
    }

    // After the opening quote: up to and past the closing one. Raw control
    // characters are refused (json.loads is strict), escapes checked later.
    RawString raw_string() {
        RawString out;
        const char* start = p_;
        while (end_ - p_ >= 8) {
            const uint64_t w = load8(p_);
            if (any_equal(w, '"') || any_equal(w, '\\') || any_below(w, 0x20)) break;
            if (w & kHighs) out.ascii = false;
            p_ += 8;
        }
        for (;; ++p_) {
            if (p_ >= end_) throw GiveUp{};
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) throw GiveUp{};
            if (c >= 0x80) out.ascii = false;
            if (c == '\\') {
                out.escaped = true;
                if (++p_ >= end_) throw GiveUp{};
            }
        }
        out.bytes = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return out;
    }

    static py::object string_object(const RawString& raw) {
        if (!raw.escaped) {
            if (raw.ascii) {
                py::object out = steal(PyUnicode_New(static_cast<Py_ssize_t>(raw.bytes.size()), 127));
                std::memcpy(PyUnicode_DATA(out.ptr()), raw.bytes.data(), raw.bytes.size());
                return out;
            }
            return decoded(raw.bytes);
        }
        std::string text;
        text.reserve(raw.bytes.size());
        const char* p = raw.bytes.data();
        const char* end = p + raw.bytes.size();
        while (p < end) {
            if (*p != '\\') {
                text += *p++;
                continue;
            }
            ++p;
            switch (*p++) {
                case '"':
                    text += '"';
                    break;
                case '\\':
                    text += '\\';
                    break;
                case '/':
                    text += '/';
                    break;
                case 'b':
                    text += '\b';
                    break;
                case 'f':
                    text += '\f';
                    break;
                case 'n':
                    text += '\n';
                    break;
                case 'r':
                    text += '\r';
                    break;
                case 't':
                    text += '\t';
                    break;
                case 'u': {
                    uint32_t cp = hex4(p, end);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // Only a full pair; a lone half is the interpreter's.
                        if (end - p < 6 || p[0] != '\\' || p[1] != 'u') throw GiveUp{};
                        p += 2;
                        const uint32_t low = hex4(p, end);
                        if (low < 0xDC00 || low > 0xDFFF) throw GiveUp{};
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        throw GiveUp{};
                    }
                    put_utf8(text, cp);
                    break;
                }
                default:
                    throw GiveUp{};
            }
        }
        return decoded(text);
    }

    static uint32_t hex4(const char*& p, const char* end) {
        if (end - p < 4) throw GiveUp{};
        uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(*p++);
            if (h < 0) throw GiveUp{};
            cp = cp * 16 + static_cast<uint32_t>(h);
        }
        return cp;
    }

    // Strict UTF-8, as the file is read: bytes it refuses are the interpreter's to report.
    static py::object decoded(std::string_view bytes) {
        PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
        if (s == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }

    const char* p_;
    const char* end_;
    const TicketClass& ticket_;
    int depth_ = 0;
    std::unordered_map<std::string_view, py::object> keys_;
};

// The collector has nothing to find in records being built, and the build
// runs no Python code: it is kept from scanning them, object after object,
// while they are made (the state is restored, and it runs as usual after).
class CollectorPaused {
  public:
    CollectorPaused() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

  private:
    int was_enabled_;
};

}  // namespace

// ---- the record class ------------------------------------------------------------

TicketClass::TicketClass(py::object made)
    : record(std::move(made), std::vector<const char*>(std::begin(kTicketKeys), std::end(kTicketKeys)),
             false) {}

py::object TicketClass::build(py::object (&values)[kTicketFieldCount]) const {
    py::handle fields[kTicketFieldCount];
    for (size_t i = 0; i < kTicketFieldCount; ++i) fields[i] = values[i];
    return record.build(fields);
}

// ---- entry points ----------------------------------------------------------------

py::object parse_iso(const py::object& value) {
    if (!PyUnicode_Check(value.ptr()))
        core::raise(PyExc_TypeError, py::str("fromisoformat: argument must be str"));
    const StrText text{value.ptr()};
    std::optional<DateParts> parts = IsoGrammar<StrText>(text).parts();
    if (!parts) core::raise(PyExc_ValueError, py::str("Invalid isoformat string: ") + py::repr(value));
    return make_datetime(*parts);
}

std::optional<FileTickets> read_natively(std::string_view text, const TicketClass& ticket) {
    CollectorPaused paused;
    try {
        return Reader(text, ticket).document();
    } catch (...) {
        core::rethrow_unless_ordinary();
        return std::nullopt;
    }
}

void import_datetime_api() {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

}  // namespace zorvane::agents::feedback::storage
