#pragma once
// The GPTs that survive on a disk: the primary at LBA 1 and the backup at the last LBA, each whose
// signature and both checksums hold, looked for under both sector sizes. A disk partitioned behind a
// USB bridge that shows 4096-byte sectors and then read directly (or the reverse) keeps its table at
// the other size's LBA 1, every LBA in it counting the other size's sectors: such a table is
// converted by byte offset.

#include <cstdint>
#include <string>
#include <vector>

#include "gpt/Verify.h"

namespace gptmend {

struct SurvivingTable {
    std::string source;                     // "primary_gpt", "backup_gpt"; "primary_gpt_4096" and the like
                                            // for a table written under the other sector size
    std::uint32_t writtenSectorSize = 512;  // the sector size the table counts in
    GptHeader header;
    std::vector<GptPartition> partitions;   // LBAs converted to the disk's own sectors
    std::vector<std::string> notConverted;  // for people: partitions that are no whole sectors here
};

// Reads the tables that survive on source, a disk of sectorSize-byte sectors: its own size's first,
// primary before backup, then the other size's.
std::vector<SurvivingTable> FindSurvivingTables(GptSource& source, std::uint32_t sectorSize);

}  // namespace gptmend
