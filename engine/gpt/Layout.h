#pragma once
// The on-disk layout of an image (LBA 0 to 33 of a GPT disk, 512-byte sectors) and of its rebuilt
// copy, the FixImage. Every offset the engine uses lives here; bytes are read and written through the
// little-endian helpers below, never through packed structs.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gptmend {

inline constexpr std::size_t SectorSize = 512;
inline constexpr std::size_t ImageSize = 17408;           // LBA 0 to 33
inline constexpr std::size_t HeaderOffset = 512;          // GPT header, LBA 1
inline constexpr std::size_t HeadSize = 1024;             // protective MBR + GPT header, copied by the rebuild
inline constexpr std::size_t EntryArrayOffset = 1024;     // LBA 2; always taken from here
inline constexpr std::size_t EntryArraySize = 16384;      // EntryCount * EntrySize
inline constexpr std::size_t EntryCount = 128;
inline constexpr std::size_t EntrySize = 128;

// GPT header fields, as offsets within the header sector.
inline constexpr std::size_t SignatureField = 0;          // 8 bytes: "EFI PART"
inline constexpr char GptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};  // the signature, no terminator
inline constexpr std::size_t RevisionField = 8;           // u32
inline constexpr std::size_t HeaderSizeField = 12;        // u32: bytes that HeaderCRC32 covers
inline constexpr std::size_t HeaderCRC32Field = 16;       // u32: CRC-32 of the header, taken with this field zero
inline constexpr std::size_t MyLbaField = 24;             // u64: LBA of this header
inline constexpr std::size_t AlternateLbaField = 32;      // u64: LBA of the other header
inline constexpr std::size_t FirstUsableLbaField = 40;    // u64
inline constexpr std::size_t LastUsableLbaField = 48;     // u64
inline constexpr std::size_t DiskGuidField = 56;          // 16 bytes
inline constexpr std::size_t EntriesLbaField = 72;        // u64: LBA of the entry array
inline constexpr std::size_t EntryCountField = 80;        // u32
inline constexpr std::size_t EntrySizeField = 84;         // u32
inline constexpr std::size_t PartitionEntryArrayCRC32Field = 88;  // u32: CRC-32 of the entry array
inline constexpr std::size_t EntryArraySectors = 32;      // EntryArraySize / SectorSize
inline constexpr std::size_t BackupSectors = 33;          // the backup array and the alternate header, at the disk's end
inline constexpr std::uint32_t MinHeaderSize = 92;        // the copy must reach past PartitionEntryArrayCRC32
inline constexpr std::uint32_t MaxHeaderSize = 512;       // the header is one sector

// The protective MBR's first partition record, in LBA 0.
inline constexpr std::size_t MbrPartitionOffset = 446;
inline constexpr std::size_t MbrTypeField = 4;            // u8: 0xEE for a GPT's protective partition
inline constexpr std::size_t MbrFirstLbaField = 8;        // u32: 1
inline constexpr std::size_t MbrSectorsField = 12;        // u32: the disk's sectors less LBA 0, at most 0xFFFFFFFF
inline constexpr std::uint8_t ProtectiveMbrType = 0xEE;
inline constexpr std::size_t MbrPartitionEntrySize = 16;  // four partition records follow each other

// The same fields as offsets within the image.
inline constexpr std::size_t HeaderSizeOffset = HeaderOffset + HeaderSizeField;                  // 524
inline constexpr std::size_t HeaderCRC32Offset = HeaderOffset + HeaderCRC32Field;                // 528
inline constexpr std::size_t PartitionEntryArrayCRC32Offset =
    HeaderOffset + PartitionEntryArrayCRC32Field;                                                // 600

// Partition entry fields, as offsets within one entry.
inline constexpr std::size_t PartitionTypeGUIDField = 0;    // 16 bytes, UEFI byte order
inline constexpr std::size_t UniquePartitionGUIDField = 16; // 16 bytes, UEFI byte order
inline constexpr std::size_t StartingLBAField = 32;         // i64: first sector
inline constexpr std::size_t EndingLBAField = 40;           // i64: last sector
inline constexpr std::size_t AttributesField = 48;          // u64 bit set
inline constexpr std::size_t PartitionNameField = 56;       // 36 UTF-16LE code units
inline constexpr std::size_t PartitionNameUnits = 36;
inline constexpr std::size_t GuidSize = 16;

// The rebuilt copy lies beside the image: the whole path with this appended, after any extension.
inline constexpr std::string_view FixSuffix = "-Fix";

using Guid = std::array<std::uint8_t, GuidSize>;  // bytes in file order

// The type and name that the rebuild writes into an entry. The unique GUID is not part of a
// template: every entry written gets a fresh random one.
struct EntryTemplate {
    Guid partitionTypeGUID;
    std::u16string_view partitionName;
};

// Microsoft reserved partition, E3C9E316-0B5C-4DB8-817D-F92DF00215AE: the entry of the first row.
inline constexpr EntryTemplate ReservedEntryTemplate{
    {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE},
    u"Microsoft reserved partition"};

// Basic data partition, EBD0A0A2-B9E5-4433-87C0-68B6B72699C7: the entry of every later row.
inline constexpr EntryTemplate BasicDataEntryTemplate{
    {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7},
    u"Basic data partition"};

// Little-endian loads and stores on a byte buffer, of any alignment: one memory access each (a
// byte at a time, they were a tenth of the analysis's time).
template <typename T>
inline T LoadLittle(const std::uint8_t* p) {
    T v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (std::size_t i = 0; i < sizeof v; ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    }
    return v;
}
template <typename T>
inline void StoreLittle(std::uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline std::uint16_t Load16(const std::uint8_t* p) { return LoadLittle<std::uint16_t>(p); }
inline std::uint32_t Load32(const std::uint8_t* p) { return LoadLittle<std::uint32_t>(p); }
inline std::uint64_t Load64(const std::uint8_t* p) { return LoadLittle<std::uint64_t>(p); }
inline void Store16(std::uint8_t* p, std::uint16_t v) { StoreLittle(p, v); }
inline void Store32(std::uint8_t* p, std::uint32_t v) { StoreLittle(p, v); }
inline void Store64(std::uint8_t* p, std::uint64_t v) { StoreLittle(p, v); }

// Whether a GUID is all zeros (an unused type, no unique GUID): two loads, one comparison.
inline bool IsZero(const Guid& g) {
    return (Load64(g.data()) | Load64(g.data() + 8)) == 0;
}

// One row of the partition list: five texts, shown as they stand and partly read back.
struct PartitionRow {
    std::string number;      // running count of listed entries, from 1
    std::string firstLba;    // StartingLBA, signed decimal
    std::string lastLba;     // EndingLBA, signed decimal
    std::string attributes;  // 16 upper-case hex digits
    std::string name;        // PartitionName up to its first NUL, UTF-8

    bool operator==(const PartitionRow&) const = default;
};

// Returns a signed 64-bit LBA as decimal text: "-1" for all bits set, no grouping.
std::string LbaText(std::int64_t lba);

// Returns attributes as exactly 16 upper-case hexadecimal digits.
std::string AttributesText(std::uint64_t attributes);

// Returns a CRC value as exactly 8 upper-case hexadecimal digits.
std::string Crc32Text(std::uint32_t crc);

// Decodes 36 UTF-16LE code units (72 bytes) up to the first NUL unit into UTF-8. An unpaired
// surrogate becomes "?".
std::string PartitionNameText(const std::uint8_t* nameBytes);

// Reads a row text as a signed 64-bit decimal number: leading spaces, an optional sign, one or more
// digits and nothing after them. Returns nothing for an empty text, any other character, or a value
// outside the signed 64-bit range.
std::optional<std::int64_t> TextToInt64(std::string_view text);

// A count, an LBA or a size as the messages write it: decimal, no grouping.
template <std::integral T>
std::string Num(T v) {
    return std::to_string(v);
}

// Returns format with %1 .. %9 replaced by the texts given, in order; a % before anything else, or
// before a number with no text, stays as it is.
std::string FillText(std::string_view format, std::initializer_list<std::string> texts);

// Returns the path of the FixImage of the image at imagePath.
std::string FixImagePath(std::string_view imagePath);

// Returns the permission bits of a new FixImage made from an image of sourceMode: the source's, at most
// 0644, and none for group or others when others may not read the source (a FixImage holds the image's
// first KiB). Its owner may always write it, to make it again.
std::uint32_t FixImageMode(std::uint32_t sourceMode);

// Returns a fresh random version-4 GUID in UEFI byte order.
Guid RandomGuidV4();

// Returns count fresh random version-4 GUIDs (not checked to differ from each other).
std::vector<Guid> RandomGuidsV4(std::size_t count);

}  // namespace gptmend
