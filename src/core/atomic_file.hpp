// A file replaced in one step through a new temporary beside it.
//
// The temporary is created in the target's folder under a fresh random name
// (".<name>.<16 hex digits>.tmp") with O_CREAT|O_EXCL|O_NOFOLLOW, so no
// existing file, hard link or symbolic link is ever opened for writing,
// whatever another process puts beside the target. It is written, synced
// and renamed onto the target; until then the target is untouched, and a
// temporary that is not committed is removed. A target that exists and is
// not a regular file (a link, a folder, a pipe) is refused, not replaced. The
// folder is opened once and the temporary, the checks and the rename all go
// through that descriptor, so they happen in one folder.
//
// Two layers: `AtomicFile` is plain POSIX (no Python; it may run with the GIL
// released) and throws `FileError`; the Python layer below takes path objects,
// gives the writer a Python file object, releases the GIL around the system
// calls and raises OSError as the interpreter's own file functions do.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace zorvane::core {
namespace py = pybind11;

// An error of the native layer: errno and the path it concerns, or (errno
// 0) a refusal of ours, worded in `reason`.
struct FileError {
    int err = 0;
    std::string file;
    std::string reason;
};

class AtomicFile {
  public:
    // Creates the temporary beside `target` (a path in the file system's
    // encoding); `mode` as open() takes it, the umask applied. A folder that
    // refuses the temporary is the error's file.
    explicit AtomicFile(std::string target, mode_t mode = 0666);
    ~AtomicFile();  // not committed: the temporary is closed and removed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    // All of `data`, after what was written before.
    void write(std::string_view data);
    // The bytes, extended attributes, permission bits and access and
    // modification times of `source`, which must be a regular file (a link
    // to one is refused).
    void copy_from(const std::string& source);
    // Syncs and closes the temporary and renames it onto the target.
    void commit();

  private:
    [[noreturn]] void fail(int err) const;
    void refuse_unusable_target() const;

    std::string target_, name_, temporary_;
    int dir_ = -1;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool owned_ = true;  // the temporary's name still names the file made here
    bool committed_ = false;
};

// ---- the Python layer (GIL held) ----

// os.fsencode(path) for a str, bytes or os.PathLike; a path holding NUL
// raises ValueError("embedded null byte"), as open() does.
std::string fs_path(const py::handle& path);

// The FileError as the interpreter raises it: OSError (or its subclass for
// the errno) with the file name, or OSError(reason).
[[noreturn]] void raise_file_error(const FileError& error);

// Replaces `target` with what `write(file)` writes to `file`, a Python file
// object over the temporary opened with `mode` (and `encoding`, for text); an
// error of the writer leaves the target as it was and propagates.
void write_atomically(const py::handle& target, const std::function<void(const py::object& file)>& write,
                      const char* mode = "wb", const char* encoding = nullptr);

// Replaces `target` with `bytes`.
void write_atomically(const py::handle& target, std::string_view bytes);

// Replaces `target` with a copy of the regular file `source`: its bytes,
// extended attributes, permission bits and access and modification times
// (what shutil.copy2 copies).
void copy_atomically(const py::handle& source, const py::handle& target);

}  // namespace zorvane::core
