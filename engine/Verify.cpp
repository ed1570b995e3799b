/*
 * Reads a GPT from a byte source and collects what is wrong with it. VerifyGpt drives the work:
 * ReadHeader loads the header and entry array, ListPartitions decodes the used entries, and the
 * Check functions append to one shared problem list without stopping at the first finding. The
 * main copy is read first, because its alternateLba tells where the backup is and its fields are
 * what BackupDifference compares against. Values that could not be read stay at their defaults,
 * with an empty computed CRC, and the checks rely on that.
 */
#include "Verify.h"

#include <algorithm>
#include <cstdio>

#include "CRC32.h"

namespace gptmend {

namespace {

// Count and entry size come straight from the header, so this bounds how much memory a damaged one
// can make ReadHeader request. The usual 128 entries of 128 bytes take 16384 bytes.
constexpr std::uint64_t MaxEntryArrayBytes = 64ull << 20;  // no real table comes near this

struct KnownType {
    const char* guid;
    const char* name;
};

// TypeName compares these as plain strings, so a new row must use the upper-case hyphenated form
// that GuidText produces.
constexpr KnownType KnownTypes[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM data"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot partition"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux x86-64 root (/)"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux /home"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD disklabel"},
};

std::string Hex8(std::uint32_t v) { return Crc32Text(v); }

std::string Num(std::uint64_t v) { return std::to_string(v); }
// Partition LBAs are signed; this overload prints a negative one with its minus sign instead of as
// a huge unsigned number.
std::string Num(std::int64_t v) { return std::to_string(v); }
std::string PartNo(std::uint32_t index) { return std::to_string(index + 1); }

std::string TypeName(const Guid& type) {
    const std::string text = GuidText(type);
    for (const auto& known : KnownTypes)
        if (text == known.guid) return known.name;
    return {};
}

bool IsZero(const Guid& g) {
    return std::all_of(g.begin(), g.end(), [](std::uint8_t b) { return b == 0; });
}

// A header that could not be read arrives with default fields and yields four problems: signature,
// size, entry array and layout. The header CRC is compared only when the size is valid, since
// ReadHeader computes it only then and the message dereferences it.
void CheckHeader(const GptHeader& h, std::vector<GptProblem>& problems) {
    if (!h.signatureOk) problems.push_back({"header_signature", "表头签名不是“EFI PART”"});
    if (!h.headerSizeOk)
        problems.push_back({"header_size", FillText("表头大小 %1 不在 92 到 512 之间", {Num(std::uint64_t{h.headerSize})})});
    else if (!h.headerCrc.ok())
        problems.push_back({"header_crc", FillText("表头CRC32不符：存储 %1，计算 %2",
                                                   {Hex8(h.headerCrc.stored), Hex8(*h.headerCrc.computed)})});
    // Testing for a missing value first keeps the dereference in the branch below valid.
    if (!h.entriesCrc.computed)
        problems.push_back({"entries_crc", FillText("分区表（LBA %1 起 %2 项 × %3 字节）超出文件，无法计算CRC32",
                                                    {Num(h.entriesLba), Num(std::uint64_t{h.entryCount}),
                                                     Num(std::uint64_t{h.entrySize})})});
    else if (!h.entriesCrc.ok())
        problems.push_back({"entries_crc", FillText("分区表CRC32不符：存储 %1，计算 %2",
                                                    {Hex8(h.entriesCrc.stored), Hex8(*h.entriesCrc.computed)})});
    // Independent of the CRC checks: Tsave writes entries at a fixed offset, count and size, so a
    // consistent header that names another layout is still reported.
    if (!h.layoutIsRebuilds)
        problems.push_back({"entry_layout", FillText("分区表布局为 LBA %1 起 %2 项 × %3 字节，不是 LBA 2 起 128 项 × 128 字节",
                                                     {Num(h.entriesLba), Num(std::uint64_t{h.entryCount}),
                                                      Num(std::uint64_t{h.entrySize})})});
}

void CheckPartitions(const GptHeader& h, const std::vector<GptPartition>& parts, std::vector<GptProblem>& problems) {
    for (const auto& p : parts) {
        if (p.firstLba > p.lastLba)
            problems.push_back({"first_after_last", FillText("分区 %1 的起始LBA %2 大于结束LBA %3",
                                                             {PartNo(p.index), Num(p.firstLba), Num(p.lastLba)})});
        // The sign tests must precede the casts. A firstLba of -1 would become 2^64 - 1 and pass
        // the lower-bound comparison. Both usable bounds are inclusive, so a partition may start
        // or end exactly on them.
        const bool outside = p.firstLba < 0 || p.lastLba < 0 ||
                             static_cast<std::uint64_t>(p.firstLba) < h.firstUsableLba ||
                             static_cast<std::uint64_t>(p.lastLba) > h.lastUsableLba;
        if (outside)
            problems.push_back({"outside_usable", FillText("分区 %1（LBA %2–%3）超出可用范围 %4–%5",
                                                           {PartNo(p.index), Num(p.firstLba), Num(p.lastLba),
                                                            Num(h.firstUsableLba), Num(h.lastUsableLba)})});
        if (IsZero(p.uniqueGuid))
            problems.push_back({"zero_unique_guid", FillText("分区 %1 的唯一GUID为全零", {PartNo(p.index)})});
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Starting at i + 1 visits each pair once and keeps a partition from being compared with
        // itself.
        for (std::size_t j = i + 1; j < parts.size(); ++j) {
            const auto& a = parts[i];
            const auto& b = parts[j];
            // Ranges include their last LBA: 2048–4095 and 4095–8191 overlap, while 2048–4095 and
            // 4096–8191 do not. The first two conditions leave out reversed ranges, which are
            // already reported as first_after_last.
            if (a.firstLba <= a.lastLba && b.firstLba <= b.lastLba && a.firstLba <= b.lastLba && b.firstLba <= a.lastLba)
                problems.push_back({"overlap", FillText("分区 %1 与分区 %2 重叠", {PartNo(a.index), PartNo(b.index)})});
            // Two all-zero GUIDs are not called duplicates, as each was already reported as
            // zero_unique_guid.
            if (a.uniqueGuid == b.uniqueGuid && !IsZero(a.uniqueGuid))
                problems.push_back({"duplicate_unique_guid",
                                    FillText("分区 %1 与分区 %2 的唯一GUID相同", {PartNo(a.index), PartNo(b.index)})});
        }
    }
}

// What differs between a main header and its backup, which mirror each other.
std::string BackupDifference(const GptHeader& main, const std::vector<std::uint8_t>& mainEntries,
                             const GptHeader& backup, const std::vector<std::uint8_t>& backupEntries) {
    // Only the first difference is returned. The backup's own signature and CRCs come first, so
    // its fields are compared only once they are known to match their checksums.
    if (!backup.signatureOk) return "备份表头签名不是“EFI PART”";
    if (!backup.headerCrc.ok()) return "备份表头CRC32不符";
    if (!backup.entriesCrc.ok()) return "备份分区表CRC32不符";
    // The two headers point at each other: if the main one has myLba 1 and alternateLba N, the
    // backup must have N and 1. Their entriesLba values are not compared, as each copy has its own
    // array.
    if (backup.myLba != main.alternateLba || backup.alternateLba != main.myLba) return "备份表头的位置字段与主表头不对应";
    if (backup.firstUsableLba != main.firstUsableLba || backup.lastUsableLba != main.lastUsableLba)
        return "备份表头的可用范围与主表头不同";
    if (backup.diskGuid != main.diskGuid) return "备份表头的磁盘GUID与主表头不同";
    if (backup.entryCount != main.entryCount || backup.entrySize != main.entrySize) return "备份分区表的项数或项大小与主表不同";
    if (backupEntries != mainEntries) return "备份分区表的内容与主分区表不同";
    return {};
}

}  // namespace

std::string GuidText(const Guid& g) {
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char text[37];
    // The first three GUID fields are stored little-endian and the last eight bytes in reading
    // order, so stored bytes 28 73 2A C1 print as C12A7328.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Load32(g.data()),
                  Load16(g.data() + 4), Load16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

GptHeader ReadHeader(GptSource& source, std::uint64_t lba, std::vector<std::uint8_t>* entries,
                     std::uint32_t sectorSize) {
    GptHeader h;
    // Dividing the size avoids overflow in the multiplication below. With 512-byte sectors an LBA
    // of 2^55 would wrap to offset 0 and read the start of the file as a header. An LBA equal to
    // the quotient passes here and is left for Read to reject.
    if (lba > source.Size() / sectorSize) return h;
    const auto sector = source.Read(lba * sectorSize, SectorSize);
    if (!sector) return h;
    const std::uint8_t* s = sector->data();
    h.signature.assign(reinterpret_cast<const char*>(s + SignatureField), 8);
    h.signatureOk = h.signature == "EFI PART";
    h.revision = Load32(s + RevisionField);
    h.headerSize = Load32(s + HeaderSizeField);
    h.headerSizeOk = h.headerSize >= MinHeaderSize && h.headerSize <= MaxHeaderSize;
    h.headerCrc.stored = Load32(s + HeaderCRC32Field);
    if (h.headerSizeOk) {
        // The header CRC is defined with its own field taken as zero, so it is computed over a
        // copy of exactly headerSize bytes. The range check above keeps that copy within the
        // sector read.
        std::vector<std::uint8_t> copy(s, s + h.headerSize);
        Store32(copy.data() + HeaderCRC32Field, 0);
        h.headerCrc.computed = CalcCRC32(copy);
    }
    h.myLba = Load64(s + MyLbaField);
    h.alternateLba = Load64(s + AlternateLbaField);
    h.firstUsableLba = Load64(s + FirstUsableLbaField);
    h.lastUsableLba = Load64(s + LastUsableLbaField);
    std::copy_n(s + DiskGuidField, GuidSize, h.diskGuid.begin());
    h.entriesLba = Load64(s + EntriesLbaField);
    h.entryCount = Load32(s + EntryCountField);
    h.entrySize = Load32(s + EntrySizeField);
    h.entriesCrc.stored = Load32(s + PartitionEntryArrayCRC32Field);
    h.layoutIsRebuilds = h.entriesLba == 2 && h.entryCount == EntryCount && h.entrySize == EntrySize;

    // Widened before multiplying: 65536 entries of 65536 bytes would come to 0 in 32 bits and slip
    // under the limit.
    const std::uint64_t arrayBytes = std::uint64_t{h.entryCount} * h.entrySize;
    if (arrayBytes <= MaxEntryArrayBytes && h.entriesLba <= source.Size() / sectorSize) {
        if (auto array = source.Read(h.entriesLba * sectorSize, arrayBytes)) {
            // Covers the whole array, unused entries included, and must be computed before the
            // move below empties the buffer.
            h.entriesCrc.computed = CalcCRC32(*array);
            if (entries) *entries = std::move(*array);
        }
    }
    return h;
}

std::vector<GptPartition> ListPartitions(const GptHeader& h, const std::vector<std::uint8_t>& entries) {
    std::vector<GptPartition> parts;
    // The fields decoded below span EntrySize bytes, so a smaller stride would read into the next
    // entry or past the array.
    if (h.entrySize < EntrySize) return parts;
    // Steps by the header's entry size, which may exceed EntrySize: with 256, entry 3 starts at
    // byte 768. The size test stops at the last entry held whole, so an array that could not be
    // read gives an empty list.
    for (std::uint32_t i = 0; i < h.entryCount && std::uint64_t{i + 1} * h.entrySize <= entries.size(); ++i) {
        const std::uint8_t* e = entries.data() + std::uint64_t{i} * h.entrySize;
        GptPartition p;
        p.index = i;
        std::copy_n(e + PartitionTypeGUIDField, GuidSize, p.typeGuid.begin());
        // An empty entry does not end the list, unlike in Thsca. The index stays the position in
        // the array, so partition numbers in messages can have gaps.
        if (IsZero(p.typeGuid)) continue;
        p.typeName = TypeName(p.typeGuid);
        std::copy_n(e + UniquePartitionGUIDField, GuidSize, p.uniqueGuid.begin());
        p.firstLba = static_cast<std::int64_t>(Load64(e + StartingLBAField));
        p.lastLba = static_cast<std::int64_t>(Load64(e + EndingLBAField));
        p.attributes = Load64(e + AttributesField);
        p.name = PartitionNameText(e + PartitionNameField);
        std::copy_n(e + PartitionNameField, EntryNameBytes, p.nameBytes.begin());
        parts.push_back(std::move(p));
    }
    return parts;
}

std::optional<std::vector<std::uint8_t>> BytesSource::Read(std::uint64_t offset, std::uint64_t count) {
    // Subtracting after the offset check avoids a wrapping sum: at offset 512, a count of 2^64 - 1
    // would add up to 511 and seem to fit in 1024 bytes.
    if (offset > bytes_.size() || count > bytes_.size() - offset) return std::nullopt;
    const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count));
}

VerifyReport VerifyGpt(GptSource& source) {
    VerifyReport report;
    report.size = source.Size();
    std::vector<std::uint8_t> entries;
    report.header = ReadHeader(source, 1, &entries);
    CheckHeader(report.header, report.problems);
    report.partitions = ListPartitions(report.header, entries);
    CheckPartitions(report.header, report.partitions, report.problems);

    const std::uint64_t alternate = report.header.alternateLba;
    // Excludes zero and the main header's own LBA, and requires a whole sector at the alternate.
    // In a 34-sector image an alternateLba of 34 or more leaves the backup marked absent and adds
    // no problem.
    if (alternate > 1 && alternate < report.size / SectorSize) {
        report.backup.present = true;
        std::vector<std::uint8_t> backupEntries;
        report.backup.header = ReadHeader(source, alternate, &backupEntries);
        // The backup adds at most one problem. Its partitions are not checked separately, since
        // its array has to equal the main one.
        const std::string difference = BackupDifference(report.header, entries, *report.backup.header, backupEntries);
        if (!difference.empty())
            report.problems.push_back({"backup_mismatch", "备份GPT与主GPT不一致：" + difference});
    }
    return report;
}

}  // namespace gptmend
