#pragma once
// The GPTs that survive on a disk, as find's table stage takes them: each copy that ReadDiskTables
// reads at its usual place (the primary at LBA 1, the backup at the last LBA or where the primary's
// AlternateLBA points), intact or with its signature alone erased, under both sector sizes, with the
// partitions of a table written under the other size converted to the disk's own sectors by byte
// offset. Copies that hold the same entries are one table, listed once with every place it is at.

#include <cstdint>
#include <string>
#include <vector>

#include "gpt/DiskTables.h"

namespace gptmend {

struct SurvivingTable {
    std::string source;                     // "primary_gpt" for a table listed from LBA 1, "backup_gpt"
                                            // from another place; "primary_gpt_4096" and the like for a
                                            // table written under the other sector size
    std::uint32_t writtenSectorSize = 512;  // the sector size the table counts in
    std::uint64_t lba = 1;                  // where the header it is listed from lies, in writtenSectorSize
                                            // sectors: LBA 1 where the primary holds it, else the first
                                            // place it was read at
    std::vector<std::uint64_t> alsoAt;      // the other places that hold the same entries
    bool signatureErased = false;           // the copy at lba is whole but for its signature
    GptHeader header;
    std::vector<GptPartition> partitions;   // LBAs converted to the disk's own sectors
    std::vector<std::string> notConverted;  // for people: partitions that are no whole sectors here
};

// The distinct surviving tables of a disk: its own size's first, in the reader's order (the primary,
// the backup at the last LBA, the backup where the primary points), then the other size's.
std::vector<SurvivingTable> SurvivingTablesOf(const DiskTables& tables);

// Reads source through ReadDiskTables and returns SurvivingTablesOf it.
std::vector<SurvivingTable> FindSurvivingTables(GptSource& source, std::uint32_t sectorSize);

// Whether two copies hold the same used entries, each as stored.
bool SameEntries(const TableCopy& a, const TableCopy& b);

}  // namespace gptmend
