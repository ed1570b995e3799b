#pragma once
// The GPTs that survive on a disk, as find's table stage takes them: each intact copy that
// ReadDiskTables reads at its usual place (the primary at LBA 1, the backup at the last LBA or where
// the primary's AlternateLBA points), under both sector sizes, with the partitions of a table written
// under the other size converted to the disk's own sectors by byte offset.

#include <cstdint>
#include <string>
#include <vector>

#include "gpt/DiskTables.h"

namespace gptmend {

struct SurvivingTable {
    std::string source;                     // "primary_gpt", "backup_gpt"; "primary_gpt_4096" and the like
                                            // for a table written under the other sector size
    std::uint32_t writtenSectorSize = 512;  // the sector size the table counts in
    GptHeader header;
    std::vector<GptPartition> partitions;   // LBAs converted to the disk's own sectors
    std::vector<std::string> notConverted;  // for people: partitions that are no whole sectors here
};

// The intact copies of tables, a disk of sectorSize-byte sectors: its own size's first, primary
// before backup, then the other size's.
std::vector<SurvivingTable> SurvivingTablesOf(const DiskTables& tables);

// Reads source through ReadDiskTables and returns SurvivingTablesOf it.
std::vector<SurvivingTable> FindSurvivingTables(GptSource& source, std::uint32_t sectorSize);

}  // namespace gptmend
