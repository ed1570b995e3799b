#pragma once
// Finding lost partitions on a whole disk (an image file or a block device), read-only: the used
// entries of every surviving GPT copy, named by its place, and the filesystems that start at the
// offsets where partitions start in practice, each with its size from its own superblock. A disk
// that fails to read is searched around its bad stretches, which are named and never read twice.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "disk/Disk.h"
#include "gpt/Table.h"
#include "gpt/Verify.h"
#include "workers/Thread.h"
#include "workers/WorkerSink.h"

namespace gptmend {

// One partition found, as handed to the list and kept for the CLI's JSON.
struct FoundPartition {
    std::int64_t firstLba = 0;
    std::int64_t lastLba = 0;
    std::uint64_t attributes = 0;
    std::string source;       // "primary_gpt", "backup_gpt", "mbr", "filesystem", or "layout" (an MSR in
                              // the gap Windows leaves it between its ESP and its own partition)
    std::string type;         // the filesystem's type, or the GPT type's name (its GUID when unknown)
    std::string label;        // the filesystem's label as stored (not always UTF-8), or the entry's name
    std::uint64_t sizeBytes = 0;
    std::string description;  // the list's name column: the entry's name, or "type label"

    // The entry this row would become in a table: from a surviving table exactly as stored, with its
    // index there; from a filesystem the type its partitions get, a fresh random unique GUID and the
    // name that type usually gets.
    Guid typeGuid{};
    Guid uniqueGuid{};
    EntryName name{};
    std::optional<std::uint32_t> entryIndex;  // a table's entry index, from 0
    // Where the header of the table the row was read from lies (in the sectors that table counts in):
    // 1 for the primary, the disk's last LBA for its backup, or another place (the primary's
    // AlternateLBA, a header the deep search met). Nothing for a row of no table.
    std::optional<std::uint64_t> tableLba;
    std::uint32_t sectorSize = 512;           // the disk's logical sector size, in which the LBAs count
    std::uint32_t writtenSectorSize = 0;      // a table written under another sector size: that size
    bool pastEnd = false;                     // the superblock's size runs past the disk's end, or a
                                              // table's row past this disk's last usable LBA (a table
                                              // from a larger disk): the row is kept as it says
    std::string labelBytes;                   // the label's bytes as stored, where label is decoded
                                              // from them (a FAT's code page)
};

// The old 255-head, 63-sector geometry, counted in the disk's own logical sectors: a cylinder, and the
// offset of a first partition within it. The search looks at these boundaries and the plan extends a
// FAT to them: one definition for both.
inline constexpr std::uint64_t CylinderSectors = 255 * 63;
inline constexpr std::uint64_t CylinderOffsetSectors = 63;

// How a partition's start is aligned, which is how its end was aligned when it was made.
enum class StartAlignment {
    Mib,       // on a 1 MiB boundary
    Cylinder,  // on a cylinder boundary, or 63 sectors after one, and not on a 1 MiB one
    None,      // neither
};
StartAlignment AlignmentOf(std::int64_t firstLba, std::uint32_t sectorSize);

// A stretch of sectors, first to last, of the disk's logical sector size.
struct LbaRange {
    std::int64_t firstLba;
    std::int64_t lastLba;
};

// Where a row came from (FoundPartition::source), for people: "主GPT", "备份GPT", "文件系统", "MBR", ...
// The one table of these names, for the search's log, the plan's and the window's.
std::string SourceName(const std::string& source);

// The row of a table's entry p, exactly as stored (type, unique GUID, attributes, name, entry index),
// its LBAs in sectorSize-byte sectors; source says where it was read ("primary_gpt", "dump", ...).
FoundPartition RowOfEntry(const GptPartition& p, const char* source, std::uint32_t sectorSize);

// The place of the table a row came from: its tableLba; for a row that names none (a plan file of an
// older search), LBA 1 for the primary's and BackupPlace for the backup's. Nothing for a row of no
// table of the disk's own sector size.
inline constexpr std::uint64_t BackupPlace = ~std::uint64_t{0};  // "the backup", wherever it lies
std::optional<std::uint64_t> TablePlaceOf(const FoundPartition& row);
// The places of the tables among rows, LBA 1 first, each once.
std::vector<std::uint64_t> TablePlaces(const std::vector<FoundPartition>& rows);

// A table named for people by its place: "主GPT" at LBA 1, "备份GPT（LBA N）" at lastLba (or BackupPlace),
// "LBA N 处的GPT" elsewhere.
std::string TableName(std::uint64_t place, std::uint64_t lastLba);

// What differs between the tables among rows (their rows by TablePlaceOf), the first against each
// other, one line per entry index, in the words of the search's log. A search lists the rows of
// several copies only where they disagree: empty when rows hold one table's, or copies alike.
std::vector<std::string> RowsDisagreement(const std::vector<FoundPartition>& rows);

// Where the quick search looks for a GPT header after the filesystems: this many bytes after the end
// of the last filesystem it found, where a disk cloned to a larger one keeps its old backup.
inline constexpr std::uint64_t CloneBackupWindow = 4u << 20;

// Whether a write may follow a search that left stretches in doubt: ranges unread (it may have missed
// partitions there), or data that no row claims (a partition it did not recognise). Go when it left
// none, or when the user forced it; Refuse when the user said yes up front without forcing (a script);
// Ask a person at the terminal otherwise, showing the stretches. One rule for both.
enum class UnreadWrite { Go, Ask, Refuse };
UnreadWrite WriteAfterUnread(const std::vector<LbaRange>& unread, bool yes, bool force);

// The ranges for people: "LBA 100–200、LBA 5000–5007".
std::string UnreadText(const std::vector<LbaRange>& unread);

// The stretches for people, each with its size: "LBA 2048–4095（1.00 MiB）、...".
std::string UnclaimedText(const std::vector<LbaRange>& unclaimed, std::uint32_t sectorSize);

// What is left of the stretches of unclaimed once rows cover what they cover, keeping only pieces of
// at least UnclaimedMinBytes: rows that a person added or changed after the search may claim the data.
std::vector<LbaRange> StillUnclaimed(const std::vector<LbaRange>& unclaimed, const std::vector<FoundPartition>& rows,
                                     std::uint32_t sectorSize);

// The search samples the space that no row covers with one read of UnclaimedSampleBytes per MiB; a
// stretch of at least UnclaimedMinBytes where a sample holds anything but zeros is unclaimed data.
inline constexpr std::uint64_t UnclaimedSampleBytes = 4096;
inline constexpr std::uint64_t UnclaimedMinBytes = 1u << 20;

// The offsets where partitions start in practice, in bytes: every 1 MiB (every 4 KiB when deep), the
// cylinder boundaries of the old 255-head, 63-sector geometry with and without their 63-sector offset,
// and LBA 40 of a disk of 512-byte sectors (where macOS and older partitioning tools start the first
// partition). One iterator serves one scan, which walks the disk forwards.
class Candidates {
public:
    Candidates(bool deep, std::uint32_t sectorSize);
    // Returns the first candidate after offset.
    std::uint64_t After(std::uint64_t offset);
    // Makes every 4 KiB boundary from first to last (bytes) a candidate too: where the next partition
    // of a layout that is not on 1 MiB begins, after a volume the scan found.
    void Also(std::uint64_t first, std::uint64_t last);
    // The last of the extra candidates that follow offset 4 KiB apart, or offset itself: a scan reads
    // up to there in one go.
    std::uint64_t DenseUntil(std::uint64_t offset) const;

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_;  // first and last, 4 KiB apart
    std::uint64_t step_;
    std::uint64_t cylinder_;        // bytes in one cylinder
    std::uint64_t cylinderOffset_;  // 63 sectors
    // The cylinder boundaries are far apart: the next one after cachedFrom_, kept between calls, costs
    // no division for most candidates of a deep scan.
    std::uint64_t cachedFrom_ = 0;
    std::uint64_t cachedBoundary_ = 0;
};

// The candidate start sectors of a disk of 512-byte sectors: the first after lba.
std::uint64_t NextCandidate(std::uint64_t lba, bool deep);

// The find worker, in three stages: the tables that survive, the filesystem scan, the overlaps. Reports
// only through the sink: log lines, status, gauge (0 to 1000, by the bytes examined), one row per
// partition in disk order numbered from 1, and a box when the disk can't be read. Stops within one
// block once cancelled is set.
//
// Rows come as every route writes them: a FAT's partition reaches past its volume's own end to the
// boundary its start is aligned to, or to a partition that follows within 1 MiB, the log saying why;
// a BitLocker volume is sized from its metadata; an NTFS holding the Windows recovery environment is
// typed as one; and the MSR Windows leaves empty between its ESP and its own partition is a row.
//
// Intact tables that disagree are never merged: each distinct table's rows are listed once, each with
// its source, the place of its header (tableLba) and its entry index, and Disagreement() names what
// differs. The scan recognises a GPT header at any sector it reads, and the quick search also in the
// CloneBackupWindow bytes after the last filesystem, so that a backup left where a smaller disk ended
// (a clone) is found with the primary gone; its rows come when it is met, after the rows found before it.
//
// A read that fails is tried once more; then the scan skips ahead, further after each failure, reads
// back from where it could read again, and never reads the stretch in between again. Unread() lists
// those stretches, and every other sector that a failed read asked for and no later read got; the log
// says to image the disk before recovering from it.
//
// After a whole scan, the space between and after the rows (past the GPT's own sectors) is sampled at
// the start of every MiB, reusing what the scan read; each stretch of 1 MiB or more that no row covers
// and where a sample holds data is listed in Unclaimed() and the log: a partition the search did not
// recognise would otherwise look like free space.
class Tfind : public TThread {
public:
    enum class Outcome { Done, Unreadable, Unsupported, Cancelled };

    Tfind(std::shared_ptr<WorkerSink> sink, std::string diskPath, bool deep,
          std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false));
    void Execute() override;

    const std::string FilePath;
    const bool Deep;
    // An image file's logical sector size, when the user gives it; else the disk's own.
    std::optional<std::uint32_t> SectorSizeGiven;

    // How the worker opens the disk; by default Disk::Open(FilePath, false, SectorSizeGiven). The
    // privileged helper hands over a device that it opened and checked itself. Set before it starts.
    std::function<Disk()> OpenDisk;

    // Called on the worker's thread with each row right after it is handed to the sink, for a front end
    // that keeps more of a row than the list shows. Set before the worker starts.
    std::function<void(const FoundPartition&)> OnFound;

    // After Execute: what was found, in the order handed over (disk order, except for the rows of a
    // table that the scan met late), and how the run ended.
    const std::vector<FoundPartition>& Found() const { return found_; }
    Outcome Result() const { return outcome_; }
    // After Execute: the stretches of the disk that could not be read, in disk order. A search that
    // left any is incomplete.
    const std::vector<LbaRange>& Unread() const { return unread_; }
    // After Execute: the stretches, in disk order, that hold data and that no row found covers; empty
    // after a search that was cancelled.
    const std::vector<LbaRange>& Unclaimed() const { return unclaimed_; }
    // After Execute: what differs between the intact tables that disagree (the first listed against
    // each other), one line each for people; empty when they agree or fewer than two survive.
    const std::vector<std::string>& Disagreement() const { return disagreement_; }
    // After Execute: the partitions of a table written under the other sector size that are no whole
    // sectors of this disk's, one line each for people. Such a table can't be written as it is.
    const std::vector<std::string>& NotConverted() const { return notConverted_; }

private:
    std::shared_ptr<WorkerSink> sink_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::vector<FoundPartition> found_;
    std::vector<std::string> notConverted_;
    std::vector<LbaRange> unread_;
    std::vector<LbaRange> unclaimed_;
    std::vector<std::string> disagreement_;
    Outcome outcome_ = Outcome::Done;
};

}  // namespace gptmend
