// The package's one native JSON reader, in plain C++ (no Python.h), so it can
// run on worker threads without the GIL.
//
// It accepts exactly the texts that json.loads accepts in its default
// (strict) mode, NaN, Infinity and -Infinity included, or it gives up: false
// means "let json.loads decide", never "the text is invalid". It gives up on
// syntax errors and on the texts it could read but could not answer as
// json.loads does: a \u escape of a lone surrogate (UTF-8 cannot hold it),
// and whatever lies past the running interpreter's limits (Limits), where
// json.loads raises its own RecursionError or ValueError. A caller that hands
// the text to json.loads on false gets the interpreter's result, or its
// error, in every case.
//
// The reader walks the text without recursion (its nesting lives in a
// vector), over code units: char for UTF-8 texts, char32_t for the UTF-32
// texts of a NumPy unicode array. It reports events to a handler:
//   void null_(); void boolean(bool);
//   void number(std::string_view literal, bool is_integer);
//   void string(const Text&);
//   void begin_object(); void key(const Text&); void end_object(size_t members);
//   void begin_array(); void end_array(size_t elements);
// Number literals are handed over as ASCII text, exactly as written ("NaN",
// "Infinity" and "-Infinity" as themselves). A handler stops the read by
// throwing; the exception leaves read_document as it was thrown.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace zorvane::core::json {

// What json.loads refuses on the running interpreter, from interpreter_limits().
struct Limits {
    // Containers nested deeper are left to json.loads (whose limit is the
    // interpreter's recursion limit, counted from where it is called).
    size_t depth = std::numeric_limits<size_t>::max();
    // Integer literals of more digits are left to json.loads (the int max
    // str digits limit); 0: no limit.
    size_t int_digits = 0;
};

// The limits json.loads would meet if called here, on this thread, now
// (an estimate that never exceeds them). Needs the GIL; json_reader.cpp.
Limits interpreter_limits();

// A string's decoded text as UTF-8. `stable`: a view into the document
// itself (UTF-8 input, no escape), valid as long as the document; otherwise
// valid until the next event.
struct Text {
    std::string_view utf8;
    bool ascii = true;
    bool stable = false;
};

inline void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The double that Python's float() gives for a JSON number literal (or one
// of the NaN/Infinity literals). Both round correctly, so the values agree
// bit for bit; texts beyond the double range become an infinity or a zero of
// the literal's sign, as float() does.
inline double literal_value(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view body = negative ? text.substr(1) : text;
    if (body == "Infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (body == "NaN") return std::numeric_limits<double>::quiet_NaN();
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (ec != std::errc::result_out_of_range) return value;
    // Out of range: the decimal exponent of the first significant digit
    // tells an overflow (infinity) from an underflow (zero).
    long long point = 0, first = -1, index = 0;
    size_t i = 0;
    bool seen_point = false;
    for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
        char c = body[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (!seen_point) ++point;
        if (first < 0 && c != '0') first = index;
        ++index;
    }
    long long exponent = 0;
    if (i < body.size()) {
        std::string_view digits = body.substr(i + 1);
        bool exp_negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        for (char c : digits) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > (1LL << 40)) break;  // far beyond any double either way
        }
        if (exp_negative) exponent = -exponent;
    }
    const long long magnitude = point - first - 1 + exponent;
    const double inf = std::numeric_limits<double>::infinity();
    if (magnitude >= 0) return negative ? -inf : inf;
    return negative ? -0.0 : 0.0;
}

template <class Unit, class Handler>
class Reader {
  public:
    Reader(const Unit* begin, const Unit* end, const Limits& limits, Handler& handler)
        : p_(begin), end_(end), limits_(limits), h_(handler) {}

    // One whole document: whitespace, one value, whitespace, end.
    bool document() {
        skip_space();
        for (;;) {
            // At the start of a value.
            if (at_end()) return false;
            const uint32_t c = peek();
            if (c == '{' || c == '[') {
                const bool array = c == '[';
                ++p_;
                if (open_.size() >= limits_.depth) return false;
                array ? h_.begin_array() : h_.begin_object();
                skip_space();
                if (!at_end() && peek() == (array ? ']' : '}')) {
                    ++p_;
                    array ? h_.end_array(0) : h_.end_object(0);
                } else {
                    open_.push_back({array, 0});
                    if (!array && !member_key()) return false;
                    continue;
                }
            } else if (!scalar(c)) {
                return false;
            }
            // After a value: the next one of its container, or the
            // container's end (itself a value of the one around it).
            for (;;) {
                skip_space();
                if (open_.empty()) return p_ == end_;
                if (at_end()) return false;
                Level& top = open_.back();
                ++top.count;
                const uint32_t next = peek();
                ++p_;
                if (next == ',') {
                    skip_space();
                    if (!top.array && !member_key()) return false;
                    break;
                }
                if (next != (top.array ? ']' : '}')) return false;
                const Level closed = top;
                open_.pop_back();
                closed.array ? h_.end_array(closed.count) : h_.end_object(closed.count);
            }
        }
    }

  private:
    struct Level {
        bool array;
        size_t count;
    };

    static uint32_t unit(Unit u) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(u)); }

    bool at_end() const { return p_ == end_; }
    uint32_t peek() const { return unit(*p_); }

    void skip_space() {
        while (p_ != end_) {
            const uint32_t c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++p_;
        }
    }

    bool word(std::string_view w) {
        if (static_cast<size_t>(end_ - p_) < w.size()) return false;
        for (size_t i = 0; i < w.size(); ++i)
            if (unit(p_[i]) != static_cast<unsigned char>(w[i])) return false;
        p_ += w.size();
        return true;
    }

    // '"' key '"' ':' and the whitespace after it.
    bool member_key() {
        if (at_end() || peek() != '"') return false;
        ++p_;
        if (!string_body()) return false;
        h_.key(text_);
        skip_space();
        if (at_end() || peek() != ':') return false;
        ++p_;
        skip_space();
        return true;
    }

    bool scalar(uint32_t c) {
        switch (c) {
            case '"':
                ++p_;
                if (!string_body()) return false;
                h_.string(text_);
                return true;
            case 't':
                if (!word("true")) return false;
                h_.boolean(true);
                return true;
            case 'f':
                if (!word("false")) return false;
                h_.boolean(false);
                return true;
            case 'n':
                if (!word("null")) return false;
                h_.null_();
                return true;
            case 'N':
                if (!word("NaN")) return false;
                h_.number("NaN", false);
                return true;
            case 'I':
                if (!word("Infinity")) return false;
                h_.number("Infinity", false);
                return true;
            default:
                return number();
        }
    }

    void digits() {
        while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? or -Infinity. What
    // json.loads reads otherwise ("1.", "1e", "01") ends the number before
    // junk: an error either way.
    bool number() {
        const Unit* start = p_;
        if (peek() == '-') {
            ++p_;
            if (!at_end() && peek() == 'I') {
                if (!word("Infinity")) return false;
                h_.number("-Infinity", false);
                return true;
            }
        }
        if (at_end()) return false;
        const Unit* first_digit = p_;
        if (peek() == '0') {
            ++p_;
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return false;
        }
        const size_t integer_digits = static_cast<size_t>(p_ - first_digit);
        bool is_integer = true;
        if (!at_end() && peek() == '.') {
            ++p_;
            const Unit* fraction = p_;
            digits();
            if (p_ == fraction) return false;
            is_integer = false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++p_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++p_;
            const Unit* exponent = p_;
            digits();
            if (p_ == exponent) return false;
            is_integer = false;
        }
        if (is_integer && limits_.int_digits != 0 && integer_digits > limits_.int_digits) return false;
        if constexpr (sizeof(Unit) == 1) {
            h_.number(std::string_view(start, static_cast<size_t>(p_ - start)), is_integer);
        } else {
            literal_.clear();
            for (const Unit* q = start; q != p_; ++q) literal_.push_back(static_cast<char>(unit(*q)));
            h_.number(std::string_view(literal_), is_integer);
        }
        return true;
    }

    bool hex4(uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t c = unit(*p_++);
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= c - '0';
            else if (c >= 'a' && c <= 'f')
                out |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                out |= c - 'A' + 10;
            else
                return false;
        }
        return true;
    }

    // After a backslash: the escaped character, appended to buffer_.
    bool escape() {
        if (at_end()) return false;
        const uint32_t c = peek();
        ++p_;
        char plain = 0;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                plain = static_cast<char>(c);
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return false;
        }
        if (c != 'u') {
            buffer_.push_back(plain);
            return true;
        }
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Only a high surrogate followed by an escaped low one makes one
            // character; anything else keeps a lone surrogate.
            if (end_ - p_ < 6 || unit(p_[0]) != '\\' || unit(p_[1]) != 'u') return false;
            p_ += 2;
            uint32_t low;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp >= 0x80) text_.ascii = false;
        append_utf8(buffer_, cp);
        return true;
    }

    // Whether any byte of w is zero, equal to c, below n (n <= 128): exact.
    static constexpr uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr uint64_t kHighs = 0x8080808080808080ULL;
    static bool any_zero(uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }
    static bool any_equal(uint64_t w, unsigned char c) { return any_zero(w ^ (kOnes * c)); }
    static bool any_below(uint64_t w, unsigned char n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }

    // After the opening quote, up to and past the closing one; the text in
    // text_. UTF-8 bytes pass through as they are (the handler decodes them
    // strictly); control characters are refused, as strict mode does.
    bool string_body() {
        text_ = Text{};
        if constexpr (sizeof(Unit) == 1) {
            // Eight bytes at a time up to the first quote, backslash or control byte.
            const Unit* start = p_;
            while (end_ - p_ >= 8) {
                uint64_t w;
                std::memcpy(&w, p_, sizeof w);
                if (any_equal(w, '"') || any_equal(w, '\\') || any_below(w, 0x20)) break;
                if (w & kHighs) text_.ascii = false;
                p_ += 8;
            }
            for (; p_ != end_; ++p_) {
                const uint32_t c = peek();
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c >= 0x80) text_.ascii = false;
            }
            if (at_end()) return false;
            if (peek() == '"') {
                text_.utf8 = std::string_view(start, static_cast<size_t>(p_ - start));
                text_.stable = true;
                ++p_;
                return true;
            }
            buffer_.assign(start, p_);
        } else {
            buffer_.clear();
        }
        for (;;) {
            if (at_end()) return false;
            const uint32_t c = peek();
            ++p_;
            if (c == '"') break;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else if constexpr (sizeof(Unit) == 1) {
                if (c >= 0x80) text_.ascii = false;
                buffer_.push_back(static_cast<char>(c));
            } else {
                if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
                if (c >= 0x80) text_.ascii = false;
                append_utf8(buffer_, c);
            }
        }
        text_.utf8 = std::string_view(buffer_);
        return true;
    }

    const Unit* p_;
    const Unit* end_;
    const Limits limits_;
    Handler& h_;
    std::vector<Level> open_;
    Text text_;
    std::string buffer_;   // a decoded string
    std::string literal_;  // a number's literal, from wider code units
};

template <class Unit, class Handler>
bool read_document(const Unit* begin, const Unit* end, const Limits& limits, Handler& handler) {
    Reader<Unit, Handler> reader(begin, end, limits, handler);
    return reader.document();
}

}  // namespace zorvane::core::json
