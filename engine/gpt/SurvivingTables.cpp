#include "gpt/SurvivingTables.h"

#include "recover/Apply.h"

namespace gptmend {

std::vector<SurvivingTable> FindSurvivingTables(GptSource& source, std::uint32_t sectorSize) {
    std::vector<SurvivingTable> tables;
    const std::uint32_t other = sectorSize == 4096 ? 512 : 4096;
    for (const std::uint32_t size : {sectorSize, other}) {
        const std::uint64_t sectors = source.Size() / size;
        if (sectors < 3) continue;
        for (const std::uint64_t lba : {std::uint64_t{1}, sectors - 1}) {
            std::vector<std::uint8_t> entries;
            const GptHeader h = ReadHeader(source, lba, &entries, size);
            if (!h.signatureOk || !h.headerCrc.ok() || !h.entriesCrc.ok() || h.myLba != lba) continue;
            SurvivingTable t;
            t.source = std::string(lba == 1 ? "primary_gpt" : "backup_gpt") + (size == sectorSize ? "" : "_" + std::to_string(size));
            t.writtenSectorSize = size;
            t.header = h;
            for (GptPartition p : ListPartitions(h, entries)) {
                if (size != sectorSize) {
                    const auto converted = ConvertLbas(p.firstLba, p.lastLba, size, sectorSize);
                    if (!converted) {
                        t.notConverted.push_back("分区 " + std::to_string(p.index + 1) + "（" + std::to_string(size) + " 字节扇区的 LBA " +
                                                 std::to_string(p.firstLba) + "–" + std::to_string(p.lastLba) + "）的起止位置不是 " +
                                                 std::to_string(sectorSize) + " 字节扇区的整数倍，无法换算，不会取整");
                        continue;
                    }
                    p.firstLba = converted->first;
                    p.lastLba = converted->last;
                }
                t.partitions.push_back(std::move(p));
            }
            tables.push_back(std::move(t));
        }
    }
    return tables;
}

}  // namespace gptmend
