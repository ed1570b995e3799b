#pragma once
// Finishing a repair on the disk: the primary GPT from a FixImage, fitted to the disk's size, and a
// backup GPT built for it; the undo record of the sectors that get overwritten. The engine decides and
// writes; the front end asks the user and shows what is reported.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpt/Table.h"
#include "gpt/DiskTables.h"
#include "gpt/Verify.h"

namespace gptmend {

// The fewest 512-byte sectors a disk needs: the primary (LBA 0 to 33), one usable sector and the backup.
inline constexpr std::uint64_t MinDiskSectors = ImageSize / SectorSize + 1 + BackupSectors;
inline std::uint64_t BackupArrayLba(std::uint64_t diskSectors) { return diskSectors - BackupSectors; }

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

// The table that a FixImage describes, for a disk of geometry g: its disk GUID, its entries (each at
// its index, with its type, unique GUID, attributes and name); the boot code stays the disk's. Every
// layout field is the writer's to compute: a wrong MyLBA or usable range in the FixImage never reaches
// the disk. The FixImage counts 512-byte sectors; on a disk of 4096-byte sectors its LBAs are
// converted by byte offset, and a partition that does not start and end on whole sectors there is
// a problem. Returns the table, or the problems. The FixImage has passed CheckApply.
struct FixImageTable {
    std::optional<GptTable> table;
    std::vector<ApplyProblem> problems;
};
FixImageTable TableOfFixImage(const std::vector<std::uint8_t>& fixImage, const GptGeometry& g);

}  // namespace gptmend
