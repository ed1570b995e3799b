/*
 * Decodes GPT headers and entry arrays from a byte source and reports on a disk's primary and
 * backup tables. ReadHeader decodes one header sector, then streams the array it names through the
 * checksum while keeping a bounded prefix, which ListPartitions turns into partitions. VerifyGpt
 * takes the copies ReadDiskTables has read, checks the primary, then the backup, compares the two,
 * and puts MBR problems at the front of the list. A header or array that can't be read leaves
 * default fields or an absent checksum.
 */
#include "gpt/Verify.h"

#include <algorithm>
#include <cstdio>

#include "gpt/Checksum.h"
#include "gpt/DiskTables.h"
#include "gpt/PartitionTypes.h"

namespace gptmend {

namespace {

std::string TypeName(const Guid& type) { return PartitionTypeName(type); }

// The entry bytes kept for examination: MaxExaminedEntries entries of 128 bytes, fewer of larger ones.
constexpr std::uint64_t MaxKeptArrayBytes = std::uint64_t{MaxExaminedEntries} * EntrySize;
// The array is read and checksummed this much at a time.
constexpr std::uint64_t ArrayChunkBytes = 1u << 20;

// Counts whole sectors only: 1000 bytes hold one sector of 512, so LBA 1 is not readable. Once
// this returns true, lba * sectorSize can't overflow.
bool Readable(const GptSource& source, std::uint64_t lba, std::uint32_t sectorSize) {
    return sectorSize > 0 && lba < source.Size() / sectorSize;
}

// The header sector's fields and its own checksum; the entry array is not read.
GptHeader ReadHeaderSector(GptSource& source, std::uint64_t lba, std::uint32_t sectorSize) {
    GptHeader h;
    h.sectorSize = sectorSize;
    if (!Readable(source, lba, sectorSize)) return h;
    const auto sector = source.Read(lba * sectorSize, sectorSize);
    if (!sector || sector->size() < MinHeaderSize) return h;
    const std::uint8_t* s = sector->data();
    h.signature.assign(reinterpret_cast<const char*>(s + SignatureField), 8);
    h.signatureOk = h.signature == "EFI PART";
    h.revision = Load32(s + RevisionField);
    h.headerSize = Load32(s + HeaderSizeField);
    h.headerSizeOk = h.headerSize >= MinHeaderSize && h.headerSize <= sectorSize;
    h.headerCrc.stored = Load32(s + HeaderCRC32Field);
    if (h.headerSizeOk) {
        // headerSizeOk keeps this copy within the sector. Working on a copy lets the checksum
        // field be zeroed without touching the bytes read.
        std::vector<std::uint8_t> copy(s, s + h.headerSize);
        Store32(copy.data() + HeaderCRC32Field, 0);
        h.headerCrc.computed = CalcCRC32(copy);
        // The checksum field in copy is still zero here. With a good signature headerCrcSigned
        // stays empty, so its ok() is false.
        if (!h.signatureOk) {
            std::copy_n(GptSignature, sizeof GptSignature, copy.begin() + SignatureField);
            h.headerCrcSigned = {h.headerCrc.stored, CalcCRC32(copy)};
        }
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
    return h;
}

}  // namespace

std::string GuidText(const Guid& g) {
    // The loads undo the byte order that GuidFromText writes: stored bytes 33 22 11 00 print as
    // 00112233. The buffer holds 36 characters and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Load32(g.data()),
                  Load16(g.data() + 4), Load16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

GptHeader ReadHeader(GptSource& source, std::uint64_t lba, std::vector<std::uint8_t>* entries,
                     std::uint32_t sectorSize) {
    GptHeader h = ReadHeaderSector(source, lba, sectorSize);
    // The product of two 32-bit values fits in 64 bits. Readable has to be tested first below,
    // since it puts the array's start within the source and so keeps the subtraction from
    // wrapping.
    const std::uint64_t arrayBytes = std::uint64_t{h.entryCount} * h.entrySize;
    if (!Readable(source, h.entriesLba, sectorSize) || arrayBytes > MaxEntryArrayBytes ||
        arrayBytes > source.Size() - h.entriesLba * sectorSize)
        return h;
    // Larger entries lower the count kept: at 256 bytes each, half of MaxExaminedEntries. An entry
    // size of zero is caught before the division.
    const std::uint64_t kept =
        h.entrySize == 0 ? 0 : std::min<std::uint64_t>({h.entryCount, MaxExaminedEntries, MaxKeptArrayBytes / h.entrySize});
    const std::uint64_t keptBytes = kept * h.entrySize;
    std::vector<std::uint8_t> keep;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint64_t done = 0; done < arrayBytes;) {
        const std::uint64_t count = std::min(ArrayChunkBytes, arrayBytes - done);
        const auto chunk = source.Read(h.entriesLba * sectorSize + done, count);
        // The checksum stays absent and entries is left as the caller passed it, even when earlier
        // pieces were read.
        if (!chunk) return h;
        crc = UpdateCRC32(crc, *chunk);
        // The loop runs on past the kept prefix for the checksum's sake. The prefix may end inside
        // a piece, so only what remains of it is copied.
        if (entries && done < keptBytes)
            keep.insert(keep.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(std::min(count, keptBytes - done)));
        done += count;
    }
    h.entriesCrc.computed = ~crc;
    h.examinedEntries = static_cast<std::uint32_t>(kept);
    if (entries) *entries = std::move(keep);
    return h;
}

bool OnlySignatureErased(const GptHeader& h, std::uint64_t lba) {
    // h must come from ReadHeader, which computes the array's checksum; without it entriesCrc.ok()
    // is false. The myLba test rejects a header copied to another sector.
    return !h.signatureOk && h.headerSizeOk && h.headerCrcSigned.ok() && h.myLba == lba && h.entriesCrc.ok();
}

std::vector<GptPartition> ListPartitions(const GptHeader& h, const std::vector<std::uint8_t>& entries) {
    std::vector<GptPartition> parts;
    // DecodeEntry reads EntrySize bytes, so smaller entries would take it past their end.
    if (h.entrySize < EntrySize) return parts;
    // The header may claim more entries than were kept, so the bytes at hand end the loop too. i
    // also counts unused slots, so each partition keeps its position in the array as its index.
    for (std::uint32_t i = 0; i < h.entryCount && std::uint64_t{i + 1} * h.entrySize <= entries.size(); ++i) {
        const std::uint8_t* e = entries.data() + std::uint64_t{i} * h.entrySize;
        // Unused: a zero type GUID, two loads.
        if ((Load64(e + PartitionTypeGUIDField) | Load64(e + PartitionTypeGUIDField + 8)) == 0) continue;
        parts.push_back(DecodeEntry(e, i));
    }
    return parts;
}

GptPartition DecodeEntry(const std::uint8_t* e, std::uint32_t index) {
    GptPartition p;
    p.index = index;
    std::copy_n(e + PartitionTypeGUIDField, GuidSize, p.typeGuid.begin());
    p.typeName = TypeName(p.typeGuid);
    std::copy_n(e + UniquePartitionGUIDField, GuidSize, p.uniqueGuid.begin());
    p.firstLba = static_cast<std::int64_t>(Load64(e + StartingLBAField));
    p.lastLba = static_cast<std::int64_t>(Load64(e + EndingLBAField));
    p.attributes = Load64(e + AttributesField);
    p.name = PartitionNameText(e + PartitionNameField);
    std::copy_n(e + PartitionNameField, EntryNameBytes, p.nameBytes.begin());
    return p;
}

std::optional<std::vector<std::uint8_t>> BytesSource::Read(std::uint64_t offset, std::uint64_t count) {
    // Compared by subtraction because offset + count could wrap. A count of zero at the very end
    // gives an empty vector, not nothing.
    if (offset > bytes_.size() || count > bytes_.size() - offset) return std::nullopt;
    const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count));
}

VerifyReport VerifyGpt(GptSource& source, std::uint32_t sectorSize) {
    VerifyReport report;
    report.size = source.Size();
    report.sectorSize = sectorSize;
    // 17408 bytes are exactly the 34 head sectors of 512, so they count as a dump; 35 whole
    // sectors count as a disk. sectorSize must not be zero here.
    if (report.size / sectorSize > GptGeometry{sectorSize, 0}.HeadSectors()) report.diskSectors = report.size / sectorSize;

    DiskTables tables = ReadDiskTables(source, sectorSize);
    std::vector<std::uint8_t> entries;
    if (const TableCopy* primary = tables.At(GptCopy::Primary)) {
        report.header = primary->header;
        entries = primary->entries;
    } else {
        report.header.sectorSize = sectorSize;
    }
    report.problems = CheckGpt(report.header, entries, {GptCopy::Primary, 1, sectorSize, report.diskSectors});
    report.partitions = ListPartitions(report.header, entries);
    // LBA 0 matters only to a GPT: a disk with no GPT header at all is not told that it lacks one.
    const auto checkMbr = [&report, &source](bool gptFound) {
        if (!gptFound) return;
        const auto lba0 = source.Read(0, 512);
        auto mbr = CheckProtectiveMbr(lba0 ? std::span<const std::uint8_t>(*lba0) : std::span<const std::uint8_t>());
        report.problems.insert(report.problems.begin(), std::make_move_iterator(mbr.begin()), std::make_move_iterator(mbr.end()));
    };
    // Without a disk size the last LBA is unknown, so the report ends here and backup.present
    // stays false.
    if (!report.diskSectors) {
        checkMbr(report.header.signatureOk);
        return report;
    }

    // The backup header belongs at the last LBA. On a disk that grew it is still where the primary
    // says; that copy is checked when the last LBA holds none.
    const TableCopy* atLast = tables.At(GptCopy::Backup);
    const TableCopy* moved = tables.MovedBackup();
    // The moved copy is taken only when the last LBA's copy lacks a signature and the moved one
    // has it; if neither has, the last LBA's is reported.
    const TableCopy* chosen = atLast && !atLast->header.signatureOk && moved && moved->header.signatureOk ? moved : atLast;
    report.backup.present = true;
    report.backup.lba = chosen ? chosen->lba : *report.diskSectors - 1;
    GptHeader backup = chosen ? chosen->header : GptHeader{};
    const std::vector<std::uint8_t> noEntries;
    const std::vector<std::uint8_t>& backupEntries = chosen ? chosen->entries : noEntries;
    const GptPlace place{GptCopy::Backup, report.backup.lba, sectorSize, report.diskSectors};
    const auto append = [&report](std::vector<GptProblem> more) {
        report.problems.insert(report.problems.end(), std::make_move_iterator(more.begin()),
                               std::make_move_iterator(more.end()));
    };
    append(CheckGptHeader(backup, place));
    // The backup's entries are checked on their own only where they differ from the primary's, so
    // that one fault is not listed twice.
    const bool sameEntries = report.header.signatureOk && backupEntries == entries &&
                             backup.entriesCrc.computed == report.header.entriesCrc.computed;
    // Equal kept bytes alone don't count as the same, since entries beyond the kept prefix show
    // only in the checksum.
    if (!sameEntries) append(CheckGptEntries(backup, backupEntries, place));
    append(CompareGpt(report.header, entries, backup, backupEntries));
    checkMbr(report.header.signatureOk || backup.signatureOk);
    // Moved last, since the checks above still read backup.
    report.backup.header = std::move(backup);
    return report;
}

}  // namespace gptmend
