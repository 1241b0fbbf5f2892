/*
 * Turns Python strings into arrays of code points and category bits, compiles pattern text into a
 * flat list of small instructions, and runs that list over a text by backtracking. Constructing a
 * Program drives a Compiler: its parsing methods build a Node tree, gen flattens the tree into
 * code_, and three passes over the finished code fill the tables that let a caller skip hopeless
 * starts. Running needs a Scan from start_scan for the same text and program; match_at carries the
 * step count and the record of tried states in it from one start to the next.
 */
#include "zorvane/guardrails/vetting_scan.hpp"

#include <array>
#include <stdexcept>

namespace zorvane::guardrails::vetting {

// ---- characters ------------------------------------------------------------

// re's categories for text patterns: \d is a Unicode decimal digit, \w
// alphanumeric or "_", \s Unicode white space (the interpreter's own tables).
uint8_t category(char32_t c) {
    // Latin-1 from a table made once: this runs for every character scanned.
    static const auto latin1 = [] {
        std::array<uint8_t, 256> table{};
        for (char32_t a = 0; a < 256; ++a) table[a] = unicode_category(a);
        return table;
    }();
    return c < 256 ? latin1[c] : unicode_category(c);
}

// The bits overlap, so a test must mask them and not compare for equality: '7' gets kDigit | kWord
// = 3, while a superscript two is alphanumeric but no decimal digit and gets kWord alone.
uint8_t unicode_category(char32_t c) {
    uint8_t cat = 0;
    if (Py_UNICODE_ISDECIMAL(c)) cat |= kDigit;
    if (Py_UNICODE_ISALNUM(c) || c == U'_') cat |= kWord;
    if (Py_UNICODE_ISSPACE(c)) cat |= kSpace;
    return cat;
}

namespace {

// Latin-1 characters' lower-case forms and categories, made once.
struct Latin1 {
    std::array<char32_t, 256> lower;
    std::array<uint8_t, 256> cat;
    bool lowers_in_place = true;  // str.lower() maps each to its one simple lower-case form

    static const Latin1& get() {
        static const Latin1 tables = [] {
            Latin1 t;
            for (char32_t c = 0; c < 256; ++c) {
                t.lower[c] = Py_UNICODE_TOLOWER(c);
                t.cat[c] = unicode_category(c);
                // str.lower() applies the full mapping, which can give several characters, while
                // Py_UNICODE_TOLOWER gives one. Both are asked so that the simple table replaces
                // str.lower() only if they agree on all 256 characters; a failed call counts as
                // disagreement.
                PyObject* one = PyUnicode_FromOrdinal(static_cast<int>(c));
                PyObject* lowered = one ? PyObject_CallMethod(one, "lower", nullptr) : nullptr;
                t.lowers_in_place = t.lowers_in_place && lowered && PyUnicode_GET_LENGTH(lowered) == 1 &&
                                    PyUnicode_READ_CHAR(lowered, 0) == t.lower[c];
                Py_XDECREF(lowered);
                Py_XDECREF(one);
                if (!lowered) PyErr_Clear();
            }
            return t;
        }();
        return tables;
    }
};

}  // namespace

Text Text::of(PyObject* str) {
    Text t;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    t.ch.resize(n);
    t.cat.resize(n);
    if (kind == PyUnicode_1BYTE_KIND) {
        const Latin1& latin1 = Latin1::get();
        const auto* bytes = static_cast<const Py_UCS1*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS1 c = bytes[i];
            t.ch[i] = c;
            t.cat[i] = latin1.cat[c];
        }
        return t;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char32_t c = PyUnicode_READ(kind, data, i);
        t.ch[i] = c;
        t.cat[i] = category(c);
    }
    return t;
}

// A Latin-1 text lowers character by character (the lower-case form of a
// lower-case Latin-1 character is itself), so its lowered copy need not be
// made.
bool Text::lowers_in_place(PyObject* str) {
    return PyUnicode_KIND(str) == PyUnicode_1BYTE_KIND && Latin1::get().lowers_in_place;
}

// Call only for a string that lowers_in_place accepted, since the data is read as one byte per
// character without checking its kind. Lower-casing keeps a Latin-1 character below 256 (U+00C0
// gives U+00E0), so the result can index the category table. The length is kept too, so positions
// agree with the original string.
Text Text::lower_of(PyObject* str) {
    const Latin1& latin1 = Latin1::get();
    Text t;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    const auto* bytes = PyUnicode_1BYTE_DATA(str);
    t.ch.resize(n);
    t.cat.resize(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char32_t c = latin1.lower[bytes[i]];
        t.ch[i] = c;
        t.cat[i] = latin1.cat[c];
    }
    return t;
}

// Range ends are inclusive, and negation comes last, over categories and ranges together, so
// [^\d.] refuses digits and the dot alike. The caller's cat describes c itself, so under on_lower
// the category is looked up again for the lower-case form.
bool CharTest::matches(char32_t c, char32_t lower, uint8_t cat) const {
    const char32_t x = on_lower ? lower : c;
    bool hit = (on_lower ? category(x) : cat) & cats;
    for (size_t i = 0; !hit && i < ranges.size(); ++i) hit = ranges[i].first <= x && x <= ranges[i].second;
    return hit != negate;
}

namespace {

// Decides whether a literal needs folding. A digit or "@" has no other case, so it stays an exact
// test even in a case-insensitive pattern; opening_run relies on that, because it refuses a
// closing test that works on the lower-case form.
bool is_cased(char32_t c) {
    return Py_UNICODE_TOLOWER(c) != c || Py_UNICODE_TOUPPER(c) != c;
}

// The pairs that re's case-insensitive matching adds to lower-case
// equality for the letters these patterns use (its extra cases: dotless i,
// long s, micro sign).
void add_extra_cases(char32_t lower, std::vector<std::pair<char32_t, char32_t>>& out) {
    // Pairs appear in both directions because the lookup goes by the pattern's letter: s must
    // accept U+017F, and U+017F must accept s. Each of these characters is its own lower-case
    // form, so lower-casing the text would not bring them together.
    static constexpr std::pair<char32_t, char32_t> kExtra[] = {
        {U'i', U'\u0131'}, {U'\u0131', U'i'},      {U's', U'\u017f'},
        {U'\u017f', U's'}, {U'\u00b5', U'\u03bc'}, {U'\u03bc', U'\u00b5'},
    };
    for (const auto& [from, to] : kExtra)
        if (from == lower) out.push_back({to, to});
}

// Must run once ranges, categories and flags are final: CharTest::at answers from small for every
// character below 256 and does not look at the other fields there.
void finish(CharTest& test) {
    for (char32_t c = 0; c < 256; ++c) test.small[c] = test.matches(c, Py_UNICODE_TOLOWER(c), category(c));
}

}  // namespace

// ---- parsing and compiling -------------------------------------------------

struct Node {
    // Seq holds its parts in order, Alt its branches in order of preference, Repeat exactly one
    // kid; the other two are leaves. A default Node is an empty Seq, which matches the empty
    // string and so serves for an empty branch.
    enum Kind { Seq, Alt, Repeat, Test, Boundary } kind = Seq;
    std::vector<Node> kids;
    int min = 0, max = 0;  // Repeat; max -1: unbounded
    uint32_t test = 0;
};

struct Compiler {
    Program& p;
    std::u32string_view s;
    bool ignorecase;
    size_t i = 0;

    [[noreturn]] void unsupported() const {
        throw std::invalid_argument("pattern construct not supported by the native scanner");
    }
    bool more() const { return i < s.size(); }
    // Gives 0 both at the end and for a NUL in the pattern; code that must tell them apart also
    // asks more().
    char32_t peek() const { return more() ? s[i] : 0; }

    uint32_t add(CharTest test) {
        finish(test);
        p.tests_.push_back(std::move(test));
        return static_cast<uint32_t>(p.tests_.size() - 1);
    }

    // A literal's ranges: itself, or under case-insensitivity its lower-case
    // form and re's extra cases, tested on the text's lower-case form.
    void add_literal(CharTest& test, char32_t c, bool fold) const {
        if (!fold) {
            test.ranges.push_back({c, c});
            return;
        }
        const char32_t lower = Py_UNICODE_TOLOWER(c);
        test.ranges.push_back({lower, lower});
        add_extra_cases(lower, test.ranges);
    }

    static uint8_t category_of(char32_t esc) {
        switch (esc) {
            case U'd':
            case U'D':
                return kDigit;
            case U'w':
            case U'W':
                return kWord;
            case U's':
            case U'S':
                return kSpace;
        }
        return 0;
    }

    Node leaf(uint32_t test) const {
        Node n;
        n.kind = Node::Test;
        n.test = test;
        return n;
    }

    Node literal(char32_t c) {
        CharTest test;
        const bool fold = ignorecase && is_cased(c);
        test.on_lower = fold;
        add_literal(test, c, fold);
        return leaf(add(std::move(test)));
    }

    // Starts just past the "[". Items are collected first because folding depends on all of them:
    // under ignorecase, one cased character puts the whole class, categories included, on the
    // lower-case form.
    Node klass() {
        struct Item {
            char32_t lo, hi;
            uint8_t cat;
        };
        std::vector<Item> items;
        CharTest test;
        if (peek() == U'^') {
            test.negate = true;
            ++i;
        }
        bool first = true;
        while (more() && (s[i] != U']' || first)) {
            first = false;
            char32_t c = s[i++];
            if (c == U'\\') {
                if (!more()) unsupported();
                c = s[i++];
                if (uint8_t cat = category_of(c)) {
                    if (c != U'd' && c != U'w' && c != U's') unsupported();  // no negated category inside
                    items.push_back({0, 0, cat});
                    continue;
                }
            }
            // A hyphen makes a range only if something other than "]" follows, so in [+-] it is a
            // plain member. For a-z, c is a and i stands on the hyphen, so the upper end is s[i +
            // 1].
            if (peek() == U'-' && i + 1 < s.size() && s[i + 1] != U']') {
                char32_t hi = s[i + 1];
                if (hi == U'\\') unsupported();
                i += 2;
                items.push_back({c, hi, 0});
            } else {
                items.push_back({c, c, 0});
            }
        }
        if (!more()) unsupported();
        ++i;  // ]
        bool cased = false;
        for (const Item& it : items)
            for (char32_t c = it.lo; !it.cat && c <= it.hi && !cased; ++c) cased = is_cased(c);
        const bool fold = ignorecase && cased;
        test.on_lower = fold;
        for (const Item& it : items) {
            if (it.cat) {
                test.cats |= it.cat;
                continue;
            }
            // Folding expands a range into one entry per character plus extra cases, hence the cap
            // on its width. Case-insensitive [a-z] becomes 28 entries: 26 letters, U+0131 for i
            // and U+017F for s.
            if (fold && it.hi - it.lo > 4096) unsupported();
            for (char32_t c = it.lo; fold && c <= it.hi; ++c) add_literal(test, c, true);
            if (!fold) test.ranges.push_back({it.lo, it.hi});
        }
        return leaf(add(std::move(test)));
    }

    Node escape() {
        if (!more()) unsupported();
        const char32_t c = s[i++];
        if (c == U'b') {
            Node n;
            n.kind = Node::Boundary;
            return n;
        }
        if (uint8_t cat = category_of(c)) {
            CharTest test;
            test.cats = cat;
            test.negate = c == U'D' || c == U'W' || c == U'S';
            return leaf(add(std::move(test)));
        }
        if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) unsupported();
        return literal(c);
    }

    // Returns false without moving the cursor at the end, at "|" or at ")", leaving the delimiter
    // to the caller that owns it: alternation takes "|", the group case takes ")". An unmatched
    // ")" thus travels up to the constructor, which rejects it as leftover input.
    bool atom(Node& out) {
        const char32_t c = peek();
        if (!more() || c == U'|' || c == U')') return false;
        ++i;
        switch (c) {
            case U'(':
                if (peek() == U'?') {
                    if (i + 1 >= s.size() || s[i + 1] != U':') unsupported();
                    i += 2;
                }
                out = alternation();
                if (peek() != U')') unsupported();
                ++i;
                return true;
            case U'[':
                out = klass();
                return true;
            case U'\\':
                out = escape();
                return true;
            case U'.':
            case U'^':
            case U'$':
            case U'*':
            case U'+':
            case U'?':
            case U'{':
                unsupported();
        }
        out = literal(c);
        return true;
    }

    int number() {
        int v = 0;
        bool any = false;
        while (more() && s[i] >= U'0' && s[i] <= U'9') {
            v = v * 10 + static_cast<int>(s[i++] - U'0');
            any = true;
        }
        if (!any) unsupported();
        return v;
    }

    // Leaves n alone if no quantifier follows. {3} gives 3..3, {2,} gives 2..unbounded, {2,5}
    // gives 2..5, and {,5} is refused because number() wants a digit. Each accepted case stops on
    // the quantifier's last character, which the shared ++i consumes.
    void quantifier(Node& n) {
        int min = 0, max = 0;
        switch (peek()) {
            case U'?':
                max = 1;
                break;
            case U'*':
                max = -1;
                break;
            case U'+':
                min = 1, max = -1;
                break;
            case U'{':
                ++i;
                min = max = number();
                if (peek() == U',') {
                    ++i;
                    max = peek() == U'}' ? -1 : number();
                }
                if (peek() != U'}') unsupported();
                break;
            default:
                return;
        }
        ++i;
        if (peek() == U'?' || peek() == U'+') unsupported();  // lazy or possessive
        Node r;
        r.kind = Node::Repeat;
        r.min = min;
        r.max = max;
        r.kids.push_back(std::move(n));
        n = std::move(r);
    }

    Node sequence() {
        Node seq;
        Node a;
        while (atom(a)) {
            quantifier(a);
            seq.kids.push_back(std::move(a));
        }
        return seq;
    }

    Node alternation() {
        Node alt;
        alt.kind = Node::Alt;
        alt.kids.push_back(sequence());
        while (peek() == U'|') {
            ++i;
            alt.kids.push_back(sequence());
        }
        return alt.kids.size() == 1 ? std::move(alt.kids[0]) : alt;
    }

    // ---- code --------------------------------------------------------------

    using Op = Program::Op;
    size_t emit(Op op, uint32_t a = 0, uint32_t b = 0) {
        p.code_.push_back({op, a, b});
        return p.code_.size() - 1;
    }
    uint32_t here() const { return static_cast<uint32_t>(p.code_.size()); }

    // Greedy repeats and alternatives put the preferred branch first, so a
    // depth-first run tries them in re's order.
    void gen(const Node& n) {
        switch (n.kind) {
            case Node::Test:
                emit(Op::Test, n.test);
                return;
            case Node::Boundary:
                emit(Op::Boundary);
                return;
            case Node::Seq:
                for (const Node& k : n.kids) gen(k);
                return;
            case Node::Alt: {
                // Targets not yet known are patched by index, since code_ may reallocate while gen
                // recurses. From address 0, a|b|c becomes 0 Split 1,3; 1 Test a; 2 Jump 7; 3 Split
                // 4,6; 4 Test b; 5 Jump 7; 6 Test c.
                std::vector<size_t> jumps;
                for (size_t k = 0; k + 1 < n.kids.size(); ++k) {
                    const size_t split = emit(Op::Split, here() + 1);
                    gen(n.kids[k]);
                    jumps.push_back(emit(Op::Jump));
                    p.code_[split].b = here();
                }
                gen(n.kids.back());
                for (size_t j : jumps) p.code_[j].a = here();
                return;
            }
            case Node::Repeat: {
                // Required copies come first, then the loop: a+ becomes 0 Test a; 1 Split 2,4; 2
                // Test a; 3 Jump 1, with the exit at 4. Both copies come from one node and name
                // the same test index, by which opening_run recognizes the run.
                for (int k = 0; k < n.min; ++k) gen(n.kids[0]);
                if (n.max < 0) {
                    const uint32_t loop = here();
                    const size_t split = emit(Op::Split, loop + 1);
                    gen(n.kids[0]);
                    emit(Op::Jump, loop);
                    p.code_[split].b = here();
                    return;
                }
                // All the Splits share one exit, because giving up one optional copy gives up the
                // later ones too: a{1,3} becomes 0 Test a; 1 Split 2,5; 2 Test a; 3 Split 4,5; 4
                // Test a.
                std::vector<size_t> splits;
                for (int k = n.min; k < n.max; ++k) {
                    splits.push_back(emit(Op::Split, here() + 1));
                    gen(n.kids[0]);
                }
                for (size_t sp : splits) p.code_[sp].b = here();
                return;
            }
        }
    }

    // Walks from `todo` through every instruction reachable without consuming
    // a character (Boundary, Split, Jump), each once, handing each Test or
    // Match reached to `stop(pc, instruction)`.
    template <class Stop>
    void reach_without_consuming(std::vector<uint32_t> todo, Stop&& stop) const {
        // A loop whose body can match nothing leads back to its own Split, and these bits end the
        // walk there. Boundaries are passed as if they held, so the walk can reach more than a
        // real match would but not less, as tables that only rule positions out require.
        std::vector<bool> seen(p.code_.size());
        while (!todo.empty()) {
            const uint32_t pc = todo.back();
            todo.pop_back();
            if (seen[pc]) continue;
            seen[pc] = true;
            const auto& in = p.code_[pc];
            switch (in.op) {
                case Op::Boundary:
                    todo.push_back(pc + 1);
                    break;
                case Op::Split:
                    todo.push_back(in.a);
                    todo.push_back(in.b);
                    break;
                case Op::Jump:
                    todo.push_back(in.a);
                    break;
                case Op::Test:
                case Op::Match:
                    stop(pc, in);
                    break;
            }
        }
    }

    // The tests a match can begin with: what the start reaches without
    // consuming a character.
    void first_tests() {
        reach_without_consuming({0}, [&](uint32_t, const auto& in) {
            if (in.op == Op::Test)
                p.first_.push_back(in.a);
            else
                p.may_be_empty_ = true;
        });
        for (char32_t c = 0; c < 256; ++c) {
            bool hit = p.may_be_empty_;
            for (uint32_t t : p.first_) hit = hit || p.tests_[t].small[c];
            p.first_small_[c] = hit;
        }
    }

    static bool may_take_past_latin1(const CharTest& test) {
        // Answers true when in doubt. A test on the lower-case form may list only Latin-1 ranges
        // and still take a later character: U+0178 lowers to U+00FF.
        if (test.negate || test.cats || test.on_lower) return true;
        for (const auto& r : test.ranges)
            if (r.second >= 256) return true;
        return false;
    }

    // What each of the first kAhead characters of a match may be, over every
    // path through the program (a match never found this way cannot exist).
    void ahead_tests() {
        // All paths advance together, one character per round. For ab?, round 0 allows only a;
        // round 1 reaches both Test b and Match, so offsets 1 to 7 accept everything, as the
        // character there may lie past the match's end. That is why `ended` is not reset.
        std::vector<uint32_t> states{0};
        bool ended = false;
        for (size_t k = 0; k < Program::kAhead; ++k) {
            std::vector<uint32_t> next;
            reach_without_consuming(std::move(states), [&](uint32_t pc, const auto& in) {
                if (in.op == Op::Match) {
                    ended = true;
                    return;
                }
                p.ahead_[k] |= p.tests_[in.a].small;
                p.ahead_other_[k] = p.ahead_other_[k] || may_take_past_latin1(p.tests_[in.a]);
                next.push_back(pc + 1);
            });
            if (ended) {
                p.ahead_[k].set();
                p.ahead_other_[k] = true;
            }
            states = std::move(next);
        }
    }

    // `\b? T+ L ...` with L a plain ASCII literal that T never takes.
    void opening_run() {
        const auto& c = p.code_;
        const uint32_t i = c.front().op == Op::Boundary ? 1 : 0;
        if (c.size() < i + 5) return;
        const bool shape = c[i].op == Op::Test && c[i + 1].op == Op::Split && c[i + 1].a == i + 2 &&
                           c[i + 1].b == i + 4 && c[i + 2].op == Op::Test && c[i + 2].a == c[i].a &&
                           c[i + 3].op == Op::Jump && c[i + 3].a == i + 1 && c[i + 4].op == Op::Test;
        if (!shape) return;
        const CharTest& run = p.tests_[c[i].a];
        const CharTest& close = p.tests_[c[i + 4].a];
        if (close.negate || close.cats || close.on_lower) return;
        // What closes the run must be something the run refuses, or a match could close before the
        // run's end. With [\w.+-]+@ the run refuses "@", so the program qualifies; with \w+a the
        // run takes the a itself, and run_test_ stays -1.
        for (const auto& [lo, hi] : close.ranges)
            for (char32_t x = lo; x <= hi; ++x)
                if (x >= 256 || run.small[x]) return;
        p.run_test_ = static_cast<int>(c[i].a);
        p.close_test_ = static_cast<int>(c[i + 4].a);
    }
};

Program::Program(std::u32string_view pattern, bool ignorecase) {
    Compiler c{*this, pattern, ignorecase};
    Node root = c.alternation();
    if (c.more()) c.unsupported();
    c.gen(root);
    // Match must come last: exits patched to the end of the pattern point at this slot, and the
    // passes below follow them.
    c.emit(Op::Match);
    c.first_tests();
    c.ahead_tests();
    c.opening_run();
    // The scans try starts before the end only; an empty match would need more.
    if (may_be_empty_) c.unsupported();
}

// ---- running ---------------------------------------------------------------

Program::Scan Program::start_scan(const Text& t) const {
    Scan scan;
    // A text of 1000 characters gets 64 * 1001 + 4096 = 68160 steps. They are counted over all
    // match_at calls that share this Scan, so many short failing starts use them up together.
    scan.budget = 64 * (t.size() + 1) + 4096;
    return scan;
}

// Each stack entry is a branch not yet tried. The inner loop follows one path until it fails, then
// the branch pushed last is resumed, which keeps the order of preference gen laid out. The first
// Match reached is therefore the answer, even if another path would take more text.
size_t Program::match_at(const Text& t, size_t start, Scan& scan) const {
    const size_t n = t.size();
    const size_t m = code_.size();
    scan.stack.clear();
    scan.stack.push_back({0, start});
    while (!scan.stack.empty()) {
        auto [pc, pos] = scan.stack.back();
        scan.stack.pop_back();
        for (bool alive = true; alive;) {
            if (++scan.steps > scan.budget && scan.tried.empty())
                scan.tried.assign(((n + 1) * m + 63) / 64, 0);
            if (!scan.tried.empty()) {
                // One row of m bits for each position from 0 to n, as a state may stand at the
                // text's end. With m = 6, position 10 and instruction 4 give bit 64: word 1, bit
                // 0. A marked state ends only the current path; branches on the stack still run.
                const size_t bit = pos * m + pc;
                uint64_t& word = scan.tried[bit >> 6];
                const uint64_t mask = uint64_t{1} << (bit & 63);
                if (word & mask) break;  // tried before, and it failed
                word |= mask;
            }
            const Inst& in = code_[pc];
            switch (in.op) {
                case Op::Test:
                    // The range check must come first, because at() indexes the text unchecked.
                    // Advancing after a failure does no harm, as the dead path's pc and pos are
                    // dropped.
                    alive = pos < n && tests_[in.a].at(t, pos);
                    ++pc, ++pos;
                    break;
                case Op::Boundary:
                    alive = t.boundary(pos);
                    ++pc;
                    break;
                case Op::Split:
                    scan.stack.push_back({in.b, pos});
                    pc = in.a;
                    break;
                case Op::Jump:
                    pc = in.a;
                    break;
                case Op::Match:
                    // States at the match's end lie on its path, not among
                    // the failures: the next search starts there.
                    if (!scan.tried.empty())
                        for (size_t k = 0; k < m; ++k) {
                            const size_t bit = pos * m + k;
                            scan.tried[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
                        }
                    return pos;
            }
        }
    }
    // Bits set by a failed attempt stay in the Scan, so a later start that runs into the same
    // states stops there instead of repeating the work.
    return npos;
}

}  // namespace zorvane::guardrails::vetting
