#include "disk/FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <utility>

namespace gptmend {

namespace {

struct Sharing {
    int readers = 0;
    bool writer = false;
};

// Process-wide state. Never destroyed: detached workers may still use it while the program exits.
struct FileTable {
    std::mutex mutex;
    std::map<std::string, Sharing> open;
    FaultInjector injector;
};

FileTable& Table() {
    static auto* table = new FileTable;
    return *table;
}

int Injected(FileOp op, const std::string& path) {
    // Set only while no worker runs, so reading it without the lock is safe.
    const auto& injector = Table().injector;
    return injector ? injector(op, path) : 0;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return {};
    return resolved;
}

// The canonical path of a file that may not exist yet: links resolved, the folder made absolute.
std::string CanonicalTarget(const std::string& path, int& error) {
    std::string real = RealPath(path);
    if (!real.empty()) return real;
    if (errno != ENOENT) {
        error = errno;
        return {};
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        error = EISDIR;
        return {};
    }
    std::string realFolder = RealPath(folder);
    if (realFolder.empty()) {
        error = errno;
        return {};
    }
    return realFolder == "/" ? "/" + name : realFolder + "/" + name;
}

mode_t CreationMode() {
    // The process umask, read once without changing it (umask() would race with other threads).
    static const mode_t mode = [] {
        mode_t mask = 022;
        if (FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status)) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    mask = static_cast<mode_t>(value);
                    break;
                }
            }
            std::fclose(status);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Gives the temporary file what the owner set on the file it replaces: owner and group where this
// process may, the permission bits, and the extended attributes (POSIX ACLs among them). Returns 0,
// or the errno of the step that failed.
int CopyOwnership(int tempFd, const std::string& target, const struct stat& st) {
    // Owner first: a change of owner clears set-user-ID bits, which the mode then restores.
    if (::fchown(tempFd, st.st_uid, st.st_gid) != 0 && ::fchown(tempFd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Not allowed to give the file away, nor to keep a group this process is no member of: the
        // new file stays ours, as a copy the user made would.
    }
    if (::fchmod(tempFd, st.st_mode & 07777) != 0) return errno;

    ssize_t listSize = ::listxattr(target.c_str(), nullptr, 0);
    if (listSize < 0) return errno == ENOTSUP ? 0 : errno;
    std::vector<char> names(static_cast<std::size_t>(listSize));
    listSize = ::listxattr(target.c_str(), names.data(), names.size());
    if (listSize < 0) return errno;
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(listSize); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        const ssize_t valueSize = ::getxattr(target.c_str(), name, nullptr, 0);
        if (valueSize < 0) return errno;
        value.resize(static_cast<std::size_t>(valueSize));
        if (::getxattr(target.c_str(), name, value.data(), value.size()) != valueSize) return errno ? errno : EIO;
        if (::fsetxattr(tempFd, name, value.data(), value.size(), 0) != 0) {
            // The trusted and security namespaces belong to the system (a security module labels
            // new files itself); the user's own attributes and ACLs must come along.
            const bool systemOwned = std::strncmp(name, "trusted.", 8) == 0 || std::strncmp(name, "security.", 9) == 0;
            if (!(systemOwned && (errno == EPERM || errno == ENOTSUP))) return errno;
        }
    }
    return 0;
}

// The temporary name beside target: ".<name>.XXXXXX", with the name cut so that the whole fits
// wherever the target's own name does.
std::string TemporaryPattern(const std::string& target) {
    const auto slash = target.rfind('/');
    const std::string folder = target.substr(0, slash + 1);
    const std::string name = target.substr(slash + 1);
    constexpr std::size_t Extra = 8;  // the leading dot and ".XXXXXX"
    long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = NAME_MAX;
    const std::size_t keep = std::min(name.size(), static_cast<std::size_t>(nameMax) - Extra);
    return folder + "." + name.substr(0, keep) + ".XXXXXX";
}

void Release(const std::string& key, bool writer) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.open.find(key);
    if (it == table.open.end()) return;
    if (writer) {
        it->second.writer = false;
    } else {
        --it->second.readers;
    }
    if (!it->second.writer && it->second.readers == 0) table.open.erase(it);
}

}  // namespace

void Fd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void SetFaultInjector(FaultInjector injector) {
    Table().injector = std::move(injector);
}

std::string FileErrorText(int error) {
    if (error == NotRegularFile) return "不是普通文件";
    if (error == HasHardLinks) return "文件有多个名称（硬链接）";
    return std::strerror(error);
}

File File::OpenRead(const std::string& path) {
    File file;
    if (path.empty()) {
        file.error_ = ENOENT;
        return file;
    }
    std::string key = RealPath(path);
    if (key.empty()) {
        file.error_ = errno;
        return file;
    }
    if (int injected = Injected(FileOp::OpenRead, key)) {
        file.error_ = injected;
        return file;
    }
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    if (auto it = table.open.find(key); it != table.open.end() && it->second.writer) {
        file.error_ = EBUSY;
        return file;
    }
    // O_NONBLOCK so that a FIFO or a device can't hang the open; those are refused below.
    Fd fd(::open(key.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.error_ = !fd ? errno : (S_ISDIR(st.st_mode) ? EISDIR : NotRegularFile);
        return file;
    }
    ::fcntl(fd.Get(), F_SETFL, 0);
    ++table.open[key].readers;
    file.fd_ = std::move(fd);
    file.key_ = std::move(key);
    return file;
}

File File::CreateWrite(const std::string& path, bool replace) { return Create(path, replace, nullptr); }

File File::ReplaceHeld(File&& reader) {
    File held = std::move(reader);
    if (!held || held.writing_) {
        File file;
        file.writing_ = true;
        file.error_ = EBADF;
        return file;
    }
    const std::string path = held.key_;
    File file = Create(path, true, &held);
    held.Close();  // its place in the table is gone to file, or is let go now that file failed
    return file;
}

File File::Create(const std::string& path, bool replace, File* held) {
    File file;
    file.writing_ = true;
    file.replace_ = replace;
    if (path.empty()) {
        file.error_ = ENOENT;
        return file;
    }
    int error = 0;
    std::string key = CanonicalTarget(path, error);
    if (key.empty()) {
        file.error_ = error;
        return file;
    }
    if (int injected = Injected(FileOp::Create, key)) {
        file.error_ = injected;
        return file;
    }
    struct stat st {};
    const bool replacing = ::stat(key.c_str(), &st) == 0;
    struct stat link {};
    if (!replace && (replacing || ::lstat(key.c_str(), &link) == 0)) {
        file.error_ = EEXIST;
        return file;
    }
    if (replacing && !S_ISREG(st.st_mode)) {
        file.error_ = S_ISDIR(st.st_mode) ? EISDIR : NotRegularFile;
        return file;
    }
    // Replacing a file must need the same right as overwriting it: rename() alone would replace a
    // file that its owner made read-only.
    if (replacing && ::faccessat(AT_FDCWD, key.c_str(), W_OK, AT_EACCESS) != 0) {
        file.error_ = errno;
        return file;
    }
    // A file with more than one name is refused rather than written in place: writing in place could
    // leave it half old, half new after a crash, and replacing it would split it from its other
    // names. Neither is acceptable for a partition table.
    if (replacing && st.st_nlink > 1) {
        file.error_ = HasHardLinks;
        return file;
    }
    {
        auto& table = Table();
        std::lock_guard lock(table.mutex);
        auto& sharing = table.open[key];
        // A held read handle counts only when it is of this very file (the path may name another by now).
        const int mine = held && held->key_ == key ? 1 : 0;
        if (sharing.writer || sharing.readers > mine || (held && !mine)) {
            file.error_ = EBUSY;
            return file;
        }
        sharing.writer = true;
        if (held) {
            --sharing.readers;
            held->key_.clear();
        }
    }
    file.key_ = key;
    std::string temp = TemporaryPattern(key);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        file.error_ = errno;
        Release(key, true);
        file.key_.clear();
        return file;
    }
    file.fd_.Reset(fd);
    file.tempPath_ = std::move(temp);
    if (const int error = replacing ? CopyOwnership(fd, key, st) : (::fchmod(fd, CreationMode()) != 0 ? errno : 0)) {
        file.Close();
        file.error_ = error;
    }
    return file;
}

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::move(other.fd_);
        error_ = other.error_;
        writing_ = other.writing_;
        writeFailed_ = other.writeFailed_;
        committed_ = other.committed_;
        replace_ = other.replace_;
        key_ = std::move(other.key_);
        tempPath_ = std::move(other.tempPath_);
        other.key_.clear();
        other.tempPath_.clear();
    }
    return *this;
}

File::~File() { Close(); }

std::uint64_t File::Size() const {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.Get(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool File::Seek(std::uint64_t offset) {
    return fd_ && ::lseek(fd_.Get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::size_t File::Read(void* buffer, std::size_t count) {
    if (!fd_) return 0;
    if (const int injected = Injected(FileOp::Read, key_)) {
        error_ = injected;
        return 0;
    }
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_.Get(), out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = errno;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::optional<std::size_t> File::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
    if (!fd_) {
        error_ = EBADF;
        return std::nullopt;
    }
    if (const int injected = Injected(FileOp::Read, key_)) {
        error_ = injected;
        return std::nullopt;
    }
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_.Get(), out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            return std::nullopt;
        }
        if (n == 0) break;  // the end of the file
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool File::Write(const void* buffer, std::size_t count) {
    if (!fd_ || !writing_) return false;
    if (int injected = Injected(FileOp::Write, key_)) {
        errno = error_ = injected;
        writeFailed_ = true;
        return false;
    }
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_.Get(), in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            writeFailed_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool File::Commit(Flush flush) {
    if (!fd_ || !writing_ || writeFailed_ || committed_) return false;
    const auto failed = [this](int error) {
        error_ = error;
        return false;
    };
    if (const int injected = Injected(FileOp::Sync, key_)) return failed(injected);
    if (::fsync(fd_.Get()) != 0) return failed(errno);
    if (const int injected = Injected(FileOp::Rename, key_)) return failed(injected);
    if (replace_ ? ::rename(tempPath_.c_str(), key_.c_str()) != 0
                 : ::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, key_.c_str(), RENAME_NOREPLACE) != 0)
        return failed(errno);
    committed_ = true;
    if (flush == Flush::FileOnly) return true;
    // Make the rename itself durable.
    const std::string folder = key_.substr(0, key_.rfind('/') + 1);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void File::Close() {
    if (!fd_) return;
    fd_.Reset();
    if (writing_ && !committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
    if (!key_.empty()) Release(key_, writing_);
    key_.clear();
    tempPath_.clear();
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit, int& error) {
    File file = File::OpenRead(path);
    if (!file) {
        error = file.Error();
        return std::nullopt;
    }
    if (file.Size() > limit) {
        error = EFBIG;
        return std::nullopt;
    }
    // Room for the file as it is now and one byte more, which tells a file that grew meanwhile; the
    // buffer grows with it, up to one byte past the limit.
    std::string bytes(static_cast<std::size_t>(file.Size()) + 1, '\0');
    std::size_t have = 0;
    while (true) {
        const auto got = file.ReadAt(have, bytes.data() + have, bytes.size() - have);
        if (!got) {
            error = file.Error();
            return std::nullopt;
        }
        have += *got;
        if (have < bytes.size()) break;  // the end of the file
        if (have > limit) {
            error = EFBIG;
            return std::nullopt;
        }
        bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace gptmend
