#include "Superblocks.h"

#include <algorithm>
#include <cstring>

#include "Layout.h"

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

// A label field: up to its first NUL, trailing blanks dropped.
std::string LabelText(const std::uint8_t* p, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(p), size);
    text.resize(std::min(text.find('\0'), text.size()));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// NTFS boot sector. The volume's last sector holds the backup boot sector and is not counted in
// TotalSectors, so the partition is one sector longer.
constexpr std::size_t NtfsOemId = 3;              // "NTFS    "
constexpr std::size_t NtfsBytesPerSector = 11;    // u16
constexpr std::size_t NtfsTotalSectors = 40;      // u64, without the backup boot sector

std::optional<Superblock> Ntfs(Bytes b) {
    const std::uint32_t bps = Load16(&b[NtfsBytesPerSector]);
    const std::uint64_t total = Load64(&b[NtfsTotalSectors]);
    if (bps < 512 || bps > 4096 || !PowerOfTwo(bps) || total == 0 || total > (1ull << 48)) return std::nullopt;
    return Superblock{"ntfs", (total + 1) * bps, {}};
}

// FAT12/16/32 boot sector (BIOS parameter block).
constexpr std::size_t FatBytesPerSector = 11;     // u16
constexpr std::size_t FatSectorsPerCluster = 13;  // u8
constexpr std::size_t FatReservedSectors = 14;    // u16
constexpr std::size_t FatCount = 16;              // u8: 1 or 2
constexpr std::size_t FatTotalSectors16 = 19;     // u16, 0 when TotalSectors32 holds the count
constexpr std::size_t FatMedia = 21;              // u8: 0xF0 or 0xF8..0xFF
constexpr std::size_t FatTotalSectors32 = 32;     // u32
constexpr std::size_t Fat16Label = 43;            // 11 bytes (FAT12/16)
constexpr std::size_t Fat16Type = 54;             // "FAT12   " / "FAT16   "
constexpr std::size_t Fat32Label = 71;            // 11 bytes
constexpr std::size_t Fat32Type = 82;             // "FAT32   "
constexpr std::size_t BootSignature = 510;        // 0x55 0xAA

std::optional<Superblock> Fat(Bytes b) {
    const bool fat32 = std::memcmp(&b[Fat32Type], "FAT32   ", 8) == 0;
    const bool fat16 = std::memcmp(&b[Fat16Type], "FAT1", 4) == 0;
    if ((!fat32 && !fat16) || b[BootSignature] != 0x55 || b[BootSignature + 1] != 0xAA) return std::nullopt;
    const std::uint32_t bps = Load16(&b[FatBytesPerSector]);
    const std::uint32_t spc = b[FatSectorsPerCluster];
    const std::uint8_t media = b[FatMedia];
    if (bps < 512 || bps > 4096 || !PowerOfTwo(bps) || !PowerOfTwo(spc) || Load16(&b[FatReservedSectors]) == 0 ||
        b[FatCount] == 0 || b[FatCount] > 2 || !(media == 0xF0 || media >= 0xF8))
        return std::nullopt;
    const std::uint32_t total16 = Load16(&b[FatTotalSectors16]);
    const std::uint64_t total = total16 ? total16 : Load32(&b[FatTotalSectors32]);
    if (total == 0) return std::nullopt;
    return Superblock{"vfat", total * bps, LabelText(&b[fat32 ? Fat32Label : Fat16Label], 11)};
}

// exFAT boot sector.
constexpr std::size_t ExfatVolumeLength = 72;     // u64, in sectors
constexpr std::size_t ExfatBytesPerSectorShift = 108;  // u8: 9 to 12

std::optional<Superblock> Exfat(Bytes b) {
    const unsigned shift = b[ExfatBytesPerSectorShift];
    const std::uint64_t sectors = Load64(&b[ExfatVolumeLength]);
    if (shift < 9 || shift > 12 || sectors == 0 || sectors > (1ull << 50)) return std::nullopt;
    return Superblock{"exfat", sectors << shift, {}};
}

// ext2/3/4 superblock, 1024 bytes into the partition.
constexpr std::size_t ExtSuperblock = 1024;
constexpr std::size_t ExtBlocksCountLo = ExtSuperblock + 0x04;   // u32
constexpr std::size_t ExtLogBlockSize = ExtSuperblock + 0x18;    // u32: block = 1024 << this
constexpr std::size_t ExtFeatureIncompat = ExtSuperblock + 0x60; // u32; 0x80: 64-bit block counts
constexpr std::size_t ExtVolumeName = ExtSuperblock + 0x78;      // 16 bytes
constexpr std::size_t ExtBlocksCountHi = ExtSuperblock + 0x150;  // u32, with the 64-bit feature
constexpr std::uint32_t ExtIncompat64Bit = 0x80;

std::optional<Superblock> Ext(Bytes b) {
    const std::uint32_t log = Load32(&b[ExtLogBlockSize]);
    if (log > 6) return std::nullopt;
    std::uint64_t blocks = Load32(&b[ExtBlocksCountLo]);
    if (Load32(&b[ExtFeatureIncompat]) & ExtIncompat64Bit) blocks |= std::uint64_t{Load32(&b[ExtBlocksCountHi])} << 32;
    if (blocks == 0 || blocks > (1ull << 47)) return std::nullopt;
    return Superblock{"ext4", blocks << (10 + log), LabelText(&b[ExtVolumeName], 16)};
}

// XFS superblock, big-endian.
constexpr std::size_t XfsBlockSize = 4;           // u32
constexpr std::size_t XfsDataBlocks = 8;          // u64
constexpr std::size_t XfsName = 108;              // 12 bytes

std::optional<Superblock> Xfs(Bytes b) {
    const std::uint32_t block = Be32(&b[XfsBlockSize]);
    const std::uint64_t blocks = Be64(&b[XfsDataBlocks]);
    if (block < 512 || block > 65536 || !PowerOfTwo(block) || blocks == 0 || blocks > (1ull << 47)) return std::nullopt;
    return Superblock{"xfs", blocks * block, LabelText(&b[XfsName], 12)};
}

// btrfs superblock, 64 KiB into the partition.
constexpr std::size_t BtrfsSuperblock = 0x10000;
constexpr std::size_t BtrfsTotalBytes = BtrfsSuperblock + 0x70;  // u64: the filesystem's size
constexpr std::size_t BtrfsNumDevices = BtrfsSuperblock + 0x88;  // u64
constexpr std::size_t BtrfsDevTotalBytes = BtrfsSuperblock + 0xC9 + 0x08;  // u64: this device's size
constexpr std::size_t BtrfsLabel = BtrfsSuperblock + 0x12B;      // 256 bytes

std::optional<Superblock> Btrfs(Bytes b) {
    // On a filesystem of several devices only this device's own size is this partition's.
    const std::uint64_t bytes = Load64(&b[BtrfsNumDevices]) == 1 ? Load64(&b[BtrfsTotalBytes]) : Load64(&b[BtrfsDevTotalBytes]);
    if (bytes < (1u << 20) || bytes % 4096 != 0) return std::nullopt;
    return Superblock{"btrfs", bytes, LabelText(&b[BtrfsLabel], 256)};
}

// Linux swap, 4 KiB pages: the signature in the first page's last ten bytes.
constexpr std::size_t SwapPageSize = 4096;
constexpr std::size_t SwapLastPage = 1024 + 4;    // u32: the last page's index
constexpr std::size_t SwapLabel = 1024 + 28;      // 16 bytes

std::optional<Superblock> Swap(Bytes b) {
    const std::uint64_t pages = std::uint64_t{Load32(&b[SwapLastPage])} + 1;
    if (pages < 2) return std::nullopt;
    return Superblock{"swap", pages * SwapPageSize, LabelText(&b[SwapLabel], 16)};
}

// LUKS1 and LUKS2 headers record no size for the encrypted volume: it fills its partition.
std::optional<Superblock> Luks(Bytes b) {
    const std::uint16_t version = Be16(&b[6]);
    if (version != 1 && version != 2) return std::nullopt;
    return Superblock{"crypto_LUKS", 0, {}};
}

struct Recogniser {
    std::size_t magicOffset;
    std::string_view magic;
    std::size_t bytesNeeded;                   // from the partition's start: the magic and every field read
    std::optional<Superblock> (*read)(Bytes);  // the size (and label) from the superblock
};

using namespace std::string_view_literals;

constexpr Recogniser Recognisers[] = {
    {NtfsOemId, "NTFS    "sv, 512, Ntfs},
    {3, "EXFAT   "sv, 512, Exfat},                     // OEM name
    {BootSignature, "\x55\xAA"sv, 512, Fat},
    {ExtSuperblock + 0x38, "\x53\xEF"sv, ExtBlocksCountHi + 4, Ext},  // s_magic 0xEF53
    {0, "XFSB"sv, 512, Xfs},
    {BtrfsSuperblock + 0x40, "_BHRfS_M"sv, BtrfsLabel + 256, Btrfs},
    {SwapPageSize - 10, "SWAPSPACE2"sv, SwapPageSize, Swap},
    {0, "LUKS\xBA\xBE"sv, 512, Luks},
};

}  // namespace

std::optional<Superblock> RecogniseSuperblock(std::span<const std::uint8_t> window) {
    for (const auto& r : Recognisers) {
        if (window.size() < r.bytesNeeded) continue;
        // Nearly every offset of a deep scan is no filesystem: one byte tells most of them apart.
        if (window[r.magicOffset] != static_cast<std::uint8_t>(r.magic[0])) continue;
        if (std::memcmp(&window[r.magicOffset], r.magic.data(), r.magic.size()) != 0) continue;
        if (auto found = r.read(window)) return found;
    }
    return std::nullopt;
}

}  // namespace gptmend
