#include "recover/Superblocks.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "gpt/Layout.h"

namespace gptmend {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint64_t Be64(const std::uint8_t* p) { return static_cast<std::uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

bool PowerOfTwo(std::uint64_t v) { return v && (v & (v - 1)) == 0; }

// Sizes above this are no disk's (2^60 bytes, an exbibyte).
constexpr std::uint64_t MaxBytes = 1ull << 60;

// count units of unit bytes, or 0 when that is no size a disk can have.
std::uint64_t Times(std::uint64_t count, std::uint64_t unit) {
    if (count == 0 || unit == 0 || count > MaxBytes / unit) return 0;
    return count * unit;
}

// A label field: up to its first NUL, trailing blanks dropped.
std::string LabelText(const std::uint8_t* p, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(p), size);
    text.resize(std::min(text.find('\0'), text.size()));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

Superblock Found(std::string type, std::uint64_t sizeBytes) {
    Superblock sb;
    sb.type = std::move(type);
    sb.sizeBytes = sizeBytes;
    return sb;
}

Superblock Labelled(std::string type, std::uint64_t sizeBytes, std::string label) {
    Superblock sb = Found(std::move(type), sizeBytes);
    sb.label = std::move(label);
    sb.labelKnown = true;
    return sb;
}

// ---- NTFS boot sector. The volume's last sector holds the backup boot sector and is not counted in
// TotalSectors, so the partition is one sector longer.
constexpr std::size_t NtfsOemId = 3;              // "NTFS    "
constexpr std::size_t NtfsBytesPerSector = 11;    // u16
constexpr std::size_t NtfsSectorsPerCluster = 13; // u8: 1 to 128, or 244 to 255 for 2^(256 - n)
constexpr std::size_t NtfsZeroFrom = 14;          // reserved sectors, FAT count, root entries, sectors16:
constexpr std::size_t NtfsZeroTo = 21;            // all zero in NTFS (bytes 14 to 20)
constexpr std::size_t NtfsFatLength = 22;         // u16, zero
constexpr std::size_t NtfsSectors32 = 32;         // u32, zero
constexpr std::size_t NtfsTotalSectors = 40;      // u64, without the backup boot sector
constexpr std::size_t NtfsMftCluster = 48;        // u64
constexpr std::size_t NtfsClustersPerRecord = 64; // i8: clusters, or 2^-n bytes when negative

std::optional<Superblock> Ntfs(Bytes b) {
    const std::uint32_t bps = Load16(&b[NtfsBytesPerSector]);
    const std::uint8_t spcCode = b[NtfsSectorsPerCluster];
    if (bps < 512 || bps > 4096 || !PowerOfTwo(bps)) return std::nullopt;
    std::uint64_t spc = 0;
    if (spcCode >= 1 && spcCode <= 128 && PowerOfTwo(spcCode)) spc = spcCode;
    else if (spcCode >= 244) spc = 1ull << (256 - spcCode);
    if (spc == 0 || spc * bps > (2u << 20)) return std::nullopt;
    for (std::size_t i = NtfsZeroFrom; i < NtfsZeroTo; ++i)
        if (b[i] != 0) return std::nullopt;
    if (Load16(&b[NtfsFatLength]) != 0 || Load32(&b[NtfsSectors32]) != 0) return std::nullopt;
    const std::uint64_t total = Load64(&b[NtfsTotalSectors]);
    if (total == 0 || total > (1ull << 48) || Load64(&b[NtfsMftCluster]) * spc >= total) return std::nullopt;
    const auto perRecord = static_cast<std::int8_t>(b[NtfsClustersPerRecord]);
    if (perRecord == 0 || (perRecord < 0 && (perRecord < -31 || perRecord > -9))) return std::nullopt;
    return Found("ntfs", (total + 1) * bps);
}

// ---- BitLocker volume header: "-FVE-FS-" where NTFS keeps its OEM name. It names three FVE metadata
// blocks far into the volume; the first block's header gives the volume's size (ReadBeyond).
constexpr std::size_t BdeBytesPerSector = 11;       // u16
constexpr std::size_t BdeSectorsPerCluster = 13;    // u8
constexpr std::size_t BdeVistaMetadataCluster = 56; // u64: Windows Vista: the first block's cluster
constexpr std::size_t BdeMetadataFields = 176;      // 3 x u64: Windows 7 and later: bytes from the volume's start
constexpr std::uint8_t BdeVistaEntry = 0x52;        // byte 1: Vista's boot code starts EB 52 90, later ones EB 58 90
constexpr std::size_t BdeBlockSignature = 0;        // metadata block header: "-FVE-FS-"
constexpr std::size_t BdeBlockVersion = 10;         // u16: 1 (Vista, no size) or 2
constexpr std::size_t BdeBlockState = 12;           // u16: 4 once the whole volume is encrypted
constexpr std::size_t BdeBlockStateCopy = 14;       // u16: the same
constexpr std::size_t BdeBlockVolumeSize = 16;      // u64: the encrypted volume's bytes (version 2)
constexpr std::size_t BdeBlockHeaderBytes = 64;
constexpr std::uint16_t BdeEncrypted = 4;

struct BdeMetadata {
    std::uint64_t first;  // the first metadata block, bytes from the volume's start
    std::uint64_t last;   // the last one
};

std::optional<BdeMetadata> BdeMetadataAt(Bytes b) {
    const std::uint32_t bps = Load16(&b[BdeBytesPerSector]);
    if (bps < 512 || bps > 4096 || !PowerOfTwo(bps)) return std::nullopt;
    if (b[1] == BdeVistaEntry) {
        const std::uint32_t spc = b[BdeSectorsPerCluster];
        if (!PowerOfTwo(spc) || spc > 128) return std::nullopt;
        const std::uint64_t at = Times(Load64(&b[BdeVistaMetadataCluster]), std::uint64_t{spc} * bps);
        if (at == 0) return std::nullopt;
        return BdeMetadata{at, at};
    }
    BdeMetadata m{0, 0};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::uint64_t at = Load64(&b[BdeMetadataFields + 8 * k]);
        if (at == 0 || at % bps != 0 || at > MaxBytes) return std::nullopt;
        if (k == 0) m.first = at;
        m.last = std::max(m.last, at);
    }
    return m;
}

std::optional<Superblock> Bitlocker(Bytes b) {
    if (!BdeMetadataAt(b)) return std::nullopt;
    Superblock sb = Labelled("BitLocker", 0, {});  // its size is in its metadata; its label encrypted
    sb.noSize = NoSize::MetadataUnread;
    return sb;
}

// ---- FAT12/16/32 boot sector (BIOS parameter block). The type texts are informative only: a sound
// BPB is what makes a FAT.
constexpr std::size_t FatJump = 0;                // u8: 0xEB or 0xE9
constexpr std::size_t FatBytesPerSector = 11;     // u16
constexpr std::size_t FatSectorsPerCluster = 13;  // u8
constexpr std::size_t FatReservedSectors = 14;    // u16
constexpr std::size_t FatCount = 16;              // u8: 1 or 2
constexpr std::size_t FatRootEntries = 17;        // u16: FAT12/16's root directory entries; 0 in FAT32
constexpr std::size_t FatTotalSectors16 = 19;     // u16, 0 when TotalSectors32 holds the count
constexpr std::size_t FatMedia = 21;              // u8: 0xF0 or 0xF8..0xFF
constexpr std::size_t FatLength16 = 22;           // u16: sectors per FAT; 0 in FAT32
constexpr std::size_t FatTotalSectors32 = 32;     // u32
constexpr std::size_t FatLength32 = 36;           // u32: sectors per FAT (FAT32)
constexpr std::size_t FatRootCluster = 44;        // u32: the root directory's first cluster (FAT32)
constexpr std::size_t Fat16Type = 54;             // "FAT12   " / "FAT16   "
constexpr std::size_t Fat32Type = 82;             // "FAT32   "
constexpr std::size_t BootSignature = 510;        // 0x55 0xAA
constexpr std::size_t DirEntrySize = 32;
constexpr std::uint32_t MaxRootBytes = 65536;     // enough for the label and the EFI folder

std::optional<Superblock> Fat(Bytes b) {
    const bool typed = std::memcmp(&b[Fat32Type], "FAT32   ", 8) == 0 || std::memcmp(&b[Fat16Type], "FAT1", 4) == 0;
    if (!typed && b[FatJump] != 0xEB && b[FatJump] != 0xE9) return std::nullopt;
    const std::uint32_t bps = Load16(&b[FatBytesPerSector]);
    const std::uint32_t spc = b[FatSectorsPerCluster];
    const std::uint32_t reserved = Load16(&b[FatReservedSectors]);
    const std::uint32_t fats = b[FatCount];
    const std::uint8_t media = b[FatMedia];
    if (bps < 512 || bps > 4096 || !PowerOfTwo(bps) || !PowerOfTwo(spc) || spc > 128 || reserved == 0 || fats == 0 ||
        fats > 2 || !(media == 0xF0 || media >= 0xF8))
        return std::nullopt;
    const std::uint32_t total16 = Load16(&b[FatTotalSectors16]);
    const std::uint64_t total = total16 ? total16 : Load32(&b[FatTotalSectors32]);
    const std::uint32_t rootEntries = Load16(&b[FatRootEntries]);
    const std::uint32_t length16 = Load16(&b[FatLength16]);
    const bool fat32 = length16 == 0;
    const std::uint64_t fatLength = fat32 ? Load32(&b[FatLength32]) : length16;
    if (fatLength == 0 || (fat32 && rootEntries != 0) || (!fat32 && rootEntries == 0)) return std::nullopt;
    const std::uint64_t rootSectors = (std::uint64_t{rootEntries} * DirEntrySize + bps - 1) / bps;
    const std::uint64_t dataStart = reserved + fats * fatLength + rootSectors;  // in sectors
    if (total <= dataStart) return std::nullopt;
    Superblock sb = Labelled("vfat", total * bps, {});  // the label is the root directory's
    sb.roundsDown = true;
    sb.fatSectorSize = bps;
    if (fat32) {
        const std::uint32_t rootCluster = Load32(&b[FatRootCluster]);
        if (rootCluster < 2) return std::nullopt;
        sb.rootOffset = (dataStart + std::uint64_t{rootCluster - 2} * spc) * bps;
        sb.rootBytes = std::min(spc * bps, MaxRootBytes);
    } else {
        sb.rootOffset = (reserved + fats * fatLength) * std::uint64_t{bps};
        sb.rootBytes = std::min(rootEntries * static_cast<std::uint32_t>(DirEntrySize), MaxRootBytes);
    }
    if (sb.rootOffset + sb.rootBytes > sb.sizeBytes) return std::nullopt;
    return sb;
}

// ---- exFAT boot sector.
constexpr std::size_t ExfatMustBeZero = 11;            // bytes 11 to 63 are zero
constexpr std::size_t ExfatVolumeLength = 72;          // u64, in sectors
constexpr std::size_t ExfatBytesPerSectorShift = 108;  // u8: 9 to 12
constexpr std::size_t ExfatSectorsPerClusterShift = 109;  // u8: at most 25 - the sector shift
constexpr std::size_t ExfatNumberOfFats = 110;         // u8: 1 or 2

std::optional<Superblock> Exfat(Bytes b) {
    for (std::size_t i = ExfatMustBeZero; i < 64; ++i)
        if (b[i] != 0) return std::nullopt;
    const unsigned shift = b[ExfatBytesPerSectorShift];
    const std::uint64_t sectors = Load64(&b[ExfatVolumeLength]);
    if (shift < 9 || shift > 12 || b[ExfatSectorsPerClusterShift] > 25 - shift || b[ExfatNumberOfFats] == 0 ||
        b[ExfatNumberOfFats] > 2 || sectors == 0 || sectors > (1ull << 50))
        return std::nullopt;
    // VolumeLength is the partition's own length, as formatting found it: exact, never rounded.
    return Found("exfat", sectors << shift);
}

// ---- ext2/3/4 superblock, 1024 bytes into the filesystem; backups at the start of some block groups.
constexpr std::size_t ExtSuperblock = 1024;
constexpr std::size_t ExtInodesCount = ExtSuperblock + 0x00;     // u32
constexpr std::size_t ExtBlocksCountLo = ExtSuperblock + 0x04;   // u32
constexpr std::size_t ExtFirstDataBlock = ExtSuperblock + 0x14;  // u32: 1 with 1 KiB blocks, else 0
constexpr std::size_t ExtLogBlockSize = ExtSuperblock + 0x18;    // u32: block = 1024 << this
constexpr std::size_t ExtLogClusterSize = ExtSuperblock + 0x1C;  // u32: cluster = 1024 << this (bigalloc)
constexpr std::size_t ExtBlocksPerGroup = ExtSuperblock + 0x20;  // u32
constexpr std::size_t ExtClustersPerGroup = ExtSuperblock + 0x24;  // u32 (bigalloc; else the blocks per group)
constexpr std::size_t ExtInodesPerGroup = ExtSuperblock + 0x28;  // u32
constexpr std::size_t ExtMagic = ExtSuperblock + 0x38;           // u16: 0xEF53
constexpr std::size_t ExtState = ExtSuperblock + 0x3A;           // u16; 0x1: cleanly unmounted
constexpr std::size_t ExtRevLevel = ExtSuperblock + 0x4C;        // u32: 0 has no fields from 0x54 on
constexpr std::size_t ExtBlockGroupNr = ExtSuperblock + 0x5A;    // u16: the group this copy sits in
constexpr std::size_t ExtFeatureCompat = ExtSuperblock + 0x5C;   // u32; 0x4: has a journal
constexpr std::size_t ExtFeatureIncompat = ExtSuperblock + 0x60; // u32
constexpr std::size_t ExtFeatureRoCompat = ExtSuperblock + 0x64; // u32
constexpr std::size_t ExtVolumeName = ExtSuperblock + 0x78;      // 16 bytes
constexpr std::size_t ExtBlocksCountHi = ExtSuperblock + 0x150;  // u32, with the 64-bit feature
constexpr std::uint32_t ExtCompatJournal = 0x4;
constexpr std::uint32_t ExtIncompatJournalDev = 0x8;
constexpr std::uint32_t ExtIncompat64Bit = 0x80;
constexpr std::uint32_t ExtRoCompatBigalloc = 0x200;
constexpr std::uint32_t Ext2Incompat = 0x2 | 0x10;        // filetype, meta_bg: what ext2 knows
constexpr std::uint32_t Ext3Incompat = Ext2Incompat | 0x4;  // and recover
constexpr std::uint32_t Ext23RoCompat = 0x1 | 0x2 | 0x4;  // sparse_super, large_file, btree_dir

std::optional<Superblock> Ext(Bytes b) {
    const std::uint32_t log = Load32(&b[ExtLogBlockSize]);
    if (log > 6) return std::nullopt;
    const std::uint64_t blockSize = 1024u << log;
    const std::uint32_t firstDataBlock = Load32(&b[ExtFirstDataBlock]);
    const std::uint32_t perGroup = Load32(&b[ExtBlocksPerGroup]);
    const std::uint32_t incompat = Load32(&b[ExtFeatureIncompat]);
    const std::uint32_t roCompat = Load32(&b[ExtFeatureRoCompat]);
    std::uint64_t blocks = Load32(&b[ExtBlocksCountLo]);
    if (incompat & ExtIncompat64Bit) blocks |= std::uint64_t{Load32(&b[ExtBlocksCountHi])} << 32;
    // A group's bitmap is one block with a bit per cluster; without bigalloc a cluster is a block.
    std::uint64_t clustersPerGroup = perGroup;
    if (roCompat & ExtRoCompatBigalloc) {
        const std::uint32_t logCluster = Load32(&b[ExtLogClusterSize]);
        clustersPerGroup = Load32(&b[ExtClustersPerGroup]);
        if (logCluster < log || logCluster > log + 16 || clustersPerGroup << (logCluster - log) != perGroup) return std::nullopt;
    }
    if (blocks == 0 || blocks > (1ull << 47) || firstDataBlock > 1 || (firstDataBlock == 1 && log != 0) ||
        blocks <= firstDataBlock || clustersPerGroup < 8 || clustersPerGroup > 8 * blockSize)
        return std::nullopt;
    const bool journalDevice = incompat & ExtIncompatJournalDev;
    if (!journalDevice && (Load32(&b[ExtInodesCount]) == 0 || Load32(&b[ExtInodesPerGroup]) == 0)) return std::nullopt;

    std::string type = "jbd";
    if (!journalDevice) {
        const bool journal = Load32(&b[ExtFeatureCompat]) & ExtCompatJournal;
        const bool beyond = (roCompat & ~Ext23RoCompat) || (incompat & ~(journal ? Ext3Incompat : Ext2Incompat));
        type = beyond ? "ext4" : journal ? "ext3" : "ext2";
    }
    Superblock sb = Labelled(type, blocks * blockSize, LabelText(&b[ExtVolumeName], 16));
    // A backup copy sits in the first block of its group; the filesystem starts that far before it.
    std::uint32_t group = Load32(&b[ExtRevLevel]) >= 1 ? Load16(&b[ExtBlockGroupNr]) : 0;
    // A first-revision superblock records no group. Its tools write every copy but the first marked
    // not clean: one so marked is taken for group 1's, the first copy after the filesystem's start.
    if (Load32(&b[ExtRevLevel]) == 0 && !(Load16(&b[ExtState]) & 1) && std::uint64_t{perGroup} + firstDataBlock < blocks)
        group = 1;
    if (group != 0) {
        const std::uint64_t groupBlock = std::uint64_t{group} * perGroup + firstDataBlock;
        if (groupBlock >= blocks) return std::nullopt;
        sb.startBack = groupBlock * blockSize - ExtSuperblock;
        sb.backupGroup = group;
    }
    return sb;
}

// ---- XFS superblock, big-endian.
constexpr std::size_t XfsBlockSize = 4;           // u32
constexpr std::size_t XfsDataBlocks = 8;          // u64
constexpr std::size_t XfsName = 108;              // 12 bytes

constexpr std::size_t XfsAgBlocks = 84;          // u32: blocks in each allocation group
constexpr std::size_t XfsAgCount = 88;           // u32
constexpr std::size_t XfsSectorSize = 102;       // u16
constexpr std::size_t XfsBlockLog = 120;         // u8: log2 of the block size

std::optional<Superblock> Xfs(Bytes b) {
    const std::uint32_t block = Be32(&b[XfsBlockSize]);
    const std::uint64_t blocks = Be64(&b[XfsDataBlocks]);
    const std::uint64_t agBlocks = Be32(&b[XfsAgBlocks]);
    const std::uint64_t agCount = Be32(&b[XfsAgCount]);
    const std::uint32_t sector = Be16(&b[XfsSectorSize]);
    if (block < 512 || block > 65536 || !PowerOfTwo(block) || (1u << std::min<unsigned>(b[XfsBlockLog], 31)) != block ||
        blocks == 0 || blocks > (1ull << 47) || sector < 512 || sector > 32768 || !PowerOfTwo(sector) || agBlocks == 0 ||
        agCount == 0 || blocks > agBlocks * agCount || blocks <= (agCount - 1) * agBlocks)
        return std::nullopt;
    return Labelled("xfs", blocks * block, LabelText(&b[XfsName], 12));
}

// ---- btrfs superblock, 64 KiB into the filesystem.
constexpr std::size_t BtrfsSuperblock = 0x10000;
constexpr std::size_t BtrfsTotalBytes = BtrfsSuperblock + 0x70;  // u64: the filesystem's size
constexpr std::size_t BtrfsNumDevices = BtrfsSuperblock + 0x88;  // u64
constexpr std::size_t BtrfsDevTotalBytes = BtrfsSuperblock + 0xC9 + 0x08;  // u64: this device's size
constexpr std::size_t BtrfsLabel = BtrfsSuperblock + 0x12B;      // 256 bytes

std::optional<Superblock> Btrfs(Bytes b) {
    // On a filesystem of several devices only this device's own size is this partition's.
    const std::uint64_t bytes = Load64(&b[BtrfsNumDevices]) == 1 ? Load64(&b[BtrfsTotalBytes]) : Load64(&b[BtrfsDevTotalBytes]);
    if (bytes < (1u << 20) || bytes % 4096 != 0 || bytes > MaxBytes) return std::nullopt;
    return Labelled("btrfs", bytes, LabelText(&b[BtrfsLabel], 256));
}

// ---- Linux swap: the signature in the first page's last ten bytes, for pages of 4 to 64 KiB; the
// header after the first KiB in the byte order of the machine that made it.
constexpr std::size_t SwapVersion = 1024;         // u32: 1
constexpr std::size_t SwapLastPage = 1024 + 4;    // u32: the last page's index
constexpr std::size_t SwapLabel = 1024 + 28;      // 16 bytes

template <std::uint32_t PageSize>
std::optional<Superblock> Swap(Bytes b) {
    const bool little = Load32(&b[SwapVersion]) == 1;
    if (!little && Be32(&b[SwapVersion]) != 1) return std::nullopt;
    const std::uint64_t pages = std::uint64_t{little ? Load32(&b[SwapLastPage]) : Be32(&b[SwapLastPage])} + 1;
    if (pages < 2) return std::nullopt;
    return Labelled("swap", pages * PageSize, LabelText(&b[SwapLabel], 16));
}

// ---- LUKS1 and LUKS2 headers record no size for the encrypted volume: it fills its partition.
std::optional<Superblock> Luks(Bytes b) {
    const std::uint16_t version = Be16(&b[6]);
    if (version != 1 && version != 2) return std::nullopt;
    return Found("crypto_LUKS", 0);
}

// ---- md RAID member. Version 1.x keeps its superblock at the start (1.1), 4 KiB in (1.2) or near the
// end (1.0); 0.90 near the end, in the last whole 64 KiB less 64 KiB.
constexpr std::uint32_t MdMagic = 0xA92B4EFC;
constexpr std::size_t Md1MajorVersion = 4;        // u32: 1
constexpr std::size_t Md1DataOffset = 0x80;       // u64, sectors of 512 bytes from the member's start
constexpr std::size_t Md1DataSize = 0x88;         // u64, sectors
constexpr std::size_t Md1SuperOffset = 0x90;      // u64, sectors: where this superblock lies
constexpr std::size_t Md12Offset = 4096;

std::optional<Superblock> Md1At(Bytes b, std::size_t at) {
    if (Load32(&b[at + Md1MajorVersion]) != 1) return std::nullopt;
    const std::uint64_t dataOffset = Load64(&b[at + Md1DataOffset]);
    const std::uint64_t dataSize = Load64(&b[at + Md1DataSize]);
    const std::uint64_t superOffset = Load64(&b[at + Md1SuperOffset]);
    if (dataSize == 0 || dataOffset > (1ull << 50) || dataSize > (1ull << 50) || superOffset > (1ull << 50)) return std::nullopt;
    // Where this copy sits says where the member starts.
    const std::uint64_t superBytes = superOffset * 512;
    if (superBytes < at) return std::nullopt;
    Superblock sb = Found("linux_raid_member", std::max(dataOffset + dataSize, superOffset + 8) * 512);
    sb.startBack = superBytes - at;
    sb.container = true;
    return sb;
}

std::optional<Superblock> Md1(Bytes b) { return Md1At(b, 0); }
std::optional<Superblock> Md12(Bytes b) { return Md1At(b, Md12Offset); }

constexpr std::size_t Md090Major = 4;             // u32: 0
constexpr std::size_t Md090Minor = 8;             // u32: 90
constexpr std::size_t Md090Size = 32;             // u32: KiB used on each member
constexpr std::uint64_t Md090Reserved = 65536;    // the superblock's own area at the member's end

std::optional<Superblock> Md090(Bytes b) {
    const bool little = Load32(&b[0]) == MdMagic;
    const auto u32 = [&](std::size_t at) { return little ? Load32(&b[at]) : Be32(&b[at]); };
    if (u32(Md090Major) != 0 || u32(Md090Minor) != 90 || u32(Md090Size) == 0) return std::nullopt;
    // The member is taken as the smallest that holds what the array uses.
    const std::uint64_t used = (std::uint64_t{u32(Md090Size)} * 1024 + Md090Reserved - 1) / Md090Reserved * Md090Reserved;
    Superblock sb = Found("linux_raid_member", used + Md090Reserved);
    sb.startBack = used;
    sb.container = true;
    return sb;
}

// ---- LVM2 physical volume: a label in the second sector, then the PV header with the device's size.
constexpr std::size_t LvmLabel = 512;
constexpr std::size_t LvmLabelSector = LvmLabel + 8;   // u64: 1, the sector the label sits in
constexpr std::size_t LvmHeaderOffset = LvmLabel + 20; // u32: the PV header, from the label
constexpr std::size_t LvmType = LvmLabel + 24;         // "LVM2 001"
constexpr std::size_t LvmPvUuid = 32;                  // in the PV header: 32 bytes, then
constexpr std::size_t LvmPvDeviceSize = 32;            // u64, bytes

std::optional<Superblock> Lvm(Bytes b) {
    if (Load64(&b[LvmLabelSector]) != 1 || std::memcmp(&b[LvmType], "LVM2 001", 8) != 0) return std::nullopt;
    const std::uint32_t header = Load32(&b[LvmHeaderOffset]);
    if (header < 32 || header > 512 - LvmPvUuid - 8) return std::nullopt;
    const std::uint64_t size = Load64(&b[LvmLabel + header + LvmPvDeviceSize]);
    if (size > MaxBytes || size % 512 != 0) return std::nullopt;
    Superblock sb = Found("LVM2_member", size);
    sb.container = true;
    return sb;
}

// ---- f2fs superblock, 1 KiB in.
constexpr std::size_t F2fsSuperblock = 1024;
constexpr std::size_t F2fsLogSectorSize = F2fsSuperblock + 8;      // u32: 9 to 12
constexpr std::size_t F2fsLogSectorsPerBlock = F2fsSuperblock + 12;  // u32
constexpr std::size_t F2fsLogBlockSize = F2fsSuperblock + 16;      // u32: 12
constexpr std::size_t F2fsBlockCount = F2fsSuperblock + 36;        // u64

std::optional<Superblock> F2fs(Bytes b) {
    const std::uint32_t logSector = Load32(&b[F2fsLogSectorSize]);
    const std::uint32_t logBlock = Load32(&b[F2fsLogBlockSize]);
    if (logSector < 9 || logSector > 12 || logBlock != 12 || Load32(&b[F2fsLogSectorsPerBlock]) != logBlock - logSector)
        return std::nullopt;
    const std::uint64_t size = Times(Load64(&b[F2fsBlockCount]), 1ull << logBlock);
    if (size == 0) return std::nullopt;
    return Found("f2fs", size);
}

// ---- HFS+ and HFSX volume header, 1 KiB in, big-endian.
constexpr std::size_t HfsHeader = 1024;
constexpr std::size_t HfsVersion = HfsHeader + 2;      // u16: 4 (H+) or 5 (HX)
constexpr std::size_t HfsBlockSize = HfsHeader + 40;   // u32
constexpr std::size_t HfsTotalBlocks = HfsHeader + 44; // u32

std::optional<Superblock> HfsPlus(Bytes b) {
    const std::uint16_t version = Be16(&b[HfsVersion]);
    const std::uint32_t block = Be32(&b[HfsBlockSize]);
    if ((version != 4 && version != 5) || block < 512 || !PowerOfTwo(block) || block > (1u << 20)) return std::nullopt;
    const std::uint64_t size = Times(Be32(&b[HfsTotalBlocks]), block);
    if (size == 0) return std::nullopt;
    return Found("hfsplus", size);
}

// ---- APFS container superblock (NX), little-endian, after a 32-byte object header.
constexpr std::size_t ApfsBlockSize = 36;         // u32
constexpr std::size_t ApfsBlockCount = 40;        // u64

std::optional<Superblock> Apfs(Bytes b) {
    const std::uint32_t block = Load32(&b[ApfsBlockSize]);
    if (block < 4096 || block > 65536 || !PowerOfTwo(block)) return std::nullopt;
    const std::uint64_t size = Times(Load64(&b[ApfsBlockCount]), block);
    if (size == 0) return std::nullopt;
    return Found("apfs", size);
}

// ---- JFS superblock, 32 KiB in. The aggregate ends with the fsck work area and, when the journal is
// inside it, the journal.
constexpr std::size_t JfsSuperblock = 32768;
constexpr std::size_t JfsVersion = JfsSuperblock + 4;    // u32: 1 or 2
constexpr std::size_t JfsSize = JfsSuperblock + 8;       // u64: the aggregate's size, in device blocks
constexpr std::size_t JfsBlockSize = JfsSuperblock + 16; // u32
constexpr std::size_t JfsDeviceBlock = JfsSuperblock + 24;  // u32: the device block size
constexpr std::size_t JfsFlag = JfsSuperblock + 36;      // u32; 0x800: the journal is inline
constexpr std::size_t JfsLogExtent = JfsSuperblock + 72; // extent: u32 length (24 bits) and address
constexpr std::size_t JfsFsckExtent = JfsSuperblock + 80;
constexpr std::size_t JfsOldLabel = JfsSuperblock + 101; // 11 bytes, version 1
constexpr std::size_t JfsLabel = JfsSuperblock + 152;    // 16 bytes, version 2
constexpr std::uint32_t JfsInlineLog = 0x800;

std::uint64_t JfsExtentEnd(const std::uint8_t* p) {
    const std::uint32_t first = Load32(p);
    const std::uint64_t address = std::uint64_t{first >> 24} << 32 | Load32(p + 4);
    return address + (first & 0xFFFFFF);
}

std::optional<Superblock> Jfs(Bytes b) {
    const std::uint32_t version = Load32(&b[JfsVersion]);
    const std::uint32_t block = Load32(&b[JfsBlockSize]);
    const std::uint32_t deviceBlock = Load32(&b[JfsDeviceBlock]);
    if ((version != 1 && version != 2) || block < 512 || block > 4096 || !PowerOfTwo(block) || deviceBlock < 512 ||
        deviceBlock > block || !PowerOfTwo(deviceBlock))
        return std::nullopt;
    std::uint64_t size = Times(Load64(&b[JfsSize]), deviceBlock);
    const std::uint64_t tail =
        Times(JfsExtentEnd(&b[(Load32(&b[JfsFlag]) & JfsInlineLog) ? JfsLogExtent : JfsFsckExtent]), block);
    size = std::max(size, tail);
    if (size == 0) return std::nullopt;
    return Labelled("jfs", size, version == 2 ? LabelText(&b[JfsLabel], 16) : LabelText(&b[JfsOldLabel], 11));
}

// ---- ReiserFS 3.5/3.6 superblock, 64 KiB in.
constexpr std::size_t ReiserSuperblock = 65536;
constexpr std::size_t ReiserBlockCount = ReiserSuperblock + 0;   // u32
constexpr std::size_t ReiserBlockSize = ReiserSuperblock + 44;   // u16
constexpr std::size_t ReiserMagic = ReiserSuperblock + 52;       // "ReIsErFs", "ReIsEr2Fs", "ReIsEr3Fs"
constexpr std::size_t ReiserLabel = ReiserSuperblock + 100;      // 16 bytes (3.6 formats)

std::optional<Superblock> Reiser(Bytes b) {
    const char* magic = reinterpret_cast<const char*>(&b[ReiserMagic]);
    const bool v35 = std::memcmp(magic, "ReIsErFs", 9) == 0;
    if (!v35 && std::memcmp(magic, "ReIsEr2Fs", 10) != 0 && std::memcmp(magic, "ReIsEr3Fs", 10) != 0) return std::nullopt;
    const std::uint32_t block = Load16(&b[ReiserBlockSize]);
    if (block < 512 || block > 8192 || !PowerOfTwo(block)) return std::nullopt;
    const std::uint64_t size = Times(Load32(&b[ReiserBlockCount]), block);
    if (size == 0) return std::nullopt;
    return Labelled("reiserfs", size, v35 ? std::string{} : LabelText(&b[ReiserLabel], 16));
}

// ---- ISO 9660 primary volume descriptor, 32 KiB in; UDF volume recognition sequence at the same place.
constexpr std::size_t IsoDescriptors = 32768;
constexpr std::size_t IsoDescriptorStep = 2048;
constexpr std::size_t IsoVolumeId = 40;           // 32 bytes, in the primary descriptor
constexpr std::size_t IsoSpaceSize = 80;          // u32 little-endian, then the same big-endian
constexpr std::size_t IsoBlockSize = 128;         // u16 little-endian, then big-endian
constexpr std::size_t IsoRootExtent = 156 + 2;    // u32 little-endian: the root directory record's first block

// The ISO 9660 primary volume descriptor among the descriptors from 32 KiB on, if there is one: its
// volume size and identifier.
std::optional<Superblock> IsoPrimary(Bytes b, std::string type) {
    for (std::size_t at = IsoDescriptors; at + IsoDescriptorStep <= b.size(); at += IsoDescriptorStep) {
        if (std::memcmp(&b[at + 1], "CD001", 5) != 0) continue;
        if (b[at] == 255) break;  // the set's terminator
        if (b[at] != 1) continue;
        const std::uint32_t block = Load16(&b[at + IsoBlockSize]);
        if (block < 512 || block > 8192 || !PowerOfTwo(block) || Be16(&b[at + IsoBlockSize + 2]) != block ||
            Be32(&b[at + IsoSpaceSize + 4]) != Load32(&b[at + IsoSpaceSize]))
            return std::nullopt;
        const std::uint64_t size = Times(Load32(&b[at + IsoSpaceSize]), block);
        if (size == 0) return std::nullopt;
        Superblock sb = Labelled(std::move(type), size, LabelText(&b[at + IsoVolumeId], 32));
        sb.isoBlockSize = block;
        sb.isoRootBlock = Load32(&b[at + IsoRootExtent]);
        return sb;
    }
    return std::nullopt;
}

std::optional<Superblock> Iso9660(Bytes b) {
    if (b[IsoDescriptors] != 1) return std::nullopt;
    return IsoPrimary(b, "iso9660");
}

// UDF: "BEA01" then "NSR02" or "NSR03" among the descriptors. Its size lies in its partition
// descriptors, far in; a UDF that an ISO 9660 descriptor bridges takes the size from there, and one
// without runs to the next partition.
std::optional<Superblock> Udf(Bytes b) {
    // A descriptor just before 32 KiB says the sequence began a block earlier: this is a view into a
    // volume (a later session of a disc) that starts 2 KiB before, not a volume of its own.
    const std::size_t before = IsoDescriptors - IsoDescriptorStep + 1;
    for (const char* id : {"CD001", "BEA01", "NSR02", "NSR03"})
        if (std::memcmp(&b[before], id, 5) == 0) return std::nullopt;
    bool nsr = false;
    for (std::size_t at = IsoDescriptors + IsoDescriptorStep; at + IsoDescriptorStep <= b.size(); at += IsoDescriptorStep)
        if (std::memcmp(&b[at + 1], "NSR02", 5) == 0 || std::memcmp(&b[at + 1], "NSR03", 5) == 0) nsr = true;
    if (!nsr) return std::nullopt;
    if (auto bridged = IsoPrimary(b, "udf")) {
        bridged->label.clear();  // the ISO identifier need not be UDF's
        bridged->labelKnown = false;
        return bridged;
    }
    return Found("udf", 0);
}

// ---- squashfs 4 superblock. The image is padded to 4 KiB by its tools.
constexpr std::size_t SquashBlockSize = 12;       // u32: 4 KiB to 1 MiB
constexpr std::size_t SquashMajor = 28;           // u16: 4
constexpr std::size_t SquashBytesUsed = 40;       // u64
constexpr std::uint64_t SquashPadding = 4096;

std::optional<Superblock> Squashfs(Bytes b) {
    const std::uint32_t block = Load32(&b[SquashBlockSize]);
    const std::uint64_t used = Load64(&b[SquashBytesUsed]);
    if (Load16(&b[SquashMajor]) != 4 || block < 4096 || block > (1u << 20) || !PowerOfTwo(block) || used == 0 ||
        used > MaxBytes)
        return std::nullopt;
    return Found("squashfs", (used + SquashPadding - 1) / SquashPadding * SquashPadding);
}

// ---- ZFS vdev label: an XDR name-value list 16 KiB in, whose vdev tree gives the allocatable size
// ("asize"). Two labels of 256 KiB and a 3.5 MiB boot area precede it, two labels follow.
constexpr std::size_t ZfsNvlist = 16384;
constexpr std::size_t ZfsNvlistEnd = 16384 + 114688;
constexpr std::uint64_t ZfsReserved = 4 * 262144 + (7u << 19);
constexpr std::uint32_t XdrUint64 = 8;

// Finds the first pair named name of type uint64 in an XDR-encoded name-value list, by its encoding:
// the name's length, the name padded to 4 bytes, the type, one element, the value.
std::optional<std::uint64_t> XdrUint64Named(Bytes b, std::size_t from, std::size_t to, std::string_view name) {
    const std::size_t padded = (name.size() + 3) / 4 * 4;
    for (std::size_t at = from; at + 4 + padded + 16 <= to; at += 4) {
        if (Be32(&b[at]) != name.size() || std::memcmp(&b[at + 4], name.data(), name.size()) != 0) continue;
        const std::size_t value = at + 4 + padded;
        if (Be32(&b[value]) == XdrUint64 && Be32(&b[value + 4]) == 1) return Be64(&b[value + 8]);
    }
    return std::nullopt;
}

std::optional<Superblock> Zfs(Bytes b) {
    const std::size_t end = std::min(b.size(), ZfsNvlistEnd);
    const auto version = XdrUint64Named(b, ZfsNvlist + 12, std::min(end, ZfsNvlist + 256), "version");
    const auto asize = XdrUint64Named(b, ZfsNvlist + 12, end, "asize");
    if (!version || *version == 0 || *version > 5000 || !asize || *asize == 0 || *asize > MaxBytes || *asize % 512 != 0)
        return std::nullopt;
    return Found("zfs_member", *asize + ZfsReserved);
}

// ---- bcachefs superblock, 4 KiB in: this device's size from the members field. Two magics: the
// first releases' and today's.
constexpr std::size_t BchSuperblock = 4096;
constexpr std::size_t BchLabel = BchSuperblock + 72;     // 32 bytes
constexpr std::size_t BchDevIdx = BchSuperblock + 122;   // u8
constexpr std::size_t BchU64s = BchSuperblock + 124;     // u32: the fields' length in u64 words
constexpr std::size_t BchFields = BchSuperblock + 752;
constexpr std::uint32_t BchMembersV1 = 1;
constexpr std::uint32_t BchMembersV2 = 11;
constexpr std::size_t BchMemberV1Bytes = 56;
constexpr std::size_t BchMemberBuckets = 16;              // u64, in the member
constexpr std::size_t BchMemberBucketSize = 26;           // u16, sectors of 512 bytes

std::optional<Superblock> Bcachefs(Bytes b) {
    const std::size_t end = std::min(b.size(), BchFields + std::size_t{Load32(&b[BchU64s])} * 8);
    const std::size_t device = b[BchDevIdx];
    for (std::size_t at = BchFields; at + 8 <= end;) {
        const std::size_t length = std::size_t{Load32(&b[at])} * 8;
        const std::uint32_t type = Load32(&b[at + 4]);
        if (length < 8 || at + length > end) break;
        if (type == BchMembersV1 || type == BchMembersV2) {
            std::size_t first = at + 8, stride = BchMemberV1Bytes;
            if (type == BchMembersV2) {
                stride = Load16(&b[first]);
                first += 8;
            }
            const std::size_t member = first + device * stride;
            if (stride < BchMemberBucketSize + 2 || member + stride > at + length) return std::nullopt;
            const std::uint64_t size =
                Times(Load64(&b[member + BchMemberBuckets]), std::uint64_t{Load16(&b[member + BchMemberBucketSize])} * 512);
            if (size == 0) return std::nullopt;
            return Labelled("bcachefs", size, LabelText(&b[BchLabel], 32));
        }
        at += length;
    }
    return std::nullopt;
}

// ---- nilfs2 superblock, 1 KiB in (a second copy near the end).
constexpr std::size_t NilfsSuperblock = 1024;
constexpr std::size_t NilfsRevLevel = NilfsSuperblock + 0;     // u32: 2
constexpr std::size_t NilfsBytes = NilfsSuperblock + 8;        // u16: the superblock's own size
constexpr std::size_t NilfsLogBlockSize = NilfsSuperblock + 20;  // u32: block = 1024 << this
constexpr std::size_t NilfsDevSize = NilfsSuperblock + 32;     // u64, bytes
constexpr std::size_t NilfsVolumeName = NilfsSuperblock + 168; // 80 bytes

std::optional<Superblock> Nilfs2(Bytes b) {
    const std::uint64_t size = Load64(&b[NilfsDevSize]);
    if (Load32(&b[NilfsRevLevel]) != 2 || Load16(&b[NilfsBytes]) < 256 || Load16(&b[NilfsBytes]) > 1024 ||
        Load32(&b[NilfsLogBlockSize]) > 6 || size < (1u << 20) || size > MaxBytes || size % 512 != 0)
        return std::nullopt;
    return Labelled("nilfs2", size, LabelText(&b[NilfsVolumeName], 80));
}

// What a recovered partition of each kind becomes: its type, whose entry name the one table of types gives.
constexpr Guid BasicData = types::BasicData;
constexpr Guid LinuxData = types::LinuxFilesystem;
constexpr Guid LinuxSwap = types::LinuxSwap;
constexpr Guid LinuxLuks = types::LinuxLuks;
constexpr Guid LinuxRaid = types::LinuxRaid;
constexpr Guid LinuxLvm = types::LinuxLvm;
constexpr Guid AppleHfs = types::AppleHfsPlus;
constexpr Guid AppleApfs = types::AppleApfs;
constexpr Guid SolarisZfs = types::SolarisZfs;

struct Recogniser {
    std::size_t magicOffset;
    std::string_view magic;
    std::size_t bytesNeeded;                   // from the partition's start: the magic and every field read
    std::optional<Superblock> (*read)(Bytes);  // the size (and label) from the superblock
    Guid entry;
};

using namespace std::string_view_literals;

// In the order they are tried: the first that believes its superblock decides. Containers come before
// what may lie inside them; FAT, whose signature every boot sector carries, after NTFS and exFAT.
constexpr Recogniser Recognisers[] = {
    {0, "LUKS\xBA\xBE"sv, 512, Luks, LinuxLuks},
    {0, "\xFC\x4E\x2B\xA9"sv, 256, Md1, LinuxRaid},                // md 1.0/1.1 magic, little-endian
    {Md12Offset, "\xFC\x4E\x2B\xA9"sv, Md12Offset + 256, Md12, LinuxRaid},
    {0, "\xFC\x4E\x2B\xA9"sv, 64, Md090, LinuxRaid},               // md 0.90, little-endian
    {0, "\xA9\x2B\x4E\xFC"sv, 64, Md090, LinuxRaid},               // md 0.90, big-endian
    {LvmLabel, "LABELONE"sv, 1024, Lvm, LinuxLvm},
    {NtfsOemId, "NTFS    "sv, 512, Ntfs, BasicData},
    {3, "-FVE-FS-"sv, 512, Bitlocker, BasicData},                 // BitLocker, whose header also reads as a FAT32's
    {3, "EXFAT   "sv, 512, Exfat, BasicData},                      // OEM name
    {BootSignature, "\x55\xAA"sv, 512, Fat, BasicData},
    {ExtMagic, "\x53\xEF"sv, ExtBlocksCountHi + 4, Ext, LinuxData},
    {0, "XFSB"sv, 512, Xfs, LinuxData},
    {BtrfsSuperblock + 0x40, "_BHRfS_M"sv, BtrfsLabel + 256, Btrfs, LinuxData},
    {4096 - 10, "SWAPSPACE2"sv, 4096, Swap<4096>, LinuxSwap},
    {8192 - 10, "SWAPSPACE2"sv, 8192, Swap<8192>, LinuxSwap},
    {16384 - 10, "SWAPSPACE2"sv, 16384, Swap<16384>, LinuxSwap},
    {32768 - 10, "SWAPSPACE2"sv, 32768, Swap<32768>, LinuxSwap},
    {65536 - 10, "SWAPSPACE2"sv, 65536, Swap<65536>, LinuxSwap},
    {F2fsSuperblock, "\x10\x20\xF5\xF2"sv, F2fsBlockCount + 8, F2fs, LinuxData},
    {HfsHeader, "H+"sv, HfsTotalBlocks + 4, HfsPlus, AppleHfs},
    {HfsHeader, "HX"sv, HfsTotalBlocks + 4, HfsPlus, AppleHfs},
    {32, "NXSB"sv, 48, Apfs, AppleApfs},
    {JfsSuperblock, "JFS1"sv, JfsLabel + 16, Jfs, LinuxData},
    {ReiserMagic, "ReIsEr"sv, ReiserLabel + 16, Reiser, LinuxData},
    {IsoDescriptors + 1, "BEA01"sv, IsoDescriptors + 2 * IsoDescriptorStep, Udf, LinuxData},
    {IsoDescriptors + 1, "CD001"sv, IsoDescriptors + 2 * IsoDescriptorStep, Udf, LinuxData},  // bridged
    {IsoDescriptors + 1, "CD001"sv, IsoDescriptors + IsoDescriptorStep, Iso9660, LinuxData},
    {0, "hsqs"sv, 96, Squashfs, LinuxData},
    {ZfsNvlist, "\x01\x01\x00\x00"sv, ZfsNvlist + 1024, Zfs, SolarisZfs},
    {BchSuperblock + 24, "\xC6\x85\x73\xF6\x4E\x1A\x45\xCA\x82\x65\xF5\x7F\x48\xBA\x6D\x81"sv, BchFields, Bcachefs, LinuxData},
    {BchSuperblock + 24, "\xC6\x85\x73\xF6\x66\xCE\x90\xA9\xD9\x6A\x60\xCF\x80\x3D\xF7\xEF"sv, BchFields, Bcachefs, LinuxData},
    {NilfsSuperblock + 6, "\x34\x34"sv, NilfsVolumeName + 80, Nilfs2, LinuxData},
};

// Code page 850, which DOS and dosfstools write FAT labels in: the characters of bytes 0x80 to 0xFF.
constexpr char16_t Cp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// A FAT label's bytes (code page 850) as UTF-8.
std::string FromCp850(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        const char16_t unit = byte < 0x80 ? byte : Cp850High[byte - 0x80];
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | unit >> 6);
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | unit >> 12);
            text += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

// FAT directory entries.
constexpr std::size_t DirAttributes = 11;         // u8
constexpr std::uint8_t AttrVolumeLabel = 0x08;
constexpr std::uint8_t AttrDirectory = 0x10;
constexpr std::uint8_t AttrLongName = 0x0F;
constexpr std::uint8_t DirDeleted = 0xE5;
constexpr std::uint8_t DirKanjiE5 = 0x05;         // a name whose first byte is 0xE5

// ---- The Windows recovery environment: Recovery\WindowsRE\winre.wim under an NTFS's root directory.
// A recovery partition holds a handful of files, made first: the search looks among the MFT's first
// 2 MiB of records for the three names, each the parent of the next, rather than walk directory indexes.
constexpr std::uint64_t MftBytesLooked = 2u << 20;  // 2048 records of 1 KiB
constexpr std::size_t MftReadBytes = 64u << 10;   // the records are read this many bytes at a time
constexpr std::uint64_t MftRootDirectory = 5;      // the root directory's record
constexpr std::size_t RecordUsaOffset = 4;         // u16: the update sequence array
constexpr std::size_t RecordUsaCount = 6;          // u16: 1 + the 512-byte blocks of the record
constexpr std::size_t RecordFirstAttribute = 20;   // u16
constexpr std::size_t RecordFlags = 22;            // u16: 0x1 in use
constexpr std::size_t RecordBaseRecord = 32;       // u64: 0 in a base record
constexpr std::uint16_t RecordInUse = 0x1;
constexpr std::size_t FixupBlock = 512;            // each 512-byte block ends in the sequence number
constexpr std::size_t AttrLength = 4;              // u32
constexpr std::size_t AttrNonResident = 8;         // u8
constexpr std::size_t AttrValueLength = 16;        // u32, resident
constexpr std::size_t AttrValueOffset = 20;        // u16, resident
constexpr std::size_t AttrStartVcn = 16;           // u64, non-resident
constexpr std::size_t AttrRunsOffset = 32;         // u16, non-resident
constexpr std::uint32_t AttrFileName = 0x30;
constexpr std::uint32_t AttrData = 0x80;
constexpr std::uint32_t AttrEnd = 0xFFFFFFFF;
constexpr std::size_t FileNameParent = 0;          // u64: the parent's record in its low 48 bits
constexpr std::size_t FileNameLength = 64;         // u8: UTF-16 units
constexpr std::size_t FileNameText = 66;
constexpr std::uint64_t RecordNumberMask = (1ull << 48) - 1;

// Puts back the last two bytes of each 512-byte block of an MFT record, which hold its sequence
// number on disk. Returns false for what is no sound record.
bool FixupRecord(std::span<std::uint8_t> r) {
    if (r.size() < FixupBlock || std::memcmp(r.data(), "FILE", 4) != 0) return false;
    const std::size_t usa = Load16(&r[RecordUsaOffset]);
    const std::size_t count = Load16(&r[RecordUsaCount]);
    if (count < 2 || (count - 1) * FixupBlock > r.size() || usa + 2 * count > r.size()) return false;
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t end = k * FixupBlock - 2;
        if (r[end] != r[usa] || r[end + 1] != r[usa + 1]) return false;
        r[end] = r[usa + 2 * k];
        r[end + 1] = r[usa + 2 * k + 1];
    }
    return true;
}

// Calls f(type, attribute) for each attribute of a fixed-up record, in order.
template <typename F>
void ForEachAttribute(std::span<const std::uint8_t> r, F f) {
    for (std::size_t at = Load16(&r[RecordFirstAttribute]); at + 8 <= r.size();) {
        const std::uint32_t type = Load32(&r[at]);
        if (type == AttrEnd) break;
        const std::size_t length = Load32(&r[at + AttrLength]);
        if (length < 24 || length > r.size() - at) break;
        f(type, r.subspan(at, length));
        at += length;
    }
}

// A resident attribute's value; empty where it has none.
std::span<const std::uint8_t> ResidentValue(std::span<const std::uint8_t> a) {
    if (a[AttrNonResident] != 0) return {};
    const std::size_t offset = Load16(&a[AttrValueOffset]);
    const std::size_t length = Load32(&a[AttrValueLength]);
    if (offset > a.size() || length > a.size() - offset) return {};
    return a.subspan(offset, length);
}

// Whether UTF-16 units spell name, ignoring the case of ASCII letters.
bool NameIs(std::span<const std::uint8_t> units, std::string_view name) {
    if (units.size() != 2 * name.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
        const std::uint16_t u = Load16(&units[2 * k]);
        const auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (u > 0x7F || lower(u) != lower(static_cast<unsigned char>(name[k]))) return false;
    }
    return true;
}

struct Extent {
    std::uint64_t offset;  // bytes from the volume's start
    std::uint64_t bytes;
};

// The extents of a non-resident attribute from its run list, up to want bytes; empty where the list
// is not sound.
std::vector<Extent> Runs(std::span<const std::uint8_t> a, std::uint64_t clusterBytes, std::uint64_t want) {
    std::vector<Extent> extents;
    std::size_t at = Load16(&a[AttrRunsOffset]);
    std::int64_t lcn = 0;
    std::uint64_t got = 0;
    while (at < a.size() && a[at] != 0 && got < want) {
        const std::size_t lengthBytes = a[at] & 0xF, offsetBytes = a[at] >> 4;
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || at + 1 + lengthBytes + offsetBytes > a.size()) return {};
        std::uint64_t length = 0;
        for (std::size_t k = 0; k < lengthBytes; ++k) length |= std::uint64_t{a[at + 1 + k]} << (8 * k);
        if (offsetBytes == 0) return extents;  // a sparse run: the MFT has none, and what follows is no record
        std::uint64_t delta = 0;
        for (std::size_t k = 0; k < offsetBytes; ++k) delta |= std::uint64_t{a[at + 1 + lengthBytes + k]} << (8 * k);
        if (offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) & 1) delta |= ~0ull << (8 * offsetBytes);  // negative
        lcn += static_cast<std::int64_t>(delta);
        const std::uint64_t offset = Times(static_cast<std::uint64_t>(lcn), clusterBytes);
        const std::uint64_t bytes = Times(length, clusterBytes);
        if (lcn <= 0 || offset == 0 || bytes == 0) return {};
        extents.push_back({offset, std::min(bytes, want - got)});
        got += extents.back().bytes;
        at += 1 + lengthBytes + offsetBytes;
    }
    return extents;
}

bool HoldsWindowsRe(Bytes boot, const VolumeRead& read) {
    const std::uint64_t clusterBytes = [&]() -> std::uint64_t {
        const std::uint8_t code = boot[NtfsSectorsPerCluster];
        return std::uint64_t{Load16(&boot[NtfsBytesPerSector])} * (code <= 128 ? code : 1ull << (256 - code));
    }();
    const auto perRecord = static_cast<std::int8_t>(boot[NtfsClustersPerRecord]);
    const std::uint64_t recordBytes = perRecord > 0 ? perRecord * clusterBytes : 1ull << -perRecord;
    if (recordBytes < FixupBlock || recordBytes > MftReadBytes || recordBytes % FixupBlock != 0) return false;
    const std::uint64_t mft = Times(Load64(&boot[NtfsMftCluster]), clusterBytes);
    if (mft == 0) return false;
    const std::uint64_t want = MftBytesLooked;

    // Where the records lie: the $MFT's own record (record 0) lists them; failing that, the records
    // are taken to follow it, as they do on a volume that never grew its MFT.
    std::vector<Extent> extents;
    if (auto first = read(mft, static_cast<std::size_t>(recordBytes)); first && FixupRecord(*first)) {
        ForEachAttribute(*first, [&](std::uint32_t type, std::span<const std::uint8_t> a) {
            if (type == AttrData && extents.empty() && a[AttrNonResident] == 1 && a.size() >= 64 && Load64(&a[AttrStartVcn]) == 0)
                extents = Runs(a, clusterBytes, want);
        });
    }
    if (extents.empty()) extents.push_back({mft, want});

    std::vector<std::uint64_t> recoveryDirs;                        // "Recovery" in the root
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windowsRe;  // "WindowsRE": record, parent
    std::vector<std::uint64_t> wimParents;                          // "winre.wim": its parent
    const auto found = [&] {
        for (const auto& [record, parent] : windowsRe)
            if (std::find(recoveryDirs.begin(), recoveryDirs.end(), parent) != recoveryDirs.end() &&
                std::find(wimParents.begin(), wimParents.end(), record) != wimParents.end())
                return true;
        return false;
    };
    std::uint64_t number = 0;
    for (const Extent& e : extents) {
        for (std::uint64_t done = 0; done < e.bytes; done += MftReadBytes) {
            const std::uint64_t count = std::min<std::uint64_t>(MftReadBytes, e.bytes - done) / recordBytes * recordBytes;
            if (count == 0) break;
            auto bytes = read(e.offset + done, static_cast<std::size_t>(count));
            if (!bytes) return false;
            for (std::size_t at = 0; at + recordBytes <= bytes->size(); at += recordBytes, ++number) {
                std::span<std::uint8_t> r(bytes->data() + at, static_cast<std::size_t>(recordBytes));
                if (!FixupRecord(r) || !(Load16(&r[RecordFlags]) & RecordInUse) || Load64(&r[RecordBaseRecord]) != 0) continue;
                ForEachAttribute(r, [&](std::uint32_t type, std::span<const std::uint8_t> a) {
                    if (type != AttrFileName) return;
                    const auto v = ResidentValue(a);
                    if (v.size() < FileNameText || v.size() < FileNameText + 2 * std::size_t{v[FileNameLength]}) return;
                    const auto name = v.subspan(FileNameText, 2 * std::size_t{v[FileNameLength]});
                    const std::uint64_t parent = Load64(&v[FileNameParent]) & RecordNumberMask;
                    if (NameIs(name, "Recovery") && parent == MftRootDirectory) recoveryDirs.push_back(number);
                    else if (NameIs(name, "WindowsRE")) windowsRe.emplace_back(number, parent);
                    else if (NameIs(name, "winre.wim")) wimParents.push_back(parent);
                });
            }
            if (found()) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Superblock> RecogniseSuperblock(std::span<const std::uint8_t> window) {
    for (const auto& r : Recognisers) {
        if (window.size() < r.bytesNeeded) continue;
        // Nearly every offset of a deep scan is no filesystem: one byte tells most of them apart.
        if (window[r.magicOffset] != static_cast<std::uint8_t>(r.magic[0])) continue;
        if (std::memcmp(&window[r.magicOffset], r.magic.data(), r.magic.size()) != 0) continue;
        if (auto found = r.read(window)) {
            found->typeGuid = r.entry;
            found->entryName = EntryNameOfType(r.entry);
            found->container = found->container || r.entry == types::LinuxLuks;
            return found;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> BitlockerSize(std::span<const std::uint8_t> block, std::uint64_t lastMetadata, NoSize& why) {
    why = NoSize::MetadataUnread;
    if (block.size() < BdeBlockHeaderBytes || std::memcmp(&block[BdeBlockSignature], "-FVE-FS-", 8) != 0) return std::nullopt;
    const std::uint16_t version = Load16(&block[BdeBlockVersion]);
    if (version == 1) why = NoSize::NoSizeField;
    if (version != 2) return std::nullopt;
    // While Windows encrypts or decrypts, the field counts only the part encrypted so far.
    if (Load16(&block[BdeBlockState]) != BdeEncrypted || Load16(&block[BdeBlockStateCopy]) != BdeEncrypted) {
        why = NoSize::ConversionPaused;
        return std::nullopt;
    }
    const std::uint64_t size = Load64(&block[BdeBlockVolumeSize]);
    // The metadata blocks lie inside the volume.
    if (size % 512 != 0 || size > MaxBytes || size <= lastMetadata) return std::nullopt;
    return size;
}

void ReadBeyond(Superblock& sb, std::span<const std::uint8_t> window, const VolumeRead& read) {
    if (sb.rootBytes) {
        if (const auto root = read(sb.rootOffset, sb.rootBytes)) ReadFatRoot(sb, *root);
    } else if (sb.type == "BitLocker" && window.size() >= 512) {
        const auto metadata = BdeMetadataAt(window);
        if (!metadata) return;
        const auto block = read(metadata->first, 512);
        if (!block) return;
        if (const auto size = BitlockerSize(*block, metadata->last, sb.noSize)) sb.sizeBytes = *size;
    } else if (sb.type == "ntfs" && window.size() >= 512 && HoldsWindowsRe(window, read)) {
        sb.typeGuid = types::WindowsRecovery;
        sb.entryName = EntryNameOfType(types::WindowsRecovery);
        sb.attributes = WindowsRecoveryAttributes;
    }
}

void ReadFatRoot(Superblock& sb, std::span<const std::uint8_t> root) {
    sb.label.clear();
    sb.labelBytes.clear();
    sb.labelKnown = true;
    bool labelSeen = false;
    for (std::size_t at = 0; at + DirEntrySize <= root.size(); at += DirEntrySize) {
        const std::uint8_t* e = &root[at];
        if (e[0] == 0) break;  // the directory's end
        const std::uint8_t attributes = e[DirAttributes];
        if (e[0] == DirDeleted || attributes == AttrLongName) continue;
        if ((attributes & (AttrVolumeLabel | AttrDirectory)) == AttrVolumeLabel && !labelSeen) {
            labelSeen = true;
            sb.label = LabelText(e, 11);
            if (!sb.label.empty() && static_cast<std::uint8_t>(sb.label[0]) == DirKanjiE5) sb.label[0] = static_cast<char>(DirDeleted);
            // Shown as dosfstools shows it; the bytes are kept where they are not the same text.
            if (std::any_of(sb.label.begin(), sb.label.end(), [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; })) {
                sb.labelBytes = sb.label;
                sb.label = FromCp850(sb.labelBytes);
            }
        } else if ((attributes & (AttrVolumeLabel | AttrDirectory)) == AttrDirectory && std::memcmp(e, "EFI        ", 11) == 0) {
            sb.typeGuid = types::EfiSystem;
            sb.entryName = EntryNameOfType(types::EfiSystem);
        }
    }
}

}  // namespace gptmend
