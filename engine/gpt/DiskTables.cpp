#include "gpt/DiskTables.h"

#include <limits>

namespace gptmend {

namespace {

bool Intact(const GptHeader& h, std::uint64_t lba) {
    return h.signatureOk && h.headerCrc.ok() && h.entriesCrc.ok() && h.myLba == lba;
}

TableCopy ReadCopy(GptSource& source, GptCopy which, std::uint64_t lba, std::uint32_t sectorSize, bool usualPlace) {
    TableCopy c;
    c.copy = which;
    c.sectorSize = sectorSize;
    c.lba = lba;
    c.header = ReadHeader(source, lba, &c.entries, sectorSize);
    c.intact = Intact(c.header, lba);
    c.signatureErased = usualPlace && OnlySignatureErased(c.header, lba);
    return c;
}

// What LBA 1 (or the last LBA) of size-byte sectors holds, for the sector-size rule.
struct Candidate {
    bool headerOk = false;  // signature and header checksum
    bool arrayOk = false;
};

Candidate CandidateAt(GptSource& source, std::uint32_t size, bool last) {
    const std::uint64_t sectors = source.Size() / size;
    if (sectors < 2 || (last && sectors < 3)) return {};
    const std::uint64_t lba = last ? sectors - 1 : 1;
    const GptHeader h = ReadHeader(source, lba, nullptr, size);
    if (OnlySignatureErased(h, lba)) return {true, true};
    const bool ok = h.signatureOk && h.headerCrc.ok() && (!last || h.myLba == lba);
    return {ok, ok && h.entriesCrc.ok()};
}

// Step 1 or 2 of the rule: the size whose header holds; both: the one whose array holds, else 512.
std::optional<std::uint32_t> Choose(const Candidate& at512, const Candidate& at4096) {
    if (at512.headerOk && at4096.headerOk) return at4096.arrayOk && !at512.arrayOk ? 4096u : 512u;
    if (at512.headerOk) return 512u;
    if (at4096.headerOk) return 4096u;
    return std::nullopt;
}

}  // namespace

const TableCopy* DiskTables::At(GptCopy which) const {
    for (const TableCopy& c : copies) {
        if (c.sectorSize != sectorSize || c.copy != which) continue;
        if (which == GptCopy::Primary || c.lba == size / sectorSize - 1) return &c;
    }
    return nullptr;
}

const TableCopy* DiskTables::MovedBackup() const {
    for (const TableCopy& c : copies)
        if (c.sectorSize == sectorSize && c.copy == GptCopy::Backup && c.lba != size / sectorSize - 1) return &c;
    return nullptr;
}

const TableCopy* DiskTables::Intact() const {
    for (const TableCopy& c : copies)
        if (c.sectorSize == sectorSize && c.intact) return &c;
    return nullptr;
}

bool DiskTables::PrimaryIntact() const {
    const TableCopy* p = At(GptCopy::Primary);
    return p && p->intact;
}

bool DiskTables::BackupIntact() const {
    const TableCopy* b = At(GptCopy::Backup);
    const TableCopy* moved = MovedBackup();
    return (b && b->intact) || (moved && moved->intact);
}

TableCopy ReadTableCopy(GptSource& source, std::uint64_t lba, std::uint32_t sectorSize, bool atUsualPlace) {
    return ReadCopy(source, lba == 1 ? GptCopy::Primary : GptCopy::Backup, lba, sectorSize, atUsualPlace);
}

// Whether LBA 0 holds an MBR partition table of its own (not a GPT's protective one): a DOS label
// written over the disk after its GPT, whose tools erase the old GPT signatures as wipefs does.
static bool MbrTableAtLba0(GptSource& source) {
    const auto lba0 = source.Read(0, 512);
    if (!lba0 || (*lba0)[510] != 0x55 || (*lba0)[511] != 0xAA) return false;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::uint8_t type = (*lba0)[MbrPartitionOffset + k * MbrPartitionEntrySize + MbrTypeField];
        if (type != 0 && type != ProtectiveMbrType) return true;
    }
    return false;
}

DiskTables ReadDiskTables(GptSource& source, std::uint32_t sectorSize) {
    DiskTables t;
    t.size = source.Size();
    t.sectorSize = sectorSize;
    // The MBR is the newer table there: the erased GPT was replaced, not lost.
    const bool erasedCounts = !MbrTableAtLba0(source);
    const std::uint32_t other = sectorSize == 4096 ? 512 : 4096;
    for (const std::uint32_t size : {sectorSize, other}) {
        const std::uint64_t sectors = t.size / size;
        if (sectors < 2) continue;
        t.copies.push_back(ReadCopy(source, GptCopy::Primary, 1, size, erasedCounts));
        // A dump of the first sectors has no end, so no backup.
        if (sectors <= GptGeometry{size, 0}.HeadSectors()) continue;
        const std::uint64_t last = sectors - 1;
        t.copies.push_back(ReadCopy(source, GptCopy::Backup, last, size, erasedCounts));
        // The primary's own word for where its backup is: a disk that grew keeps it at the old end.
        const std::uint64_t alternate = t.copies[t.copies.size() - 2].header.alternateLba;
        if (alternate > 1 && alternate < last)
            t.copies.push_back(ReadCopy(source, GptCopy::Backup, alternate, size, false));
    }
    return t;
}

std::optional<ConvertedRange> ConvertLbas(std::int64_t first, std::int64_t last, std::uint32_t fromSize, std::uint32_t toSize) {
    if (first < 0 || last < first || fromSize == 0 || toSize == 0) return std::nullopt;
    // One past the last byte must fit too: a table may hold any LBA, and a product that wrapped would
    // give a range that ends before it starts.
    std::uint64_t startByte = 0, endByte = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(first), fromSize, &startByte) ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(last) + 1, fromSize, &endByte) ||
        endByte / toSize - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    if (startByte % toSize != 0 || endByte % toSize != 0) return std::nullopt;
    return ConvertedRange{static_cast<std::int64_t>(startByte / toSize), static_cast<std::int64_t>(endByte / toSize) - 1};
}

ConvertedPartitions PartitionsIn(const TableCopy& copy, std::uint32_t toSize) {
    ConvertedPartitions out;
    for (GptPartition p : ListPartitions(copy.header, copy.entries)) {
        if (copy.sectorSize != toSize) {
            const auto converted = ConvertLbas(p.firstLba, p.lastLba, copy.sectorSize, toSize);
            if (!converted) {
                out.notConverted.push_back("分区 " + std::to_string(p.index + 1) + "（" + std::to_string(copy.sectorSize) +
                                           " 字节扇区的 LBA " + std::to_string(p.firstLba) + "–" + std::to_string(p.lastLba) +
                                           "）的起止位置不是 " + std::to_string(toSize) + " 字节扇区的整数倍，无法换算，不会取整");
                continue;
            }
            p.firstLba = converted->first;
            p.lastLba = converted->last;
        }
        out.partitions.push_back(std::move(p));
    }
    return out;
}

std::optional<std::uint32_t> FindSectorSize(GptSource& source) {
    if (const auto size = Choose(CandidateAt(source, 512, false), CandidateAt(source, 4096, false))) return size;
    if (const auto size = Choose(CandidateAt(source, 512, true), CandidateAt(source, 4096, true))) return size;
    for (const std::uint32_t size : {512u, 4096u})
        if (source.Size() / size >= 2 && ReadHeader(source, 1, nullptr, size).signatureOk) return size;
    return std::nullopt;
}

}  // namespace gptmend
