#include "disk/UndoKey.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/FileAccess.h"

namespace gptmend {

namespace {

// Where the key's folder is made: a folder of root's that no one else may write.
constexpr const char* StateParent = "/var/lib";
constexpr const char* StateName = "gptmend";

// Root's alone: owned by root, nothing for the group or others.
bool RootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 077) == 0; }

// Makes the key in folder: written whole and flushed under a name of its own, then linked in as
// undo.key, which never replaces a key that is there already (another process may have made one).
bool MakeKey(int folder) {
    UndoKey key{};
    if (!Whole(key.size(), [&](std::size_t done) { return ::getrandom(key.data() + done, key.size() - done, 0); }))
        return false;
    const std::string draft = std::string(UndoKeyName) + ".new-" + std::to_string(::getpid());
    ::unlinkat(folder, draft.c_str(), 0);  // left by a process of the same number that died midway
    Fd file(::openat(folder, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return false;
    const bool written =
        Whole(key.size(), [&](std::size_t done) { return ::write(file.Get(), key.data() + done, key.size() - done); }) &&
        ::fsync(file.Get()) == 0;
    const bool linked = written && (::linkat(folder, draft.c_str(), folder, UndoKeyName, 0) == 0 || errno == EEXIST);
    const int error = errno;
    ::unlinkat(folder, draft.c_str(), 0);
    if (!linked) {
        errno = error;
        return false;
    }
    return ::fsync(folder) == 0;
}

std::optional<UndoKey> ReadUndoKey(bool create);

}  // namespace

std::optional<UndoKey> MachineUndoKey(bool create) {
    // Read once a process: a key is never replaced, and a write or a restore must not pay for the
    // lookup each time (the fuzz targets run thousands a second).
    static std::mutex mutex;
    static std::optional<UndoKey> known;
    const std::lock_guard lock(mutex);
    if (!known) known = ReadUndoKey(create);
    return known;
}

namespace {

std::optional<UndoKey> ReadUndoKey(bool create) {
    const Fd parent(::open(StateParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return std::nullopt;
    if (create && ::mkdirat(parent.Get(), StateName, 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (create) ::fsync(parent.Get());
    const Fd folder(::openat(parent.Get(), StateName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return std::nullopt;
    struct stat st {};
    if (::fstat(folder.Get(), &st) != 0) return std::nullopt;
    if (!RootsAlone(st)) {
        errno = EPERM;
        return std::nullopt;
    }
    Fd file(::openat(folder.Get(), UndoKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file && errno == ENOENT && create) {
        if (!MakeKey(folder.Get())) return std::nullopt;
        file = Fd(::openat(folder.Get(), UndoKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (!file) return std::nullopt;
    if (::fstat(file.Get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || !RootsAlone(st) || st.st_size != static_cast<off_t>(sizeof(UndoKey))) {
        errno = EPERM;
        return std::nullopt;
    }
    UndoKey key{};
    if (!Whole(key.size(), [&](std::size_t done) {
            return ::pread(file.Get(), key.data() + done, key.size() - done, static_cast<off_t>(done));
        }))
        return std::nullopt;
    return key;
}

}  // namespace

std::optional<UndoMac> HmacSha256(const UndoKey& key, std::span<const std::uint8_t> bytes) {
    UndoMac mac{};
    unsigned int length = 0;
    if (!::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes.data(), bytes.size(), mac.data(), &length) ||
        length != mac.size())
        return std::nullopt;
    return mac;
}

bool SameMac(const UndoMac& a, const UndoMac& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace gptmend
