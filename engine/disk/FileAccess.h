#pragma once
// The one way the workers reach files. Two kinds of handle:
//  - a read handle opens an existing regular file; read handles of one file share with each other;
//  - a write handle creates a file anew. It writes into a temporary file beside the target and only
//    Commit() puts it in place (flushed, then renamed over the target), so the earlier file is either
//    kept whole or replaced whole. The new file keeps what the owner set on the one it replaces
//    (mode, owner and group where allowed, extended attributes and ACLs); a file this process may
//    not write, or one with more than one name, is refused as opening it for writing would be.
// Between handles of this process, keyed by the canonical path of the target: a write handle can't
// be had while any handle of that path is open, and while it is open no other handle of that path
// can be had. Opening never blocks: FIFOs, devices and directories are refused.
//
// Links, for a process run as root (effective user 0): a symbolic link is followed only where no one
// but root could have put it there or could change it, in a folder that belongs to root and that no
// group or other may write (/etc, /usr, /dev/disk/by-id). A link anywhere else, in any part of the
// path, is refused (UntrustedLink): a user's folder linked to /root must not make root read or write
// there on that user's word. The path is looked up one part at a time from descriptors, never again
// by name. Any other process follows links as the system does: it reaches nothing it could not reach
// without this program.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace gptmend {

// Owns one file descriptor and closes it when destroyed or given another; moves, never copies.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    explicit operator bool() const { return fd_ >= 0; }
    int Get() const { return fd_; }
    // Gives the descriptor up without closing it; this owner is then empty.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and takes fd.
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// The steps at which a test can make the file layer fail.
enum class FileOp { OpenRead, Create, Read, Write, Sync, Rename };

// Returns the errno to fail a step with, or 0 to let it run. Used by tests only.
using FaultInjector = std::function<int(FileOp op, const std::string& path)>;

// Installs an injector for the whole process (an empty one removes it). Not to be called while
// workers run.
void SetFaultInjector(FaultInjector injector);

// Returns a short text for an error of this layer, for people: the system's text (in the language of
// LC_MESSAGES), or in Chinese for a file that is not a regular file or has more than one name.
std::string FileErrorText(int error);

// The error given when the path names something other than a regular file.
inline constexpr int NotRegularFile = -1;
// The error given when a file to be replaced has more than one name (hard links).
inline constexpr int HasHardLinks = -2;
// The error given when the path's last part is a symbolic link: files and disks are written only
// under their own names, never through a link that someone else may have put there.
inline constexpr int IsSymlink = -3;
// The error given when a process run as root meets a symbolic link that someone other than root may
// have put in the path (see the rule for links above).
inline constexpr int UntrustedLink = -4;

// Whether a link at the last part of a path is followed when a file is opened for reading (under the
// rule for links above). A file that a command replaces, or makes another file from beside it, is
// taken only under its own name: Refuse.
enum class LastLink { Follow, Refuse };

// Repeats step(bytes done so far) until count bytes are done: a short transfer goes on, an interrupted
// one is retried. Returns false with errno set when a step fails or gets nowhere (EIO: the end).
template <class Step>
bool Whole(std::size_t count, Step step) {
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The user on whose behalf this process runs: the real user where that is not root, else the one that
// sudo or pkexec names (SUDO_UID, PKEXEC_UID), else root.
uid_t AskingUser();

// Opens path as an O_PATH descriptor of what its last part names, that part never followed (a link
// there gives a descriptor of the link), the rest of the path looked up under the rule for links.
// Nothing on failure, with error set as File::Error() would be. For disks, which are opened through it.
[[nodiscard]] Fd OpenPinned(const std::string& path, int& error);

class File {
public:
    // Opens an existing regular file for reading. Check the result with operator bool. With last
    // Refuse, a link at the path's last part is refused (IsSymlink), for every caller.
    static File OpenRead(const std::string& path, LastLink last = LastLink::Follow);
    // Creates path anew for writing; the file only replaces path on Commit(). With replace false, a
    // path that exists is refused (EEXIST), here and again at Commit(), which never replaces a file
    // that appeared meanwhile. A path whose last part is a symbolic link is refused (IsSymlink); its
    // folder is looked up once, and everything after happens in the folder found then. A new file
    // gets newFileMode where given, whatever the umask; else 0666 less the umask.
    static File CreateWrite(const std::string& path, bool replace = true,
                            std::optional<std::uint32_t> newFileMode = std::nullopt);
    // Creates a write handle for the file that reader (a read handle) has open, as CreateWrite would,
    // and closes reader. reader's place in the sharing table passes to the new handle without a gap,
    // so nothing else of this process can open or replace the file between a read and the replacement
    // made from it. The file is replaced under the name and in the folder it was opened in, never
    // where a link led: a reader opened through a link at its last part gives IsSymlink. Fails with
    // EBUSY while any other handle of the file is open.
    static File ReplaceHeld(File&& reader);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    explicit operator bool() const { return static_cast<bool>(fd_); }
    // Why the last step failed: the errno of a failed open, create, read, write or commit, or
    // NotRegularFile or HasHardLinks from an open or create.
    int Error() const { return error_; }

    // Returns the file's length in bytes.
    std::uint64_t Size() const;
    // Returns the file's permission bits (07777), or 0 when they can't be read.
    std::uint32_t Mode() const;
    // Read handles: whether what was read must not be shown to the user who asked (AskingUser). True
    // only in a process run as root, for a file that came through a link, or that the user who asked
    // could not have read (its mode, or a folder on the way that user may not search): an error
    // message must then never quote the file's content.
    bool Private() const { return private_; }
    // Moves the position to offset bytes from the start.
    bool Seek(std::uint64_t offset);
    // Reads up to count bytes from the position; returns how many arrived (short at the end of the
    // file or on an error, which Error() then gives). The caller's buffer keeps what it held beyond that.
    std::size_t Read(void* buffer, std::size_t count);
    // Reads up to count bytes from offset and returns how many arrived: fewer only where the file
    // ends, and the buffer keeps what it held beyond that. Returns nothing on an error from the
    // system, which Error() then gives.
    [[nodiscard]] std::optional<std::size_t> ReadAt(std::uint64_t offset, void* buffer, std::size_t count);
    // Writes count bytes at the position. Returns false if any of them could not be written.
    [[nodiscard]] bool Write(const void* buffer, std::size_t count);
    // How far Commit makes a replacement durable. Either way a crash leaves the earlier file or the
    // whole new one: the new bytes reach the disk before the rename.
    enum class Flush {
        FileAndName,  // the folder is flushed too: once Commit returns, the new file survives a crash
        FileOnly,     // the rename reaches the disk with the file system's next commit; for files
                      // that can be made again (one flush instead of two)
    };
    // Write handles only: flushes the temporary file to the disk and renames it over the target.
    // Returns false, leaving the target as it was, if a write failed earlier or either step fails.
    [[nodiscard]] bool Commit(Flush flush = Flush::FileAndName);
    // Releases the handle; an uncommitted temporary file is removed.
    void Close();

private:
    static File Create(Fd folder, const std::string& name, bool replace, std::optional<std::uint32_t> newFileMode,
                       File* held);

    Fd fd_;
    int error_ = 0;
    bool private_ = false;
    bool writing_ = false;
    bool writeFailed_ = false;
    bool committed_ = false;
    bool replace_ = true;
    std::string key_;       // canonical path of the target, the sharing table's key
    Fd dir_;                // the target's folder, held open (read handles: where the name is the file's own)
    std::string name_;      // the target's name in that folder
    std::string tempName_;  // write handles: the temporary file's name in that folder
};

// Reads the whole regular file at path when it holds at most limit bytes; a longer one is refused
// (EFBIG) without reading more than limit + 1 bytes of it. Nothing on failure, and error says why (as
// File::Error() would). For small files that come from the user, such as lists and undo files. Where
// isPrivate is given, it says whether the file's content must not be quoted (File::Private()).
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit, int& error,
                                                       bool* isPrivate = nullptr);

}  // namespace gptmend
