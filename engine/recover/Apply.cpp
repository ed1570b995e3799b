/*
 * Decides whether a 17408-byte primary GPT image can go onto a disk of a given size, and turns
 * such an image into a table for that disk. CheckApply comes first, because TableOfFixImage reads
 * the header and entries without testing signature or checksums again. Both parse the image in
 * memory through a BytesSource; neither touches the disk.
 */
#include "recover/Apply.h"

#include <algorithm>
#include <cstring>

#include "gpt/Checksum.h"

namespace gptmend {

namespace {

// 17408 / 512 = 34, so LBA 34 is the first sector after the image.
constexpr std::size_t HeadSectors = ImageSize / SectorSize;

}  // namespace

std::vector<ApplyProblem> CheckApply(const std::vector<std::uint8_t>& fixImage, std::uint64_t diskBytes,
                                     std::uint32_t sectorSize) {
    std::vector<ApplyProblem> problems;
    // Everything below reads at fixed places in the image, so a wrong size ends the check at once.
    if (fixImage.size() != ImageSize) {
        problems.push_back({"fix_image_size", "修复镜像应为 17408 字节（LBA 0-33），实际为 " + Num(std::uint64_t{fixImage.size()}) + " 字节"});
        return problems;
    }
    BytesSource source(fixImage);
    std::vector<std::uint8_t> entries;
    const GptHeader h = ReadHeader(source, 1, &entries);
    // Only the first failure is reported, since each later test relies on fields that the earlier
    // ones vouch for.
    if (!h.signatureOk)
        problems.push_back({"fix_image_signature",
                            "修复镜像的 LBA 1 不是GPT表头（签名不是“EFI PART”）：转储里没有留下表头，运行 crc 也无济于事。"
                            "请用 gptmend-cli recover 从磁盘上找到的分区和幸存的分区表重建分区表"});
    else if (!h.headerSizeOk || !h.headerCrc.ok())
        problems.push_back({"fix_image_crc", "修复镜像的GPT表头无效或表头CRC32不正确（请先运行 crc）"});
    else if (!h.layoutIsRebuilds)
        problems.push_back({"fix_image_layout", "修复镜像的分区表不在 LBA 2 起 128 项 × 128 字节"});
    else if (!h.entriesCrc.ok())
        problems.push_back({"fix_image_crc", "修复镜像的分区表CRC32不正确（请先运行 crc）"});
    if (!problems.empty()) return problems;

    // A 4096-byte disk returns here with no problem added, so its size and partition ranges are
    // not checked in this function.
    if (sectorSize != SectorSize) {
        // On a disk of 4096-byte sectors the converted table is checked as a table (CheckTable).
        if (sectorSize != 4096)
            problems.push_back({"sector_size", "磁盘的逻辑扇区大小为 " + Num(std::uint64_t{sectorSize}) + " 字节，只支持 512 和 4096 字节"});
        return problems;
    }
    const std::uint64_t sectors = diskBytes / SectorSize;
    // Must come before BackupArrayLba, whose unsigned subtraction would wrap on a tiny disk. At
    // exactly MinDiskSectors, lastUsable comes out as 34, equal to firstUsable.
    if (sectors < MinDiskSectors) {
        problems.push_back({"disk_too_small", "磁盘只有 " + Num(sectors) + " 个扇区，GPT至少需要 " + Num(MinDiskSectors) + " 个"});
        return problems;
    }
    // The usable range the written header will have: computed for this disk, whatever the FixImage's
    // header says.
    const std::uint64_t lastUsable = BackupArrayLba(sectors) - 1;
    const std::uint64_t firstUsable = HeadSectors;
    // The GPT check's partition checks against that range; its warnings do not refuse.
    GptHeader written = h;
    written.firstUsableLba = firstUsable;
    written.lastUsableLba = lastUsable;
    for (auto& p : CheckGptEntries(written, entries, {GptCopy::Primary, 1, SectorSize, sectors}))
        if (p.severity == Severity::Error) problems.push_back({std::move(p.code), std::move(p.message)});
    return problems;
}

FixImageTable TableOfFixImage(const std::vector<std::uint8_t>& fixImage, const GptGeometry& g) {
    FixImageTable out;
    BytesSource source(fixImage);
    std::vector<std::uint8_t> entries;
    const GptHeader h = ReadHeader(source, 1, &entries);
    GptTable table;
    table.geometry = g;
    const bool zeroGuid = std::all_of(h.diskGuid.begin(), h.diskGuid.end(), [](std::uint8_t b) { return b == 0; });
    // An all-zero disk GUID is replaced by a random one, so two calls on such an image return
    // different tables.
    table.diskGuid = zeroGuid ? RandomGuidV4() : h.diskGuid;
    for (const GptPartition& p : ListPartitions(h, entries)) {
        GptEntry e = p.Entry();
        if (g.sectorSize != SectorSize) {
            // For example, LBA 2048–4095 becomes 256–511 on 4096-byte sectors, while 2048–4094
            // ends inside a sector and is refused.
            const auto converted = ConvertLbas(p.firstLba, p.lastLba, SectorSize, g.sectorSize);
            if (!converted) {
                out.problems.push_back({"sector_size", "分区 " + Num(std::uint64_t{p.index + 1}) + "（LBA " + Num(p.firstLba) + "–" +
                                                           Num(p.lastLba) + "）的起止位置不是 " + Num(std::uint64_t{g.sectorSize}) +
                                                           " 字节扇区的整数倍，无法换算，不会取整"});
                // Goes on to the next partition, so that one call reports each one that does not
                // convert.
                continue;
            }
            e.firstLba = converted->first;
            e.lastLba = converted->last;
        }
        table.entries.push_back(e);
    }
    // One failed partition withholds the whole table, so a caller never gets one with entries left
    // out.
    if (out.problems.empty()) out.table = std::move(table);
    return out;
}

}  // namespace gptmend
