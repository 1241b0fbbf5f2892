/*
 * Replaces files by filling a temporary beside the target and renaming it into place, and keeps
 * cooperating writers apart with flock. AtomicFile opens the folder and creates the temporary when
 * constructed, write() or copy_from() fills it, and commit() syncs and renames it; without a
 * commit the destructor removes it. FileLock relies on two shared lists: the locks held by the
 * current thread, for nesting, and the lock descriptors of the process, which a forked child
 * closes. The Python functions at the end run the native steps through natively(), which carries a
 * FileError back to where the GIL is held and raises it as OSError.
 */
#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/gil.hpp"
#include "core/module.hpp"

namespace zorvane::core {
namespace {

// Room for the temporary's decorations within the 255 bytes of a name.
constexpr size_t kMaxNamePart = 200;

// Eight random bytes become sixteen digits, the length remove_stale_temporaries() looks for.
std::string random_hex() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        // May be interrupted or deliver fewer bytes than asked, so the loop continues from what it
        // has.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            // Any other failure falls back to the library's generator, which refills all eight
            // bytes.
            std::random_device device;
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
            break;
        }
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// A path ending in a slash gives an empty name, which the AtomicFile constructor refuses.
std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A companion beside the target: "." + its name (cut to fit) + suffix.
std::string companion_name(const std::string& name, const std::string& suffix) {
    // The longest use is the temporary: 1 + 200 + 1 + 16 + 4 = 222 bytes.
    return "." + name.substr(0, kMaxNamePart) + suffix;
}

// Lower case only, as random_hex() writes them.
bool is_hex_digits(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The extended attributes of `from` onto `to`, as shutil.copy2 copies them:
// a file system without them, or one refusing a name, is passed over.
bool copy_xattrs(int from, int to) {
    // A call without a buffer answers the size needed for the list of names.
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP || errno == ENODATA;
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    // ERANGE means the list grew between the two calls; the copy then goes on without the
    // attributes.
    if (got < 0) return errno == ENOTSUP || errno == ERANGE;
    names.resize(static_cast<size_t>(got));
    // The names lie end to end, each closed by a NUL: for "user.a" and "user.b" the offsets are 0
    // and 7, and 14 ends the loop.
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        // The attribute may have vanished since it was listed, or be unreadable; the others are
        // still copied.
        if (length < 0) continue;
        std::string value(static_cast<size_t>(length), '\0');
        const ssize_t read = ::fgetxattr(from, name, value.data(), value.size());
        if (read < 0) continue;
        // These errors mean that this name cannot be set here and are passed over. Another one,
        // such as a full disk, returns false with errno intact for the caller's fail(errno).
        if (::fsetxattr(to, name, value.data(), static_cast<size_t>(read), 0) != 0 && errno != ENOTSUP &&
            errno != EPERM && errno != EACCES && errno != EINVAL && errno != ENODATA)
            return false;
    }
    return true;
}

FileError not_regular(const std::string& path) {
    // The zero errno tells raise_file_error() to use the worded reason.
    return {0, path, path + " is not a regular file"};
}

}  // namespace

AtomicFile::AtomicFile(std::string target, mode_t mode)
    : target_(std::move(target)), name_(name_of(target_)) {
    const std::string folder = folder_of(target_);
    // None of these names a file that could be replaced.
    if (name_.empty() || name_ == "." || name_ == "..") throw not_regular(target_);
    // O_PATH: a folder one may write in but not list still takes the temporary.
    dir_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) throw FileError{errno, folder, {}};
    // Never readable by more than the file it replaces while it is written;
    // commit() gives it that file's exact bits.
    struct stat replaced{};
    // A target of 0640 narrows the default 0666 to 0640 from the moment the temporary exists.
    if (::fstatat(dir_, name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode))
        mode &= replaced.st_mode & 0777;
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary_ = companion_name(name_, "." + random_hex() + ".tmp");
        // O_EXCL makes a name that already exists an error instead of opening what is there.
        fd_ = ::openat(dir_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) break;
        err = errno;
        if (err != EEXIST && err != EINTR) break;  // only a taken name is tried again
    }
    struct stat made{};
    if (fd_ >= 0 && ::fstat(fd_, &made) == 0) {
        // Remembered so that commit() can tell whether the name still leads to this file.
        dev_ = made.st_dev;
        ino_ = made.st_ino;
        return;
    }
    // The destructor does not run for a constructor that throws, so the temporary and both
    // descriptors are cleaned up by hand. errno is saved first because close may change it.
    if (fd_ >= 0) {
        err = errno;
        ::close(fd_);
        ::unlinkat(dir_, temporary_.c_str(), 0);
    }
    ::close(dir_);
    throw FileError{err, folder, {}};
}

AtomicFile::~AtomicFile() {
    // commit() has already closed the descriptor and set it to -1 by the time it renames.
    if (fd_ >= 0) ::close(fd_);
    // With owned_ false the name leads to someone else's file, which must stay.
    if (!committed_ && owned_) ::unlinkat(dir_, temporary_.c_str(), 0);
    ::close(dir_);
}

void AtomicFile::fail(int err) const {
    throw FileError{err, target_, {}};
}

void AtomicFile::write(std::string_view data) {
    if (!write_all(fd_, data.data(), data.size())) fail(errno);
}

void AtomicFile::copy_from(const std::string& source) {
    // Not blocking on a pipe; a link is not followed.
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        // ELOOP is how O_NOFOLLOW reports that the last part of the path is a link.
        if (errno == ELOOP) throw not_regular(source);
        throw FileError{errno, source, {}};
    }
    // Closes the source on every way out, the throws below included.
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{in};
    struct stat st{};
    if (::fstat(in, &st) != 0) throw FileError{errno, source, {}};
    // A pipe opens at once because of O_NONBLOCK and is turned away here, before any read.
    if (!S_ISREG(st.st_mode)) throw not_regular(source);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError{errno, source, {}};
        }
        // A failed read names the source in its error, a failed write the target.
        if (!write_all(fd_, buffer, static_cast<size_t>(n))) fail(errno);
    }
    if (!copy_xattrs(in, fd_)) fail(errno);
    // Comes after the attributes: setting a user attribute needs write permission on the file, and
    // the source may be read-only.
    if (::fchmod(fd_, st.st_mode & 07777) != 0) fail(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Comes after the data, since each write would move the modification time again.
    if (::futimens(fd_, times) != 0) fail(errno);
}

// The target may be absent or a regular file; anything else is not replaced.
void AtomicFile::refuse_unusable_target() const {
    struct stat st{};
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing is there, so the rename will simply create the target.
        if (errno == ENOENT) return;
        fail(errno);
    }
    // The rename would replace the link itself and leave the file it points to unchanged.
    if (S_ISLNK(st.st_mode)) throw FileError{0, target_, "refusing to write through the link " + target_};
    if (!S_ISREG(st.st_mode)) throw not_regular(target_);
}

// The replaced file's owner and group (where this process may give them:
// EPERM is passed over) and permission bits. A set-id bit is not given to a
// file whose owner or group could not be kept.
void AtomicFile::take_mode_of_target() const {
    struct stat replaced{};
    // Without a regular file to follow, the temporary keeps the mode it has; whether the target
    // may be replaced is decided later by refuse_unusable_target().
    if (::fstatat(dir_, name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(replaced.st_mode))
        return;
    struct stat own{};
    if (::fstat(fd_, &own) != 0) fail(errno);
    mode_t bits = replaced.st_mode & 07777;
    if (own.st_uid != replaced.st_uid || own.st_gid != replaced.st_gid) {
        if (::fchown(fd_, replaced.st_uid, replaced.st_gid) != 0) {
            if (errno != EPERM) fail(errno);
            // Take a target of 04755 owned by root and a writer with uid 1000: fchown gives EPERM,
            // the set-user-id bit is dropped and the new file gets 0755.
            if (own.st_uid != replaced.st_uid) bits &= ~mode_t{S_ISUID};
            if (own.st_gid != replaced.st_gid) bits &= ~mode_t{S_ISGID};
        }
    }
    // Must follow fchown, which may clear the set-id bits.
    if (::fchmod(fd_, bits) != 0) fail(errno);
}

// Can succeed only once, as it closes the descriptor. When it throws before the rename, the target
// is unchanged and the destructor deals with the temporary.
void AtomicFile::commit() {
    take_mode_of_target();
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file. The state is recorded after owner and mode are final.
    if (::fsync(fd_) != 0 || ::fstat(fd_, &written_) != 0) fail(errno);
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again if close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    // Another process may have put something else under the temporary's name.
    struct stat now{};
    if (::fstatat(dir_, temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != dev_ ||
        now.st_ino != ino_) {
        // Keeps the destructor from deleting the file that took the name.
        owned_ = false;
        throw FileError{0, target_, "the temporary file beside " + target_ + " was replaced while written"};
    }
    // Checked right before the rename, since the target may have changed while the temporary was
    // being written.
    refuse_unusable_target();
    if (::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) != 0) fail(errno);
    // From here the temporary's name is gone and there is nothing to remove, whatever becomes of
    // the folder sync.
    committed_ = true;
    // dir_ is an O_PATH descriptor, which fsync refuses.
    const int folder = ::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target is already replaced, so a folder that cannot be opened or synced is not reported
    // as a failure.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// ---- the plain POSIX helpers ---------------------------------------------------

bool write_all(int fd, const char* data, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        // A call may write only part. With offset 0 and 4 of 10 bytes written, the next pwrite
        // takes the data from byte 4 and puts it at position 4.
        const ssize_t n = offset < 0
                              ? ::write(fd, data + done, size - done)
                              : ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/x" the slash is at 0 and the part before it would be empty, so the root is named
    // outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}

int rewrite_in_place(const std::string& path, std::string_view data, int absent_err, struct stat* written) {
    // Opened without O_TRUNC: the old content has to survive until the space is reserved.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? absent_err : errno;
    struct stat info{};
    int err = 0;
    // Used to reserve space and then to cut the file. Reserving leaves the visible length alone,
    // and file systems that cannot do it are passed over; so is the EINVAL that a size of 0 gives,
    // so empty data still empties the file.
    const auto size = static_cast<off_t>(data.size());
    if (::fstat(fd, &info) != 0) {
        err = errno;
    } else if (!S_ISREG(info.st_mode)) {
        err = EISDIR;
    } else if (const int r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
               r != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
        // A full disk ends here, before the first byte is overwritten.
        err = errno;
    } else if (!write_all(fd, data.data(), data.size(), 0) || ::ftruncate(fd, size) != 0 ||
               ::fsync(fd) != 0 || (written != nullptr && ::fstat(fd, written) != 0)) {
        // The chain stops at the first failing call, so errno is that call's. Cutting follows
        // writing: 60 new bytes over 100 old ones leave a tail of 40 to remove.
        err = errno;
    }
    // An error from close counts only if nothing failed earlier.
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// ---- the lock ------------------------------------------------------------------

namespace {

// The lock files this thread holds (device, inode): flock would make a
// nested write wait for its own thread forever.
thread_local std::vector<std::pair<dev_t, ino_t>> held_locks;

// Every descriptor holding a lock in this process. A child forked meanwhile
// closes its copies: a flock lasts while any copy of its descriptor is open,
// so a long-lived child would otherwise keep every later save waiting.
struct HeldDescriptors {
    // Guards both the list and the pid, and is held across a fork.
    std::mutex mutex;
    std::vector<int> fds;
    pid_t pid = ::getpid();
};

HeldDescriptors& held_descriptors() {
    // Built on first use. The handler before a fork takes the mutex, so no thread is halfway
    // through changing the list when it is copied; parent and child then each unlock their own.
    static HeldDescriptors* held = [] {
        auto* made = new HeldDescriptors;  // never freed: atfork handlers outlive every module
        ::pthread_atfork([] { held_descriptors().mutex.lock(); }, [] { held_descriptors().mutex.unlock(); },
                         [] {
                             HeldDescriptors& h = held_descriptors();
                             // Closed, not unlocked: parent and child share one open file, so
                             // LOCK_UN here would end the parent's lock as well.
                             for (int fd : h.fds) ::close(fd);
                             h.fds.clear();
                             // FileLock objects copied into the child keep the parent's pid, which
                             // tells release() that their descriptors are already closed.
                             h.pid = ::getpid();
                             h.mutex.unlock();
                         });
        return made;
    }();
    return *held;
}

int open_regular(const std::string& path, int flags, mode_t mode = 0) {
    // O_NONBLOCK keeps a pipe under this name from stalling the open; the type check below then
    // turns it away.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -1;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
    ::close(fd);
    return -1;
}

int open_lock_file(const std::string& target) {
    const std::string dir = folder_of(target);
    // At the root the folder is left out, giving "/.x.lock" and not "//.x.lock".
    const std::string lock = (dir == "/" ? "" : dir) + "/" + companion_name(name_of(target), ".lock");
    struct stat info{};
    // The execute bits are dropped: a target of 0755 gives a lock file of 0644, before the umask.
    const mode_t mode =
        ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_mode & 0666 : 0600;
    int fd = open_regular(lock, O_RDWR | O_CREAT, mode);
    if (fd < 0) fd = open_regular(lock, O_RDONLY);  // made by another user; flock needs no write access
    if (fd < 0) fd = open_regular(target, O_RDONLY);
    return fd;
}

}  // namespace

FileLock::FileLock(const std::string& target) : fd_(open_lock_file(target)), pid_(::getpid()) {
    struct stat info{};
    if (fd_ < 0) return;
    if (::fstat(fd_, &info) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    dev_ = info.st_dev;
    ino_ = info.st_ino;
    // Compared by device and inode, so two spellings of one path count as the same lock.
    if (std::find(held_locks.begin(), held_locks.end(), std::pair{dev_, ino_}) != held_locks.end()) {
        ::close(fd_);  // the outer write's descriptor keeps the lock
        fd_ = -1;
        nested_ = true;
        return;
    }
    HeldDescriptors& held = held_descriptors();
    {
        // Registered before the wait, so that a child forked while this thread is still waiting
        // closes its copy too.
        std::lock_guard<std::mutex> guard(held.mutex);
        held.fds.push_back(fd_);
    }
    // Waits without holding the mutex, or one blocked writer would stop every fork and every other
    // lock in the process.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        release();  // a file system without locks: written unlocked, as before
        return;
    }
    // Entered only once the lock is really held, because a nested FileLock relies on this entry
    // instead of waiting.
    held_locks.emplace_back(dev_, ino_);
}

// Closes the descriptor, unless a fork since closed this process's copy.
void FileLock::release() {
    HeldDescriptors& held = held_descriptors();
    std::lock_guard<std::mutex> guard(held.mutex);
    const auto at = std::find(held.fds.begin(), held.fds.end(), fd_);
    // In a forked child the number may by now belong to an unrelated file, so it is closed only if
    // the pid matches and the list still has it.
    if (pid_ == held.pid && at != held.fds.end()) {
        held.fds.erase(at);
        ::close(fd_);
    }
    fd_ = -1;
}

// Must run on the thread that took the lock, since held_locks is per thread. A nested lock has no
// descriptor and returns at once; the outer one has to outlive it.
FileLock::~FileLock() {
    if (fd_ < 0) return;
    const auto at = std::find(held_locks.begin(), held_locks.end(), std::pair{dev_, ino_});
    if (at != held_locks.end()) held_locks.erase(at);
    release();
}

void remove_stale_temporaries(const std::string& target) {
    const std::string name = name_of(target);
    // For "data.json" this is ".data.json.", 11 bytes, so a match is exactly 11 + 16 + 4 = 31
    // bytes long.
    const std::string prefix = companion_name(name, ".");
    constexpr std::string_view kSuffix = ".tmp";
    const int fd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // On success the stream owns the descriptor and closedir closes it; only a failure leaves it
    // to be closed here.
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view seen = entry->d_name;
        // The length is tested first, so the substr stays in range. It also spares the temporaries
        // of "a.b" when the target is "a": 25 bytes against 23.
        if (seen.size() != prefix.size() + 16 + kSuffix.size() || !seen.starts_with(prefix) ||
            !seen.ends_with(kSuffix) || !is_hex_digits(seen.substr(prefix.size(), 16)))
            continue;
        struct stat info{};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(folder);
}

// ---- the Python layer ---------------------------------------------------------

namespace {

py::str decoded(const std::string& path) {
    // Bytes that are not valid in the file system's encoding become surrogate escapes, so such a
    // path can still be shown in an error.
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Runs `step` without the GIL; its FileError is raised as OSError.
template <class Step>
void natively(Step&& step) {
    // The error is stored and raised after the lambda, because creating a Python exception needs
    // the GIL.
    FileError failure;
    bool failed = false;
    without_gil([&] {
        try {
            step();
        } catch (FileError& e) {
            failure = std::move(e);
            failed = true;
        }
    });
    if (failed) raise_file_error(failure);
}

std::unique_ptr<AtomicFile> create_beside(const py::handle& target) {
    // Calls into Python, so it comes before the GIL is released.
    const std::string path = fs_path(target);
    std::unique_ptr<AtomicFile> file;
    natively([&] { file = std::make_unique<AtomicFile>(path); });
    return file;
}

void commit(std::unique_ptr<AtomicFile>& file) {
    natively([&] { file->commit(); });
}

}  // namespace

std::string fs_path(const py::handle& path) {
    py::bytes encoded = import_attr("os", "fsencode")(path);
    std::string out = encoded;
    // The system calls stop at the first NUL, so "a\0b" would silently act on "a".
    if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, py::str("embedded null byte"));
    return out;
}

void raise_file_error(const FileError& error) {
    if (error.err == 0) raise(PyExc_OSError, decoded(error.reason));
    // Decoded before errno is set, as the Python calls made for it may change errno.
    py::str file = decoded(error.file);
    errno = error.err;
    // Picks the subclass from errno, for example FileNotFoundError for ENOENT.
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
    throw py::error_already_set();
}

void write_atomically(const py::handle& target, const std::function<void(const py::object& file)>& write,
                      const char* mode, const char* encoding) {
    std::unique_ptr<AtomicFile> file = create_beside(target);
    // With closefd false the descriptor stays with AtomicFile, which still has to sync it in
    // commit().
    py::object stream = import_attr("os", "fdopen")(file->fd(), mode, py::arg("encoding") = encoding,
                                                    py::arg("closefd") = false);
    // After a failed write the stream is closed at once; left open, it could flush its buffer
    // later into a descriptor number that has been closed or reused.
    try {
        write(stream);
    } catch (...) {
        pass_forced_unwind();
        try {
            stream.attr("close")();
        } catch (...) {
            rethrow_unless_ordinary();
        }
        // The writer's own error goes on, and unwinding destroys the AtomicFile, which removes the
        // temporary.
        throw;
    }
    stream.attr("close")();  // flushes; the descriptor stays the temporary's
    commit(file);
}

void write_atomically(const py::handle& target, std::string_view bytes) {
    std::unique_ptr<AtomicFile> file = create_beside(target);
    // Reads the bytes without the GIL, so the caller must keep their owner alive and unchanged
    // until this returns.
    natively([&] { file->write(bytes); });
    commit(file);
}

void copy_atomically(const py::handle& source, const py::handle& target) {
    // Both paths are converted while the GIL is held; the copy itself then needs no Python.
    const std::string from = fs_path(source);
    std::unique_ptr<AtomicFile> file = create_beside(target);
    natively([&] { file->copy_from(from); });
    commit(file);
}

}  // namespace zorvane::core
