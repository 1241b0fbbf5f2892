// A file replaced in one step through a new temporary beside it.
//
// The temporary is created in the target's folder under a fresh random name
// (".<name>.<16 hex digits>.tmp") with O_CREAT|O_EXCL|O_NOFOLLOW, so no
// existing file, hard link or symbolic link is ever opened for writing,
// whatever another process puts beside the target. It takes the replaced
// file's permission bits (and owner and group, where the process may set
// them), is synced and renamed onto the target, then the folder is synced so
// the rename survives a power cut; until then the target is untouched, and a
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
#include <sys/stat.h>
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
    // Gives the temporary the replaced file's mode and owner, syncs and
    // closes it, renames it onto the target and syncs the folder.
    void commit();
    // After commit: the committed file's device, inode, size and
    // modification time.
    const struct stat& committed() const { return written_; }

  private:
    [[noreturn]] void fail(int err) const;
    void refuse_unusable_target() const;
    void take_mode_of_target() const;

    std::string target_, name_, temporary_;
    int dir_ = -1;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool owned_ = true;  // the temporary's name still names the file made here
    bool committed_ = false;
    struct stat written_{};
};

// ---- the plain POSIX helpers of the file layer (GIL not needed) ----

// All of `data`, at the descriptor's position (or at `offset`, when not
// negative); false with errno set on failure.
bool write_all(int fd, const char* data, size_t size, off_t offset = -1);

// The folder part of a path ("." for a bare name, "/" at the root).
std::string folder_of(const std::string& path);

// The fallback for a folder that takes no new file: `path` (a regular file,
// not a link) rewritten where it is, space reserved first so a full disk
// fails before the old content is touched, then truncated and synced. Not
// atomic. Answers 0 or the errno (ENOENT becomes `absent_err`: there is no
// file to rewrite); `written`, when given, receives the file's state after.
int rewrite_in_place(const std::string& path, std::string_view data, int absent_err,
                     struct stat* written = nullptr);

// An advisory lock (flock) held for the object's life on ".<name>.lock"
// beside `target`, a companion that is made once (O_CREAT|O_NOFOLLOW, the
// target's permission bits, owner-only without one) and never deleted, so
// every process that rewrites the target excludes the others. Where the
// folder takes no new file and holds no lock file, the target itself is
// locked (only rewritten in place there, so it keeps its inode); where
// neither can be opened, nothing is locked (`held()` false) and the write
// that follows meets the folder's refusal itself. The wait blocks: take it
// with the GIL released. A thread already holding the lock on the same
// target (a write nested in a write) is not made to wait for itself.
class FileLock {
  public:
    explicit FileLock(const std::string& target);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0 || nested_; }

  private:
    void release();

    int fd_ = -1;
    pid_t pid_ = 0;
    bool nested_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Removes the temporaries of `target` (".<name>.<16 hex digits>.tmp", regular
// files only, through the folder's descriptor, links never followed) that a
// write killed before its commit left behind. Only under the target's
// FileLock: a temporary of a write in progress elsewhere would go too. A
// folder that cannot be listed is passed over.
void remove_stale_temporaries(const std::string& target);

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
