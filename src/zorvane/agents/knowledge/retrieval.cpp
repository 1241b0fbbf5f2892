// Chunk retrieval: embed the question, score every chunk of the agent's
// corpus by cosine similarity, keep those above the threshold and return
// copies of the best ones, most similar first.
//
// The corpus is scored natively: the file is parsed once into vectors and
// kept while its identity (path, device, inode, size, modification and
// change times) stays the same, so repeated questions cost one pass over the
// vectors. The few best chunks are picked natively when their scores are
// all different (any sort then orders them alike); with ties among them,
// ranking uses NumPy's argsort on the scores, exactly as the plain NumPy
// pipeline does, so even chunks with equal scores come back in the same
// order. A corpus the native path cannot score, or a reader replaced on the
// module, goes through NumPy and scikit-learn instead.
#include "zorvane/agents/knowledge/knowledge.hpp"

#include <pybind11/numpy.h>

#include "core/walk.hpp"

#include <climits>
#include <cmath>
#include <optional>

namespace zorvane::agents::knowledge {
namespace {
using core::Check;
using core::Kind;

// The corpus of one retrieval: native, or records as Python objects.
struct Source {
    LoadedCorpus native;
    py::list records;
    size_t count() const {
        return native.corpus ? native.corpus->records : static_cast<size_t>(py::len(records));
    }
};

// Reads an embeddings file as the reader does (same checks and log lines),
// natively when the file allows it.
Source read_source(const py::dict& g, const py::object& value) {
    py::object logger = late(g, "logger");
    Source source;
    std::optional<py::object> path = openable_path(logger, value);
    if (!path) return source;
    try {
        source.native = load_corpus(corpus_cache(g), *path);
        if (!source.native.corpus) source.records = read_records(*path);
    } catch (...) {
        core::rethrow_unless_ordinary();
        core::Logger(logger).error("Failed to load embeddings from %s: %s", *path,
                                   core::current_exception_text());
        Source nothing;
        return nothing;
    }
    core::Logger(logger).info("Embeddings loaded successfully from %s (%d chunks)", *path, source.count());
    return source;
}

Source corpus_source(const py::dict& g, const py::object& embeddings_path) {
    Source source;
    if (!embeddings_path.is_none()) {
        py::object reader = late(g, "_load_embeddings_from_path");
        if (is_own_function(g, reader, "_load_embeddings_from_path")) return read_source(g, embeddings_path);
        source.records = reader(embeddings_path);
        return source;
    }
    py::object legacy = late(g, "load_embeddings");
    if (is_own_function(g, legacy, "load_embeddings") &&
        is_own_function(g, late(g, "_load_embeddings_from_path"), "_load_embeddings_from_path"))
        return read_source(g, read_setting(g, "_EMBEDDINGS_PATH"));
    source.records = legacy();
    return source;
}

std::vector<double> as_vector(const py::object& embedding) {
    // An item's __float__ may change the list: it is walked as `for` would.
    std::vector<double> out;
    for (py::handle item : core::each_fast(embedding, "embedding must be a sequence")) {
        const double v = PyFloat_AsDouble(item.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(v);
    }
    return out;
}

// Python's slice [:k] of n items.
size_t slice_length(long long k, size_t n) {
    if (k >= 0) return std::min(static_cast<size_t>(k), n);
    const long long kept = static_cast<long long>(n) + k;
    return kept > 0 ? static_cast<size_t>(kept) : 0;
}

// A count as slicing reads it: an int beyond the C++ range keeps every item
// (or, negative, none), as [:k] does.
long long slice_bound(const py::object& k) {
    if (!PyLong_Check(k.ptr())) return k.cast<long long>();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return value;
}

// The positions of the `count` best scores, best first, when no two of the
// best count + 1 are equal (nor NaN): then every sort orders them alike, so
// NumPy's argsort needs not be asked. Nothing otherwise.
std::optional<std::vector<size_t>> distinct_best(const std::vector<double>& scores, size_t count) {
    const size_t window = std::min(count + 1, scores.size());
    std::vector<size_t> best;  // positions, best first, at most `window`
    best.reserve(window + 1);
    for (size_t i = 0; i < scores.size(); ++i) {
        const double s = scores[i];
        if (std::isnan(s)) return std::nullopt;
        if (best.size() == window && !(s >= scores[best.back()])) continue;
        size_t at = best.size();
        while (at > 0 && s > scores[best[at - 1]]) --at;
        if (at > 0 && s == scores[best[at - 1]]) return std::nullopt;  // a tie inside the window
        best.insert(best.begin() + static_cast<std::ptrdiff_t>(at), i);
        if (best.size() > window) best.pop_back();
    }
    best.resize(std::min(count, best.size()));
    return best;
}

// Positions into `scores`, best first: NumPy's argsort, reversed, cut to k.
std::vector<size_t> ranking(const std::vector<double>& scores, long long k) {
    // The few best of many are found natively; ties keep NumPy's own order.
    constexpr size_t kMostFoundNatively = 64;
    const size_t kept = slice_length(k, scores.size());
    if (kept == 0) return {};
    if (kept <= kMostFoundNatively)
        if (std::optional<std::vector<size_t>> best = distinct_best(scores, kept)) return std::move(*best);
    py::array_t<double> array(static_cast<py::ssize_t>(scores.size()), scores.data());
    py::array_t<long long, py::array::forcecast> order =
        core::import_attr("numpy", "argsort")(array).cast<py::array_t<long long, py::array::forcecast>>();
    auto view = order.unchecked<1>();
    const size_t n = scores.size();
    std::vector<size_t> out(kept);
    for (size_t j = 0; j < kept; ++j) out[j] = static_cast<size_t>(view(static_cast<py::ssize_t>(n - 1 - j)));
    return out;
}

// A question embedded by another model than the file (the embedding model
// setting left at its default, usually): no fault of the corpus, so nothing
// is found and the warning says what to set.
py::list dimension_mismatch(const py::object& logger, size_t question, size_t corpus) {
    core::Logger(logger).warning(
        "The question's embedding has %d dimensions but the embeddings file's have %d: "
        "ZORVANE_EMBEDDING_MODEL must name the model the file was built with",
        question, corpus);
    return py::list();
}

py::list rank_native(const py::object& logger, const LoadedCorpus& loaded, const py::object& query_embedding,
                     long long k, const py::object& min_sim) {
    const Corpus& corpus = *loaded.corpus;
    if (corpus.rows.empty()) return py::list();
    const std::vector<double> query = as_vector(query_embedding);
    const std::string problem = scoring_problem(corpus, query);
    if (!problem.empty()) {
        // The last of scikit-learn's checks, in its order: the others are faults of the data.
        if (problem.rfind("Incompatible dimension", 0) == 0)
            return dimension_mismatch(logger, query.size(), corpus.dim);
        throw py::value_error(problem);
    }
    const std::vector<double> scores = core::without_gil([&] { return cosine_scores(corpus, query); });
    // Without a threshold every chunk is a candidate, at its own position.
    std::vector<size_t> indices;
    std::vector<double> filtered;
    const bool thresholded = !min_sim.is_none();
    if (thresholded) {
        const double threshold = min_sim.cast<double>();
        indices.reserve(scores.size());
        filtered.reserve(scores.size());
        for (size_t i = 0; i < scores.size(); ++i)
            if (scores[i] >= threshold) {
                indices.push_back(i);
                filtered.push_back(scores[i]);
            }
    }
    const std::vector<double>& candidates = thresholded ? filtered : scores;
    py::list result;
    for (size_t position : ranking(candidates, k))
        result.append(build_chunk(loaded, thresholded ? indices[position] : position, candidates[position]));
    return result;
}

// The plain NumPy and scikit-learn pipeline, for records as Python objects.
py::list rank_python(const py::object& logger, const py::list& records, const py::object& query_embedding,
                     long long k, const py::object& min_sim) {
    py::list valid, vectors;
    for (py::handle record : core::each(records)) {
        py::object embedding = record.attr("get")("embedding");
        if (truthy(embedding)) {
            valid.append(record);
            vectors.append(embedding);
        }
    }
    if (py::len(valid) == 0) return py::list();
    py::object np = py::module_::import("numpy");
    py::object cosine_similarity = core::import_attr("sklearn.metrics.pairwise", "cosine_similarity");
    py::object question = np.attr("array")(query_embedding).attr("reshape")(1, -1);
    py::object matrix = np.attr("array")(vectors);
    py::object similarities;
    try {
        similarities = cosine_similarity(question, matrix)[py::int_(0)];
    } catch (py::error_already_set& e) {
        // Told apart as scikit-learn tells it, after its other checks.
        if (!e.matches(PyExc_ValueError) || matrix.attr("ndim").cast<int>() != 2 ||
            !py::str(e.value()).attr("startswith")("Incompatible dimension").cast<bool>())
            throw;
        return dimension_mismatch(logger, question.attr("shape")[py::int_(1)].cast<size_t>(),
                                  matrix.attr("shape")[py::int_(1)].cast<size_t>());
    }
    py::object indices, filtered;
    if (min_sim.is_none()) {
        indices = np.attr("arange")(py::len(similarities));
        filtered = similarities;
    } else {
        indices = np.attr("where")(similarities.attr("__ge__")(min_sim))[py::int_(0)];
        filtered = similarities[indices];
    }
    py::object order = np.attr("argsort")(filtered);
    py::object top = order[py::slice(py::none(), py::none(), py::int_(-1))]
                          [py::slice(py::none(), py::int_(k), py::none())];
    py::object dict_type = core::import_attr("builtins", "dict");
    py::list result;
    for (py::handle position : top) {
        py::object chunk = dict_type(valid[py::int_(indices[position])]);
        chunk[py::str("similarity")] = py::float_(filtered[position].cast<double>());  // a float, not NumPy's
        result.append(chunk);
    }
    return result;
}

py::list retrieve(const py::dict& g, const py::object& query_embedding, const py::object& embeddings_path,
                  long long k, const py::object& min_sim) {
    Source source = corpus_source(g, embeddings_path);
    if (source.count() == 0) {
        core::Logger(late(g, "logger")).error("No embeddings loaded");
        return py::list();
    }
    py::object logger = late(g, "logger");
    if (source.native.corpus) return rank_native(logger, source.native, query_embedding, k, min_sim);
    return rank_python(logger, source.records, query_embedding, k, min_sim);
}

py::object legacy_threshold(const py::dict& g) {
    py::object value = read_setting(g, "_RAG_MIN_SIMILARITY");
    if (value.is_none()) return value;
    PyObject* converted = PyNumber_Float(value.ptr());
    if (converted == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(converted);
}

core::Coro find_relevant_chunks_run(py::dict g, py::str query, py::object top_k, py::object client,
                                    py::object embeddings_path, py::object min_similarity) {
    py::list result;
    bool failed = false;
    py::str error_text;
    try {
        late(g, "_check_rag_dependencies")();
        const long long effective_k = slice_bound(late(g, "_effective_rag_top_k")(top_k));
        py::object min_sim = min_similarity.is_none() ? legacy_threshold(g) : min_similarity;
        if (client.is_none()) client = core::import_attr("zorvane.utils", "get_async_client")();
        py::object config = late(g, "get_config")();
        py::dict request;
        request["model"] = config.attr("embedding_model");
        request["input"] = query;
        // The question is embedded first, even when the corpus turns out to be missing.
        py::object response = co_await core::await_(client.attr("embeddings").attr("create")(**request));
        py::object query_embedding = response.attr("data")[py::int_(0)].attr("embedding");
        result = retrieve(g, query_embedding, embeddings_path, effective_k, min_sim);
    } catch (...) {
        core::rethrow_unless_ordinary();
        error_text = core::current_exception_text();
        failed = true;
    }
    if (failed) {
        core::Logger(late(g, "logger")).error("Error finding relevant chunks: %s", error_text);
        co_return py::list();
    }
    co_return result;
}

py::object find_relevant_chunks(core::Args& a) {
    return a.coroutine(find_relevant_chunks_run(a.globals(), a.str("query"), a["top_k"], a["client"],
                                                a["embeddings_path"], a["min_similarity"]));
}

const core::FunctionSpec find_relevant_chunks_spec{
    "_find_relevant_chunks",
    {{"query", Check::Str, "str"},
     {"top_k", Check::OptInt, "Optional[int]", "None"},
     {"client", Check::Any, "Optional[Any]", "None"},
     {"embeddings_path", Check::Any, "Optional[Union[str, Path]]", "None", Kind::KeywordOnly},
     {"min_similarity", Check::OptFloat, "Optional[float]", "None", Kind::KeywordOnly}},
    "List[Dict[str, Any]]",
    "Retrieve the chunks most similar to a question.\n\n"
    "Embeds the question (with `client`, else the default client), scores every\n"
    "chunk of the embeddings file by cosine similarity and returns copies of\n"
    "the best ones, most similar first, each with its \"similarity\". Settings\n"
    "left as None fall back to the module-wide ones. Any failure gives an\n"
    "empty list and a log line.\n",
    true};

}  // namespace

void define_retrieval(core::Module& m) {
    define_corpus_cache(m);
    m.function(find_relevant_chunks_spec, find_relevant_chunks);
}

}  // namespace zorvane::agents::knowledge
