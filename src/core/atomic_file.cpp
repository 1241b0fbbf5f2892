#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "core/errors.hpp"
#include "core/gil.hpp"
#include "core/module.hpp"

namespace zorvane::core {
namespace {

// Room for the temporary's decorations within the 255 bytes of a name.
constexpr size_t kMaxNamePart = 200;

std::string random_hex() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (errno != EINTR) {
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

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The extended attributes of `from` onto `to`, as shutil.copy2 copies them:
// a file system without them, or one refusing a name, is passed over.
bool copy_xattrs(int from, int to) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP || errno == ENODATA;
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got < 0) return errno == ENOTSUP || errno == ERANGE;
    names.resize(static_cast<size_t>(got));
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0) continue;
        std::string value(static_cast<size_t>(length), '\0');
        const ssize_t read = ::fgetxattr(from, name, value.data(), value.size());
        if (read < 0) continue;
        if (::fsetxattr(to, name, value.data(), static_cast<size_t>(read), 0) != 0 && errno != ENOTSUP &&
            errno != EPERM && errno != EACCES && errno != EINVAL && errno != ENODATA)
            return false;
    }
    return true;
}

FileError not_regular(const std::string& path) {
    return {0, path, path + " is not a regular file"};
}

}  // namespace

AtomicFile::AtomicFile(std::string target, mode_t mode)
    : target_(std::move(target)), name_(name_of(target_)) {
    const std::string folder = folder_of(target_);
    if (name_.empty() || name_ == "." || name_ == "..") throw not_regular(target_);
    // O_PATH: a folder one may write in but not list still takes the temporary.
    dir_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) throw FileError{errno, folder, {}};
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary_ = "." + name_.substr(0, kMaxNamePart) + "." + random_hex() + ".tmp";
        fd_ = ::openat(dir_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) break;
        err = errno;
        if (err != EEXIST && err != EINTR) break;  // only a taken name is tried again
    }
    struct stat made{};
    if (fd_ >= 0 && ::fstat(fd_, &made) == 0) {
        dev_ = made.st_dev;
        ino_ = made.st_ino;
        return;
    }
    if (fd_ >= 0) {
        err = errno;
        ::close(fd_);
        ::unlinkat(dir_, temporary_.c_str(), 0);
    }
    ::close(dir_);
    throw FileError{err, folder, {}};
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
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
        if (errno == ELOOP) throw not_regular(source);
        throw FileError{errno, source, {}};
    }
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{in};
    struct stat st{};
    if (::fstat(in, &st) != 0) throw FileError{errno, source, {}};
    if (!S_ISREG(st.st_mode)) throw not_regular(source);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError{errno, source, {}};
        }
        if (!write_all(fd_, buffer, static_cast<size_t>(n))) fail(errno);
    }
    if (!copy_xattrs(in, fd_)) fail(errno);
    if (::fchmod(fd_, st.st_mode & 07777) != 0) fail(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd_, times) != 0) fail(errno);
}

// The target may be absent or a regular file; anything else is not replaced.
void AtomicFile::refuse_unusable_target() const {
    struct stat st{};
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail(errno);
    }
    if (S_ISLNK(st.st_mode)) throw FileError{0, target_, "refusing to write through the link " + target_};
    if (!S_ISREG(st.st_mode)) throw not_regular(target_);
}

void AtomicFile::commit() {
    if (::fsync(fd_) != 0) fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    // Another process may have put something else under the temporary's name.
    struct stat now{};
    if (::fstatat(dir_, temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != dev_ ||
        now.st_ino != ino_) {
        owned_ = false;
        throw FileError{0, target_, "the temporary file beside " + target_ + " was replaced while written"};
    }
    refuse_unusable_target();
    if (::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) != 0) fail(errno);
    committed_ = true;
}

// ---- the Python layer ---------------------------------------------------------

namespace {

py::str decoded(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Runs `step` without the GIL; its FileError is raised as OSError.
template <class Step>
void natively(Step&& step) {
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
    if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, py::str("embedded null byte"));
    return out;
}

void raise_file_error(const FileError& error) {
    if (error.err == 0) raise(PyExc_OSError, decoded(error.reason));
    py::str file = decoded(error.file);
    errno = error.err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
    throw py::error_already_set();
}

void write_atomically(const py::handle& target, const std::function<void(const py::object& file)>& write,
                      const char* mode, const char* encoding) {
    std::unique_ptr<AtomicFile> file = create_beside(target);
    py::object stream = import_attr("os", "fdopen")(file->fd(), mode, py::arg("encoding") = encoding,
                                                    py::arg("closefd") = false);
    try {
        write(stream);
    } catch (...) {
        pass_forced_unwind();
        try {
            stream.attr("close")();
        } catch (...) {
            rethrow_unless_ordinary();
        }
        throw;
    }
    stream.attr("close")();  // flushes; the descriptor stays the temporary's
    commit(file);
}

void write_atomically(const py::handle& target, std::string_view bytes) {
    std::unique_ptr<AtomicFile> file = create_beside(target);
    natively([&] { file->write(bytes); });
    commit(file);
}

void copy_atomically(const py::handle& source, const py::handle& target) {
    const std::string from = fs_path(source);
    std::unique_ptr<AtomicFile> file = create_beside(target);
    natively([&] { file->copy_from(from); });
    commit(file);
}

}  // namespace zorvane::core
