// A small JSON reader for chunk records, in plain C++ (no Python.h), so it
// can run on worker threads without the GIL.
//
// It accepts exactly the texts that Python's json.loads accepts in its
// default (strict) mode, including the NaN, Infinity and -Infinity literals,
// or it gives up: a false result means "let json.loads decide", never "the
// text is invalid". It gives up on syntax errors and on the few texts it
// could accept but cannot reproduce exactly (a \u escape of a lone
// surrogate, very long integer literals, very deep nesting), so a caller
// that falls back to json.loads on failure gets Python's result, or Python's
// error message, in every case.
//
// The reader is a recursive-descent parser over code units (char32_t for
// the UTF-32 texts of a NumPy unicode array, char for UTF-8 texts) that
// reports events to a handler:
//   void null_(); void boolean(bool);
//   void number(std::string_view literal, bool is_integer);
//   void string(std::string_view utf8);
//   void begin_object(); void key(std::string_view utf8); void end_object(size_t members);
//   void begin_array(); void end_array(size_t elements);
// Number literals are handed over as ASCII text, exactly as written.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvane::agents::knowledge::json {

// Deeper documents are left to json.loads (whose own limit is the
// interpreter's recursion limit).
constexpr int kMaxDepth = 400;
// Integer literals longer than this are left to json.loads: the interpreter
// may refuse long integer texts (sys.set_int_max_str_digits, at least 640).
constexpr size_t kMaxIntegerDigits = 600;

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
    Reader(const Unit* begin, const Unit* end, Handler& handler) : p_(begin), end_(end), h_(handler) {}

    // Parses one whole document: whitespace, one value, whitespace, end.
    bool document() {
        skip_space();
        if (!value(0)) return false;
        skip_space();
        return p_ == end_;
    }

  private:
    static uint32_t unit(Unit u) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(u)); }

    bool at_end() const { return p_ == end_; }
    uint32_t peek() const { return unit(*p_); }

    void skip_space() {
        while (p_ != end_) {
            uint32_t c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++p_;
        }
    }

    bool literal(const char* word) {
        for (const char* w = word; *w; ++w) {
            if (at_end() || peek() != static_cast<unsigned char>(*w)) return false;
            ++p_;
        }
        return true;
    }

    bool value(int depth) {
        if (at_end()) return false;
        switch (peek()) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                ++p_;
                if (!string_body()) return false;
                h_.string(std::string_view(text_));
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                h_.boolean(true);
                return true;
            case 'f':
                if (!literal("false")) return false;
                h_.boolean(false);
                return true;
            case 'n':
                if (!literal("null")) return false;
                h_.null_();
                return true;
            case 'N':
                if (!literal("NaN")) return false;
                h_.number("NaN", false);
                return true;
            case 'I':
                if (!literal("Infinity")) return false;
                h_.number("Infinity", false);
                return true;
            default:
                return number();
        }
    }

    bool object(int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;  // '{'
        h_.begin_object();
        skip_space();
        size_t members = 0;
        if (!at_end() && peek() == '}') {
            ++p_;
            h_.end_object(0);
            return true;
        }
        for (;;) {
            if (at_end() || peek() != '"') return false;
            ++p_;
            if (!string_body()) return false;
            h_.key(std::string_view(text_));
            skip_space();
            if (at_end() || peek() != ':') return false;
            ++p_;
            skip_space();
            if (!value(depth)) return false;
            ++members;
            skip_space();
            if (at_end()) return false;
            uint32_t c = peek();
            ++p_;
            if (c == '}') break;
            if (c != ',') return false;
            skip_space();
        }
        h_.end_object(members);
        return true;
    }

    bool array(int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;  // '['
        h_.begin_array();
        skip_space();
        size_t elements = 0;
        if (!at_end() && peek() == ']') {
            ++p_;
            h_.end_array(0);
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            ++elements;
            skip_space();
            if (at_end()) return false;
            uint32_t c = peek();
            ++p_;
            if (c == ']') break;
            if (c != ',') return false;
            skip_space();
        }
        h_.end_array(elements);
        return true;
    }

    bool digits(bool& any) {
        any = false;
        while (!at_end()) {
            uint32_t c = peek();
            if (c < '0' || c > '9') break;
            literal_.push_back(static_cast<char>(c));
            ++p_;
            any = true;
        }
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? or -Infinity.
    bool number() {
        literal_.clear();
        if (peek() == '-') {
            literal_.push_back('-');
            ++p_;
            if (!at_end() && peek() == 'I') {
                if (!literal("Infinity")) return false;
                h_.number("-Infinity", false);
                return true;
            }
        }
        if (at_end()) return false;
        uint32_t c = peek();
        if (c == '0') {
            literal_.push_back('0');
            ++p_;
        } else if (c >= '1' && c <= '9') {
            bool any;
            digits(any);
        } else {
            return false;
        }
        const size_t integer_digits = literal_.size() - (literal_[0] == '-' ? 1 : 0);
        bool is_integer = true;
        if (!at_end() && peek() == '.') {
            // Python reads "1." as the integer 1 followed by junk: an error either way.
            literal_.push_back('.');
            ++p_;
            bool any;
            digits(any);
            if (!any) return false;
            is_integer = false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            const size_t mark = literal_.size();
            const Unit* back = p_;
            literal_.push_back('e');
            ++p_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                literal_.push_back(static_cast<char>(peek()));
                ++p_;
            }
            bool any;
            digits(any);
            if (!any) {
                // Not an exponent: the number ends before the 'e', and what
                // follows is junk that the caller refuses.
                literal_.resize(mark);
                p_ = back;
            } else {
                is_integer = false;
            }
        }
        if (is_integer && integer_digits > kMaxIntegerDigits) return false;
        h_.number(std::string_view(literal_), is_integer);
        return true;
    }

    bool hex4(uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return false;
            uint32_t c = peek();
            ++p_;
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

    bool escape() {
        if (at_end()) return false;
        uint32_t c = peek();
        ++p_;
        switch (c) {
            case '"':
                text_.push_back('"');
                return true;
            case '\\':
                text_.push_back('\\');
                return true;
            case '/':
                text_.push_back('/');
                return true;
            case 'b':
                text_.push_back('\b');
                return true;
            case 'f':
                text_.push_back('\f');
                return true;
            case 'n':
                text_.push_back('\n');
                return true;
            case 'r':
                text_.push_back('\r');
                return true;
            case 't':
                text_.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Only a high surrogate followed by an escaped low one makes one
            // character; anything else keeps a lone surrogate, which UTF-8
            // cannot hold: json.loads decides.
            if (end_ - p_ < 6 || unit(p_[0]) != '\\' || unit(p_[1]) != 'u') return false;
            p_ += 2;
            uint32_t low;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(text_, cp);
        return true;
    }

    // After the opening quote; leaves the decoded text in text_.
    bool string_body() {
        text_.clear();
        for (;;) {
            if (at_end()) return false;
            uint32_t c = peek();
            ++p_;
            if (c == '"') return true;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;  // control characters are refused in strict mode
            } else if constexpr (sizeof(Unit) == 1) {
                text_.push_back(static_cast<char>(c));  // UTF-8 bytes pass through
            } else {
                if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
                append_utf8(text_, c);
            }
        }
    }

    const Unit* p_;
    const Unit* end_;
    Handler& h_;
    std::string text_;
    std::string literal_;
};

template <class Unit, class Handler>
bool read_document(const Unit* begin, const Unit* end, Handler& handler) {
    Reader<Unit, Handler> reader(begin, end, handler);
    return reader.document();
}

// Writes a decoded string as a JSON string literal (UTF-8, only the
// characters JSON requires escaped).
inline void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

}  // namespace zorvane::agents::knowledge::json
