// The retrieval corpus in native form, in plain C++ (no Python.h): what a
// question is scored against, kept between questions while the embeddings
// file stays the same.
//
// Only the chunks that retrieval can return are kept: records whose
// top-level "embedding" is a non-empty list of numbers. Each keeps its
// vector as doubles (the very values json.loads gives) and the rest of the
// record as compact JSON text, from which the Python dictionary of a
// returned chunk is built; records without an embedding are dropped, since
// retrieval skips them anyway. A corpus whose records retrieval cannot score
// natively (a record that is not an object, an embedding that is truthy but
// not a list of numbers) is marked, and retrieval then goes the Python way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"

namespace zorvane::agents::knowledge {

struct Row {
    std::string rest;                                    // the record as JSON, "embedding" set to null
    std::vector<double> vec;                             // the embedding
    std::vector<std::pair<uint32_t, std::string>> ints;  // positions of integer literals in it, as written
    double norm = 0.0;                                   // Euclidean length of vec
    std::vector<double> unit;                            // vec / its scale, what is scored (Corpus::finish)
};

struct Corpus {
    size_t records = 0;     // every record of the file, kept or not
    std::vector<Row> rows;  // the chunks with an embedding, in file order
    bool ragged = false;    // embeddings of different lengths
    size_t dim = 0;         // their common length
    bool has_nan = false, has_inf = false;
    size_t bytes = 0;  // memory held, for the cache's budget

    void finish();  // computes dim, ragged, the flags, the unit rows and bytes
};

// The outcome of reading one record.
struct ParsedRecord {
    enum class Kind : uint8_t { Skipped, Valid, NeedsPython, Failed };
    Kind kind = Kind::Skipped;
    Row row;             // Valid
    std::u32string raw;  // Failed: the text, for json.loads to judge
};

// Reads one record from its UTF-32 text (trailing NULs already removed);
// a text past json.loads' limits is Failed.
ParsedRecord parse_record(const char32_t* begin, const char32_t* end, const core::json::Limits& limits);

// One piece of work in parts, run by the process's worker threads (started
// once, kept for later work) and by the thread that waits for it:
// work(context, part) for every part in [0, parts), on up to `threads`
// threads in all. Without a worker (threads <= 1, or none could be started)
// the waiting thread runs every part.
class Batch {
  public:
    Batch(size_t parts, size_t threads, void (*work)(void*, size_t), void* context);
    ~Batch();  // waits as wait() does, keeping the errors to itself
    // Runs the parts no worker has taken, waits for the others, and rethrows
    // the first part's error.
    void wait();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    struct Shared;  // the parts' state, shared with the workers (workers.cpp)

  private:
    void wait_all();
    std::shared_ptr<Shared> shared_;
    void* pool_ = nullptr;
    bool finished_ = false;
};

// Runs fn(begin, end) over [0, n) on up to `threads` threads (the calling
// one included), each range holding at least `grain` items.
void parallel_for(size_t n, size_t grain, size_t threads, void (*fn)(void*, size_t, size_t), void* context);

// How many threads native work may use on this machine.
size_t worker_threads();

// Why a question cannot be scored against a corpus, in the words NumPy and
// scikit-learn use; empty when it can.
std::string scoring_problem(const Corpus& corpus, const std::vector<double>& query);

// Cosine similarity of the question with every row in scikit-learn's order
// of operations: each side divided by its length (a length below 10 machine
// epsilons counts as 1), element by element, then the dot product of the
// two unit vectors. Rows whose unit vectors are equal therefore get equal
// scores, whatever their place and whichever kernel runs; the scores of
// other rows may differ from BLAS's by its summation order (a few ulps).
std::vector<double> cosine_scores(const Corpus& corpus, const std::vector<double>& query);

}  // namespace zorvane::agents::knowledge
