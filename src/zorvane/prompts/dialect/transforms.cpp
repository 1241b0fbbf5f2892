// Reshapes canonical prompt text for the family of the model that reads it.
//
// Canonical prompts are an introduction followed by sections, each opened by
// a marker line such as "[READ]", whose bullets may carry cues such as
// "(Raciocínio interno)". A transform changes framing, markers, cues and
// blank lines only; the wording of the instructions stays as written.
//
// Matching is done by the interpreter's own `re` and the text rules by str
// methods (strip, lower, title), so Unicode whitespace, word boundaries and
// case folding of accented letters behave exactly as in Python. The compiled
// patterns are module attributes, looked up at each call. The two line
// patterns that open with `^\s*` are the exception while they stand as
// written: searched across lines, `re` retries that `\s*` at every line
// start of a run of blank lines, which takes time quadratic in the run, so a
// scanner of their own finds exactly the same matches in one pass.
#include "core/core.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace zorvane::prompts::dialect::transforms {
namespace {
using core::Check;

// A marker name is a capital letter and 1 to 30 capitals, underscores or
// spaces. `\s` also matches line breaks, so a match takes in the blank lines
// around the marker line; the transforms rely on that to drop them.
constexpr const char* kSectionTagPattern = R"(^\s*\[([A-Z][A-Z_ ]{1,30})\]\s*$)";
constexpr const char* kInternalNotePattern =
    R"(\((?:Raciocínio interno|Raciocinio interno|Internal reasoning|Internal thought|Internal note)\)\s*)";
constexpr const char* kExcessBlanksPattern = R"(\n{3,})";
constexpr const char* kHorizontalRulePattern = R"(^\s*-{3,}\s*$)";
constexpr const char* kPortugueseWordPattern = R"(\b(?:você|não|[çÇ]ão|[çÇ]ões)\b)";

constexpr const char* kLlamaPreambleEn =
    "You are a helpful assistant. Follow the instructions below precisely.\n\n";
constexpr const char* kLlamaPreamblePt =
    "Você é um assistente prestativo. Siga as instruções abaixo com precisão.\n\n";

constexpr const char* kUnknownDialectWarning =
    "apply_dialect: unknown dialect %r (known: %s); returning text unchanged. "
    "This usually indicates a typo in config.prompt_dialect.";

constexpr const char* kKnownDialects[] = {"gpt", "claude", "gemini", "grok", "llama"};

py::object compile_pattern(const char* pattern, const char* flag = nullptr) {
    py::object re = core::import("re");
    if (flag == nullptr) return re.attr("compile")(py::str(pattern));
    return re.attr("compile")(py::str(pattern), re.attr(flag));
}

// The attribute names used at every call, made once and kept for the life
// of the process.
struct Names {
    PyObject* strip = PyUnicode_InternFromString("strip");
    PyObject* lower = PyUnicode_InternFromString("lower");
    PyObject* title = PyUnicode_InternFromString("title");
    PyObject* replace = PyUnicode_InternFromString("replace");
    PyObject* pattern = PyUnicode_InternFromString("pattern");
    PyObject* flags = PyUnicode_InternFromString("flags");
    PyObject* space = PyUnicode_InternFromString(" ");
    PyObject* underscore = PyUnicode_InternFromString("_");
};
const Names& names() {
    static const Names made;
    return made;
}

py::object call_method(const py::handle& self, PyObject* name) {
    PyObject* result = PyObject_CallMethodNoArgs(self.ptr(), name);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// text.replace(old, new)
py::str replaced(const py::handle& text, PyObject* old, PyObject* with) {
    PyObject* result = PyObject_CallMethodObjArgs(text.ptr(), names().replace, old, with, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

py::object attribute(const py::handle& self, PyObject* name) {
    PyObject* result = PyObject_GetAttr(self.ptr(), name);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// text.strip()
py::str strip(const py::handle& text) {
    return call_method(text, names().strip);
}

// One marker found in a text: where its match starts and ends, and the
// section name exactly as the marker wrote it (group 1).
struct Marker {
    Py_ssize_t start;
    Py_ssize_t end;
    py::str name;
};

// ---- the line patterns, matched in one pass ---------------------------------
//
// Both patterns read `^\s*BODY\s*$` under MULTILINE, and `re` settles them
// the same way at a line start s: `\s*` takes the whitespace up to the first
// other character q (BODY opens with a character that is not whitespace, so
// giving any back cannot help); BODY must match at q, deterministically (its
// repetitions stop at a character they cannot take, as the next item
// requires); then `\s*$` takes the whitespace after BODY up to the next other
// character t and gives back to the last position where `$` holds: the end
// of the text when t is the end, else the last line feed before t, else
// nothing matches at s. Every line start up to q has the same q, so a failed
// start rules them all out, and each character is looked at a bounded number
// of times. `\s` is the interpreter's whitespace test, as in `re`.

class CodePoints {
  public:
    explicit CodePoints(const py::str& text)
        : kind_(PyUnicode_KIND(text.ptr())),
          data_(PyUnicode_DATA(text.ptr())),
          size_(PyUnicode_GET_LENGTH(text.ptr())) {}
    Py_ssize_t size() const { return size_; }
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    bool is_space(Py_ssize_t i) const { return Py_UNICODE_ISSPACE((*this)[i]); }
    bool is(Py_ssize_t i, Py_UCS4 c) const { return i < size_ && (*this)[i] == c; }
    Py_ssize_t skip_space(Py_ssize_t i) const {
        while (i < size_ && is_space(i)) ++i;
        return i;
    }
    // The first i >= from holding c (an ASCII character), or size().
    Py_ssize_t find(Py_ssize_t from, char c) const {
        if (from >= size_) return size_;
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: {
                const auto* begin = static_cast<const Py_UCS1*>(data_);
                const void* hit = std::memchr(begin + from, c, static_cast<size_t>(size_ - from));
                return hit ? static_cast<const Py_UCS1*>(hit) - begin : size_;
            }
            case PyUnicode_2BYTE_KIND:
                return find_in(static_cast<const Py_UCS2*>(data_), from, c);
            default:
                return find_in(static_cast<const Py_UCS4*>(data_), from, c);
        }
    }

  private:
    template <class Unit>
    Py_ssize_t find_in(const Unit* units, Py_ssize_t from, char c) const {
        return std::find(units + from, units + size_, static_cast<Unit>(c)) - units;
    }

    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

// Where BODY, matched at q, ends (and group 1's span when it has one).
struct Body {
    Py_ssize_t end;
    Py_ssize_t group_start = 0, group_end = 0;
};
using BodyMatcher = std::optional<Body> (*)(const CodePoints&, Py_ssize_t q);

// `\[([A-Z][A-Z_ ]{1,30})\]`
std::optional<Body> bracketed_name(const CodePoints& text, Py_ssize_t q) {
    auto capital = [&](Py_ssize_t i) { return i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; };
    auto name_char = [&](Py_ssize_t i) { return capital(i) || text.is(i, '_') || text.is(i, ' '); };
    if (!text.is(q, '[') || !capital(q + 1)) return std::nullopt;
    Py_ssize_t i = q + 2;
    while (i - (q + 2) < 30 && name_char(i)) ++i;
    if (i == q + 2 || !text.is(i, ']')) return std::nullopt;
    return Body{i + 1, q + 1, i};
}

// `-{3,}`
std::optional<Body> dash_rule(const CodePoints& text, Py_ssize_t q) {
    Py_ssize_t i = q;
    while (text.is(i, '-')) ++i;
    if (i - q < 3) return std::nullopt;
    return Body{i};
}

struct LineMatch {
    Py_ssize_t start, end;
    Body body;
};

// The next match of `^\s*BODY\s*$` (MULTILINE) at or after `from`.
std::optional<LineMatch> next_line_match(const CodePoints& text, Py_ssize_t from, BodyMatcher body_at) {
    Py_ssize_t pos = from;
    while (pos <= text.size()) {
        // The first line start at or after pos.
        Py_ssize_t start = pos == 0 || text[pos - 1] == '\n' ? pos : text.find(pos, '\n') + 1;
        if (start > text.size()) return std::nullopt;
        Py_ssize_t q = text.skip_space(start);
        std::optional<Body> body = body_at(text, q);
        if (!body) {
            pos = q + 1;  // no line start up to q can match
            continue;
        }
        Py_ssize_t t = body->end, last_line_feed = -1;
        for (; t < text.size() && text.is_space(t); ++t)
            if (text[t] == '\n') last_line_feed = t;
        if (t == text.size()) return LineMatch{start, t, *body};
        if (last_line_feed >= 0) return LineMatch{start, last_line_feed, *body};
        pos = t;  // no line start lies between q and t
    }
    return std::nullopt;
}

// Whether `pattern` is still the module's own (same source and flags), so
// the one-pass scanner gives what `re` would.
// re's flag values (its SRE_FLAG_* constants), fixed for as long as re has
// existed; a str pattern always carries UNICODE.
constexpr long kMultiline = 8, kUnicode = 32;

bool is_own_pattern(const py::object& pattern, const char* source, long flags) {
    py::object own_source = attribute(pattern, names().pattern);
    if (!PyUnicode_Check(own_source.ptr()) || PyUnicode_CompareWithASCIIString(own_source.ptr(), source) != 0)
        return false;
    py::object own_flags = attribute(pattern, names().flags);
    if (!PyLong_Check(own_flags.ptr())) return false;
    const long value = PyLong_AsLong(own_flags.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value == (flags | kUnicode);
}

std::vector<Marker> find_markers(const py::object& pattern, const py::str& text) {
    std::vector<Marker> markers;
    if (is_own_pattern(pattern, kSectionTagPattern, kMultiline)) {
        CodePoints points(text);
        Py_ssize_t pos = 0;
        while (auto match = next_line_match(points, pos, bracketed_name)) {
            markers.push_back(Marker{match->start, match->end,
                                     core::substring(text, match->body.group_start, match->body.group_end)});
            pos = match->end;
        }
        return markers;
    }
    for (py::handle match : pattern.attr("finditer")(text)) {
        markers.push_back(Marker{match.attr("start")().cast<Py_ssize_t>(),
                                 match.attr("end")().cast<Py_ssize_t>(), match.attr("group")(1)});
    }
    return markers;
}

bool has_horizontal_rule(const py::object& pattern, const py::str& text) {
    if (is_own_pattern(pattern, kHorizontalRulePattern, kMultiline))
        return next_line_match(CodePoints(text), 0, dash_rule).has_value();
    return !pattern.attr("search")(text).is_none();
}

// Replaces every marker match (blank lines it took in included) with the
// text `render` makes from the marker's name; the rest stays as written.
py::str replace_markers(const py::str& text, const std::vector<Marker>& markers,
                        const std::function<py::str(const py::str&)>& render) {
    py::list pieces;
    Py_ssize_t previous = 0;
    for (const Marker& marker : markers) {
        pieces.append(core::substring(text, previous, marker.start));
        pieces.append(render(marker.name));
        previous = marker.end;
    }
    pieces.append(core::substring(text, previous, py::len(text)));
    return core::concat(pieces);
}

// `\n{3,}` replaced by two line breaks, in one pass (re tries the pattern
// at every position of the text, which dominated the transforms' time).
py::str collapse_line_feed_runs(const py::str& text) {
    const CodePoints points(text);
    py::list pieces;
    Py_ssize_t kept = 0;  // text[:kept] is in pieces
    for (Py_ssize_t i = points.find(0, '\n'); i < points.size(); i = points.find(i, '\n')) {
        Py_ssize_t end = i;
        while (end < points.size() && points[end] == '\n') ++end;
        if (end - i >= 3) {
            pieces.append(core::substring(text, kept, i + 2));
            kept = end;
        }
        i = end;
    }
    if (kept == 0) return text;
    pieces.append(core::substring(text, kept, points.size()));
    return core::concat(pieces);
}

// Runs of three or more line breaks become one blank line; the text ends
// with exactly one line break.
py::str normalize_blanks(const core::Args& a, const py::str& text) {
    py::object pattern = a.late("_EXCESS_BLANKS_RE");
    py::str collapsed = is_own_pattern(pattern, kExcessBlanksPattern, 0)
                            ? collapse_line_feed_runs(text)
                            : py::str(pattern.attr("sub")("\n\n", text));
    return core::concat_of(strip(collapsed), "\n");
}

py::str detect_language(const core::Args& a, const py::str& text) {
    bool portuguese = !a.late("_PT_BR_RE").attr("search")(text).is_none();
    return py::str(portuguese ? "pt" : "en");
}

py::str claude_tag_name(const py::str& name) {
    return replaced(call_method(strip(name), names().lower), names().space, names().underscore);
}

py::str gemini_heading(const py::str& separator, const py::str& name) {
    py::str title = replaced(call_method(strip(name), names().title), names().underscore, names().space);
    return core::concat_of(separator, "## ", title, "\n");
}

py::str llama_heading(const py::str& name) {
    return core::concat_of("\n**", strip(name), "**\n");
}

py::object apply_claude(core::Args& a) {
    py::str text = a.str("text");
    std::vector<Marker> markers = find_markers(a.late("_SECTION_TAG_RE"), text);
    if (markers.empty()) return text;

    py::list pieces;
    py::str preamble = strip(core::substring(text, 0, markers.front().start));
    if (py::len(preamble) > 0) pieces.append(core::concat_of("<role>\n", preamble, "\n</role>"));
    for (size_t i = 0; i < markers.size(); ++i) {
        Py_ssize_t body_end = i + 1 < markers.size() ? markers[i + 1].start : py::len(text);
        py::str body = strip(core::substring(text, markers[i].end, body_end));
        // A marker with nothing under it would only be an empty tag pair.
        if (py::len(body) == 0) continue;
        pieces.append(core::concat_of("<section name=\"", claude_tag_name(markers[i].name), "\">\n", body,
                                      "\n</section>"));
    }
    // The role and the sections, one blank line apart.
    return normalize_blanks(a, py::str("\n\n").attr("join")(pieces));
}

py::object apply_gemini(core::Args& a) {
    py::str text = a.str("text");
    std::vector<Marker> markers = find_markers(a.late("_SECTION_TAG_RE"), text);
    if (markers.empty()) return text;

    // A prompt that already draws its own rules gets headings only, so
    // sections are not fenced twice.
    bool has_rule = has_horizontal_rule(a.late("_HORIZONTAL_RULE_RE"), text);
    py::str separator(has_rule ? "\n" : "\n---\n");
    auto heading = [&separator](const py::str& name) { return gemini_heading(separator, name); };
    return normalize_blanks(a, replace_markers(text, markers, heading));
}

py::object apply_grok(core::Args& a) {
    py::str text = a.str("text");
    py::str without_cues = a.late("_INTERNAL_NOTE_RE").attr("sub")("", text);
    return normalize_blanks(a, without_cues);
}

py::object apply_llama(core::Args& a) {
    py::str text = a.str("text");
    // The role statement is written in the prompt's own language, so the
    // model is not nudged into answering in English.
    bool portuguese = detect_language(a, text).equal(py::str("pt"));
    py::str preamble = a.late(portuguese ? "_LLAMA_PREAMBLE_PT" : "_LLAMA_PREAMBLE_EN");
    py::str converted = replace_markers(text, find_markers(a.late("_SECTION_TAG_RE"), text), llama_heading);
    return normalize_blanks(a, core::concat_of(preamble, converted));
}

py::object normalize_blanks_entry(core::Args& a) {
    return normalize_blanks(a, a.str("text"));
}

py::object detect_language_entry(core::Args& a) {
    return detect_language(a, a.str("text"));
}

py::object apply_dialect(core::Args& a) {
    py::str text = a.str("text");
    std::optional<py::str> dialect = a.opt_str("dialect");
    py::str key = dialect ? py::str(dialect->attr("lower")()) : py::str("");
    if (py::len(key) == 0 || key.equal(py::str("gpt"))) return text;

    py::object transform = a.late("_DISPATCH").attr("get")(key);
    if (transform.is_none()) {
        py::object known = core::import_attr("builtins", "sorted")(a.late("KNOWN_DIALECTS"));
        core::Logger(a.logger()).warning(kUnknownDialectWarning, *dialect, known);
        return text;
    }
    return transform(text);
}

const core::FunctionSpec apply_dialect_spec{
    "apply_dialect",
    {{"text", Check::Str}, {"dialect", Check::OptStr}},
    "str",
    "Reshape a canonical prompt for a model family.\n\n"
    "Args:\n"
    "    text: The canonical prompt text.\n"
    "    dialect: \"gpt\", \"claude\", \"gemini\", \"grok\" or \"llama\", in any letter case.\n"
    "        None, the empty text and \"gpt\" return the text unchanged; an unknown\n"
    "        name is logged as a warning and also returns it unchanged.\n\n"
    "Returns:\n"
    "    The reshaped prompt text."};

const core::FunctionSpec apply_claude_spec{
    "apply_claude",
    {{"text", Check::Str}},
    "str",
    "Wrap the introduction in <role> tags and every non-empty section in\n"
    "<section name=\"...\"> tags. A text without section markers is returned unchanged."};

const core::FunctionSpec apply_gemini_spec{
    "apply_gemini",
    {{"text", Check::Str}},
    "str",
    "Turn section markers into Markdown headings, separated by horizontal rules\n"
    "unless the text already has one. A text without markers is returned unchanged."};

const core::FunctionSpec apply_grok_spec{
    "apply_grok",
    {{"text", Check::Str}},
    "str",
    "Remove internal-reasoning cues such as \"(Raciocínio interno)\" and normalise blank lines."};

const core::FunctionSpec apply_llama_spec{
    "apply_llama",
    {{"text", Check::Str}},
    "str",
    "Put a short role statement in the prompt's language in front and turn\n"
    "section markers into bold lines."};

const core::FunctionSpec normalize_blanks_spec{
    "_normalize_blanks",
    {{"text", Check::Str}},
    "str",
    "Collapse three or more line breaks into two, strip the text and end it with one line break."};

const core::FunctionSpec detect_language_spec{
    "_detect_language",
    {{"text", Check::Str}},
    "str",
    "\"pt\" when the text holds a typical Brazilian Portuguese word, else \"en\"."};

py::set known_dialects() {
    py::set names;
    for (const char* name : kKnownDialects) names.add(py::str(name));
    return names;
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() =
        "Reshaping of canonical prompts for the family of the model that reads them.\n\n"
        "Claude gets XML-like section tags, Gemini Markdown headings with rules, Grok\n"
        "loses the internal-reasoning cues and Llama gets a short role statement and\n"
        "bold section names; GPT and unknown dialects read the text unchanged.";
    // The transforms exist before the dispatch table that names them, but
    // become module attributes after it, in the order they are described.
    py::object claude = m.callable(apply_claude_spec, apply_claude);
    py::object gemini = m.callable(apply_gemini_spec, apply_gemini);
    py::object grok = m.callable(apply_grok_spec, apply_grok);
    py::object llama = m.callable(apply_llama_spec, apply_llama);

    m.logger();
    m.constant("KNOWN_DIALECTS", known_dialects());
    m.constant("_SECTION_TAG_RE", compile_pattern(kSectionTagPattern, "MULTILINE"));
    m.constant("_INTERNAL_NOTE_RE", compile_pattern(kInternalNotePattern, "IGNORECASE"));
    m.constant("_EXCESS_BLANKS_RE", compile_pattern(kExcessBlanksPattern));
    m.constant("_HORIZONTAL_RULE_RE", compile_pattern(kHorizontalRulePattern, "MULTILINE"));
    m.constant("_PT_BR_RE", compile_pattern(kPortugueseWordPattern, "IGNORECASE"));
    m.constant("_LLAMA_PREAMBLE_EN", py::str(kLlamaPreambleEn));
    m.constant("_LLAMA_PREAMBLE_PT", py::str(kLlamaPreamblePt));
    py::dict dispatch;
    dispatch["claude"] = claude;
    dispatch["gemini"] = gemini;
    dispatch["grok"] = grok;
    dispatch["llama"] = llama;
    m.constant("_DISPATCH", dispatch);

    m.function(apply_dialect_spec, apply_dialect);
    m.constant("apply_claude", claude);
    m.constant("apply_gemini", gemini);
    m.constant("apply_grok", grok);
    m.constant("apply_llama", llama);
    m.function(normalize_blanks_spec, normalize_blanks_entry);
    m.function(detect_language_spec, detect_language_entry);
}

}  // namespace zorvane::prompts::dialect::transforms

ZORVANE_MODULE(transforms, zorvane::prompts::dialect::transforms::define)
