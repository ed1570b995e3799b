#pragma once
// Finishing a repair on the disk: the primary GPT from a FixImage, fitted to the disk's size, and a
// backup GPT built for it; the undo record of the sectors that get overwritten. The engine decides and
// writes; the front end asks the user and shows what is reported.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Disk.h"
#include "Verify.h"

namespace gptmend {

// Where a GPT sits on a disk of diskSectors sectors.
inline std::uint64_t LastLba(std::uint64_t diskSectors) { return diskSectors - 1; }
inline std::uint64_t BackupArrayLba(std::uint64_t diskSectors) { return diskSectors - BackupSectors; }
// The fewest sectors a disk needs: the primary (LBA 0 to 33), one usable sector and the backup.
inline constexpr std::uint64_t MinDiskSectors = ImageSize / SectorSize + 1 + BackupSectors;

// When the header's AlternateLBA is not the disk's last LBA (the disk grew, or the image was cloned to
// another disk), sets AlternateLBA to it and LastUsableLBA to the sector before the backup array,
// grows or shrinks the protective MBR's partition to cover the disk as firmware expects, and stores
// the header's checksum anew. Returns whether anything changed. primary is a 17408-byte FixImage.
bool FitPrimaryToDisk(std::vector<std::uint8_t>& primary, std::uint64_t diskSectors);

// Returns the backup GPT for a disk of diskSectors sectors: 33 sectors, the entry array then the
// alternate header, whose MyLBA and AlternateLBA are the primary's swapped and whose
// PartitionEntryLBA points at the backup array; both checksums computed, every other field as in
// the primary.
std::vector<std::uint8_t> BuildBackupGpt(const std::vector<std::uint8_t>& primary, std::uint64_t diskSectors);

struct ApplyProblem {
    std::string code;     // fix_image_size, fix_image_crc, fix_image_layout, disk_too_small, sector_size, or a
                          // code of the GPT check: my_lba, usable_range, outside_usable, overlap, ...
    std::string message;  // for people, in Chinese
};

// Checks that fixImage can be written to a disk of diskBytes bytes with sectorSize-byte sectors.
// Returns every reason not to; empty when it may be written. The FixImage itself must be complete and
// sealed; then the GPT check's errors on its header as fitted to the disk (FitPrimaryToDisk) refuse it.
std::vector<ApplyProblem> CheckApply(const std::vector<std::uint8_t>& fixImage, std::uint64_t diskBytes,
                                     std::uint32_t sectorSize);

// The sectors that an apply overwrites, as they were, and the disk they belong to.
struct UndoRecord {
    std::uint64_t diskBytes = 0;
    std::vector<std::uint8_t> head;  // LBA 0 to 33
    std::uint64_t tailLba = 0;       // first sector of tail
    std::vector<std::uint8_t> tail;  // the last 33 sectors
};

// Reads from disk the sectors an apply would overwrite. Nothing on a read error.
std::optional<UndoRecord> ReadUndoRecord(const Disk& disk);

// The undo file's bytes: a small header (magic, version, sizes), the sectors, and a CRC-32 over all.
std::vector<std::uint8_t> EncodeUndo(const UndoRecord& record);

// Reads an undo file's bytes back; nothing when they are damaged (magic, sizes or CRC-32 wrong).
std::optional<UndoRecord> DecodeUndo(const std::vector<std::uint8_t>& bytes);

enum class WriteStep { Primary, Backup, Sync, ReadBack, Verify };

struct WriteFailure {
    WriteStep step;
    int error = 0;  // errno where the system gave one
};

// Writes head at LBA 0 and tail at tailLba, makes them durable and reads both back. Returns the first
// step that failed, or nothing.
std::optional<WriteFailure> WriteSectors(Disk& disk, const std::vector<std::uint8_t>& head, std::uint64_t tailLba,
                                         const std::vector<std::uint8_t>& tail);

}  // namespace gptmend
