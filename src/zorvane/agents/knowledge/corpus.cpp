#include "zorvane/agents/knowledge/corpus.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.hpp"

namespace zorvane::agents::knowledge {
namespace {

// Sums of products, one kernel per instruction set. A process uses one
// kernel for every vector, and each sums in a fixed order that depends only
// on the length, so equal vectors always get equal scores (ties stay ties).
using DotKernel = double (*)(const double*, const double*, size_t);

double dot_sse2(const double* a, const double* b, size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

__attribute__((target("avx2,fma"))) double dot_avx2(const double* a, const double* b, size_t n) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), s1);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_loadu_pd(b + i + 8), s2);
        s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_loadu_pd(b + i + 12), s3);
    }
    for (; i + 4 <= n; i += 4) s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    double total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

__attribute__((target("avx512f"))) double dot_avx512(const double* a, const double* b, size_t n) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i), _mm512_loadu_pd(b + i), s0);
        s1 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i + 8), _mm512_loadu_pd(b + i + 8), s1);
        s2 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i + 16), _mm512_loadu_pd(b + i + 16), s2);
        s3 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i + 24), _mm512_loadu_pd(b + i + 24), s3);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm512_fmadd_pd(_mm512_loadu_pd(a + i), _mm512_loadu_pd(b + i), s0);
    if (i < n) {
        const __mmask8 rest = static_cast<__mmask8>((1u << (n - i)) - 1);
        s1 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(rest, a + i), _mm512_maskz_loadu_pd(rest, b + i), s1);
    }
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, _mm512_add_pd(_mm512_add_pd(s0, s1), _mm512_add_pd(s2, s3)));
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// Sums of products of the question with several rows at once: more loads
// in flight per thread (the question's are shared), which is what streaming
// a corpus from memory needs. Each row's sum is made in the same order
// whatever its place in the group, so equal rows still get equal scores.
using RowsKernel = void (*)(const double* q, const double* const* rows, size_t n, double* out);

template <size_t R>
__attribute__((target("avx512f"))) void dots_avx512(const double* q, const double* const* rows, size_t n,
                                                    double* out) {
    __m512d s0[R], s1[R];
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) s0[r] = s1[r] = _mm512_setzero_pd();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512d x0 = _mm512_loadu_pd(q + i), x1 = _mm512_loadu_pd(q + i + 8);
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            s0[r] = _mm512_fmadd_pd(x0, _mm512_loadu_pd(rows[r] + i), s0[r]);
            s1[r] = _mm512_fmadd_pd(x1, _mm512_loadu_pd(rows[r] + i + 8), s1[r]);
        }
    }
    if (i + 8 <= n) {
        const __m512d x0 = _mm512_loadu_pd(q + i);
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) s0[r] = _mm512_fmadd_pd(x0, _mm512_loadu_pd(rows[r] + i), s0[r]);
        i += 8;
    }
    if (i < n) {
        const __mmask8 rest = static_cast<__mmask8>((1u << (n - i)) - 1);
        const __m512d x1 = _mm512_maskz_loadu_pd(rest, q + i);
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r)
            s1[r] = _mm512_fmadd_pd(x1, _mm512_maskz_loadu_pd(rest, rows[r] + i), s1[r]);
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
        alignas(64) double lanes[8];
        _mm512_store_pd(lanes, _mm512_add_pd(s0[r], s1[r]));
        out[r] =
            ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    }
}

template <size_t R>
__attribute__((target("avx2,fma"))) void dots_avx2(const double* q, const double* const* rows, size_t n,
                                                   double* out) {
    __m256d s0[R], s1[R];
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) s0[r] = s1[r] = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d x0 = _mm256_loadu_pd(q + i), x1 = _mm256_loadu_pd(q + i + 4);
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
            s0[r] = _mm256_fmadd_pd(x0, _mm256_loadu_pd(rows[r] + i), s0[r]);
            s1[r] = _mm256_fmadd_pd(x1, _mm256_loadu_pd(rows[r] + i + 4), s1[r]);
        }
    }
    if (i + 4 <= n) {
        const __m256d x0 = _mm256_loadu_pd(q + i);
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) s0[r] = _mm256_fmadd_pd(x0, _mm256_loadu_pd(rows[r] + i), s0[r]);
        i += 4;
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, _mm256_add_pd(s0[r], s1[r]));
        double total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        for (size_t j = i; j < n; ++j) total += q[j] * rows[r][j];
        out[r] = total;
    }
}

void dots_sse2(const double* q, const double* const* rows, size_t n, double* out) {
    out[0] = dot_sse2(q, rows[0], n);
}

struct Kernels {
    DotKernel dot;
    RowsKernel dots;
    size_t rows;  // how many rows `dots` takes
};

// The widest kernels the processor (and the system, which must save the
// wider registers) supports. ZORVANE_SIMD=avx2 or sse2 caps the choice, to
// compare kernels on one machine.
Kernels choose_kernels() {
    const char* cap = std::getenv("ZORVANE_SIMD");
    const std::string_view limit = cap == nullptr ? "" : cap;
    const bool sse2_only = limit == "sse2", avx2_at_most = sse2_only || limit == "avx2";
    __builtin_cpu_init();
    if (!avx2_at_most && __builtin_cpu_supports("avx512f")) return {dot_avx512, dots_avx512<6>, 6};
    if (!sse2_only && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {dot_avx2, dots_avx2<4>, 4};
    return {dot_sse2, dots_sse2, 1};
}

const Kernels& kernels() {
    static const Kernels chosen = choose_kernels();
    return chosen;
}

double dot(const double* a, const double* b, size_t n) {
    return kernels().dot(a, b, n);
}

double euclidean_norm(const std::vector<double>& v) {
    return std::sqrt(dot(v.data(), v.data(), v.size()));
}

// scikit-learn leaves vectors shorter than this unscaled, to avoid dividing
// by (nearly) zero: a zero vector then scores 0 against everything.
double scale_of(double norm) {
    return norm < 10 * DBL_EPSILON ? 1.0 : norm;
}

// Writes a decoded string as a JSON string literal (UTF-8, only the
// characters JSON requires escaped).
void write_string(std::string& out, std::string_view text) {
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

// What the value of a top-level "embedding" key turned out to be.
enum class Embedding : uint8_t { Falsy, Numbers, Other };

// Walks one record: copies everything but the top-level embedding into
// compact JSON, and collects the embedding's numbers.
class RecordAnalyzer {
  public:
    bool is_object = false;
    Embedding embedding = Embedding::Falsy;  // the last occurrence decides, as in a dict
    Row row;

    void null_() { scalar(false, "null"); }
    void boolean(bool value) { scalar(value, value ? "true" : "false"); }

    void string(const core::json::Text& text) {
        if (capturing()) return element_not_a_number();
        if (starts_embedding()) return settle(text.utf8.empty() ? Embedding::Falsy : Embedding::Other);
        write_string(row.rest, text.utf8);
    }

    void number(std::string_view literal, bool is_integer) {
        if (capturing()) return captured_number(literal, is_integer);
        if (starts_embedding()) {
            // A number as the embedding itself: truthy unless zero (NaN is truthy).
            const double value = core::json::literal_value(literal);
            return settle(value != 0.0 || std::isnan(value) ? Embedding::Other : Embedding::Falsy);
        }
        row.rest.append(literal);
    }

    void begin_object() { begin(false); }
    void begin_array() { begin(true); }
    void end_object(size_t members) { end('}', members); }
    void end_array(size_t elements) { end(']', elements); }

    void key(const core::json::Text& name) {
        if (capturing()) return;
        Level& level = levels_.back();
        if (level.count++ > 0) row.rest.push_back(',');
        write_string(row.rest, name.utf8);
        row.rest.push_back(':');
        embedding_next_ = levels_.size() == 1 && name.utf8 == "embedding";
    }

  private:
    struct Level {
        bool array;
        size_t count;
    };

    bool capturing() const { return capture_open_ > 0; }

    // Bookkeeping of every value outside a captured embedding: the kind of
    // the whole record, the comma before an array element, and whether the
    // value is the one of the top-level "embedding" key (then "null" stands
    // in for it in the copied text, and the caller captures the value).
    bool starts_embedding() {
        if (levels_.empty()) return false;  // the record itself
        Level& level = levels_.back();
        if (level.array && level.count++ > 0) row.rest.push_back(',');
        if (!embedding_next_) return false;
        embedding_next_ = false;
        row.rest.append("null");
        cap_vec_.clear();
        cap_ints_.clear();
        cap_numbers_only_ = true;
        return true;
    }

    void scalar(bool truthy, const char* text) {
        if (capturing()) return element_not_a_number();
        if (starts_embedding()) return settle(truthy ? Embedding::Other : Embedding::Falsy);
        row.rest.append(text);
    }

    // Anything in the captured list that is not a number directly in it.
    void element_not_a_number() {
        if (capture_open_ == 1) cap_numbers_only_ = false;
    }

    void captured_number(std::string_view literal, bool is_integer) {
        if (capture_open_ != 1 || !capture_is_array_) return;
        if (is_integer) cap_ints_.emplace_back(static_cast<uint32_t>(cap_vec_.size()), std::string(literal));
        cap_vec_.push_back(core::json::literal_value(literal));
    }

    void begin(bool array) {
        if (capturing()) {
            element_not_a_number();
            ++capture_open_;
            return;
        }
        if (levels_.empty()) {
            is_object = !array;
        } else if (starts_embedding()) {
            capture_open_ = 1;
            capture_is_array_ = array;
            return;
        }
        levels_.push_back({array, 0});
        row.rest.push_back(array ? '[' : '{');
    }

    void end(char close, size_t count) {
        if (capturing()) {
            if (--capture_open_ == 0) {
                if (count == 0)
                    settle(Embedding::Falsy);
                else
                    settle(capture_is_array_ && cap_numbers_only_ ? Embedding::Numbers : Embedding::Other);
            }
            return;
        }
        levels_.pop_back();
        row.rest.push_back(close);
    }

    void settle(Embedding kind) {
        embedding = kind;
        if (kind == Embedding::Numbers) {
            row.vec.swap(cap_vec_);
            row.ints.swap(cap_ints_);
        } else {
            row.vec.clear();
            row.ints.clear();
        }
    }

    std::vector<Level> levels_;
    bool embedding_next_ = false;
    int capture_open_ = 0;  // containers open inside the captured embedding
    bool capture_is_array_ = false;
    bool cap_numbers_only_ = true;
    std::vector<double> cap_vec_;
    std::vector<std::pair<uint32_t, std::string>> cap_ints_;
};

}  // namespace

ParsedRecord parse_record(const char32_t* begin, const char32_t* end, const core::json::Limits& limits) {
    ParsedRecord out;
    RecordAnalyzer analyzer;
    if (!core::json::read_document(begin, end, limits, analyzer)) {
        out.kind = ParsedRecord::Kind::Failed;
        out.raw.assign(begin, end);
        return out;
    }
    if (!analyzer.is_object || analyzer.embedding == Embedding::Other) {
        out.kind = ParsedRecord::Kind::NeedsPython;
        return out;
    }
    if (analyzer.embedding == Embedding::Falsy) {
        out.kind = ParsedRecord::Kind::Skipped;
        return out;
    }
    out.kind = ParsedRecord::Kind::Valid;
    out.row = std::move(analyzer.row);
    out.row.norm = euclidean_norm(out.row.vec);
    return out;
}

namespace {

// Each row divided by its scale, element by element, as scikit-learn's
// normalize does; done once, when the corpus is read.
void normalise_rows(void* context, size_t begin, size_t end) {
    std::vector<Row>& rows = *static_cast<std::vector<Row>*>(context);
    for (size_t r = begin; r < end; ++r) {
        Row& row = rows[r];
        const double scale = scale_of(row.norm);
        row.unit.resize(row.vec.size());
        for (size_t i = 0; i < row.vec.size(); ++i) row.unit[i] = row.vec[i] / scale;
    }
}

}  // namespace

void Corpus::finish() {
    ragged = false;
    has_nan = has_inf = false;
    dim = rows.empty() ? 0 : rows.front().vec.size();
    const size_t grain = std::max<size_t>(1, (size_t{1} << 17) / std::max<size_t>(dim, 1));
    parallel_for(rows.size(), grain, worker_threads(), normalise_rows, &rows);
    bytes = sizeof(Corpus);
    for (const Row& r : rows) {
        if (r.vec.size() != dim) ragged = true;
        bytes += sizeof(Row) + r.rest.capacity() + (r.vec.capacity() + r.unit.capacity()) * sizeof(double);
        for (const auto& literal : r.ints) bytes += sizeof(literal) + literal.second.capacity();
        if (!std::isfinite(r.norm)) {
            for (double x : r.vec) {
                if (std::isnan(x))
                    has_nan = true;
                else if (std::isinf(x))
                    has_inf = true;
            }
        }
    }
}

std::string scoring_problem(const Corpus& corpus, const std::vector<double>& query) {
    if (corpus.ragged)
        return "setting an array element with a sequence. The requested array has an inhomogeneous shape "
               "after 1 "
               "dimensions. The detected shape was (" +
               std::to_string(corpus.rows.size()) + ",) + inhomogeneous part.";
    if (query.empty())
        return "Found array with 0 feature(s) (shape=(1, 0)) while a minimum of 1 is required by "
               "check_pairwise_arrays.";
    for (double x : query) {
        if (std::isnan(x)) return "Input X contains NaN.";
        if (std::isinf(x)) return "Input X contains infinity or a value too large for dtype('float64').";
    }
    if (corpus.has_nan) return "Input Y contains NaN.";
    if (corpus.has_inf) return "Input Y contains infinity or a value too large for dtype('float64').";
    if (query.size() != corpus.dim)
        return "Incompatible dimension for X and Y matrices: X.shape[1] == " + std::to_string(query.size()) +
               " while Y.shape[1] == " + std::to_string(corpus.dim);
    return {};
}

namespace {

struct ScoreJob {
    const Corpus* corpus;
    const double* q;  // the unit question
    double* out;
};

void score_rows(void* context, size_t begin, size_t end) {
    const ScoreJob& job = *static_cast<const ScoreJob*>(context);
    const size_t dim = job.corpus->dim;
    const Kernels& k = kernels();
    constexpr size_t kMostRows = 8;
    const double* rows[kMostRows];
    double sums[kMostRows];
    for (size_t first = begin; first < end; first += k.rows) {
        // A short last group repeats its last row.
        for (size_t j = 0; j < k.rows; ++j)
            rows[j] = job.corpus->rows[std::min(first + j, end - 1)].unit.data();
        k.dots(job.q, rows, dim, sums);
        for (size_t r = first; r < std::min(first + k.rows, end); ++r) job.out[r] = sums[r - first];
    }
}

}  // namespace

std::vector<double> cosine_scores(const Corpus& corpus, const std::vector<double>& query) {
    const double scale = scale_of(euclidean_norm(query));
    std::vector<double> q(query.size());
    for (size_t i = 0; i < q.size(); ++i) q[i] = query[i] / scale;
    std::vector<double> out(corpus.rows.size());
    ScoreJob job{&corpus, q.data(), out.data()};
    // Parts of about a hundred thousand products (tens of microseconds):
    // waking a worker for less costs more than it saves.
    const size_t grain = std::max<size_t>(1, (size_t{1} << 17) / std::max<size_t>(corpus.dim, 1));
    parallel_for(out.size(), grain, worker_threads(), score_rows, &job);
    return out;
}

}  // namespace zorvane::agents::knowledge
