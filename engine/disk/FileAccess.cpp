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
#include <random>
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

// Splits path into its folder and its last part ("" when it ends in a slash).
std::pair<std::string, std::string> FolderAndName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The path of what descriptor fd refers to, as the kernel names it.
std::string PathOfFd(int fd) {
    char resolved[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), resolved, sizeof resolved - 1);
    if (n <= 0) return {};
    return std::string(resolved, static_cast<std::size_t>(n));
}

// name inside the folder held open as dirFd, as a path that reaches it through that descriptor
// and never through the folder's name.
std::string InFolder(int dirFd, const std::string& name) { return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name; }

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
    // target is reached through the folder's descriptor, and its last part is no link (checked), so
    // the l- calls below read the file itself.
    // Owner first: a change of owner clears set-user-ID bits, which the mode then restores.
    if (::fchown(tempFd, st.st_uid, st.st_gid) != 0 && ::fchown(tempFd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Not allowed to give the file away, nor to keep a group this process is no member of: the
        // new file stays ours, as a copy the user made would.
    }
    if (::fchmod(tempFd, st.st_mode & 07777) != 0) return errno;

    ssize_t listSize = ::llistxattr(target.c_str(), nullptr, 0);
    if (listSize < 0) return errno == ENOTSUP ? 0 : errno;
    std::vector<char> names(static_cast<std::size_t>(listSize));
    listSize = ::llistxattr(target.c_str(), names.data(), names.size());
    if (listSize < 0) return errno;
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(listSize); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        const ssize_t valueSize = ::lgetxattr(target.c_str(), name, nullptr, 0);
        if (valueSize < 0) return errno;
        value.resize(static_cast<std::size_t>(valueSize));
        if (::lgetxattr(target.c_str(), name, value.data(), value.size()) != valueSize) return errno ? errno : EIO;
        if (::fsetxattr(tempFd, name, value.data(), value.size(), 0) != 0) {
            // The trusted and security namespaces belong to the system (a security module labels
            // new files itself); the user's own attributes and ACLs must come along.
            const bool systemOwned = std::strncmp(name, "trusted.", 8) == 0 || std::strncmp(name, "security.", 9) == 0;
            if (!(systemOwned && (errno == EPERM || errno == ENOTSUP))) return errno;
        }
    }
    return 0;
}

// Creates a temporary file beside name in the folder dirFd: ".<name>.XXXXXX", with the name cut so
// that the whole fits wherever the name itself does; O_EXCL|O_NOFOLLOW, so that nothing that is
// already there (a link someone put in the folder) is ever opened. Returns the descriptor and the
// temporary name, or -1 with errno set.
std::pair<int, std::string> CreateTemporary(int dirFd, const std::string& name) {
    constexpr std::size_t Extra = 8;  // the leading dot and ".XXXXXX"
    long nameMax = ::fpathconf(dirFd, _PC_NAME_MAX);
    if (nameMax <= 0) nameMax = NAME_MAX;
    const std::size_t keep = std::min(name.size(), static_cast<std::size_t>(nameMax) - Extra);
    static const char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = "." + name.substr(0, keep) + ".";
        for (int i = 0; i < 6; ++i) temp += Letters[random() % (sizeof Letters - 1)];
        const int fd = ::openat(dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return {fd, temp};
        if (errno != EEXIST) return {-1, {}};
    }
    errno = EEXIST;
    return {-1, {}};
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
    if (error == IsSymlink) return "是符号链接（不会跟随它，请给出它指向的路径）";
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

File File::CreateWrite(const std::string& path, bool replace, std::optional<std::uint32_t> newFileMode) {
    return Create(path, replace, newFileMode, nullptr);
}

File File::ReplaceHeld(File&& reader) {
    File held = std::move(reader);
    if (!held || held.writing_) {
        File file;
        file.writing_ = true;
        file.error_ = EBADF;
        return file;
    }
    const std::string path = held.key_;
    File file = Create(path, true, std::nullopt, &held);
    held.Close();  // its place in the table is gone to file, or is let go now that file failed
    return file;
}

File File::Create(const std::string& path, bool replace, std::optional<std::uint32_t> newFileMode, File* held) {
    File file;
    file.writing_ = true;
    file.replace_ = replace;
    const auto [folder, name] = FolderAndName(path);
    if (path.empty()) {
        file.error_ = ENOENT;
        return file;
    }
    if (name.empty() || name == "." || name == "..") {
        file.error_ = EISDIR;
        return file;
    }
    // The folder is looked up once and held: the temporary file, the checks of the target and the
    // rename all happen relative to this descriptor, so a folder renamed or swapped for a link
    // meanwhile can't send the file elsewhere.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        file.error_ = errno;
        return file;
    }
    const std::string realFolder = PathOfFd(dir.Get());
    if (realFolder.empty()) {
        file.error_ = errno ? errno : ENOENT;
        return file;
    }
    std::string key = realFolder == "/" ? "/" + name : realFolder + "/" + name;
    if (int injected = Injected(FileOp::Create, key)) {
        file.error_ = injected;
        return file;
    }
    struct stat st {};
    const bool replacing = ::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!replace && replacing) {
        file.error_ = EEXIST;
        return file;
    }
    // A link is never written through: renaming over it would replace the link, and following it
    // would replace whatever it points to, which may be a file its owner never meant to give away.
    if (replacing && S_ISLNK(st.st_mode)) {
        file.error_ = IsSymlink;
        return file;
    }
    if (replacing && !S_ISREG(st.st_mode)) {
        file.error_ = S_ISDIR(st.st_mode) ? EISDIR : NotRegularFile;
        return file;
    }
    // Replacing a file must need the same right as overwriting it: rename() alone would replace a
    // file that its owner made read-only.
    if (replacing && ::faccessat(dir.Get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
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
    auto [fd, temp] = CreateTemporary(dir.Get(), name);
    if (fd < 0) {
        file.error_ = errno;
        Release(key, true);
        file.key_.clear();
        return file;
    }
    file.fd_.Reset(fd);
    file.tempName_ = std::move(temp);
    file.name_ = name;
    file.dir_ = std::move(dir);
    // fchmod, unlike the creation mode, is not cut by the umask: a mode asked for is the mode given.
    const mode_t mode = newFileMode ? static_cast<mode_t>(*newFileMode & 07777) : CreationMode();
    if (const int error = replacing ? CopyOwnership(fd, InFolder(file.dir_.Get(), name), st)
                                    : (::fchmod(fd, mode) != 0 ? errno : 0)) {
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
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        tempName_ = std::move(other.tempName_);
        other.key_.clear();
        other.name_.clear();
        other.tempName_.clear();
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
    if (replace_ ? ::renameat(dir_.Get(), tempName_.c_str(), dir_.Get(), name_.c_str()) != 0
                 : ::renameat2(dir_.Get(), tempName_.c_str(), dir_.Get(), name_.c_str(), RENAME_NOREPLACE) != 0)
        return failed(errno);
    committed_ = true;
    if (flush == Flush::FileOnly) return true;
    // Make the rename itself durable.
    // The file is in place, but not durably so until its folder is flushed: a caller that relies on
    // it (an undo file saved before a disk is written) must hear it.
    if (::fsync(dir_.Get()) != 0) return failed(errno);
    return true;
}

void File::Close() {
    if (!fd_) return;
    fd_.Reset();
    if (writing_ && !committed_ && !tempName_.empty()) ::unlinkat(dir_.Get(), tempName_.c_str(), 0);
    if (!key_.empty()) Release(key_, writing_);
    key_.clear();
    tempName_.clear();
    dir_.Reset();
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
