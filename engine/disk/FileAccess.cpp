#include "disk/FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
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

// Whether the user with uid is in group gid (primary or supplementary), as the system's user database
// says. Unknown users are in no group.
bool InGroup(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    if (entry.pw_gid == gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether the user who asked may do want (a mix of 4 read, 2 write, 1 search) to a file of status st,
// by its permission bits. An ACL that gives more is not looked at: this can only make a file count as
// private that is not.
bool AskerMay(const struct stat& st, unsigned want) {
    const uid_t asker = AskingUser();
    if (asker == 0) return true;
    const auto mode = static_cast<unsigned>(st.st_mode);
    if (st.st_uid == asker) return ((mode >> 6) & want) == want;
    if (InGroup(asker, st.st_gid)) return ((mode >> 3) & want) == want;
    return (mode & want) == want;
}

// A folder where only root can put or change a link: root's, and no group or other may write it.
bool OnlyRootChanges(int dirFd) {
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Where a path leads: the folder that holds its last part (an O_PATH descriptor) and that part's name.
struct Place {
    Fd folder;
    std::string name;
    int error = 0;
    bool throughLink = false;  // a link was followed on the way
    bool askerReaches = true;  // the user who asked may search every folder looked in
};

// Splits text at slashes and puts its parts on parts, the first part last (parts is taken from the back).
void PushParts(std::vector<std::string>& parts, std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t slash = std::min(text.find('/', at), text.size());
        if (slash > at) found.emplace_back(text.substr(at, slash - at));
        at = slash + 1;
    }
    parts.insert(parts.end(), found.rbegin(), found.rend());
}

// Looks path up as root does: one part at a time, each from the descriptor of the folder before, a link
// followed only in a folder that only root changes (OnlyRootChanges), and only as many as the kernel
// would follow. The last part is looked up, and followed where it is such a link, only with followLast.
Place Walk(const std::string& path, bool followLast) {
    constexpr int MaxLinks = 40;  // as many as the kernel follows before ELOOP
    Place place;
    Fd at(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> parts;
    PushParts(parts, path);
    int links = 0;
    const bool askerIsRoot = AskingUser() == 0;
    while (true) {
        if (!at) {
            place.error = errno;
            return place;
        }
        if (parts.empty()) {  // the path names a folder ("/", ".", or a link to one)
            place.name = ".";
            break;
        }
        std::string part = std::move(parts.back());
        parts.pop_back();
        const bool last = parts.empty();
        if (!askerIsRoot && place.askerReaches) {
            struct stat st {};
            place.askerReaches = ::fstat(at.Get(), &st) == 0 && AskerMay(st, 1);
        }
        if (part == ".") continue;
        if (last && !followLast) {
            place.name = std::move(part);
            break;
        }
        if (part == "..") {
            at.Reset(::openat(at.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        Fd next(::openat(at.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || ::fstat(next.Get(), &st) != 0) {
            // A last part that is not there is for the open to report (or the create to make).
            if (last && errno == ENOENT) {
                place.name = std::move(part);
                break;
            }
            place.error = errno;
            return place;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!OnlyRootChanges(at.Get())) {
                place.error = UntrustedLink;
                return place;
            }
            if (++links > MaxLinks) {
                place.error = ELOOP;
                return place;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(next.Get(), "", target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
                place.error = n < 0 ? errno : ENOENT;
                return place;
            }
            target.resize(static_cast<std::size_t>(n));
            place.throughLink = true;
            if (target.front() == '/') at.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            PushParts(parts, target);
            continue;
        }
        if (last) {
            place.name = std::move(part);
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            place.error = ENOTDIR;
            return place;
        }
        at = std::move(next);
    }
    place.folder = std::move(at);
    return place;
}

// Finds the folder of path's last part: as root by Walk; any other process opens the folder by its name
// (its links followed as the system follows them) and leaves the last part to the open.
Place Resolve(const std::string& path, bool followLast) {
    if (path.empty()) {
        Place place;
        place.error = ENOENT;
        return place;
    }
    if (::geteuid() == 0) return Walk(path, followLast);
    Place place;
    const auto [folder, name] = FolderAndName(path);
    place.folder.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place.folder) place.error = errno;
    place.name = name;
    return place;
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
    if (error == UntrustedLink) return "路径中有其他用户可以改动的符号链接（以 root 身份运行时不会跟随它，请给出它指向的路径）";
    return std::strerror(error);
}

uid_t AskingUser() {
    if (const uid_t real = ::getuid(); real != 0) return real;
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(value, &end, 10);
        if (errno == 0 && *end == '\0' && uid <= static_cast<unsigned long>(static_cast<uid_t>(-1) - 1)) return static_cast<uid_t>(uid);
    }
    return 0;
}

Fd OpenPinned(const std::string& path, int& error) {
    Place place = Resolve(path, false);
    if (place.error) {
        error = place.error;
        return Fd();
    }
    Fd pinned(::openat(place.folder.Get(), place.name.empty() ? "." : place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned) error = errno;
    return pinned;
}

File File::OpenRead(const std::string& path, LastLink last) {
    File file;
    Place place = Resolve(path, last == LastLink::Follow);
    if (place.error) {
        file.error_ = place.error;
        return file;
    }
    if (place.name.empty()) {  // a path that ends in a slash names a folder
        file.error_ = EISDIR;
        return file;
    }
    // Root's walk has followed whatever link it may; the name it leaves is looked at, never through.
    const bool noFollow = last == LastLink::Refuse || ::geteuid() == 0;
    // O_NONBLOCK so that a FIFO or a device can't hang the open; those are refused below.
    Fd fd(::openat(place.folder.Get(), place.name.c_str(),
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (!fd && errno == ELOOP && noFollow) file.error_ = last == LastLink::Refuse ? IsSymlink : UntrustedLink;
        else file.error_ = !fd ? errno : (S_ISDIR(st.st_mode) ? EISDIR : NotRegularFile);
        return file;
    }
    std::string key = PathOfFd(fd.Get());
    if (key.empty()) {
        file.error_ = errno ? errno : ENOENT;
        return file;
    }
    if (int injected = Injected(FileOp::OpenRead, key)) {
        file.error_ = injected;
        return file;
    }
    {
        auto& table = Table();
        std::lock_guard lock(table.mutex);
        if (auto it = table.open.find(key); it != table.open.end() && it->second.writer) {
            file.error_ = EBUSY;
            return file;
        }
        ++table.open[key].readers;
    }
    ::fcntl(fd.Get(), F_SETFL, 0);
    file.private_ = ::geteuid() == 0 && (place.throughLink || !place.askerReaches || !AskerMay(st, 4));
    file.fd_ = std::move(fd);
    file.key_ = std::move(key);
    // The folder and the name are kept where they name this very file, for ReplaceHeld.
    struct stat named {};
    if (noFollow || (::fstatat(place.folder.Get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(named.st_mode) && named.st_dev == st.st_dev && named.st_ino == st.st_ino)) {
        file.dir_ = std::move(place.folder);
        file.name_ = std::move(place.name);
    }
    return file;
}

File File::CreateWrite(const std::string& path, bool replace, std::optional<std::uint32_t> newFileMode) {
    Place place = Resolve(path, false);
    if (place.error) {
        File file;
        file.writing_ = true;
        file.error_ = place.error;
        return file;
    }
    return Create(std::move(place.folder), place.name, replace, newFileMode, nullptr);
}

File File::ReplaceHeld(File&& reader) {
    File held = std::move(reader);
    if (!held || held.writing_) {
        File file;
        file.writing_ = true;
        file.error_ = EBADF;
        return file;
    }
    if (!held.dir_) {  // opened through a link at its last part
        held.Close();
        File file;
        file.writing_ = true;
        file.error_ = IsSymlink;
        return file;
    }
    const std::string name = held.name_;
    File file = Create(std::move(held.dir_), name, true, std::nullopt, &held);
    held.Close();  // its place in the table is gone to file, or is let go now that file failed
    return file;
}

File File::Create(Fd folder, const std::string& name, bool replace, std::optional<std::uint32_t> newFileMode,
                  File* held) {
    File file;
    file.writing_ = true;
    file.replace_ = replace;
    if (name.empty() || name == "." || name == "..") {
        file.error_ = EISDIR;
        return file;
    }
    // The folder is looked up once and held: the temporary file, the checks of the target and the
    // rename all happen relative to this descriptor, so a folder renamed or swapped for a link
    // meanwhile can't send the file elsewhere.
    Fd dir(::openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        private_ = other.private_;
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

std::uint32_t File::Mode() const {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.Get(), &st) != 0) return 0;
    return static_cast<std::uint32_t>(st.st_mode & 07777);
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

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit, int& error, bool* isPrivate) {
    File file = File::OpenRead(path);
    if (!file) {
        error = file.Error();
        return std::nullopt;
    }
    if (isPrivate) *isPrivate = file.Private();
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
