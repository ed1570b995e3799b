#pragma once
// Finding lost partitions on a whole disk (an image file or a block device), read-only: the used
// entries of a primary and a backup GPT whose checksums hold, and the filesystems that start at the
// offsets where partitions start in practice, each with its size from its own superblock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "disk/Disk.h"
#include "gpt/Table.h"
#include "workers/Thread.h"
#include "workers/WorkerSink.h"

namespace gptmend {

// One partition found, as handed to the list and kept for the CLI's JSON.
struct FoundPartition {
    std::int64_t firstLba = 0;
    std::int64_t lastLba = 0;
    std::uint64_t attributes = 0;
    std::string source;       // "primary_gpt", "backup_gpt" or "filesystem"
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
    std::uint32_t sectorSize = 512;           // the disk's logical sector size, in which the LBAs count
    std::uint32_t writtenSectorSize = 0;      // a table written under another sector size: that size
    bool pastEnd = false;                     // the superblock's size runs past the disk's end (the row
                                              // is kept as the superblock says)
    bool roundsDown = false;                  // the filesystem ends on its own geometry (FAT, exFAT): its
                                              // partition may run on to the next boundary
};

// The offsets where partitions start in practice, in bytes: every 1 MiB (every 4 KiB when deep), and
// the cylinder boundaries of the old 255-head, 63-sector geometry with and without their 63-sector
// offset. One iterator serves one scan, which walks the disk forwards.
class Candidates {
public:
    Candidates(bool deep, std::uint32_t sectorSize);
    // Returns the first candidate after offset.
    std::uint64_t After(std::uint64_t offset);

private:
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

    // After Execute: what was found, in disk order, and how the run ended.
    const std::vector<FoundPartition>& Found() const { return found_; }
    Outcome Result() const { return outcome_; }
    // After Execute: the partitions of a table written under the other sector size that are no whole
    // sectors of this disk's, one line each for people. Such a table can't be written as it is.
    const std::vector<std::string>& NotConverted() const { return notConverted_; }

private:
    std::shared_ptr<WorkerSink> sink_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::vector<FoundPartition> found_;
    std::vector<std::string> notConverted_;
    Outcome outcome_ = Outcome::Done;
};

}  // namespace gptmend
