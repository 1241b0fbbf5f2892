// Reading an embeddings file into the native corpus, and the cache that
// keeps it while the file stays the same.
//
// The archive is opened with Python's zipfile (which inflates in zlib with
// the GIL released and checks the CRC); the array header is checked here,
// and the fixed-width UTF-32 texts are parsed by the plain C++ reader on
// worker threads, one slice of the array at a time, while the next slice is
// inflated. Anything unusual (another array type or layout, a record that is
// not an object, an embedding that is not a list of numbers, a text the
// native reader leaves to json.loads and json.loads accepts) sends the file
// to the NumPy reader instead, so both always agree on what a file holds.
#include "zorvane/agents/knowledge/knowledge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <regex>
#include <string>
#include <unordered_map>

#include "core/json_reader.hpp"
#include "core/json_values.hpp"

namespace zorvane::agents::knowledge {

// A file's identity: any change of it means the file must be read again.
struct FileKey {
    std::string path;  // absolute, in the file system's encoding
    long long device = 0, inode = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileKey&) const = default;
};

// ---- the numbers of returned rows ------------------------------------------

// The numbers of the rows a corpus returned lately, as the Python objects
// json.loads would make (floats, and ints where the file wrote integers).
// A row returned again gets a new list of the same objects, which are
// immutable, instead of new ones: making a row's numbers is most of the cost
// of returning it, and none of them is tracked by the cycle collector. Used
// only with the GIL held; no Python code runs between finding a row and
// copying its numbers.
class ReturnedNumbers {
  public:
    explicit ReturnedNumbers(size_t dim)
        : capacity_(std::clamp<size_t>(kBudgetBytes / (std::max<size_t>(dim, 1) * kBytesPerNumber),
                                       kFewestRows, kMostRows)) {}
    ~ReturnedNumbers() {
        if (!Py_IsInitialized()) return;  // the interpreter took its objects with it
        for (Entry& e : rows_) release(e.values);
    }
    ReturnedNumbers(const ReturnedNumbers&) = delete;
    ReturnedNumbers& operator=(const ReturnedNumbers&) = delete;

    // A new list of the numbers of `row`, row `index` of the corpus.
    py::list list_of(const Row& row, size_t index) {
        const size_t n = row.vec.size();
        // Made first: allocating a list may run the collector, hence Python code.
        PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
        if (out == nullptr) throw py::error_already_set();
        py::list list = py::reinterpret_steal<py::list>(out);
        const std::vector<PyObject*>& values = values_of(row, index);
        for (size_t i = 0; i < n; ++i) {
            Py_INCREF(values[i]);
            PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), values[i]);
        }
        return list;
    }

    // Bytes held beyond the corpus, at most.
    size_t budget() const { return kBudgetBytes; }

  private:
    static constexpr size_t kBudgetBytes = size_t{8} << 20;
    static constexpr size_t kBytesPerNumber = 32;  // a float object and its reference
    static constexpr size_t kFewestRows = 16, kMostRows = 1024;

    struct Entry {
        size_t index;
        std::vector<PyObject*> values;
    };

    static void release(std::vector<PyObject*>& values) {
        for (PyObject* v : values) Py_DECREF(v);
        values.clear();
    }

    // The row's numbers, made now unless kept; the least recently returned
    // row makes room.
    const std::vector<PyObject*>& values_of(const Row& row, size_t index) {
        auto found = where_.find(index);
        if (found != where_.end()) {
            rows_.splice(rows_.begin(), rows_, found->second);
            return rows_.front().values;
        }
        std::vector<PyObject*> values = make_values(row);
        if (rows_.size() >= capacity_) {
            Entry& oldest = rows_.back();
            where_.erase(oldest.index);
            release(oldest.values);
            rows_.pop_back();
        }
        rows_.push_front({index, std::move(values)});
        try {
            where_[index] = rows_.begin();
        } catch (...) {
            core::pass_forced_unwind();
            release(rows_.front().values);
            rows_.pop_front();
            throw;
        }
        return rows_.front().values;
    }

    static std::vector<PyObject*> make_values(const Row& row) {
        std::vector<PyObject*> values;
        values.reserve(row.vec.size());
        try {
            size_t next_int = 0;
            for (size_t i = 0; i < row.vec.size(); ++i) {
                PyObject* v;
                if (next_int < row.ints.size() && row.ints[next_int].first == i)
                    v = PyLong_FromString(row.ints[next_int++].second.c_str(), nullptr, 10);
                else
                    v = PyFloat_FromDouble(row.vec[i]);
                if (v == nullptr) throw py::error_already_set();
                values.push_back(v);
            }
        } catch (...) {
            core::pass_forced_unwind();
            release(values);
            throw;
        }
        return values;
    }

    size_t capacity_;
    std::list<Entry> rows_;  // most recently returned first
    std::unordered_map<size_t, std::list<Entry>::iterator> where_;
};

// ---- the cache ---------------------------------------------------------------

// Corpora by file identity, least recently used first out. The entries are
// immutable, so a retrieval keeps scoring its corpus (without the GIL) even
// if another thread drops it from the cache meanwhile. The mutex is held
// only for plain C++ work on the list, never around a Python call; dropped
// entries are freed after it is released (their numbers are Python objects).
class CorpusCache {
  public:
    static constexpr size_t kMaxEntries = 8;
    static constexpr size_t kMaxBytes = size_t{1} << 30;

    // True on a hit; no corpus when the file needs the Python reader.
    bool lookup(const FileKey& key, LoadedCorpus& loaded) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!(it->key == key)) continue;
            entries_.splice(entries_.end(), entries_, it);
            loaded = entries_.back().loaded;
            return true;
        }
        return false;
    }

    void store(const FileKey& key, LoadedCorpus loaded) {
        std::list<Entry> dropped;
        std::lock_guard<std::mutex> hold(mutex_);
        // Another identity under the same path is an older version of the file.
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (it->key.path == key.path) dropped.splice(dropped.end(), entries_, it);
            it = next;
        }
        entries_.push_back({key, std::move(loaded)});
        while (entries_.size() > 1 && (entries_.size() > kMaxEntries || total_bytes() > kMaxBytes))
            dropped.splice(dropped.end(), entries_, entries_.begin());
    }

    void clear() {
        std::list<Entry> dropped;
        std::lock_guard<std::mutex> hold(mutex_);
        dropped.swap(entries_);
    }

    size_t size() {
        std::lock_guard<std::mutex> hold(mutex_);
        return entries_.size();
    }

  private:
    struct Entry {
        FileKey key;
        LoadedCorpus loaded;
    };

    size_t total_bytes() const {
        size_t total = 0;
        for (const Entry& e : entries_)
            if (e.loaded.corpus) total += e.loaded.corpus->bytes + e.loaded.numbers->budget();
        return total;
    }

    std::mutex mutex_;
    std::list<Entry> entries_;
};

void define_corpus_cache(core::Module& m) {
    py::class_<CorpusCache> cls(m.py(), "_CorpusCache", py::module_local());
    cls.def(py::init<>())
        .def("clear", &CorpusCache::clear,
             "Forget every cached corpus (the next retrieval reads its file again).")
        .def("__len__", &CorpusCache::size);
    cls.attr("__module__") = kModuleName;
    m.constant("_CORPUS_CACHE", cls());
}

py::object corpus_cache(const py::dict& globals) {
    py::object cache = late(globals, "_CORPUS_CACHE");
    cache.cast<CorpusCache&>();  // a TypeError now for anything else
    return cache;
}

namespace {

// ---- reading the archive -----------------------------------------------------

constexpr size_t kSliceBytes = size_t{1} << 20;  // array data per step: inflated, parsed while still cached
constexpr size_t kMaxHeaderBytes = 10000;        // NumPy's own limit for safe headers

// Closes a Python file-like object however the reading ends.
class Closing {
  public:
    explicit Closing(py::object obj) : obj_(std::move(obj)) {}
    ~Closing() {
        if (!obj_) return;
        try {
            obj_.attr("close")();
        } catch (...) {
            core::pass_forced_unwind();
            // Closing after another error: that error is the one to report.
        }
    }
    void close() {
        py::object obj = std::move(obj_);
        obj.attr("close")();
    }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

  private:
    py::object obj_;
};

FileKey key_of(const py::object& path, const struct stat& st) {
    FileKey key;
    // The file system's bytes: a name that is not valid UTF-8 (surrogate
    // escapes in Python) is a name like any other.
    key.path = py::bytes(core::import_attr(
        "os", "fsencode")(core::import_attr("os.path", "abspath")(core::import_attr("os", "fspath")(path))));
    key.device = static_cast<long long>(st.st_dev);
    key.inode = static_cast<long long>(st.st_ino);
    key.size = static_cast<long long>(st.st_size);
    key.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    key.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return key;
}

FileKey identify(const py::object& file, const py::object& path) {
    struct stat st{};
    const int fd = file.attr("fileno")().cast<int>();
    if (::fstat(fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return key_of(path, st);
}

// The identity of the file at `path`, opened natively for a moment: a
// cached corpus then costs no Python file object. Nothing when the file
// cannot be opened so; the caller then opens it as before, and that raises
// what it raises.
std::optional<FileKey> identify_by_name(const py::object& path) {
    std::string name;
    try {
        name = py::bytes(core::import_attr("os", "fsencode")(core::import_attr("os", "fspath")(path)));
    } catch (...) {
        core::rethrow_unless_ordinary();
        return std::nullopt;
    }
    if (name.find('\0') != std::string::npos) return std::nullopt;
    struct stat st{};
    const bool opened = core::without_gil([&] {
        // Never waits for a FIFO's writer, and never reaches a child process.
        const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const bool identified = fd >= 0 && ::fstat(fd, &st) == 0;
        if (fd >= 0) ::close(fd);
        return identified;
    });
    if (!opened) return std::nullopt;
    return key_of(path, st);
}

std::string bytes_of(const py::object& data) {
    return std::string(py::reinterpret_borrow<py::bytes>(data));
}

// The shape of the `data` array when it is what the writer makes: one
// dimension of little-endian fixed-width unicode texts.
struct TextArray {
    size_t count = 0;
    size_t units = 0;  // UTF-32 code units per element
};

uint32_t little_endian(const std::string& b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

// Reads the NPY header of the member; nothing when the member is not such
// an array (NumPy then decides what it is).
std::optional<TextArray> read_text_array_header(const py::object& member) {
    std::string lead = bytes_of(member.attr("read")(8));
    if (lead.size() < 8 || lead.compare(0, 6, "\x93NUMPY", 6) != 0 || lead[7] != 0) return std::nullopt;
    const int major = static_cast<unsigned char>(lead[6]);
    if (major < 1 || major > 3) return std::nullopt;
    const size_t width = major == 1 ? 2 : 4;
    std::string size_field = bytes_of(member.attr("read")(width));
    if (size_field.size() != width) return std::nullopt;
    const size_t header_size = little_endian(size_field, 0, width);
    if (header_size > kMaxHeaderBytes) return std::nullopt;
    py::object raw = member.attr("read")(header_size);
    if (py::len(raw) != header_size) return std::nullopt;
    py::dict header;
    try {
        py::object text = raw.attr("decode")(major == 3 ? "utf8" : "latin1");
        py::object parsed = core::import_attr("ast", "literal_eval")(text);
        if (!PyDict_CheckExact(parsed.ptr())) return std::nullopt;
        header = py::reinterpret_borrow<py::dict>(parsed);
    } catch (...) {
        core::rethrow_unless_ordinary();
        return std::nullopt;
    }
    if (py::len(header) != 3 || !header.contains("descr") || !header.contains("fortran_order") ||
        !header.contains("shape"))
        return std::nullopt;
    py::object descr = header["descr"], shape = header["shape"], fortran = header["fortran_order"];
    if (!PyUnicode_CheckExact(descr.ptr()) || !PyBool_Check(fortran.ptr()) ||
        !PyTuple_CheckExact(shape.ptr()) || py::len(shape) != 1 ||
        !PyLong_CheckExact(py::tuple(shape)[0].ptr()))
        return std::nullopt;
    static const std::regex kUnicodeDescr("<U([1-9][0-9]{0,8})");
    std::smatch match;
    const std::string d = core::utf8(descr);
    if (!std::regex_match(d, match, kUnicodeDescr)) return std::nullopt;
    const long long count = py::tuple(shape)[0].cast<long long>();
    if (count < 0) return std::nullopt;
    return TextArray{static_cast<size_t>(count), static_cast<size_t>(std::stoull(match[1].str()))};
}

// One slice of the array, parsed on worker threads.
struct Slice {
    const char* data = nullptr;
    size_t count = 0;
    size_t units = 0;
    core::json::Limits limits;  // json.loads' own, taken where it would run
    std::vector<ParsedRecord> records;
};

void parse_elements(void* context, size_t begin, size_t end) {
    Slice& slice = *static_cast<Slice*>(context);
    std::u32string text(slice.units, U'\0');
    const size_t item_bytes = slice.units * sizeof(char32_t);
    for (size_t i = begin; i < end; ++i) {
        std::memcpy(text.data(), slice.data + i * item_bytes, item_bytes);
        if constexpr (std::endian::native == std::endian::big)
            for (char32_t& c : text) c = static_cast<char32_t>(__builtin_bswap32(static_cast<uint32_t>(c)));
        size_t length = slice.units;
        while (length > 0 && text[length - 1] == U'\0') --length;  // the padding NumPy drops
        slice.records[i] = parse_record(text.data(), text.data() + length, slice.limits);
    }
}

void parse_slice(Slice* slice) {
    slice->records.resize(slice->count);
    parallel_for(slice->count, 2, worker_threads(), parse_elements, slice);
}

// Parses a slice on a worker thread, so that the next slice can be inflated
// meanwhile; join() hands back what the parse raised, if anything. Without
// a worker, join() parses the slice itself.
class BackgroundParse {
  public:
    explicit BackgroundParse(Slice& slice) : batch_(1, 2, run, &slice) {}
    void join() {
        core::without_gil([this] { batch_.wait(); });
    }

  private:
    static void run(void* slice, size_t) { parse_slice(static_cast<Slice*>(slice)); }
    Batch batch_;  // its destructor waits for the parse: the worker never needs the GIL
};

py::object read_slice(const py::object& member, size_t count, size_t units) {
    const size_t wanted = count * units * sizeof(char32_t);
    py::object data = member.attr("read")(wanted);
    const size_t got = static_cast<size_t>(py::len(data));
    if (got != wanted)
        throw py::value_error("Failed to read all data for array. Expected " + std::to_string(wanted) +
                              " bytes, got " + std::to_string(got) + ".");
    return data;
}

enum class Absorbed { Ok, NeedsPython };

// Takes the parsed records of a slice into the corpus, in order. A text the
// native reader left undecided goes to json.loads: its error is the file's
// error; if it accepts the text, the file needs the Python reader.
Absorbed absorb(Corpus& corpus, Slice& slice) {
    corpus.records += slice.count;
    for (ParsedRecord& record : slice.records) {
        switch (record.kind) {
            case ParsedRecord::Kind::Skipped:
                break;
            case ParsedRecord::Kind::Valid:
                corpus.rows.push_back(std::move(record.row));
                break;
            case ParsedRecord::Kind::NeedsPython:
                return Absorbed::NeedsPython;
            case ParsedRecord::Kind::Failed: {
                py::object text = py::reinterpret_steal<py::object>(PyUnicode_FromKindAndData(
                    PyUnicode_4BYTE_KIND, record.raw.data(), static_cast<Py_ssize_t>(record.raw.size())));
                if (!text) throw py::error_already_set();
                core::import_attr("json", "loads")(text);
                return Absorbed::NeedsPython;
            }
        }
    }
    return Absorbed::Ok;
}

// Reads the whole text array, parsing each slice while the next is inflated.
std::shared_ptr<const Corpus> read_text_array(const py::object& member, const TextArray& array) {
    Corpus corpus;
    const size_t per_slice = std::max<size_t>(1, kSliceBytes / (array.units * sizeof(char32_t)));
    // A record is left to json.loads where json.loads, called here, would refuse it.
    const core::json::Limits limits = core::json::interpreter_limits();
    size_t remaining = array.count;
    // Inflates the next slice (if any is left) into `slice`; `data` keeps its bytes alive.
    auto take_slice = [&](Slice& slice, py::object& data) {
        if (remaining == 0) return;
        slice.count = std::min(per_slice, remaining);
        slice.units = array.units;
        slice.limits = limits;
        data = read_slice(member, slice.count, array.units);
        slice.data = PyBytes_AS_STRING(data.ptr());
        remaining -= slice.count;
    };
    py::object current_data;
    Slice current;
    take_slice(current, current_data);
    while (current.count > 0) {
        Slice next;
        py::object next_data;
        {
            BackgroundParse parsing(current);
            take_slice(next, next_data);
            parsing.join();
        }
        if (absorb(corpus, current) == Absorbed::NeedsPython) return nullptr;
        current = std::move(next);
        current_data = std::move(next_data);
    }
    // Read to the end, so that zipfile checks the member's CRC.
    while (py::len(member.attr("read")(size_t{1} << 20)) > 0) {
    }
    corpus.finish();
    return std::make_shared<const Corpus>(std::move(corpus));
}

bool is_zip_magic(const std::string& lead) {
    return lead.compare(0, 4, "PK\x03\x04", 4) == 0 || lead.compare(0, 4, "PK\x05\x06", 4) == 0;
}

// The native corpus of an open file, or nullptr when NumPy must read it.
std::shared_ptr<const Corpus> read_native(const py::object& file) {
    std::string lead = bytes_of(file.attr("read")(6));
    if (lead.size() < 4 || !is_zip_magic(lead))
        throw py::value_error("not an .npz archive (NumPy's compressed array archive)");
    file.attr("seek")(0);
    py::object archive = core::import_attr("zipfile", "ZipFile")(file);
    Closing archive_closing(archive);
    py::list names = archive.attr("namelist")();
    // NumPy's own lookup: a member named exactly "data", else "data.npy".
    const char* member_name = names.contains("data")       ? "data"
                              : names.contains("data.npy") ? "data.npy"
                                                           : nullptr;
    if (member_name == nullptr) return nullptr;
    py::object member = archive.attr("open")(member_name);
    Closing member_closing(member);
    std::optional<TextArray> array = read_text_array_header(member);
    if (!array) return nullptr;
    std::shared_ptr<const Corpus> corpus = read_text_array(member, *array);
    member_closing.close();
    archive_closing.close();
    return corpus;
}

// ---- building returned chunks ------------------------------------------------

}  // namespace

LoadedCorpus load_corpus(const py::object& cache_object, const py::object& path) {
    // Held for the whole call: the file is parsed without the GIL, and a
    // host may replace _CORPUS_CACHE meanwhile.
    py::object held = cache_object;
    CorpusCache& cache = held.cast<CorpusCache&>();
    py::module_::import("numpy");  // the archive format is NumPy's: retrieval needs it installed
    LoadedCorpus loaded;
    if (std::optional<FileKey> key = identify_by_name(path); key && cache.lookup(*key, loaded)) return loaded;
    // Read through the file object the archive reader needs; its own
    // identity is the one cached (the file may have changed meanwhile).
    py::object file = core::import_attr("io", "open")(path, "rb");
    Closing file_closing(file);
    const FileKey key = identify(file, path);
    if (cache.lookup(key, loaded)) return loaded;
    loaded.corpus = read_native(file);
    file_closing.close();
    if (loaded.corpus) loaded.numbers = std::make_shared<ReturnedNumbers>(loaded.corpus->dim);
    cache.store(key, loaded);
    return loaded;
}

py::dict build_chunk(const LoadedCorpus& loaded, size_t index, double similarity) {
    const Row& row = loaded.corpus->rows[index];
    core::json::PythonValues values;
    // The text was made from a record the reader accepted: no limit applies again.
    const bool read = core::json::read_document(row.rest.data(), row.rest.data() + row.rest.size(),
                                                core::json::Limits{}, values);
    py::object record = values.take();
    if (!read || !PyDict_CheckExact(record.ptr()))
        throw std::runtime_error("zorvane: a cached chunk record could not be rebuilt");
    py::dict chunk = py::reinterpret_borrow<py::dict>(record);
    chunk["embedding"] = loaded.numbers->list_of(row, index);
    chunk["similarity"] = py::float_(similarity);
    return chunk;
}

}  // namespace zorvane::agents::knowledge
