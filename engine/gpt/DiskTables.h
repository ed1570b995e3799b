#pragma once
// The one reader of what a disk holds: every copy of a GPT on it, under both logical sector sizes, each
// with its header, its entry array as read from its own PartitionEntryLBA and whether it is intact.
// Verify, find's table stage, the write session and the disk chooser all read a disk through it, so
// that they never disagree on what survives. And the one rule for an image file's sector size.
//
// Where a copy is looked for, under each sector size S of 512 and 4096 bytes:
// - the primary header at LBA 1;
// - the backup header at the last LBA, and at the primary's AlternateLBA where that is another sector
//   of the disk (a disk cloned to a larger one keeps its backup at the old end).
// A table written under the other sector size (a disk partitioned behind a USB bridge that shows
// 4096-byte sectors and read directly, or the reverse) counts every LBA in that size's sectors:
// ConvertedPartitions turns them into the disk's own by byte offset.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpt/GptCheck.h"
#include "gpt/Verify.h"

namespace gptmend {

// One copy of a GPT as it stands on the disk.
struct TableCopy {
    GptCopy copy = GptCopy::Primary;
    std::uint32_t sectorSize = 512;  // the sector size it was read with: the one its LBAs count in
    std::uint64_t lba = 1;           // where its header was read
    GptHeader header;
    std::vector<std::uint8_t> entries;  // the kept part of its entry array (see ReadHeader)
    // Signature, header checksum and array checksum hold, and the header says it is where it was read.
    bool intact = false;
    // At LBA 1 or the last LBA: all of that holds once "EFI PART" is put back (OnlySignatureErased),
    // and LBA 0 holds no MBR partition table written since. Its entries survive as they were;
    // firmware and operating systems no longer see it.
    bool signatureErased = false;

    // An intact copy, or one whose signature alone was erased: a table whose entries can be taken.
    bool Surviving() const { return intact || signatureErased; }
};

struct DiskTables {
    std::uint64_t size = 0;          // bytes
    std::uint32_t sectorSize = 512;  // the disk's own logical sector size
    // The disk's own size first, then the other's; in each, the primary, then the backup at the last
    // LBA, then a backup at the primary's AlternateLBA. Only headers that were there to read (a dump of
    // the first sectors has no backup); a copy whose signature is wrong is listed too.
    std::vector<TableCopy> copies;

    // The copy of the disk's own sector size read at its usual place (the primary at LBA 1; the
    // backup at the last LBA), or nothing when the disk is too small to hold it.
    const TableCopy* At(GptCopy which) const;
    // The backup of the disk's own sector size where the primary's AlternateLBA points, when that is
    // not the last LBA.
    const TableCopy* MovedBackup() const;
    // The intact copy of the disk's own sector size: the primary, else a backup (last LBA first).
    // Nothing when none is intact.
    const TableCopy* Intact() const;
    // Whether the primary, and a backup (at the last LBA or where the primary points), are intact.
    bool PrimaryIntact() const;
    bool BackupIntact() const;
};

// Reads the copy whose header is at lba of source (sectors of sectorSize bytes), wherever that is: the
// deep search reads a header it meets through here. Its signature counts as erased only where
// atUsualPlace says the place is LBA 1 or the last LBA.
TableCopy ReadTableCopy(GptSource& source, std::uint64_t lba, std::uint32_t sectorSize, bool atUsualPlace = false);

// Reads every copy of source, a disk or image of sectorSize-byte sectors. A source no longer than the
// GPT's head (34 sectors of 512 bytes, 6 of 4096) is a dump of the first sectors: no backup is read.
DiskTables ReadDiskTables(GptSource& source, std::uint32_t sectorSize);

// The partitions of a copy, with their LBAs in toSize-byte sectors. A partition that does not start
// and end on whole sectors of toSize is left out and named, for people, in notConverted.
struct ConvertedPartitions {
    std::vector<GptPartition> partitions;
    std::vector<std::string> notConverted;
};
ConvertedPartitions PartitionsIn(const TableCopy& copy, std::uint32_t toSize);

// Converts an LBA range written under fromSize-byte sectors to toSize-byte sectors by byte offset.
// Nothing when the range does not start and end on whole sectors of the new size, or does not fit.
struct ConvertedRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};
std::optional<ConvertedRange> ConvertLbas(std::int64_t first, std::int64_t last, std::uint32_t fromSize, std::uint32_t toSize);

// The logical sector size a GPT in source was written with, from where its header is. The rule:
// 1. a header whose signature and header checksum hold at LBA 1 of 512 or of 4096 bytes;
// 2. else one at the last LBA of either size that also says it is there (MyLBA);
// in both, a header whose signature alone was erased (OnlySignatureErased) counts as one that holds;
// 3. else a bare signature at LBA 1 (512 before 4096).
// In steps 1 and 2, when both sizes hold a header, the one whose entry array checksum holds wins; when
// both or neither do, 512: a 4096-byte table's header at byte 4096 lies in a 512-byte table's entry
// array, so an intact 512-byte table with a good 4096-byte header can only be a 512-byte table whose
// array happens to hold those bytes, and the common size is the safer guess. Nothing when no header
// is found.
std::optional<std::uint32_t> FindSectorSize(GptSource& source);

}  // namespace gptmend
