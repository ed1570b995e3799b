// The plan on any rows, at both sector sizes: a plan that is ready is a table that CheckTable accepts
// and that reads back through the GPT reader entry for entry; the plan file reader takes any text and
// what it reads, written again, reads back the same.

#include <algorithm>
#include <cstring>

#include "FuzzSupport.h"
#include "recover/Plan.h"
#include "gpt/Verify.h"

using namespace gptmend;

namespace {

// Input: one byte of flags (bit 0: 4096-byte sectors; bits 4-7: the disk's size), then rows of 20
// bytes each: first LBA (u32), length (u32, signed: a row may end before it begins), an entry index
// (0xFF: none), a type selector, flags (bit 0 rounds down, bit 1 past the end, bit 2 from a backup
// table), then a name selector and padding. After the rows, any text goes to the plan file reader.
constexpr std::size_t RowBytes = 20;

const Guid Types[] = {types::BasicData, types::EfiSystem, types::LinuxFilesystem, types::LinuxSwap, {}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint32_t sectorSize = data[0] & 1 ? 4096 : 512;
    const std::uint64_t diskSectors = (static_cast<std::uint64_t>(data[0] >> 4) + 1) * ((64u << 20) / sectorSize);
    const std::size_t rowCount = std::min<std::size_t>((size - 1) / RowBytes, 140);
    std::vector<FoundPartition> found;
    for (std::size_t k = 0; k < rowCount; ++k) {
        const std::uint8_t* r = data + 1 + k * RowBytes;
        FoundPartition f;
        f.firstLba = Load32(r);
        f.lastLba = f.firstLba + static_cast<std::int32_t>(Load32(r + 4));
        if (r[8] != 0xFF) f.entryIndex = r[8];
        f.typeGuid = Types[r[9] % std::size(Types)];
        if (r[9] & 0x80) f.uniqueGuid = RandomGuidV4();
        f.pastEnd = r[10] & 2;
        f.source = f.entryIndex ? (r[10] & 4 ? "backup_gpt" : "primary_gpt") : "filesystem";
        f.name = EntryNameFromText(std::string(reinterpret_cast<const char*>(r + 11), r[11] % 9));
        f.sectorSize = sectorSize;
        found.push_back(f);
    }
    const PlanDisk disk{{sectorSize, diskSectors}, std::nullopt};
    for (const Plan& plan : {MakePlan(found, disk), PlanFromRows(found, disk)}) {
        fuzz::Require(plan.outcome != PlanOutcome::Refused || !plan.problems.empty(), "a refusal says why");
        if (plan.outcome != PlanOutcome::Ready) continue;
        fuzz::Require(CheckTable(plan.table).empty(), "a ready plan is a sound table");
        // The primary GPT as written reads back entry for entry.
        const GptSectors sectors = WriteGpt(plan.table);
        BytesSource source(sectors.head);
        std::vector<std::uint8_t> entries;
        const GptHeader h = ReadHeader(source, 1, &entries, sectorSize);
        fuzz::Require(h.signatureOk && h.headerCrc.ok() && h.entriesCrc.ok(), "a sound header");
        const auto parts = ListPartitions(h, entries);
        fuzz::Require(parts.size() == plan.table.entries.size(), "every entry reads back");
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const GptEntry& e = plan.table.entries[i];
            fuzz::Require(parts[i].index == e.index && parts[i].firstLba == e.firstLba && parts[i].lastLba == e.lastLba &&
                              parts[i].typeGuid == e.typeGuid && parts[i].uniqueGuid == e.uniqueGuid,
                          "an entry as planned");
        }
    }

    const std::string text(reinterpret_cast<const char*>(data + 1 + rowCount * RowBytes), size - 1 - rowCount * RowBytes);
    const PlanFileRows read = ReadPlanFile(text, sectorSize);
    fuzz::Require(read.error.empty() || read.rows.empty(), "an error reads no rows");
    if (read.error.empty()) {
        const PlanFileRows again = ReadPlanFile(WritePlanFile(read.rows), sectorSize);
        fuzz::Require(again.error.empty() && again.rows.size() == read.rows.size(), "written again, read again");
        for (std::size_t i = 0; i < again.rows.size(); ++i)
            fuzz::Require(again.rows[i].firstLba == read.rows[i].firstLba && again.rows[i].lastLba == read.rows[i].lastLba &&
                              again.rows[i].entryIndex == read.rows[i].entryIndex,
                          "a row as read");
    }
    return 0;
}
