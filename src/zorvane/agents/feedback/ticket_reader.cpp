// Reading the ticket file natively: its date-time texts, and its whole
// text in the common case, turned straight into tickets.
//
// A load is mostly object building: a ticket per JSON object, two
// date-times each. The interpreter's way builds a dict per ticket and
// calls the record with it as keywords; here each ticket is built directly
// (what that call does, when the class is still the module's own) from
// values parsed off the bytes by the core's JSON reader. Nothing here is
// ever more lenient or stricter than json.loads: whatever is not plainly the
// common case gives up and leaves the text to the interpreter's reader.
#include <Python.h>
#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/json_reader.hpp"
#include "core/json_values.hpp"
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

using core::json::text_object;

// Turns the reader's events into tickets. The file's frame (the document,
// its "tenants", each bucket, each ticket) is followed here; a ticket's
// values are made as json.loads makes them; any other member of the
// document is only read. Whatever is not the common case throws GiveUp.
class TicketEvents {
  public:
    explicit TicketEvents(const TicketClass& ticket) : ticket_(ticket) {}

    FileTickets result() {
        FileTickets ft;
        ft.layout_known = true;
        if (has_tenants_) {
            ft.per_tenant = true;
            ft.buckets = std::move(tenants_);
        } else if (tickets_) {
            ft.buckets.emplace_back(py::str(kDefaultTenantKey), std::move(*tickets_));
        } else if (PySet_GET_SIZE(seen_.ptr()) == 0) {
            ft.buckets.emplace_back(py::str(kDefaultTenantKey), py::dict());
        } else {
            throw GiveUp{};  // not a ticket file: the interpreter's reader says so
        }
        return ft;
    }

    void null_() {
        scalar([&] { values_.null_(); });
    }
    void boolean(bool value) {
        scalar([&] { values_.boolean(value); });
    }
    void number(std::string_view literal, bool is_integer) {
        scalar([&] { values_.number(literal, is_integer); });
    }
    void string(const core::json::Text& text) {
        if (!values_.building() && skipping_ == 0 && next_ == Next::Date) {
            next_ = Next::None;
            if (!text.ascii) throw GiveUp{};
            std::optional<DateParts> parts = IsoGrammar<ByteText>(ByteText{text.utf8}).parts();
            if (!parts) throw GiveUp{};
            return set_field(make_datetime(*parts));
        }
        if (skipping_ > 0 || (!values_.building() && next_ == Next::Skip)) read_past(text);
        scalar([&] { values_.string(text); });
    }

    void begin_object() { begin(false); }
    void begin_array() { begin(true); }
    void end_object(size_t members) { end(false, members); }
    void end_array(size_t elements) { end(true, elements); }

    void key(const core::json::Text& text) {
        if (values_.building()) return values_.key(text);
        if (skipping_ > 0) return read_past(text);
        switch (frames_.back()) {
            case Frame::Document: {
                member_once(seen_, text);
                next_ = text.utf8 == "tenants"   ? Next::Tenants
                        : text.utf8 == "tickets" ? Next::Bucket
                                                 : Next::Skip;
                return;
            }
            case Frame::Tenants:
                tenant_ = member_once(tenant_keys_, text);
                next_ = Next::Bucket;
                return;
            case Frame::Bucket:
                protocol_ = upper(text_object(text));
                next_ = Next::Ticket;
                return;
            case Frame::Ticket:
                field_ = field_index(text.utf8, next_field_);
                next_field_ = field_ + 1;
                next_ = field_ == 9 || field_ == 10 ? Next::Date : Next::Value;
                return;
        }
    }

  private:
    enum class Frame : uint8_t { Document, Tenants, Bucket, Ticket };
    // What the coming value is to the file.
    enum class Next : uint8_t { Document, Tenants, Bucket, Ticket, Date, Value, Skip, None };

    // A scalar: a value inside a ticket's field, the field's value itself,
    // or read past; anywhere else the file is not the common case.
    template <class Make>
    void scalar(Make make) {
        if (values_.building()) return make();
        if (skipping_ > 0) return;
        const Next next = next_;
        next_ = Next::None;
        if (next == Next::Skip) return;
        if (next != Next::Value) throw GiveUp{};
        make();
        set_field(values_.take());
    }

    void begin(bool array) {
        if (values_.building()) return array ? values_.begin_array() : values_.begin_object();
        if (skipping_ > 0) {
            ++skipping_;
            return;
        }
        const Next next = next_;
        next_ = Next::None;
        switch (next) {
            case Next::Value:
                return array ? values_.begin_array() : values_.begin_object();
            case Next::Skip:
                skipping_ = 1;
                return;
            case Next::Document:
            case Next::Tenants:
            case Next::Bucket:
            case Next::Ticket:
                if (array) throw GiveUp{};
                break;
            default:
                throw GiveUp{};
        }
        if (next == Next::Document) {
            frames_.push_back(Frame::Document);
        } else if (next == Next::Tenants) {
            if (has_tenants_) throw GiveUp{};
            has_tenants_ = true;
            frames_.push_back(Frame::Tenants);
        } else if (next == Next::Bucket) {
            bucket_ = py::dict();
            frames_.push_back(Frame::Bucket);
        } else {
            for (py::object& v : fields_) v = py::object();
            next_field_ = 0;
            frames_.push_back(Frame::Ticket);
        }
    }

    void end(bool array, size_t count) {
        if (values_.building()) {
            array ? values_.end_array(count) : values_.end_object(count);
            if (!values_.building()) set_field(values_.take());
            return;
        }
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        const Frame closed = frames_.back();
        frames_.pop_back();
        switch (closed) {
            case Frame::Document:
            case Frame::Tenants:
                return;
            case Frame::Bucket:
                if (frames_.back() == Frame::Tenants)
                    tenants_.emplace_back(std::move(tenant_), std::move(bucket_));
                else
                    tickets_ = std::move(bucket_);
                return;
            case Frame::Ticket: {
                for (const py::object& v : fields_)
                    if (!v) throw GiveUp{};  // a default or an error: the interpreter's call settles it
                py::object t = ticket_.build(fields_);
                // Two keys that upper-case alike, or one met twice: which of
                // them wins is the interpreter's dict's to say.
                const Py_ssize_t before = PyDict_GET_SIZE(bucket_.ptr());
                if (PyDict_SetItem(bucket_.ptr(), protocol_.ptr(), t.ptr()) != 0)
                    throw py::error_already_set();
                if (PyDict_GET_SIZE(bucket_.ptr()) == before) throw GiveUp{};
                return;
            }
        }
    }

    void set_field(py::object value) { fields_[field_] = std::move(value); }

    // A text of a member the file's frame ignores: its bytes must still be
    // UTF-8, as the whole file is decoded before json.loads reads it.
    static void read_past(const core::json::Text& text) {
        if (!text.ascii) text_object(text);
    }

    // A member's key, refused when met twice in its object (which of the two
    // wins is the interpreter's dict's to say).
    static py::object member_once(py::set& seen, const core::json::Text& text) {
        py::object key = text_object(text);
        if (PySet_Contains(seen.ptr(), key.ptr()) != 0 || PySet_Add(seen.ptr(), key.ptr()) != 0)
            throw GiveUp{};
        return key;
    }

    static size_t field_index(std::string_view key, size_t expected) {
        if (expected < kTicketFieldCount && key == kTicketKeys[expected]) return expected;
        for (size_t i = 0; i < kTicketFieldCount; ++i)
            if (key == kTicketKeys[i]) return i;
        throw GiveUp{};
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

    const TicketClass& ticket_;
    std::vector<Frame> frames_;
    Next next_ = Next::Document;
    int skipping_ = 0;  // containers open inside a member the file's frame ignores
    core::json::PythonValues values_;
    py::set seen_;         // the document's members
    py::set tenant_keys_;  // the tenants' keys
    bool has_tenants_ = false;
    std::vector<std::pair<py::object, py::dict>> tenants_;
    std::optional<py::dict> tickets_;
    py::object tenant_;
    py::dict bucket_;
    py::object protocol_;
    py::object fields_[kTicketFieldCount];
    size_t field_ = 0, next_field_ = 0;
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
        TicketEvents events(ticket);
        if (!core::json::read_document(text.data(), text.data() + text.size(),
                                       core::json::interpreter_limits(), events))
            return std::nullopt;
        return events.result();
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
