// The embeddings file: a compressed NumPy archive whose array `data` holds
// one JSON text per chunk record. Only texts are stored, so reading a file
// never rebuilds arbitrary objects; the old pickle files are refused without
// being opened.
#include "zorvane/agents/knowledge/knowledge.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/walk.hpp"

namespace zorvane::agents::knowledge {
namespace {
using core::Check;

constexpr const char* kDependencyMessage =
    "RAG dependencies not installed. Install with: pip install zorvane[rag]";

constexpr const char* kLegacySiblingMessage =
    "Embeddings file not found: %s\n"
    "However, a legacy file exists in the same directory: %s\n"
    "Legacy format is no longer supported (RCE mitigation since v0.6.20).\n"
    "Migrate using: zorvane-build-embeddings --input <docs> --output %s";

constexpr const char* kPickleRefusedMessage =
    "Embeddings file '%s' usa formato pickle (.pkl/.pickle) que foi desativado por razoes de seguranca "
    "(execucao arbitraria de codigo). Regenere os embeddings no formato numpy (.npz) usando "
    "'zorvane-build-embeddings' ou a funcao save_embeddings_npz().";

py::str lower_suffix(const py::object& path) {
    return path.attr("suffix").attr("lower")();
}

// Imports one of the numerical libraries, or raises the ImportError that
// tells how to install them, chained to the import's own error.
py::object import_dependency(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object cause = core::current_exception();
        core::raise_from(PyExc_ImportError, py::str(kDependencyMessage), cause);
    }
}

// Legacy files beside `path`: the "*.pkl" entries, then the "*.pickle" ones,
// each sorted by name. A directory that cannot be listed has none.
py::list legacy_siblings(const py::object& path) {
    py::object sorted = core::import_attr("builtins", "sorted");
    py::list out;
    try {
        py::object parent = path.attr("parent");
        for (const char* pattern : {"*.pkl", "*.pickle"})
            for (py::handle entry : sorted(parent.attr("glob")(pattern))) out.append(entry);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::list();
    }
    return out;
}

// Writes through `write(file)` into a new file beside `path`, then renames
// it onto `path` (core::write_atomically), so a reader (or a crash) never
// meets a partial archive, and the file lands exactly at the path given
// (NumPy, handed a file object, adds no ".npz"); on any failure the old file
// stays. A symbolic link stays one: the archive it points to is replaced.
// Anything that is not a path (an open file object) is written to directly.
void write_in_place(const py::object& path, const std::function<void(const py::object&)>& write) {
    py::object os = core::import("os");
    if (!PyUnicode_Check(path.ptr()) && !py::isinstance(path, os.attr("PathLike"))) {
        write(path);
        return;
    }
    core::write_atomically(os.attr("path").attr("realpath")(path), write, "wb");
}

// The records' JSON texts, written into the archive's `data` member as
// NumPy writes a fixed-width text array (`np.savez_compressed` of
// `np.array(texts, dtype=np.str_)`, byte for byte), but encoded one slice at
// a time as the member is written, instead of building the whole array
// first (gigabytes for a large corpus).
//
// The width is the longest text, so every text is made before anything is
// written (which also lets a record JSON cannot represent leave no file
// behind). The first texts are kept up to a budget; the others are made
// again when their slice is written. The list is walked once, as Python's
// `for` walks it, and the records met are held; a record changed meanwhile
// is written as it is when its text is made again, unless that text no
// longer fits the width.
class RecordTexts {
  public:
    explicit RecordTexts(const py::list& data) {
        options_["ensure_ascii"] = false;
        size_t kept_units = 0;
        bool keeping = true;
        for (py::handle record : core::each(data)) {
            records_.push_back(py::reinterpret_borrow<py::object>(record));
            py::object text = make(records_.size() - 1);
            const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
            width_ = std::max(width_, length);
            keeping = keeping && kept_units + length <= kKeptUnits;
            if (keeping) {
                kept_units += length;
                kept_.push_back(std::move(text));
            }
        }
    }

    size_t count() const { return records_.size(); }
    // Code points per text: NumPy's width for these texts (at least 1).
    size_t width() const { return std::max<size_t>(width_, 1); }

    // The text of record `i` (given up once taken, if it was kept).
    py::object take(size_t i) {
        if (i < kept_.size()) return std::move(kept_[i]);
        py::object text = make(i);
        if (static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())) > width_) {
            const std::string message = "record " + std::to_string(i) + " changed while it was being saved";
            PyErr_SetString(PyExc_RuntimeError, message.c_str());
            throw py::error_already_set();
        }
        return text;
    }

  private:
    // About 16 million code points of texts kept between the two passes.
    static constexpr size_t kKeptUnits = size_t{1} << 24;

    py::object make(size_t i) {
        py::object text = dumps_(records_[i], **options_);
        if (!PyUnicode_Check(text.ptr())) throw py::type_error("json.dumps did not return a str");
        return text;
    }

    std::vector<py::object> records_;
    py::object dumps_ = core::import_attr("json", "dumps");
    py::dict options_;
    std::vector<py::object> kept_;
    size_t width_ = 0;
};

// After a failed write: the temporary is removed, its archive only closed
// (a failure to close it adds nothing to the first error).
void close_after_failure(const py::object& member, const py::object& archive) {
    try {
        if (member) member.attr("close")();
        archive.attr("close")();
    } catch (const py::error_already_set&) {
        core::rethrow_unless_ordinary();
    }
}

// Writes `texts` as the one member, data.npy, of a new zip archive in `file`:
// the layout, compression, zip64 records and write sizes of NumPy's savez_compressed.
void write_text_archive(const py::object& file, RecordTexts& texts) {
    static_assert(std::endian::native == std::endian::little, "the array is written as '<U'");
    const size_t width = texts.width(), item_bytes = width * sizeof(char32_t);
    py::object zipfile = core::import("zipfile");
    py::dict archive_options;
    archive_options["mode"] = "w";
    archive_options["compression"] = zipfile.attr("ZIP_DEFLATED");
    archive_options["allowZip64"] = true;
    py::object archive = zipfile.attr("ZipFile")(file, **archive_options);
    py::dict member_options;
    member_options["force_zip64"] = true;
    py::object member;
    try {
        member = archive.attr("open")("data.npy", "w", **member_options);
        py::dict header;
        header["descr"] = "<U" + std::to_string(width);
        header["fortran_order"] = false;
        header["shape"] = py::make_tuple(texts.count());
        core::import_attr("numpy.lib.format", "write_array_header_1_0")(member, header);
        // NumPy writes the array in pieces of 16 MiB (at least one item).
        const size_t per_write = std::max<size_t>((size_t{16} << 20) / item_bytes, 1);
        py::object write = member.attr("write");
        for (size_t first = 0; first < texts.count(); first += per_write) {
            const size_t items = std::min(per_write, texts.count() - first);
            PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(items * item_bytes));
            if (raw == nullptr) throw py::error_already_set();
            py::bytes piece = py::reinterpret_steal<py::bytes>(raw);
            char* out = PyBytes_AS_STRING(raw);
            std::memset(out, 0, items * item_bytes);
            for (size_t i = 0; i < items; ++i) {
                py::object text = texts.take(first + i);
                const int kind = PyUnicode_KIND(text.ptr());
                const void* units = PyUnicode_DATA(text.ptr());
                const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
                char* slot = out + i * item_bytes;
                for (Py_ssize_t j = 0; j < length; ++j) {
                    const uint32_t code = PyUnicode_READ(kind, units, j);
                    std::memcpy(slot + j * sizeof(uint32_t), &code, sizeof code);
                }
            }
            write(piece);
        }
        member.attr("close")();
    } catch (const py::error_already_set&) {
        close_after_failure(member, archive);
        throw;
    } catch (const std::exception&) {  // not catch (...): a thread's forced unwind passes untouched
        close_after_failure(member, archive);
        throw;
    }
    archive.attr("close")();
}

py::object save_embeddings_npz(core::Args& a) {
    py::list data = a.list("data");
    py::object path = a["path"];
    import_dependency("numpy");  // the header is NumPy's, and a file without NumPy is of no use
    RecordTexts texts(data);
    write_in_place(path, [&](const py::object& file) { write_text_archive(file, texts); });
    core::Logger(a.logger()).info("Embeddings saved to %s (%d chunks)", path, texts.count());
    return py::none();
}

py::object load_embeddings_from_path(core::Args& a) {
    py::object logger = a.logger();
    std::optional<py::object> path = openable_path(logger, a["embeddings_path"]);
    if (!path) return py::list();
    try {
        py::list records = read_records(*path);
        core::Logger(logger).info("Embeddings loaded successfully from %s (%d chunks)", *path,
                                  py::len(records));
        return records;
    } catch (...) {
        core::rethrow_unless_ordinary();
        core::Logger(logger).error("Failed to load embeddings from %s: %s", *path,
                                   core::current_exception_text());
        return py::list();
    }
}

py::object check_rag_dependencies(core::Args&) {
    import_dependency("numpy");
    import_dependency("sklearn");
    return py::none();
}

const core::FunctionSpec save_embeddings_npz_spec{
    "save_embeddings_npz",
    {{"data", Check::List, "List[Dict[str, Any]]"}, {"path", Check::Any, "Union[str, Path]"}},
    "None",
    "Save chunk records as a compressed NumPy archive (.npz).\n\n"
    "Each record becomes one JSON text (non-ASCII characters kept as they are)\n"
    "in the archive's only array, ``data``; the file holds texts only, so it\n"
    "can be read with pickled content forbidden.\n\n"
    "Args:\n"
    "    data: The chunk records, each a dict like\n"
    "        {\"chunk\": {\"source\": ..., \"content\": ..., ...}, \"embedding\": [...]}:\n"
    "        \"chunk\" holds the document's name (\"source\") and the chunk's\n"
    "        text (\"content\"), \"embedding\" the chunk's vector (a list of\n"
    "        numbers); other keys are kept and come back with the chunk.\n"
    "        Vectors must be plain lists: a NumPy array raises \"not JSON\n"
    "        serializable\" (use ``.tolist()``).\n"
    "    path: Destination file; it should end in \".npz\".\n"};

const core::FunctionSpec load_embeddings_from_path_spec{
    "_load_embeddings_from_path",
    {{"embeddings_path", Check::Any, "Optional[Union[str, Path]]"}},
    "List[Dict[str, Any]]",
    "Read the chunk records of an embeddings file.\n\n"
    "Returns an empty list, with a log line, when no path is given, the file\n"
    "is missing, it is a refused pickle file (.pkl/.pickle) or it cannot be\n"
    "read as an .npz archive of JSON texts.\n"};

const core::FunctionSpec check_rag_dependencies_spec{
    "_check_rag_dependencies",
    {},
    "None",
    "Raise ImportError unless NumPy and scikit-learn can be loaded.\n"};

}  // namespace

py::object as_path(const py::object& value) {
    py::object path_type = core::import_attr("pathlib", "Path");
    if (PyUnicode_Check(value.ptr())) return path_type(value);
    py::object pure = core::import_attr("pathlib", "PurePath");
    if (py::isinstance(value, core::import_attr("os", "PathLike")) && !py::isinstance(value, pure))
        return path_type(core::import_attr("os", "fspath")(value));
    return value;
}

std::optional<py::object> openable_path(const py::object& logger, const py::object& value) {
    core::Logger log(logger);
    if (value.is_none() || !truthy(value)) {
        log.warning("No embeddings path configured");
        return std::nullopt;
    }
    py::object path = as_path(value);
    if (!truthy(path.attr("exists")())) {
        if (lower_suffix(path).equal(py::str(".npz"))) {
            py::list siblings = legacy_siblings(path);
            if (py::len(siblings) > 0) {
                log.error(kLegacySiblingMessage, path, siblings[0].attr("name"), path);
                return std::nullopt;
            }
        }
        log.warning("Embeddings file not found at %s", path);
        return std::nullopt;
    }
    py::str suffix = lower_suffix(path);
    if (suffix.equal(py::str(".pkl")) || suffix.equal(py::str(".pickle"))) {
        log.error(kPickleRefusedMessage, path);
        return std::nullopt;
    }
    return path;
}

py::list read_records(const py::object& path) {
    py::object np = py::module_::import("numpy");
    py::object loads = core::import_attr("json", "loads");
    py::dict no_pickle;
    no_pickle["allow_pickle"] = false;
    // The file is opened here and closed here: numpy.load leaks its own
    // handle when the archive turns out to be damaged.
    py::object file = core::import_attr("io", "open")(path, "rb");
    py::object archive;
    try {
        archive = np.attr("load")(file, **no_pickle);
    } catch (...) {
        core::pass_forced_unwind();
        file.attr("close")();
        throw;
    }
    if (!core::hasattr(archive, "files")) {
        file.attr("close")();
        throw py::value_error(
            "not an .npz archive: the file holds a single array, not a 'data' array of JSON texts");
    }
    py::list records;
    try {
        py::list names(archive.attr("files"));
        if (names.contains("data")) {
            for (py::handle item : archive[py::str("data")]) records.append(loads(item));
        } else {
            // Old layout: one member per record, in the plain order of the names.
            py::list ordered = core::import_attr("builtins", "sorted")(names);
            for (py::handle name : ordered) records.append(loads(py::str(archive[name])));
        }
    } catch (...) {
        core::pass_forced_unwind();
        archive.attr("close")();
        file.attr("close")();
        throw;
    }
    archive.attr("close")();
    file.attr("close")();
    return records;
}

void define_embeddings(core::Module& m) {
    m.function(save_embeddings_npz_spec, save_embeddings_npz);
    m.function(load_embeddings_from_path_spec, load_embeddings_from_path);
    m.function(check_rag_dependencies_spec, check_rag_dependencies);
}

}  // namespace zorvane::agents::knowledge
