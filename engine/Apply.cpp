/*
 * Turns a repaired primary GPT image into the two runs of sectors written at the start and end of
 * a disk, and saves what they replace. CheckApply tries the fitting on a copy, so the caller's
 * image still has to go through FitPrimaryToDisk before it is written. BuildBackupGpt copies
 * fields from the primary and therefore needs the fitted one. ReadUndoRecord has to run before
 * WriteSectors, while the old sectors are still there; EncodeUndo and DecodeUndo carry its record
 * to bytes and back.
 */
#include "Apply.h"

#include <algorithm>
#include <cstring>

#include "CRC32.h"

namespace gptmend {

namespace {

constexpr char UndoMagic[8] = {'G', 'P', 'T', 'M', 'U', 'N', 'D', 'O'};
constexpr std::uint32_t UndoVersion = 1;
// The undo file's header, as offsets.
constexpr std::size_t UndoVersionField = 8;       // u32
constexpr std::size_t UndoSectorSizeField = 12;   // u32: 512
constexpr std::size_t UndoDiskBytesField = 16;    // u64: the disk's size when the sectors were saved
constexpr std::size_t UndoHeadSectorsField = 24;  // u32: 34, from LBA 0
constexpr std::size_t UndoTailLbaField = 28;      // u64: first of the tail sectors
constexpr std::size_t UndoTailSectorsField = 36;  // u32: 33
constexpr std::size_t UndoHeaderSize = 40;        // then the head, the tail, and a CRC-32 over all before it
constexpr std::size_t HeadSectors = ImageSize / SectorSize;

// Stores the CRC-32 of a header sector's first HeaderSize bytes, taken with the field zero.
void SealHeader(std::uint8_t* header) {
    Store32(header + HeaderCRC32Field, 0);
    // The size field comes from the image; clamping it keeps the checksum within the header sector
    // even when the field holds nonsense.
    const std::uint32_t size = std::clamp<std::uint32_t>(Load32(header + HeaderSizeField), MinHeaderSize, MaxHeaderSize);
    Store32(header + HeaderCRC32Field, CalcCRC32({header, size}));
}

std::string Num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

bool FitPrimaryToDisk(std::vector<std::uint8_t>& primary, std::uint64_t diskSectors) {
    std::uint8_t* header = primary.data() + HeaderOffset;
    const std::uint64_t last = LastLba(diskSectors);
    // AlternateLBA alone decides: when it matches, the image stays byte for byte as it was,
    // LastUsableLBA and MBR included.
    if (Load64(header + AlternateLbaField) == last) return false;
    Store64(header + AlternateLbaField, last);
    // For 2048000 sectors the last LBA is 2047999, the backup array starts at 2047967 and the last
    // usable LBA becomes 2047966.
    Store64(header + LastUsableLbaField, BackupArrayLba(diskSectors) - 1);
    // Both stores lie in the checksummed bytes, so sealing follows them. The entry array hasn't
    // changed and its CRC still holds.
    SealHeader(header);
    std::uint8_t* mbr = primary.data() + MbrPartitionOffset;
    // The field counts the sectors after LBA 0 in 32 bits, so a disk of more than 2^32 sectors
    // gets 0xFFFFFFFF. An entry of another type is left alone.
    if (mbr[MbrTypeField] == ProtectiveMbrType)
        Store32(mbr + MbrSectorsField, static_cast<std::uint32_t>(std::min<std::uint64_t>(diskSectors - 1, 0xFFFFFFFFu)));
    return true;
}

std::vector<std::uint8_t> BuildBackupGpt(const std::vector<std::uint8_t>& primary, std::uint64_t diskSectors) {
    std::vector<std::uint8_t> backup(BackupSectors * SectorSize);
    // The order is the reverse of the primary's: the array comes first and the header takes the
    // last sector, which lands on the disk's last LBA.
    std::copy(primary.begin() + EntryArrayOffset, primary.begin() + EntryArrayOffset + EntryArraySize, backup.begin());
    std::uint8_t* header = backup.data() + EntryArraySize;
    std::copy_n(primary.begin() + HeaderOffset, SectorSize, header);
    Store64(header + AlternateLbaField, Load64(primary.data() + HeaderOffset + MyLbaField));
    Store64(header + MyLbaField, LastLba(diskSectors));
    Store64(header + EntriesLbaField, BackupArrayLba(diskSectors));
    // The array's CRC is itself a header field, so it has to be stored before the header is
    // sealed.
    Store32(header + PartitionEntryArrayCRC32Field, CalcCRC32({backup.data(), EntryArraySize}));
    SealHeader(header);
    return backup;
}

// Works in stages and returns after the first that finds a problem, because later stages rely on
// earlier ones: the exact size comes before any read at a fixed offset, and the sector size before
// bytes are counted as sectors.
std::vector<ApplyProblem> CheckApply(const std::vector<std::uint8_t>& fixImage, std::uint64_t diskBytes,
                                     std::uint32_t sectorSize) {
    std::vector<ApplyProblem> problems;
    if (fixImage.size() != ImageSize) {
        problems.push_back({"fix_image_size", "修复镜像应为 17408 字节（LBA 0-33），实际为 " + Num(std::uint64_t{fixImage.size()}) + " 字节"});
        return problems;
    }
    BytesSource source(fixImage);
    const GptHeader h = ReadHeader(source, 1, nullptr);
    if (!h.signatureOk || !h.headerSizeOk || !h.headerCrc.ok())
        problems.push_back({"fix_image_crc", "修复镜像的GPT表头无效或表头CRC32不正确（请先运行 crc）"});
    else if (!h.layoutIsRebuilds)
        problems.push_back({"fix_image_layout", "修复镜像的分区表不在 LBA 2 起 128 项 × 128 字节"});
    else if (!h.entriesCrc.ok())
        problems.push_back({"fix_image_crc", "修复镜像的分区表CRC32不正确（请先运行 crc）"});
    if (!problems.empty()) return problems;

    if (sectorSize != SectorSize) {
        problems.push_back({"sector_size", "磁盘的逻辑扇区大小为 " + Num(std::uint64_t{sectorSize}) + " 字节，只支持 512 字节"});
        return problems;
    }
    const std::uint64_t sectors = diskBytes / SectorSize;
    // The minimum is 34 + 1 + 33 = 68 sectors; it also keeps the subtraction in BackupArrayLba
    // from wrapping during the fitting.
    if (sectors < MinDiskSectors) {
        problems.push_back({"disk_too_small", "磁盘只有 " + Num(sectors) + " 个扇区，GPT至少需要 " + Num(MinDiskSectors) + " 个"});
        return problems;
    }
    // The GPT check on the header as it will be written: fitted to this disk. Warnings do not refuse.
    std::vector<std::uint8_t> fitted = fixImage;
    FitPrimaryToDisk(fitted, sectors);
    BytesSource fittedSource(fitted);
    std::vector<std::uint8_t> fittedEntries;
    const GptHeader written = ReadHeader(fittedSource, 1, &fittedEntries);
    for (auto& p : CheckGpt(written, fittedEntries, {GptCopy::Primary, 1, SectorSize, sectors}))
        if (p.severity == Severity::Error) problems.push_back({std::move(p.code), std::move(p.message)});
    return problems;
}

std::optional<UndoRecord> ReadUndoRecord(const Disk& disk) {
    const std::uint64_t sectors = disk.Size() / SectorSize;
    // At the minimum of 68 sectors the tail starts at LBA 35, so it can't overlap the head.
    if (sectors < MinDiskSectors) return std::nullopt;
    UndoRecord record;
    record.diskBytes = disk.Size();
    record.tailLba = BackupArrayLba(sectors);
    auto head = disk.ReadBytes(0, ImageSize);
    auto tail = disk.ReadBytes(record.tailLba * SectorSize, BackupSectors * SectorSize);
    if (!head || !tail) return std::nullopt;
    record.head = std::move(*head);
    record.tail = std::move(*tail);
    return record;
}

std::vector<std::uint8_t> EncodeUndo(const UndoRecord& record) {
    // A full record gives 40 + 17408 + 16896 + 4 = 34348 bytes, the one length DecodeUndo accepts.
    std::vector<std::uint8_t> bytes(UndoHeaderSize + record.head.size() + record.tail.size() + 4);
    std::memcpy(bytes.data(), UndoMagic, sizeof UndoMagic);
    Store32(bytes.data() + UndoVersionField, UndoVersion);
    Store32(bytes.data() + UndoSectorSizeField, SectorSize);
    Store64(bytes.data() + UndoDiskBytesField, record.diskBytes);
    Store32(bytes.data() + UndoHeadSectorsField, static_cast<std::uint32_t>(record.head.size() / SectorSize));
    Store64(bytes.data() + UndoTailLbaField, record.tailLba);
    Store32(bytes.data() + UndoTailSectorsField, static_cast<std::uint32_t>(record.tail.size() / SectorSize));
    std::uint8_t* sectors = bytes.data() + UndoHeaderSize;
    std::copy(record.head.begin(), record.head.end(), sectors);
    std::copy(record.tail.begin(), record.tail.end(), sectors + record.head.size());
    const std::size_t covered = bytes.size() - 4;
    Store32(bytes.data() + covered, CalcCRC32({bytes.data(), covered}));
    return bytes;
}

std::optional<UndoRecord> DecodeUndo(const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t Expected = UndoHeaderSize + (HeadSectors + BackupSectors) * SectorSize + 4;
    // The length is compared first, so the fixed offsets read below lie within bytes.
    if (bytes.size() != Expected || std::memcmp(bytes.data(), UndoMagic, sizeof UndoMagic) != 0) return std::nullopt;
    const std::uint8_t* b = bytes.data();
    if (Load32(b + UndoVersionField) != UndoVersion || Load32(b + UndoSectorSizeField) != SectorSize ||
        Load32(b + UndoHeadSectorsField) != HeadSectors || Load32(b + UndoTailSectorsField) != BackupSectors)
        return std::nullopt;
    if (CalcCRC32({b, bytes.size() - 4}) != Load32(b + bytes.size() - 4)) return std::nullopt;
    UndoRecord record;
    record.diskBytes = Load64(b + UndoDiskBytesField);
    record.tailLba = Load64(b + UndoTailLbaField);
    // The tail LBA must be the one that follows from the recorded disk size. The minimum is tested
    // first, since BackupArrayLba would wrap on a smaller disk.
    if (record.diskBytes / SectorSize < MinDiskSectors || record.tailLba != BackupArrayLba(record.diskBytes / SectorSize))
        return std::nullopt;
    const auto head = bytes.begin() + UndoHeaderSize;
    record.head.assign(head, head + ImageSize);
    record.tail.assign(head + ImageSize, head + ImageSize + BackupSectors * SectorSize);
    return record;
}

std::optional<WriteFailure> WriteSectors(Disk& disk, const std::vector<std::uint8_t>& head, std::uint64_t tailLba,
                                         const std::vector<std::uint8_t>& tail) {
    // errno is taken straight after the failing call, before another can change it. Nothing is
    // rolled back: a failure at Backup leaves the new head already written.
    if (!disk.WriteAt(0, head.data(), head.size())) return WriteFailure{WriteStep::Primary, errno};
    if (!disk.WriteAt(tailLba * SectorSize, tail.data(), tail.size())) return WriteFailure{WriteStep::Backup, errno};
    if (!disk.Sync()) return WriteFailure{WriteStep::Sync, errno};
    const auto headBack = disk.ReadBytes(0, head.size());
    const auto tailBack = disk.ReadBytes(tailLba * SectorSize, tail.size());
    if (!headBack || !tailBack) return WriteFailure{WriteStep::ReadBack, errno};
    // No system call failed here, the bytes merely differ, hence error 0.
    if (*headBack != head || *tailBack != tail) return WriteFailure{WriteStep::Verify, 0};
    return std::nullopt;
}

}  // namespace gptmend
