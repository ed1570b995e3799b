#include "gpt/SurvivingTables.h"

namespace gptmend {

std::vector<SurvivingTable> SurvivingTablesOf(const DiskTables& tables) {
    std::vector<SurvivingTable> out;
    for (const TableCopy& c : tables.copies) {
        if (!c.intact) continue;
        SurvivingTable t;
        t.source = std::string(c.copy == GptCopy::Primary ? "primary_gpt" : "backup_gpt") +
                   (c.sectorSize == tables.sectorSize ? "" : "_" + std::to_string(c.sectorSize));
        t.writtenSectorSize = c.sectorSize;
        t.header = c.header;
        ConvertedPartitions converted = PartitionsIn(c, tables.sectorSize);
        t.partitions = std::move(converted.partitions);
        t.notConverted = std::move(converted.notConverted);
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<SurvivingTable> FindSurvivingTables(GptSource& source, std::uint32_t sectorSize) {
    return SurvivingTablesOf(ReadDiskTables(source, sectorSize));
}

}  // namespace gptmend
