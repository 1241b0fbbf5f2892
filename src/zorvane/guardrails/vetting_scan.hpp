// The native scanner behind the guard tools: the module's own patterns,
// compiled once into small backtracking programs that choose exactly the
// match the interpreter's re chooses (leftmost start, then alternatives and
// greedy repeats in re's order), with re's Unicode rules for \d, \w, \s, \b
// and case-insensitive matching.
//
// A scan tries a program only where its first characters can stand: every
// program publishes, for the first few characters of a match, which Latin-1
// characters each may be, so most positions are ruled out by table lookups
// before any backtracking starts.
//
// re itself is quadratic on some inputs of these patterns (an e-mail local
// part that never meets an "@", "falar com" before a long run of blanks).
// Here a program counts its steps, and past a budget linear in the text it
// remembers every (instruction, position) it has tried: without captures a
// state that failed once fails again, so the scan stays linear and finds the
// same matches.
#pragma once

#include <Python.h>

#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorvane::guardrails::vetting {

enum : uint8_t { kDigit = 1, kWord = 2, kSpace = 4 };

// A text as code points, with the re category bits of each. (re's case
// folding is per character, on the simple lower-case mapping, which the
// tests take from the tables below for Latin-1 and from the interpreter's
// for the rest.)
struct Text {
    std::vector<char32_t> ch;
    std::vector<uint8_t> cat;
    size_t size() const { return ch.size(); }
    // re's \b: a word character on exactly one side; never in an empty text.
    bool boundary(size_t pos) const {
        const size_t n = size();
        if (n == 0) return false;
        const bool before = pos > 0 && (cat[pos - 1] & kWord);
        const bool after = pos < n && (cat[pos] & kWord);
        return before != after;
    }
    static Text of(PyObject* str);  // an exact str; GIL held
    // Of str.lower(), for a str that lowers_in_place: a Latin-1 one, each of
    // whose characters lowers to its one simple lower-case form. GIL held.
    static bool lowers_in_place(PyObject* str);
    static Text lower_of(PyObject* str);
};

uint8_t category(char32_t c);
uint8_t unicode_category(char32_t c);  // from the interpreter's tables, for any character

// One character test: a literal (exact, or case-insensitive with re's extra
// case pairs) or a class of literals, ranges and categories.
struct CharTest {
    bool negate = false;
    bool on_lower = false;  // case-insensitive: tested on the lower-case form
    uint8_t cats = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::bitset<256> small;  // the whole test, precomputed for Latin-1 characters

    bool matches(char32_t c, char32_t lower, uint8_t cat) const;
    bool at(const Text& t, size_t pos) const {
        const char32_t c = t.ch[pos];
        return c < 256 ? small[c] : matches(c, Py_UNICODE_TOLOWER(c), t.cat[pos]);
    }
};

class Program {
  public:
    // Compiles the subset of re syntax the module's patterns use; throws
    // std::invalid_argument on anything else.
    Program(std::u32string_view pattern, bool ignorecase);

    // Whether a match may begin at pos (its first character test).
    bool may_start(const Text& t, size_t pos) const {
        const char32_t c = t.ch[pos];
        if (c < 256) return first_small_[c];
        for (uint32_t i : first_)
            if (tests_[i].matches(c, Py_UNICODE_TOLOWER(c), t.cat[pos])) return true;
        return may_be_empty_;
    }
    bool may_start_small(char32_t c) const { return first_small_[c]; }  // c < 256
    // Whether every match begins with \b (most of the module's patterns do).
    bool starts_at_boundary() const { return code_.front().op == Op::Boundary; }

    // How many characters of a match the tables below describe.
    static constexpr size_t kAhead = 8;
    // Whether the character at offset k of a match (0: its first) may be the
    // Latin-1 c, or any character past Latin-1; true as well where a match
    // may already have ended.
    bool may_take_small(size_t k, char32_t c) const { return ahead_[k][c]; }
    bool may_take_other(size_t k) const { return ahead_other_[k]; }

    // Programs that open with a greedy run of one test followed by a
    // character that test never takes (the e-mail's `[\w.+-]+@`): every start
    // inside one run meets the same closing character at the run's end and
    // the same rest after it, so a run needs trying once. run_end gives the
    // end of the run from pos, or npos when the character there cannot close
    // it (no match starts anywhere in the run).
    bool opens_with_run() const { return run_test_ >= 0; }
    size_t run_end(const Text& t, size_t pos, bool& may_close) const {
        const CharTest& run = tests_[static_cast<size_t>(run_test_)];
        size_t end = pos;
        while (end < t.size() && run.at(t, end)) ++end;
        may_close = end < t.size() && tests_[static_cast<size_t>(close_test_)].at(t, end);
        return end;
    }

    // The state a scan of one text keeps for this program.
    struct Scan {
        size_t steps = 0, budget = 0;
        std::vector<uint64_t> tried;  // (position, instruction) bits, once past the budget
        std::vector<std::pair<uint32_t, size_t>> stack;
    };
    Scan start_scan(const Text& t) const;

    // End of the match that re would find starting at `start`, or npos.
    size_t match_at(const Text& t, size_t start, Scan& scan) const;

    static constexpr size_t npos = static_cast<size_t>(-1);

  private:
    enum class Op : uint8_t { Test, Boundary, Split, Jump, Match };
    struct Inst {
        Op op;
        uint32_t a = 0, b = 0;  // Test: test index; Split: preferred, other; Jump: target
    };
    friend struct Compiler;

    std::vector<Inst> code_;
    std::vector<CharTest> tests_;
    std::vector<uint32_t> first_;  // the tests a match can begin with
    bool may_be_empty_ = false;
    std::bitset<256> first_small_;
    std::bitset<256> ahead_[kAhead];
    bool ahead_other_[kAhead] = {};
    int run_test_ = -1, close_test_ = -1;
};

}  // namespace zorvane::guardrails::vetting
