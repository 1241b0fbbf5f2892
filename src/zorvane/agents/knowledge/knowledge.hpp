// What the source files of zorvane.agents.knowledge share: the steps each
// defines on the module, in the module's order, and the helpers that more
// than one of them calls.
#pragma once

#include "core/core.hpp"

#include <memory>
#include <optional>

#include "zorvane/agents/knowledge/corpus.hpp"

namespace zorvane::agents::knowledge {
namespace core = zorvane::core;

// Module name, as it appears in __module__ of the module's own functions.
inline constexpr const char* kModuleName = "zorvane.agents.knowledge";

// The module's names, in order: the embeddings file, the legacy settings,
// chunk retrieval, the retrieval tool, the agent factory.
void define_embeddings(core::Module& m);
void define_settings(core::Module& m);
void define_retrieval(core::Module& m);
void define_tool(core::Module& m);
void define_factory(core::Module& m);

// A module attribute as it is now (hosts and tests may replace any).
using core::late;

// Python's truth test of a value (its __bool__ or __len__ may raise).
using core::truthy;

// Whether `fn` is still the module's own function `name` (not replaced).
bool is_own_function(const py::dict& globals, const py::object& fn, const char* name);

// Holds the legacy settings' re-entrant lock for one short read or write.
class SettingsLock {
  public:
    explicit SettingsLock(const py::dict& globals);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

  private:
    py::object lock_;
};

// A legacy setting read under the lock.
py::object read_setting(const py::dict& globals, const char* name);

// ---- the embeddings file (embeddings.cpp) ------------------------------------

// An embeddings path as given (a text, as it comes from YAML, or any
// os.PathLike) turned into a pathlib.Path; other values are left as they are.
py::object as_path(const py::object& value);

// The reader's checks before it opens anything: no path, a missing file
// (with the hint about legacy pickle files beside it), a refused pickle
// file. Each logs its line and gives nothing; otherwise the path to open.
std::optional<py::object> openable_path(const py::object& logger, const py::object& value);

// The records of an existing embeddings file, read through NumPy with
// pickled content forbidden. Raises on any problem of the file.
py::list read_records(const py::object& path);

// ---- the native corpus (corpus_io.cpp) --------------------------------------

// Registers the cache type and creates the module's cache, _CORPUS_CACHE.
void define_corpus_cache(core::Module& m);

// The module's cache object as it is now.
py::object corpus_cache(const py::dict& globals);

// The numbers of the rows a corpus returned lately, as Python objects.
class ReturnedNumbers;

// A native corpus as one retrieval holds it: the vectors, and the numbers
// already made for rows returned before.
struct LoadedCorpus {
    std::shared_ptr<const Corpus> corpus;
    std::shared_ptr<ReturnedNumbers> numbers;
};

// The native corpus of an existing embeddings file, from the cache (held for
// the whole call) while the file is unchanged; no corpus when the file needs
// the Python reader. Raises on any problem of the file.
LoadedCorpus load_corpus(const py::object& cache, const py::object& path);

// The dictionary of one returned chunk (row `index` of the corpus): a fresh
// copy of the record with its similarity set.
py::dict build_chunk(const LoadedCorpus& loaded, size_t index, double similarity);

}  // namespace zorvane::agents::knowledge
