#pragma once
// The one write sequence of apply, recover, undo and the window's 写入磁盘… / 撤销写入…: a disk held for
// writing from the first check to the kernel's re-read, the refusals (the session enforces its own
// policies, whoever calls it), the undo file saved durably (or the undo bytes handed to the front end)
// before the first write, the backup GPT then the primary, each flushed, with every signal that can be
// blocked held off from the first sector to the last (and nothing written to a standard stream
// meanwhile), both read back past the page cache and compared,
// and the disk checked as verify reads it. The recovery use-case (recover/Recovery.h) drives it for a new table; the front end
// asks the user between the plan and the write and shows what is reported.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/Disk.h"
#include "disk/UndoKey.h"
#include "gpt/Table.h"

namespace gptmend {

// One reason not to write, with a stable code for scripts.
struct Refusal {
    std::string code;     // in_use, unreadable, sector_size, disk_too_small, undo_exists, intact_table, ...
    std::string message;  // for people, in Chinese
};

// What identifies a disk in an undo file.
struct DiskIdentity {
    std::uint64_t sizeBytes = 0;
    std::uint32_t sectorSize = 512;
    std::string serial;  // the device's WWN or serial where the kernel has one; "" for image files
};

// The sectors a write overwrites, as they were, and the disk they belong to.
struct UndoRecord {
    DiskIdentity disk;
    std::vector<std::uint8_t> head;  // from LBA 0
    std::uint64_t tailLba = 0;
    std::vector<std::uint8_t> tail;
    // What the write put there (absent in undo files of the first version): the disk GUID written and
    // the CRC-32 of the head and of the tail as written, so that undo can tell whether the disk still
    // holds, in each place, either what was written or what was saved (a write that failed midway).
    std::optional<Guid> diskGuidWritten;
    std::optional<std::uint32_t> writtenHeadCrc;
    std::optional<std::uint32_t> writtenTailCrc;
    // The undo file's version: 1 (no identity beyond the size, nothing of what was written) or 2.
    std::uint32_t version = 2;
    // HMAC-SHA-256 under the machine's undo key (UndoKey.h) of the file as it is without it: made by
    // root, so that root can tell its own undo files from made-up ones. Absent in files made by an
    // ordinary user, and in older ones.
    std::optional<UndoMac> signature;
};

// The undo file's bytes; and back (both versions, signed or not). Nothing when they are damaged.
std::vector<std::uint8_t> EncodeUndo(const UndoRecord& record);
std::optional<UndoRecord> DecodeUndo(const std::vector<std::uint8_t>& bytes);

// The signature of record under key: the HMAC of its bytes without a signature. Nothing when the
// library fails.
std::optional<UndoMac> UndoSignature(const UndoRecord& record, const UndoKey& key);
// Whether record carries a signature that holds under this machine's undo key (false where there is
// no key, or it can't be read: only root can).
bool UndoSignatureHolds(const UndoRecord& record);

// Whether this process signs the undo files it makes and wants a signature that holds on those it
// puts back: it runs as root, so a file it takes may come from someone who could not have written the
// disk, and the files it makes may be handed back to it.
bool UndoProofRequired();

// Where a write's undo bytes go instead of an undo file: returns 0 once they are safe (written and
// flushed), else an errno. The disk is written only after it returned 0.
using UndoSink = std::function<int(const std::vector<std::uint8_t>& bytes)>;

// Makes the undo bytes a file: created anew at path (never replacing anything, never through a
// symbolic link) relative to its folder held open, mode 0600 whatever the umask, flushed with its
// folder. Returns 0 or the error (an errno, or File's own codes).
int SaveUndoFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// For a program whose writes must never be cut short or stopped halfway by a signal that its user can
// send (gptmend-cli, gptmend-helper): SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGXCPU and the stops SIGTSTP,
// SIGTTIN, SIGTTOU. Call first thing in main (after ResetLimitsAndSignals), before any thread starts.
// Every thread then blocks those signals for good, and one thread waits for them; when one comes, it
// waits until no write session is between its first and its last sector, and then ends or stops the
// process as the signal would have. The window does not use it: it refuses to close while a write runs
// instead.
void DeferTerminationSignals();

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no file or disk opened later takes
// that number and gets what is written to a standard stream. Call first thing in main. Returns the
// descriptors that were closed, as bits (1 << fd). Ends the process (status 125) where it can't be
// done.
unsigned OpenMissingStandardStreams();

// Undoes what a caller may have set up to cut a write short: raises the resource limits (file size,
// CPU time, address space, data, stack, and the rest that could end the process midway) to unlimited
// where the hard limit allows it (root may raise that too), else to the hard limit; gives every signal
// its default disposition, SIGPIPE ignored, and unblocks them all. keepIgnoredTermination: SIGHUP,
// SIGINT, SIGTERM or SIGQUIT that the caller set to be ignored (nohup) stays ignored. Call before any
// thread starts.
void ResetLimitsAndSignals(bool keepIgnoredTermination);

// A row of an intact table that a write would change or remove.
struct TableChange {
    GptEntry before;
    std::optional<GptEntry> after;  // nothing: removed
};

enum class WriteOutcome { Written, Refused, Failed, Unreadable };

// The steps of a write, in order; a failed one is named by its own text (WriteStepText).
enum class WriteStep {
    UndoFile,      // the undo file saved and flushed, with its folder
    Backup,        // the backup GPT written
    FlushBackup,   // the backup made durable
    Primary,       // the protective MBR and the primary GPT written
    FlushPrimary,  // the primary made durable
    ReadBack,      // both read back past the page cache
    Compare,       // what was read back is what was written
    Verify,        // the disk, read as verify reads it, holds a sound GPT (problems say what is wrong)
};

// For people: what the step does ("写入备份GPT", "刷新主GPT到磁盘", ...).
const char* WriteStepText(WriteStep step);

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Written;
    std::vector<Refusal> refusals;  // Refused
    WriteStep step = WriteStep::UndoFile;  // Failed: the step that failed
    int error = 0;                         // Failed: the errno where the system gave one
    std::vector<GptProblem> problems;      // Failed at Verify: what the check found
    int rereadError = 0;  // written, but the kernel did not re-read the table (its errno): reboot or partprobe
};

// What a write may override, and what the caller knows that the table no longer shows.
struct WritePolicy {
    // The user confirmed that an intact table on the disk changes (the rows the write changes or
    // removes were shown).
    bool changeIntactTable = false;
    // The user confirmed that LBA 0's MBR partitions go (a hybrid MBR, or an MBR table): --force.
    bool replaceMbr = false;
    // Rows of the table's source that could not be converted to the disk's sector size, for people:
    // any one refuses the write, force or not (a table is written whole or not at all).
    std::vector<std::string> notConverted;
};

// The refusal for LBA 0 when it holds an MBR with partitions other than the protective 0xEE one: a
// hybrid MBR, or a plain MBR table. Writing a GPT replaces LBA 0 with a protective MBR, so those
// partitions would vanish. An MBR with no partitions is no table to protect.
std::optional<Refusal> MbrRefusal(const std::vector<std::uint8_t>& lba0);

// A disk held for writing. Open takes it with O_RDWR (O_EXCL on a block device) and flock(LOCK_EX),
// held until the session ends.
class WriteSession {
public:
    // Opens path. sectorSize forces the logical sector size of an image file (512 or 4096); without it
    // a block device's comes from the kernel and an image file's from where its GPT header is.
    static WriteSession Open(const std::string& path, std::optional<std::uint32_t> sectorSize = std::nullopt);
    // The same for a disk already opened for writing (Disk::Reopen of a device the caller checked).
    static WriteSession Take(Disk disk);

    // Ready when the disk is open, free and of a supported sector size; else refusals say why.
    WriteOutcome Outcome() const { return outcome_; }
    const std::vector<Refusal>& Refusals() const { return refusals_; }

    const Disk& TheDisk() const { return disk_; }
    GptGeometry Geometry() const;
    DiskIdentity Identity() const;
    // The device's model, for people ("" for image files).
    std::string Model() const { return disk_.Model(); }

    // The disk GUID of a header that survives (signature and header checksum good), primary first, a
    // header of the disk's own sector size before one written under the other size.
    std::optional<Guid> SurvivingDiskGuid() const;

    // The disk's intact table (either copy whose checksums hold), if it has one.
    std::optional<GptTable> IntactTable() const;
    // Every intact copy of the disk's own sector size: the primary first, then a backup; a copy whose
    // entries are those of one before it is left out. Two when the copies disagree.
    std::vector<GptTable> IntactTables() const;
    // The rows of the disk's intact tables that writing table would change or remove, each entry once
    // (of two copies that disagree, both versions of an entry count); adding rows in free space is no
    // change.
    std::vector<TableChange> ChangesToIntactTable(const GptTable& table) const;

    // Hands the undo bytes to sink instead of saving them to the undo path; Write and Restore then
    // take an empty undo path. For the privileged helper, which writes no file.
    void SendUndoTo(UndoSink sink) { undoSink_ = std::move(sink); }

    // Checks again, after the user confirmed, that nothing has started to use the disk.
    [[nodiscard]] std::vector<Refusal> CheckStillFree() const;

    // The refusals Write would give now, before anything is written: the session's own, an undo path
    // that exists, a table that CheckTable refuses or made for another geometry, rows that did not
    // convert, the disk in use (CheckStillFree), an intact table that changes (unless
    // policy.changeIntactTable) and an MBR with partitions of its own (unless policy.replaceMbr).
    [[nodiscard]] std::vector<Refusal> RefusalsFor(const GptTable& table, const std::string& undoPath,
                                                   const WritePolicy& policy) const;

    // Writes table unless RefusalsFor refuses it (its protective MBR keeps the boot code and disk
    // signature of the disk's LBA 0, never table.mbrKeep's): saves the sectors to be overwritten to undoPath,
    // durably; writes the backup GPT, flushes, the primary, flushes; reads both back past the page
    // cache and compares; asks the kernel to re-read; then checks the disk as verify does (a problem
    // of either severity fails the Verify step). progress(done, total) is called between the steps.
    WriteResult Write(const GptTable& table, const std::string& undoPath, const WritePolicy& policy,
                      const std::function<void(int done, int total)>& progress = {});

    // Puts back what record saved. Refuses another disk (size, sector size, a serial or WWN that
    // differs from the disk's), boot code (LBA 0's first 440 bytes) other than the disk's now (no
    // write of gptmend changes it, so such a file was never made from this disk as it is; force or
    // not) and, unless force, an undo file that can't show it belongs here (the first version; none
    // of the disk's serial or WWN where the disk has one; no CRCs of what was written; run as root, no
    // signature that holds under the machine's key) and a disk that no longer holds what was written;
    // saves what it overwrites first.
    WriteResult Restore(const UndoRecord& record, const std::string& undoPath, bool force,
                        const std::function<void(int done, int total)>& progress = {});

private:
    // A result carrying the session's own refusals, and undoPath's when it exists already.
    WriteResult Refusing(const std::string& undoPath) const;
    // The sectors a table of geometry g would overwrite, as they are now; nothing, with result
    // saying why, when they can't be read.
    std::optional<UndoRecord> Saved(const GptGeometry& g, WriteResult& result) const;
    // Saves saved to undoPath, then writes tail and head, flushing each, and reads both back.
    WriteResult WriteSectors(const std::vector<std::uint8_t>& head, std::uint64_t tailLba,
                             const std::vector<std::uint8_t>& tail, const UndoRecord& saved,
                             const std::string& undoPath, const std::function<void(int, int)>& progress);

    // Why record can't be put back here: another disk, or, unless force, a file that proves nothing.
    std::vector<Refusal> UndoRefusals(const UndoRecord& record, bool force) const;

    Disk disk_;
    UndoSink undoSink_;
    WriteOutcome outcome_ = WriteOutcome::Unreadable;
    std::vector<Refusal> refusals_;
};

}  // namespace gptmend
