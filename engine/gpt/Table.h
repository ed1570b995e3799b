#pragma once
// A GPT as a model and its one writer. The model holds what carries meaning (the disk GUID, each
// entry's index, type, unique GUID, LBAs, attributes and name, the old MBR's boot code); the writer
// computes every layout field for a disk's size and logical sector size: the protective MBR, both
// headers with their self and alternate pointers, the usable range, both entry arrays and all four
// checksums. Nothing here needs a dump of the disk.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpt/Layout.h"
#include "gpt/PartitionTypes.h"

namespace gptmend {

inline constexpr std::size_t EntryNameBytes = PartitionNameUnits * 2;  // 72
using EntryName = std::array<std::uint8_t, EntryNameBytes>;            // UTF-16LE, as stored

// Returns text (UTF-8) as an entry name: at most 36 UTF-16 units, cut before a character that would
// not fit whole, the rest zero. Bytes that are no valid UTF-8 become U+FFFD.
EntryName EntryNameFromText(std::string_view text);

// One partition entry. LBAs count the disk's own logical sectors.
struct GptEntry {
    std::uint32_t index = 0;  // entry index from 0: the partition number less one
    Guid typeGuid{};
    Guid uniqueGuid{};
    std::int64_t firstLba = 0;
    std::int64_t lastLba = 0;
    std::uint64_t attributes = 0;
    EntryName name{};

    bool operator==(const GptEntry&) const = default;
};

// Where a GPT's structures lie on a disk of diskSectors sectors of sectorSize bytes. The entry array
// always holds 128 entries of 128 bytes: 32 sectors of 512 bytes, 4 of 4096.
struct GptGeometry {
    std::uint32_t sectorSize = 512;
    std::uint64_t diskSectors = 0;

    std::uint64_t ArraySectors() const { return (EntryArraySize + sectorSize - 1) / sectorSize; }
    // The protective MBR, the primary header and the primary array: LBA 0 up to FirstUsable() - 1.
    std::uint64_t HeadSectors() const { return 2 + ArraySectors(); }
    std::uint64_t FirstUsable() const { return HeadSectors(); }
    std::uint64_t LastLba() const { return diskSectors - 1; }
    std::uint64_t BackupArrayLba() const { return diskSectors - 1 - ArraySectors(); }
    std::uint64_t LastUsable() const { return BackupArrayLba() - 1; }
    // The backup array and the backup header, from BackupArrayLba() to the last LBA.
    std::uint64_t TailSectors() const { return ArraySectors() + 1; }
    // Whether a GPT fits: both structures and at least one usable sector between them.
    bool Fits() const { return (sectorSize == 512 || sectorSize == 4096) && diskSectors >= HeadSectors() + 1 + TailSectors(); }
};

inline constexpr std::size_t MbrBootCodeBytes = 440;  // boot code, kept from the old LBA 0
inline constexpr std::size_t MbrDiskSignatureField = 440;  // u32, kept too

struct GptTable {
    GptGeometry geometry;
    Guid diskGuid{};
    std::vector<GptEntry> entries;  // the used entries, each index below 128 and used once
    // Bytes 0 to 443 of the old LBA 0 (boot code and disk signature) where it held an MBR boot
    // signature; zeros otherwise.
    std::array<std::uint8_t, MbrBootCodeBytes + 4> mbrKeep{};
};

// The sectors a table occupies on the disk.
struct GptSectors {
    std::vector<std::uint8_t> head;  // LBA 0 to HeadSectors() - 1
    std::uint64_t tailLba = 0;       // BackupArrayLba()
    std::vector<std::uint8_t> tail;  // the backup array, then the backup header
};

// Returns the sectors of table. The caller has checked it (CheckTable) and that the geometry Fits().
GptSectors WriteGpt(const GptTable& table);

// Returns the bytes 0 to 443 to keep from an old LBA 0: its boot code and disk signature when it
// ends with the 0x55AA signature, zeros when it does not.
std::array<std::uint8_t, MbrBootCodeBytes + 4> MbrKeep(const std::uint8_t* lba0);

// One reason a table can't be written as it is.
struct TableProblem {
    std::string code;     // first_after_last, outside_usable, overlap, entry_index, duplicate_unique_guid,
                          // zero_type_guid, zero_unique_guid, too_many_entries, disk_too_small, sector_size
    std::string message;  // for people, in Chinese
};

// Checks a table before it is written: every entry within the usable range, in order, with an index
// below 128 used once, no two overlapping (sorted, n log n), unique GUIDs distinct and not zero.
std::vector<TableProblem> CheckTable(const GptTable& table);

// Parses a GUID's canonical text form (either case). Nothing for anything else.
std::optional<Guid> GuidFromText(std::string_view text);

}  // namespace gptmend
