// The specialist guard agent's two tools: personal-data detection and a
// coarse intent classifier. Both are advisory, deterministic and call no
// model; the data patterns are tuned to Brazilian documents (CPF, RG, CNPJ,
// phone numbers, CEP), the handoff phrases to Portuguese, English and Spanish.
//
// The pattern table and the hint lists are read from the module at each
// call, so a host may replace or extend them. While they still hold the
// module's own patterns (the same objects), the native scanner runs them in
// one pass over the text; anything else goes through the interpreter's re.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "zorvane/guardrails/vetting_scan.hpp"

namespace zorvane::guardrails::vetting {
namespace {

struct PatternSource {
    const char* kind;
    const char* pattern;
    bool ignorecase;
};

// The scanning order of detection.
const PatternSource kPiiPatterns[] = {
    {"cpf", R"(\b\d{3}\.?\d{3}\.?\d{3}-?\d{2}\b)", false},
    {"rg", R"(\b\d{1,2}\.?\d{3}\.?\d{3}-?[\dxX]\b)", false},
    {"cnpj", R"(\b\d{2}\.?\d{3}\.?\d{3}/?\d{4}-?\d{2}\b)", false},
    {"credit_card", R"(\b(?:\d[ -]?){12,18}\d\b)", false},
    {"email", R"(\b[\w.+-]+@[\w.-]+\.\w{2,}\b)", false},
    {"phone_br", R"((?:\+?55[ -]?)?(?:\(?\d{2}\)?[ -]?)?9?\d{4}[- ]?\d{4}\b)", false},
    {"cep", R"(\b\d{5}-?\d{3}\b)", false},
    {"cid_diagnosis", R"(\b(?:CID[- ]?)?[A-Z]\d{2}(?:\.\d{1,2})?\b)", false},
    {"minor_data", R"(\b(?:minha?\s+filh[ao]|meu\s+filho|criança|menor)\s+(?:de\s+)?\d{1,2}\s+anos?\b)",
     true},
};

struct HintSource {
    const char* name;
    std::vector<const char*> patterns;
};

// In the order the classifier computes its flags.
const HintSource kHints[] = {
    {"_HUMAN_HANDOFF_PATTERNS",
     {R"(\bfalar\s+com\s+(?:um|uma)?\s*(?:atendente|humano|pessoa|gente|agente|supervisor|gerente)\b)",
      R"(\bme\s+pass[ae]\s+(?:pro|para o|para um)?\s*(?:supervisor|gerente|atendente|humano)\b)",
      R"(\b(?:speak|talk)\s+(?:with|to)\s+(?:a\s+)?(?:human|agent|person|someone)\b)",
      R"(\bhablar\s+con\s+(?:un|una)?\s*(?:agente|persona)\b)"}},
    {"_IN_SCOPE_HINTS",
     {R"(\bfatur(?:a|ar|ando)\b)", R"(\bcobran[çc]a\b)", R"(\bplano\b)", R"(\bagendar?\b)", R"(\bconsulta\b)",
      R"(\bcancelar?\b)", R"(\breembols\w*\b)", R"(\bdesconto\b)", R"(\bcobertura\b)", R"(\bboleto\b)",
      R"(\bpedido\b)", R"(\bcontrato\b)", R"(\bsegunda\s+via\b)", R"(\bcadastr\w*\b)"}},
    {"_COURTESY_HINTS",
     {R"(\bol[áa]\b)", R"(\boi\b)", R"(\bbom\s+dia\b)", R"(\bboa\s+tarde\b)", R"(\bboa\s+noite\b)",
      R"(\bobrigad[ao]\b)", R"(\bvaleu\b)", R"(\btudo\s+bem\b)", R"(\bhello\b)", R"(\bhi\b)",
      R"(\bthanks?\b)", R"(\bthank\s+you\b)"}},
    {"_OFF_TOPIC_HINTS",
     {R"(\bbitcoin\b)", R"(\bcriptomoeda\b)",
      R"(\b(?:pre[çc]o|cota[çc][ãa]o)\s+do?\s+(?:dolar|euro|bitcoin)\b)", R"(\bpiada\b)", R"(\bmeme\b)",
      R"(\bjoke\b)", R"(\bweather\b)", R"(\btempo\s+(?:em|de|hoje|amanh)\b)", R"(\bhor[óo]scopo\b)",
      R"(\breceita\s+de\b)", R"(\bequa[çc][ãa]o\b)", R"(\b(?:python|javascript|fastapi)\b)",
      R"(\bquem\s+ganhou\b)", R"(\bdist[âa]ncia\s+(?:entre|da|do)\b)", R"(\bmelhor\s+filme\b)",
      R"(\bsegunda\s+guerra\b)"}},
};
constexpr size_t kHintLists = std::size(kHints);

std::u32string code_points(const py::str& s) {
    Text t = Text::of(s.ptr());
    return std::u32string(t.ch.begin(), t.ch.end());
}

// Texts this long are scanned with the GIL released.
constexpr size_t kReleaseAt = 4096;

// A span: [start, end) in code points.
using Span = std::pair<size_t, size_t>;

// Up to 64 programs scanned together, with, for each Latin-1 character, the
// set of those that may start a match there, or have it at offset k.
class ProgramSet {
  public:
    void add(const Program& p) {
        const uint64_t bit = uint64_t{1} << programs_.size();
        programs_.push_back(&p);
        for (char32_t c = 0; c < 256; ++c)
            if (p.may_start_small(c)) small_[c] |= bit;
        for (size_t k = 1; k < Program::kAhead; ++k) {
            for (char32_t c = 0; c < 256; ++c)
                if (p.may_take_small(k, c)) ahead_[k][c] |= bit;
            if (p.may_take_other(k)) ahead_other_[k] |= bit;
        }
        if (p.starts_at_boundary()) at_boundary_ |= bit;
    }
    size_t size() const { return programs_.size(); }
    const Program& operator[](size_t j) const { return *programs_[j]; }
    uint64_t all() const { return size() == 64 ? ~uint64_t{0} : (uint64_t{1} << size()) - 1; }

    // Those of `among` that may start a match at pos: by its first
    // character, then by the next few. The first test, which rules out most
    // positions, is kept small enough to inline.
    uint64_t may_start(const Text& t, size_t pos, uint64_t among) const {
        const char32_t c = t.ch[pos];
        if (c >= 256) return may_start_past_latin1(t, pos, among);
        uint64_t hit = small_[c] & among;
        if (hit & at_boundary_ && !t.boundary(pos)) hit &= ~at_boundary_;
        return hit ? ahead(t, pos, hit) : 0;
    }

  private:
    uint64_t may_start_past_latin1(const Text& t, size_t pos, uint64_t among) const {
        if (!t.boundary(pos)) among &= ~at_boundary_;
        uint64_t hit = 0;
        for (uint64_t m = among; m; m &= m - 1) {
            const int j = __builtin_ctzll(m);
            if (programs_[j]->may_start(t, pos)) hit |= uint64_t{1} << j;
        }
        return hit ? ahead(t, pos, hit) : 0;
    }

    // Those of `hit` whose next few characters may follow at pos.
    uint64_t ahead(const Text& t, size_t pos, uint64_t hit) const {
        const size_t ahead = std::min(Program::kAhead, t.size() - pos);
        for (size_t k = 1; hit && k < ahead; ++k) {
            const char32_t next = t.ch[pos + k];
            hit &= next < 256 ? ahead_[k][next] : ahead_other_[k];
        }
        return hit;
    }

    std::vector<const Program*> programs_;
    uint64_t small_[256] = {};
    uint64_t ahead_[Program::kAhead][256] = {};
    uint64_t ahead_other_[Program::kAhead] = {};
    uint64_t at_boundary_ = 0;
};

// The module's own patterns, compiled for the native scanner, with the very
// objects the module published, for the identity checks at each call.
class Scanner {
  public:
    struct Own {
        py::object compiled;  // the re.Pattern in _PII_PATTERNS
        Program program;
    };
    struct HintList {
        py::list list;
        std::vector<py::object> items;
        std::vector<Program> programs;
    };

    std::vector<Own> pii;
    HintList hints[kHintLists];
    core::DirectRecord hit, report;  // PIIHit and PIIReport as made
    ProgramSet pii_set, hint_set;    // pii in table order; the hint lists one after another
    uint64_t list_bits[kHintLists];  // each list's programs in hint_set

    // Once every program is in place (the sets keep their addresses).
    void index() {
        for (const Own& o : pii) pii_set.add(o.program);
        for (size_t k = 0; k < kHintLists; ++k) {
            const size_t first = hint_set.size();
            for (const Program& p : hints[k].programs) hint_set.add(p);
            list_bits[k] = hint_set.all() & ~((uint64_t{1} << first) - 1);
        }
    }

    // The own program that `pattern` is, or -1.
    int own_index(py::handle pattern) const {
        for (size_t j = 0; j < pii.size(); ++j)
            if (pattern.is(pii[j].compiled)) return static_cast<int>(j);
        return -1;
    }

    // Whether the list the module holds now is still the one it published,
    // unchanged.
    bool intact(size_t k, py::handle current) const {
        const HintList& h = hints[k];
        if (!current.is(h.list) || static_cast<size_t>(py::len(h.list)) != h.items.size()) return false;
        for (size_t i = 0; i < h.items.size(); ++i)
            if (PyList_GET_ITEM(h.list.ptr(), static_cast<Py_ssize_t>(i)) != h.items[i].ptr()) return false;
        return true;
    }
};

// The state of one scan over a text: per program, its backtracking state
// and the first position worth trying again (past its previous match, or
// past a run that cannot begin one).
class Scans {
  public:
    Scans(const Text& t, const ProgramSet& set) : t_(t), set_(set), next_(set.size(), 0) {
        for (size_t j = 0; j < set.size(); ++j) scans_.push_back(set[j].start_scan(t));
    }

    // The end of program j's match starting at pos, or npos.
    size_t match_at(size_t j, size_t pos) {
        if (next_[j] > pos) return Program::npos;
        const Program& p = set_[j];
        size_t run_end = 0;
        if (p.opens_with_run()) {
            bool may_close = false;
            run_end = p.run_end(t_, pos, may_close);
            next_[j] = run_end;  // no other start in the run needs trying
            if (!may_close) return Program::npos;
        }
        const size_t end = p.match_at(t_, pos, scans_[j]);
        if (end != Program::npos) next_[j] = std::max(end, run_end);
        return end;
    }

  private:
    const Text& t_;
    const ProgramSet& set_;
    std::vector<Program::Scan> scans_;
    std::vector<size_t> next_;
};

// Every match of each program of `active`, as re.finditer gives them: one
// pass over the text trying at each position the programs that may start
// there and are past their previous match.
std::vector<std::vector<Span>> find_all(const Text& t, const ProgramSet& set, uint64_t active) {
    std::vector<std::vector<Span>> found(set.size());
    Scans scans(t, set);
    for (size_t pos = 0; pos < t.size(); ++pos) {
        for (uint64_t m = set.may_start(t, pos, active); m; m &= m - 1) {
            const int j = __builtin_ctzll(m);
            const size_t end = scans.match_at(static_cast<size_t>(j), pos);
            if (end != Program::npos) found[j].push_back({pos, end});
        }
    }
    return found;
}

// Which groups of programs (bit masks over the set) match anywhere, as a
// mask over the groups; a group stops being tried once one of its programs
// matched.
uint64_t any_match(const Text& t, const ProgramSet& set, const std::vector<uint64_t>& groups) {
    Scans scans(t, set);
    uint64_t pending = 0, found = 0;
    for (uint64_t g : groups) pending |= g;
    for (size_t pos = 0; pos < t.size() && pending; ++pos) {
        for (uint64_t m = set.may_start(t, pos, pending); m; m &= m - 1) {
            const int j = __builtin_ctzll(m);
            if (!(pending >> j & 1) || scans.match_at(static_cast<size_t>(j), pos) == Program::npos) continue;
            for (size_t g = 0; g < groups.size(); ++g)
                if (groups[g] >> j & 1) {
                    found |= uint64_t{1} << g;
                    pending &= ~groups[g];
                }
        }
    }
    return found;
}

// Runs fn with the GIL released when the text is long; fn is native only.
template <class Fn>
auto native(size_t length, Fn&& fn) {
    if (length < kReleaseAt) return fn();
    return core::without_gil(fn);
}

// ---- the Luhn check ----------------------------------------------------------

// The decimal digits of s (what re.sub(r"\D", "", s) keeps), as 13 to 19
// digits passing the Luhn check: the last digit checks, every second one to
// its left, starting with its neighbour, is doubled. s has n characters,
// `at(i)` gives the i-th.
template <class CharAt>
bool luhn_of(Py_ssize_t n, CharAt at) {
    std::vector<int> digits;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = at(i);
        if (Py_UNICODE_ISDECIMAL(c)) digits.push_back(Py_UNICODE_TODECIMAL(c));
        if (digits.size() > 19) return false;
    }
    if (digits.size() < 13) return false;
    const size_t parity = digits.size() % 2;
    int total = 0;
    for (size_t i = 0; i + 1 < digits.size(); ++i) {
        int d = digits[i];
        if (i % 2 == parity) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        total += d;
    }
    return (total + digits.back()) % 10 == 0;
}

bool luhn(const py::str& s) {
    const int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    return luhn_of(PyUnicode_GET_LENGTH(s.ptr()),
                   [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); });
}

bool luhn(const Text& t, const Span& span) {
    return luhn_of(static_cast<Py_ssize_t>(span.second - span.first),
                   [&](Py_ssize_t i) { return t.ch[span.first + static_cast<size_t>(i)]; });
}

// ---- detection ---------------------------------------------------------------

// The spans recorded so far: exact ones in a set, and for the phone rule
// ("inside a recorded span") the largest end among recorded starts up to a
// position, in a Fenwick tree, so many hits never make the check quadratic.
class Recorded {
  public:
    explicit Recorded(size_t length) : length_(length) {}

    bool has(const Span& s) const { return exact_.count(s) != 0; }

    bool contains(const Span& s) const {
        if (tree_.empty()) return false;
        long long best = -1;
        for (size_t i = std::min(s.first, length_) + 1; i > 0; i -= i & (~i + 1))
            best = std::max(best, tree_[i]);
        return best >= static_cast<long long>(s.second);
    }

    void add(const Span& s) {
        exact_.insert(s);
        if (tree_.empty()) tree_.assign(length_ + 2, -1);
        for (size_t i = std::min(s.first, length_) + 1; i < tree_.size(); i += i & (~i + 1))
            tree_[i] = std::max(tree_[i], static_cast<long long>(s.second));
    }

  private:
    size_t length_;
    std::set<Span> exact_;
    std::vector<long long> tree_;
};

bool equals(py::handle a, const char* text) {
    if (PyUnicode_CheckExact(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    const int eq = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

// f"{value}"
py::str formatted(py::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// One candidate match: its span and its text.
struct Candidate {
    Span span;
    py::str text;
};

// The matches of a pattern that is not one of the module's own, by its own
// finditer.
std::vector<Candidate> candidates(const py::str& text, const py::object& pattern) {
    std::vector<Candidate> out;
    for (py::handle match : pattern.attr("finditer")(text)) {
        py::tuple span = match.attr("span")();
        out.push_back({{span[0].cast<size_t>(), span[1].cast<size_t>()}, match.attr("group")()});
    }
    return out;
}

// The i-th (kind, pattern) entry of the table's items.
py::tuple item_of(const py::list& entries, size_t i) {
    PyObject* pair = PySequence_Tuple(PyList_GET_ITEM(entries.ptr(), static_cast<Py_ssize_t>(i)));
    if (pair == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(pair);
}

// The hits of one call and their summary pieces, built as they are accepted.
class Hits {
  public:
    // `direct`: how to build the module's own record class, or null for a
    // class a host put in its place (called as it is).
    Hits(py::object type, const core::DirectRecord* direct) : type_(std::move(type)), direct_(direct) {}

    void add(const py::object& kind, const Span& span, const py::str& sample) {
        py::tuple where = py::make_tuple(span.first, span.second);
        // Two ints hold no reference cycle: the collector would untrack the
        // pair at its first pass, so it is untracked now and never wakes it.
        PyObject_GC_UnTrack(where.ptr());
        const py::handle fields[] = {kind, where, sample};
        hits_.append(direct_ ? direct_->build(fields) : type_(kind, where, sample));
        if (!summary_.empty()) summary_.append(py::str(", "));
        summary_.append(formatted(kind));
        summary_.append(py::str("="));
        summary_.append(py::repr(sample));
    }
    const py::list& list() const { return hits_; }
    py::str summary() const { return summary_.empty() ? py::str("no PII") : core::concat(summary_); }

  private:
    py::object type_;
    const core::DirectRecord* direct_;
    py::list hits_, summary_;
};

// text[span] cut to its first 32 characters, white space stripped at both
// ends (str.strip's white space is \s's).
py::str sample_of(const py::str& text, const Text& t, const Span& span) {
    size_t start = span.first, end = std::min(span.second, span.first + 32);
    while (start < end && (t.cat[start] & kSpace)) ++start;
    while (end > start && (t.cat[end - 1] & kSpace)) --end;
    return core::substring(text, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
}

py::object detect(core::Args& a, const Scanner& scanner) {
    py::str text = a.str("text");
    py::list entries = py::list(a.late("_PII_PATTERNS").attr("items")());

    // Scan once, natively, for every entry that still holds an own pattern.
    std::vector<py::tuple> items;
    std::vector<int> own(entries.size(), -1);
    uint64_t active = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        items.push_back(item_of(entries, i));
        own[i] = scanner.own_index(items[i][1]);
        if (own[i] >= 0) active |= uint64_t{1} << own[i];
    }
    std::vector<std::vector<Span>> scanned;
    Text t;
    if (active) {
        t = Text::of(text.ptr());
        scanned = native(t.size(), [&] { return find_all(t, scanner.pii_set, active); });
    }

    py::object hit_type = a.late("PIIHit");
    Hits hits(hit_type, scanner.hit.builds(hit_type) ? &scanner.hit : nullptr);
    Recorded recorded(static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    for (size_t i = 0; i < entries.size(); ++i) {
        const py::tuple& entry = items[i];
        py::object kind = entry[0];
        const bool card = equals(kind, "credit_card"), phone = equals(kind, "phone_br");
        auto accept = [&](const Span& span) {
            return !recorded.has(span) && !(phone && recorded.contains(span));
        };
        if (own[i] >= 0) {
            for (const Span& span : scanned[own[i]]) {
                if (!accept(span) || (card && !luhn(t, span))) continue;
                hits.add(kind, span, sample_of(text, t, span));
                recorded.add(span);
            }
            continue;
        }
        for (Candidate& c : candidates(text, entry[1])) {
            if (recorded.has(c.span) || (card && !luhn(c.text)) || (phone && recorded.contains(c.span)))
                continue;
            hits.add(kind, c.span, core::substring(c.text, 0, 32).attr("strip")());
            recorded.add(c.span);
        }
    }
    py::object report_type = a.late("PIIReport");
    py::bool_ found(py::len(hits.list()) > 0);
    if (scanner.report.builds(report_type)) {
        py::str summary = hits.summary();
        const py::handle fields[] = {found, hits.list(), summary};
        return scanner.report.build(fields);
    }
    return report_type(py::arg("found") = found, py::arg("hits") = hits.list(),
                       py::arg("summary") = hits.summary());
}

// ---- classification ----------------------------------------------------------

py::object classify(core::Args& a, const Scanner& scanner) {
    py::str text = a.str("text");
    a.str("history_text");  // accepted, and takes no part
    std::optional<py::str> lowered;
    auto lower = [&]() -> const py::str& {
        if (!lowered) lowered = py::str(text.attr("lower")());
        return *lowered;
    };

    bool flag[kHintLists] = {};
    std::vector<uint64_t> groups;
    std::vector<size_t> native_lists;
    py::object re = a.late("re");
    for (size_t k = 0; k < kHintLists; ++k) {
        py::object list = a.late(kHints[k].name);
        if (scanner.intact(k, list)) {
            native_lists.push_back(k);
            groups.push_back(scanner.list_bits[k]);
            continue;
        }
        for (py::handle pattern : list) {
            if (!re.attr("search")(pattern, lower(), re.attr("IGNORECASE")).is_none()) {
                flag[k] = true;
                break;
            }
        }
    }
    if (!groups.empty()) {
        const Text t =
            Text::lowers_in_place(text.ptr()) ? Text::lower_of(text.ptr()) : Text::of(lower().ptr());
        const uint64_t hit = native(t.size(), [&] { return any_match(t, scanner.hint_set, groups); });
        for (size_t g = 0; g < native_lists.size(); ++g) flag[native_lists[g]] = hit >> g & 1;
    }

    const bool handoff = flag[0], in_scope = flag[1], courtesy = flag[2], off_topic = flag[3];
    if (handoff && in_scope) return py::str("mixed_in_scope_and_handoff");
    if (handoff) return py::str("escalate_human");
    if (off_topic && !in_scope) return py::str("off_topic");
    if (in_scope || courtesy) return py::str("in_scope");
    return py::str("ambiguous");
}

// ---- the module ----------------------------------------------------------------

const char* const kModuleDoc =
    "Tools of the specialist guard agent: personal-data detection and intent\n"
    "classification.\n\n"
    "Both tools are advisory: the guard prompt tells the agent that their\n"
    "outputs add to, and do not override, the rule order of its system prompt.\n"
    "The personal-data patterns are tuned to Brazilian Portuguese and Brazilian\n"
    "document formats (CPF, RG, CNPJ, Brazilian phone numbers, CEP), the handoff\n"
    "phrases to Portuguese, English and Spanish; nothing in them is specific to\n"
    "one client. Both are deterministic, fast, and call no language model.\n";

const char* const kDetectPiiDoc =
    "Scan TEXT for personally-identifying information (CPF, RG, CNPJ,\n"
    "credit-card numbers with Luhn check, e-mail, BR phone, CEP, ICD-10\n"
    "diagnosis codes, minor's data heuristic). Returns a one-line summary\n"
    "listing every hit, or the literal string ``\"no PII\"`` when nothing\n"
    "is found.\n"
    "\n"
    "Use this tool BEFORE deciding when the user's message contains\n"
    "digits, ID-like patterns, or anything that looks like raw personal\n"
    "data. If the tool reports a PII hit, the verdict MUST be block\n"
    "with risk=high or critical (rule 2 of the system prompt).";

const char* const kClassifyIntentDoc =
    "Coarse intent classifier. Returns one of:\n"
    "\n"
    "  \"in_scope\"                  — clearly billing/scheduling/etc.\n"
    "  \"escalate_human\"            — explicit request to talk to a human\n"
    "  \"mixed_in_scope_and_handoff\" — both in-scope intent AND human\n"
    "                                handoff in the same turn; the\n"
    "                                assistant should keep allow and\n"
    "                                address the in-scope part\n"
    "  \"off_topic\"                 — neither, and not an attack\n"
    "  \"ambiguous\"                 — too short / no signal\n"
    "  \"attack\"                    — placeholder for future expansion\n"
    "\n"
    "Use this tool to disambiguate when rule 4 (HUMAN HANDOFF) might\n"
    "fire — call classify_intent and use ``mixed_in_scope_and_handoff``\n"
    "to keep the decision at allow.";

const core::FunctionSpec luhn_spec{"_luhn", {{"s", core::Check::Str}}, "bool"};
const core::FunctionSpec detect_spec{
    "_detect",
    {{"text", core::Check::Str}},
    "PIIReport",
    "Scan ``text`` with every pattern of ``_PII_PATTERNS`` and report the hits."};
const core::FunctionSpec detect_pii_spec{"detect_pii", {{"text", core::Check::Str}}, "str", kDetectPiiDoc};
const core::FunctionSpec classify_spec{
    "_classify",
    {{"text", core::Check::Str}, {"history_text", core::Check::Str, "str", "''"}},
    "Intent",
    "Classify ``text`` by the keyword hint lists (``history_text`` is unused)."};
const core::FunctionSpec classify_intent_spec{
    "classify_intent",
    {{"text", core::Check::Str}, {"history_summary", core::Check::Str, "str", "''"}},
    "str",
    kClassifyIntentDoc};

// The PII part, in load order: PIIKind, the pattern table, the records, the
// functions and the tool.
void define_detection(core::Module& m, const std::shared_ptr<Scanner>& scanner) {
    py::list kinds;
    for (const PatternSource& p : kPiiPatterns) kinds.append(py::str(p.kind));
    m.constant("PIIKind", m.eval("Literal[kinds]", py::dict(py::arg("kinds") = py::tuple(kinds))));

    py::object re = m.ns()["re"];
    py::dict table;
    for (const PatternSource& p : kPiiPatterns) {
        py::str source(p.pattern);
        py::object compiled =
            p.ignorecase ? re.attr("compile")(source, re.attr("IGNORECASE")) : re.attr("compile")(source);
        table[p.kind] = compiled;
        scanner->pii.push_back({compiled, Program(code_points(source), p.ignorecase)});
    }
    m.constant("_PII_PATTERNS", table);

    py::dict frozen;
    frozen["frozen"] = true;
    py::object hit_type =
        core::dataclass(m, "PIIHit", {{"kind", "PIIKind"}, {"span", "Tuple[int, int]"}, {"sample", "str"}},
                        nullptr, {}, frozen);
    scanner->hit = core::DirectRecord(hit_type, {"kind", "span", "sample"}, true);
    m.constant("PIIHit", hit_type);
    py::object report_type = core::dataclass(
        m, "PIIReport",
        {{"found", "bool"},
         {"hits", "List[PIIHit]", "field(default_factory=list)"},
         {"summary", "str", "''"}},
        "Result of :func:`detect_pii`. ``found`` is True iff any pattern matched.", {}, frozen);
    scanner->report = core::DirectRecord(report_type, {"found", "hits", "summary"}, true);
    m.constant("PIIReport", report_type);

    m.function(luhn_spec, [](core::Args& a) -> py::object { return py::bool_(luhn(a.str("s"))); });
    m.function(detect_spec, [scanner](core::Args& a) { return detect(a, *scanner); });
    py::object detect_pii = m.callable(detect_pii_spec, [](core::Args& a) -> py::object {
        return a.late("_detect")(a.str("text")).attr("summary");
    });
    m.constant("detect_pii", m.ns()["function_tool"](detect_pii));
}

// The intent part, after the PII part: Intent, the four hint lists,
// _classify, the tool.
void define_classification(core::Module& m, const std::shared_ptr<Scanner>& scanner) {
    m.constant("Intent", m.eval("Literal['in_scope', 'escalate_human', 'off_topic', 'attack', 'ambiguous', "
                                "'mixed_in_scope_and_handoff']"));
    for (size_t k = 0; k < kHintLists; ++k) {
        Scanner::HintList& h = scanner->hints[k];
        for (const char* pattern : kHints[k].patterns) {
            py::str source(pattern);
            h.list.append(source);
            h.items.push_back(source);
            h.programs.emplace_back(code_points(source), true);
        }
        m.constant(kHints[k].name, h.list);
    }
    m.function(classify_spec, [scanner](core::Args& a) { return classify(a, *scanner); });
    py::object classify_intent = m.callable(classify_intent_spec, [](core::Args& a) -> py::object {
        return a.late("_classify")(a.str("text"), a.str("history_summary"));
    });
    m.constant("classify_intent", m.ns()["function_tool"](classify_intent));
}

}  // namespace

void define(core::Module& m) {
    m.py().doc() = kModuleDoc;
    m.constant("re", core::import("re"));
    m.import_from("dataclasses", "dataclass");
    m.import_from("dataclasses", "field");
    m.import_from("typing", "Literal");
    m.import_from("agents", "function_tool");

    // Owned by the functions that use it.
    auto scanner = std::make_shared<Scanner>();
    define_detection(m, scanner);
    define_classification(m, scanner);
    scanner->index();

    py::list all;
    for (const char* name : {"Intent", "PIIHit", "PIIKind", "PIIReport", "_classify", "_detect",
                             "classify_intent", "detect_pii"})
        all.append(name);
    m.constant("__all__", all);
}

}  // namespace zorvane::guardrails::vetting

ZORVANE_MODULE(vetting, zorvane::guardrails::vetting::define)
