// Writes tuning suggestions into a client's YAML files, in place or as edited
// copies in a review folder beside them, and copies reviewed files back.
//
// The client folder (templates_root / client) is the boundary of every file
// operation: each path is resolved (links included) and must lie inside it
// before anything is read, written, copied or removed, whatever a suggestion
// or a report names. Every file written (a rewrite, a backup, a review copy,
// the report, a copy back) is a new temporary beside its target, made under a
// fresh name that cannot already exist and renamed over the target, so a
// failed write leaves the file as it was, and nothing is ever written through
// a link, whatever another process puts beside the files. Each suggestion
// gets exactly one status.
#include "core/atomic_file.hpp"
#include "core/core.hpp"
#include "core/walk.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zorvane::tuning::applier {
namespace {
namespace core = zorvane::core;
using core::Check;

constexpr const char* kReportFilename = "_suggestions_report.json";

// Statuses that carry no error text.
constexpr const char* kFolderNotFound = "error: folder not found";
constexpr const char* kFileNotFound = "skipped: file not found";
constexpr const char* kInvalidStructure = "error: invalid yaml structure";
constexpr const char* kNoChange = "skipped: no change";

// ---------------------------------------------------------------- edits

// A payload value; missing, empty or false counts as the empty text.
py::object payload_value(const py::dict& payload, const char* key) {
    py::object value = payload.attr("get")(key);
    return core::is_empty(value) ? py::object(py::str("")) : value;
}

// The value under `key` when it is a non-empty mapping; otherwise a new
// mapping stored there (a value of another kind is replaced).
py::object section(const py::dict& data, const char* key) {
    py::object current = data.attr("get")(key);
    if (PyDict_Check(current.ptr()) && !core::is_empty(current)) return current;
    py::dict fresh;
    data[key] = fresh;
    return fresh;
}

// The value under `key`, or a new list when it is missing or empty.
py::object list_value(const py::handle& mapping, const char* key) {
    py::object value = mapping.attr("get")(key);
    return core::is_empty(value) ? py::object(py::list()) : value;
}

// Containment is the container's own `in`; appending fails for a non-list.
void append_missing(const py::handle& container, const py::handle& item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) container.attr("append")(item);
}

void add_triage_keyword(const py::dict& data, const py::dict& payload) {
    py::object target = payload_value(payload, "target_agent");
    py::object keyword = payload_value(payload, "keyword").attr("strip")();
    if (core::is_empty(target) || core::is_empty(keyword)) return;
    py::object agents = section(data, "keywords");
    py::object entry = agents.attr("get")(target);
    if (PyDict_Check(entry.ptr())) {
        py::object keywords = list_value(entry, "keywords");
        append_missing(keywords, keyword);
        entry[py::str("keywords")] = keywords;
    } else if (PyList_Check(entry.ptr())) {
        append_missing(entry, keyword);
    } else {
        py::list only;
        only.append(keyword);
        agents[target] = only;
    }
}

void add_escalation_trigger(const py::dict& data, const py::dict& payload) {
    py::object phrase = payload_value(payload, "trigger_phrase").attr("strip")();
    if (core::is_empty(phrase)) return;
    py::object triggers = section(data, "triggers");
    py::object explicit_request = list_value(triggers, "explicit_request");
    // A single text under explicit_request is the client's own shape: left alone.
    if (PyList_Check(explicit_request.ptr())) {
        const int found = PySequence_Contains(explicit_request.ptr(), phrase.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) {
            explicit_request.attr("append")(phrase);
            triggers[py::str("explicit_request")] = explicit_request;
        }
    }
    data["triggers"] = triggers;
}

py::object apply_add_triage_keyword(core::Args& a) {
    add_triage_keyword(a.dict("data"), a.dict("payload"));
    return py::none();
}

py::object apply_add_escalation_trigger(core::Args& a) {
    add_escalation_trigger(a.dict("data"), a.dict("payload"));
    return py::none();
}

// True when the change type has an edit and it ran (changed or not).
py::object apply_suggestion_to_data(core::Args& a) {
    py::dict data = a.dict("data");
    py::object suggestion = a["suggestion"];
    py::object change_type = suggestion.attr("change_type");
    py::object payload = suggestion.attr("payload");
    if (core::is_empty(payload)) payload = py::dict();
    const char* edit = nullptr;
    if (change_type.equal(py::str("add_triage_keyword")))
        edit = "_apply_add_triage_keyword";
    else if (change_type.equal(py::str("add_escalation_trigger")))
        edit = "_apply_add_escalation_trigger";
    if (!edit) return py::bool_(false);
    a.late(edit)(data, payload);
    return py::bool_(true);
}

// ---------------------------------------------------------------- paths

py::object join(const py::handle& folder, const py::handle& name) {
    PyObject* joined = PyNumber_TrueDivide(folder.ptr(), name.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

// The truth of a no-argument predicate method such as Path.is_dir.
bool holds(const py::handle& obj, const char* predicate) {
    return !core::is_empty(obj.attr(predicate)());
}

// The file's name with `suffix` appended, in the same folder.
py::object sibling(const py::object& path, const char* suffix) {
    return path.attr("with_name")(core::concat_of(path.attr("name"), suffix));
}

// `client` and `suggested_subdir` name one folder each: a separator, "."
// or ".." would move every path of the call elsewhere (the templates root
// itself, for a review folder that is then removed).
void require_folder_name(const py::str& value, const char* param) {
    const std::string text = core::utf8(value);
    const bool plain = !text.empty() && text != "." && text != ".." && text.find('\0') == std::string::npos &&
                       py::object(core::import_attr("pathlib", "PurePath")(value).attr("name")).equal(value);
    if (!plain)
        throw py::value_error(std::string("Argument '") + param + "' must be a single folder name, not " +
                              core::utf8(py::repr(value)));
}

// Resolved `path` when it lies strictly inside the resolved `root`.
std::optional<py::object> resolved_inside(const py::object& path, const py::object& root) {
    py::object resolved = path.attr("resolve")();
    if (resolved.equal(root) || core::is_empty(resolved.attr("is_relative_to")(root))) return std::nullopt;
    return resolved;
}

[[noreturn]] void raise_os_error(const py::object& message) {
    core::raise(PyExc_OSError, message);
}

py::object require_inside(const py::object& path, const py::object& root) {
    if (auto resolved = resolved_inside(path, root)) return *resolved;
    raise_os_error(core::concat_of(py::str(path), " lies outside ", py::str(root)));
}

// A link as a copy's destination is refused before anything is done for it
// (the writes themselves refuse one too).
void refuse_link(const py::object& path) {
    if (holds(path, "is_symlink"))
        raise_os_error(core::concat_of("refusing to write through the link ", py::str(path)));
}

// The client folder and, once it exists, its resolved form: the boundary.
struct ClientFolder {
    py::object path;
    py::object root;  // resolved; empty when the folder does not exist
};

ClientFolder client_folder(const py::object& templates_root, const py::str& client) {
    py::object path = join(templates_root, client);
    if (!holds(path, "is_dir")) return {path, py::object()};
    return {path, path.attr("resolve")()};
}

// The review folder must lie inside the client folder (a link may not lead
// it out): it is written into and may be removed as a whole.
py::object review_root(const py::object& review, const py::object& client_root) {
    if (auto resolved = resolved_inside(review, client_root)) return *resolved;
    throw py::value_error("review folder " + core::utf8(py::str(review)) +
                          " lies outside the client folder " + core::utf8(py::str(client_root)));
}

// The suggestion's file, resolved, when it exists inside the client folder;
// a place outside it counts as a file that does not exist. Existence is
// tested first: a name the system cannot use (a NUL, an unencodable
// character, a link loop) names no existing file.
std::optional<py::object> client_file(const ClientFolder& folder, const py::handle& yaml_file) {
    py::object path = join(folder.path, yaml_file);
    if (!holds(path, "exists")) return std::nullopt;
    return resolved_inside(path, folder.root);
}

// ---------------------------------------------------------------- files

py::object open_utf8(const py::object& path, const char* mode) {
    return core::import_attr("builtins", "open")(path, mode, py::arg("encoding") = "utf-8");
}

// Runs `body(file)` and closes the file on every path, as `with` would.
template <class Body>
py::object with_file(const py::object& path, const char* mode, Body&& body) {
    py::object file = open_utf8(path, mode);
    py::object result;
    try {
        result = body(file);
    } catch (...) {
        core::pass_forced_unwind();
        try {
            file.attr("close")();
        } catch (...) {
            core::rethrow_unless_ordinary();
        }
        throw;
    }
    file.attr("close")();
    return result;
}

// An empty document (or any empty top level) reads as an empty mapping. Only
// a regular file is read (opening a pipe would wait for a writer).
py::object load_yaml(const py::object& path) {
    if (!holds(path, "is_file")) raise_os_error(core::concat_of(py::str(path), " is not a regular file"));
    py::object data =
        with_file(path, "r", [](const py::object& f) { return core::import_attr("yaml", "safe_load")(f); });
    return core::is_empty(data) ? py::object(py::dict()) : data;
}

void replace_write(const py::object& target, const py::object& data) {
    py::object dump = core::import_attr("yaml", "safe_dump");
    core::write_atomically(
        target,
        [&](const py::object& f) {
            dump(data, f, py::arg("allow_unicode") = true, py::arg("default_flow_style") = false,
                 py::arg("sort_keys") = false);
        },
        "w", "utf-8");
}

// Runs `step`; an ordinary error becomes its text (cancellation and exit
// requests pass).
template <class Step>
std::optional<py::str> error_text(Step&& step) {
    try {
        step();
        return std::nullopt;
    } catch (...) {
        core::rethrow_unless_ordinary();
        return core::current_exception_text();
    }
}

py::str error_status(const py::str& text) {
    return core::concat_of("error: ", text);
}

// Applies one suggestion to `data`; true only when the data changed, so an
// edit that finds its keyword already present writes nothing.
bool edit_changes(core::Args& a, const py::object& data, const py::handle& suggestion) {
    py::object before = core::import_attr("copy", "deepcopy")(data);
    if (core::is_empty(a.late("_apply_suggestion_to_data")(data, suggestion))) return false;
    return !data.equal(before);
}

// ---------------------------------------------------------------- in place

class InPlace {
  public:
    InPlace(core::Args& a, ClientFolder folder)
        : a_(a), folder_(std::move(folder)), dry_run_(a.truth("dry_run")), backup_(a.truth("backup")) {}

    py::str apply(const py::handle& suggestion) {
        auto path = client_file(folder_, suggestion.attr("yaml_file"));
        if (!path) return py::str(kFileNotFound);
        py::str status;
        auto failure = error_text([&] { status = apply_to(*path, suggestion); });
        return failure ? error_status(*failure) : status;
    }

  private:
    py::str apply_to(const py::object& path, const py::handle& suggestion) {
        py::object data = load_yaml(path);
        if (!PyDict_Check(data.ptr())) return py::str(kInvalidStructure);
        if (!edit_changes(a_, data, suggestion)) return py::str(kNoChange);
        if (dry_run_) return py::str("dry_run");
        back_up_once(path);
        replace_write(path, data);
        return py::str("applied");
    }

    // One backup per file per call, taken before its first write, so it
    // keeps the original however many suggestions the file receives.
    void back_up_once(const py::object& path) {
        if (!backup_ || backed_up_.contains(path)) return;
        core::copy_atomically(path, sibling(path, ".bak"));
        backed_up_.add(path);
    }

    core::Args& a_;
    ClientFolder folder_;
    bool dry_run_;
    bool backup_;
    py::set backed_up_;
};

py::object pair(const py::handle& suggestion, const py::object& status) {
    return py::make_tuple(suggestion, status);
}

py::object apply_suggestions(core::Args& a) {
    py::str client = a.str("client");
    require_folder_name(client, "client");
    py::list suggestions = a.list("suggestions");
    ClientFolder folder = client_folder(a["templates_root"], client);
    py::list results;
    if (!folder.root) {
        for (py::handle s : core::each(suggestions)) results.append(pair(s, py::str(kFolderNotFound)));
        return results;
    }
    InPlace applier(a, folder);
    for (py::handle s : core::each(suggestions)) results.append(pair(s, applier.apply(s)));
    return results;
}

// ---------------------------------------------------------------- review folder

py::object report_entry(const py::handle& suggestion) {
    py::dict entry;
    for (const char* field : {"yaml_file", "agent_name", "change_type", "reason", "payload"})
        entry[field] = suggestion.attr(field);
    return entry;
}

// Suggestions by file name, files in order of first appearance.
py::dict group_by_file(const py::list& suggestions) {
    py::dict groups;
    for (py::handle s : core::each(suggestions)) {
        py::object file = s.attr("yaml_file");
        if (!groups.contains(file)) groups[file] = py::list();
        groups[file].cast<py::list>().append(s);
    }
    return groups;
}

class ReviewWriter {
  public:
    ReviewWriter(core::Args& a, ClientFolder folder, py::object review)
        : a_(a), folder_(std::move(folder)), review_(std::move(review)) {}

    // Records one status per suggestion of the group; the report learns
    // about the group only once its review copy is written.
    void write_group(const py::handle& file, const py::list& group) {
        auto path = client_file(folder_, file);
        if (!path) return record_all(group, py::str(kFileNotFound));
        std::vector<py::object> statuses;
        py::list entries;
        auto failure = error_text([&] { statuses = edit_group(*path, file, group, entries); });
        if (failure) return record_all(group, error_status(*failure));
        for (size_t i = 0; i < statuses.size(); ++i) per_suggestion.append(pair(group[i], statuses[i]));
        for (py::handle entry : entries) reported.append(entry);
    }

    py::list written_files;
    py::list reported;
    py::list per_suggestion;

  private:
    std::vector<py::object> edit_group(const py::object& path, const py::handle& file, const py::list& group,
                                       py::list& entries) {
        py::object data = load_yaml(path);
        if (!PyDict_Check(data.ptr()))
            return std::vector<py::object>(py::len(group), py::str(kInvalidStructure));
        std::vector<py::object> statuses;
        for (py::handle s : core::each(group)) {
            const bool changed = edit_changes(a_, data, s);
            statuses.push_back(py::str(changed ? "written" : kNoChange));
            if (changed) entries.append(report_entry(s));
        }
        if (py::len(entries) == 0) return statuses;
        replace_write(require_inside(join(review_, file), review_), data);
        written_files.append(file);
        return statuses;
    }

    void record_all(const py::list& group, const py::object& status) {
        for (py::handle s : group) per_suggestion.append(pair(s, status));
    }

    core::Args& a_;
    ClientFolder folder_;
    py::object review_;
};

py::str utc_now_iso() {
    py::object datetime = core::import("datetime");
    return datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc")).attr("isoformat")();
}

// Serialised first, so a payload that JSON cannot hold leaves no half report.
void write_report(const py::object& path, const py::dict& report) {
    py::object text =
        core::import_attr("json", "dumps")(report, py::arg("indent") = 2, py::arg("ensure_ascii") = false);
    core::write_atomically(path, [&](const py::object& f) { f.attr("write")(text); }, "w", "utf-8");
}

py::dict review_result(const py::object& review, const py::list& written, const py::object& report_path,
                       const py::list& per_suggestion) {
    py::dict result;
    result["suggested_folder"] = review;
    result["written_files"] = written;
    result["report_path"] = report_path;
    result["per_suggestion"] = per_suggestion;
    return result;
}

py::object write_suggestions_to_folder(core::Args& a) {
    py::str client = a.str("client");
    require_folder_name(client, "client");
    py::list suggestions = a.list("suggestions");
    py::str subdir = a.str("suggested_subdir");
    require_folder_name(subdir, "suggested_subdir");
    ClientFolder folder = client_folder(a["templates_root"], client);
    py::object review = join(folder.path, subdir);
    py::object report_path = join(review, py::str(kReportFilename));
    if (!folder.root) {
        py::list per;
        for (py::handle s : core::each(suggestions)) per.append(pair(s, py::str(kFolderNotFound)));
        return review_result(review, py::list(), report_path, per);
    }
    py::object root = review_root(review, folder.root);
    py::dict groups = group_by_file(suggestions);
    review.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    ReviewWriter writer(a, folder, root);
    for (auto [file, group] : core::each_entry(groups)) writer.write_group(file, group.cast<py::list>());

    py::dict report;
    report["generated_at"] = utc_now_iso();
    report["client"] = client;
    report["suggested_folder"] = py::str(review);
    report["written_files"] = writer.written_files;
    report["suggestions"] = writer.reported;
    write_report(join(root, py::str(kReportFilename)), report);
    return review_result(review, writer.written_files, report_path, writer.per_suggestion);
}

// ---------------------------------------------------------------- copy-back

// The files the review folder's report says were written by the last run:
// only those are copied back, not whatever else lies in the folder.
py::list reported_files(const py::object& review) {
    // Read only when it resolves inside the review folder: a link may not
    // lead the read elsewhere.
    py::object path = require_inside(join(review, py::str(kReportFilename)), review);
    py::object report =
        with_file(path, "r", [](const py::object& f) { return core::import_attr("json", "load")(f); });
    py::object files =
        PyDict_Check(report.ptr()) ? report.attr("get")("written_files") : py::object(py::none());
    if (!PyList_Check(files.ptr())) throw py::value_error("the report holds no list of written files");
    return files;
}

// Only YAML files are copied back, by their exact suffix (".YAML" is not one).
bool yaml_named(const py::handle& name) {
    py::object suffix = core::import_attr("pathlib", "PurePath")(name).attr("suffix");
    return suffix.equal(py::str(".yaml")) || suffix.equal(py::str(".yml"));
}

class CopyBack {
  public:
    CopyBack(ClientFolder folder, py::object review)
        : folder_(std::move(folder)), review_(std::move(review)) {}

    // Copies one reviewed file over the client's, backing the original up
    // first; neither side may be a link.
    void copy(const py::handle& name) {
        if (!PyUnicode_Check(name.ptr())) throw py::type_error("not a file name");
        py::object source = join(review_, name);
        if (holds(source, "is_symlink") || !holds(source, "is_file"))
            raise_os_error(core::concat_of(py::str(source), " is not a regular file"));
        source = require_inside(source, review_);
        py::object target = join(folder_.root, name);
        refuse_link(target);
        target = require_inside(target, folder_.root);
        if (holds(target, "exists") && !backed_up_.contains(target)) {
            core::copy_atomically(target, sibling(target, ".bak"));
            backed_up_.add(target);
        }
        core::copy_atomically(source, target);
    }

  private:
    ClientFolder folder_;
    py::object review_;
    py::set backed_up_;
};

py::object replace_originals_with_suggested(core::Args& a) {
    py::str client = a.str("client");
    require_folder_name(client, "client");
    py::str subdir = a.str("suggested_subdir");
    require_folder_name(subdir, "suggested_subdir");
    const bool remove_after = a.truth("remove_suggested_after");
    ClientFolder folder = client_folder(a["templates_root"], client);
    py::object review = join(folder.path, subdir);
    py::list replaced, errors;
    py::dict result;
    result["replaced_files"] = replaced;
    result["errors"] = errors;
    if (!folder.root || !holds(review, "is_dir")) {
        errors.append(py::str("suggested folder not found"));
        return result;
    }
    py::object root = review_root(review, folder.root);
    py::list names;
    if (auto failure = error_text([&] { names = reported_files(root); })) {
        errors.append(core::concat_of(kReportFilename, ": ", *failure));
        return result;
    }
    CopyBack copier(folder, root);
    for (py::handle name : core::each(names)) {
        if (py::str(kReportFilename).equal(name)) continue;
        if (PyUnicode_Check(name.ptr()) && !yaml_named(name)) continue;
        if (auto failure = error_text([&] { copier.copy(name); }))
            errors.append(core::concat_of(py::str(name), ": ", *failure));
        else
            replaced.append(name);
    }
    // A failed copy keeps the folder: removing it would lose that file's edits.
    if (remove_after && py::len(replaced) > 0 && py::len(errors) == 0) {
        if (auto failure = error_text([&] { core::import_attr("shutil", "rmtree")(review); }))
            errors.append(core::concat_of("remove_suggested_after: ", *failure));
    }
    return result;
}

// ---------------------------------------------------------------- specs

const core::FunctionSpec apply_add_triage_keyword_spec{
    "_apply_add_triage_keyword",
    {{"data", Check::Dict, "Dict[str, Any]"}, {"payload", Check::Dict, "Dict[str, Any]"}},
    "None",
    "Add a keyword to keywords[target_agent] (a list, or a mapping with its own keywords list)."};

const core::FunctionSpec apply_add_escalation_trigger_spec{
    "_apply_add_escalation_trigger",
    {{"data", Check::Dict, "Dict[str, Any]"}, {"payload", Check::Dict, "Dict[str, Any]"}},
    "None",
    "Add a phrase to triggers.explicit_request."};

const core::FunctionSpec apply_suggestion_to_data_spec{
    "_apply_suggestion_to_data",
    {{"data", Check::Dict, "Dict[str, Any]"}, {"suggestion", Check::Any, "Suggestion"}},
    "bool",
    "Apply one suggestion to loaded YAML data in place; True when its change type has an edit."};

const core::FunctionSpec apply_suggestions_spec{
    "apply_suggestions",
    {{"client", Check::Str, "str"},
     {"suggestions", Check::List, "List[Suggestion]"},
     {"templates_root", Check::Any, "Path"},
     {"dry_run", Check::Bool, "bool", "True"},
     {"backup", Check::Bool, "bool", "True"}},
    "List[Tuple[Suggestion, str]]",
    "Apply suggestions to client YAML files under templates_root / client."};

const core::FunctionSpec write_suggestions_to_folder_spec{
    "write_suggestions_to_folder",
    {{"client", Check::Str, "str"},
     {"suggestions", Check::List, "List[Suggestion]"},
     {"templates_root", Check::Any, "Path"},
     {"suggested_subdir", Check::Str, "str", "'_suggested'"}},
    "Dict[str, Any]",
    "Write modified YAMLs to a suggested subfolder for user review. Originals are unchanged."};

const core::FunctionSpec replace_originals_with_suggested_spec{
    "replace_originals_with_suggested",
    {{"client", Check::Str, "str"},
     {"templates_root", Check::Any, "Path"},
     {"suggested_subdir", Check::Str, "str", "'_suggested'"},
     {"remove_suggested_after", Check::Bool, "bool", "False"}},
    "Dict[str, Any]",
    "Copy YAML files from client/suggested_subdir to client/, overwriting originals.\n\n"
    "Does not copy the report file. Call after user has reviewed the suggested folder."};

void define(core::Module& m) {
    m.py().doc() =
        "Applier: read client YAML, apply Suggestion changes, write back with optional backup and "
        "dry_run.\n\n"
        "Also supports writing to a suggested folder for user review and replace_originals_with_suggested.";
    m.constant("yaml", core::import("yaml"));
    m.import_from("pathlib", "Path");
    m.import_from("typing", "Any");
    m.import_from("typing", "Dict");
    m.import_from("typing", "List");
    m.import_from("typing", "Tuple");
    m.import_from("zorvane.tuning.suggestions", "Suggestion");
    m.constant("REPORT_FILENAME", py::str(kReportFilename));
    m.function(apply_add_triage_keyword_spec, apply_add_triage_keyword);
    m.function(apply_add_escalation_trigger_spec, apply_add_escalation_trigger);
    m.function(apply_suggestion_to_data_spec, apply_suggestion_to_data);
    m.function(apply_suggestions_spec, apply_suggestions);
    m.function(write_suggestions_to_folder_spec, write_suggestions_to_folder);
    m.function(replace_originals_with_suggested_spec, replace_originals_with_suggested);
}

}  // namespace
}  // namespace zorvane::tuning::applier

ZORVANE_MODULE(applier, zorvane::tuning::applier::define)
