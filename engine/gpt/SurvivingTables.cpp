/*
 * Folds the copies of a GPT read from a disk into one record per distinct table. Copies are taken
 * in the reader's order: the first with a given set of entries makes a record, its partitions
 * converted to the disk's sectors, and a later match only adds its LBA. Only used entries are
 * compared, as stored, so the headers may differ.
 */
#include "gpt/SurvivingTables.h"

#include <algorithm>

namespace gptmend {

namespace {

std::vector<GptEntry> EntriesOf(const TableCopy& c) {
    std::vector<GptEntry> out;
    for (const GptPartition& p : ListPartitions(c.header, c.entries)) out.push_back(p.Entry());
    return out;
}

}  // namespace

// Sector size is compared first because equal LBAs under 512 and 4096 name different byte offsets.
bool SameEntries(const TableCopy& a, const TableCopy& b) { return a.sectorSize == b.sectorSize && EntriesOf(a) == EntriesOf(b); }

std::vector<SurvivingTable> SurvivingTablesOf(const DiskTables& tables) {
    std::vector<SurvivingTable> out;
    std::vector<const TableCopy*> listed;  // the copy each of out was made from
    for (const TableCopy& c : tables.copies) {
        if (!c.Surviving()) continue;
        const auto same = std::find_if(listed.begin(), listed.end(), [&c](const TableCopy* l) { return SameEntries(*l, c); });
        if (same != listed.end()) {
            out[static_cast<std::size_t>(same - listed.begin())].alsoAt.push_back(c.lba);
            continue;
        }
        SurvivingTable t;
        t.source = std::string(c.lba == 1 ? "primary_gpt" : "backup_gpt") +
                   (c.sectorSize == tables.sectorSize ? "" : "_" + std::to_string(c.sectorSize));
        t.writtenSectorSize = c.sectorSize;
        t.lba = c.lba;
        t.signatureErased = !c.intact;
        t.header = c.header;
        ConvertedPartitions converted = PartitionsIn(c, tables.sectorSize);
        t.partitions = std::move(converted.partitions);
        t.notConverted = std::move(converted.notConverted);
        out.push_back(std::move(t));
        // Pushed in step with out, so a position in listed is also the index of its record.
        listed.push_back(&c);
    }
    return out;
}

std::vector<SurvivingTable> FindSurvivingTables(GptSource& source, std::uint32_t sectorSize) {
    return SurvivingTablesOf(ReadDiskTables(source, sectorSize));
}

}  // namespace gptmend
