#pragma once
// Recognising a filesystem or a container from the first bytes of a partition, and reading its size
// from its own superblock: one small descriptor per format in one table, so that adding a format is
// adding a row. Every field is read through load helpers of the format's own byte order, and each
// reader checks what the format's own tools check before it believes a superblock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpt/Table.h"

namespace gptmend {

// How many bytes from a partition's start the recognisers need (btrfs keeps its superblock at 64 KiB,
// a swap area of 64 KiB pages its signature just before 64 KiB).
inline constexpr std::size_t SuperblockWindow = 0x10000 + 4096;

// Why a format gives no size: it records none (LUKS), or a BitLocker volume's metadata could not
// give the whole volume's.
enum class NoSize {
    Unrecorded,        // the format records no size of its own
    MetadataUnread,    // BitLocker: its metadata block could not be read or is not sound
    NoSizeField,       // BitLocker: the metadata block has no size field (the first version's)
    ConversionPaused,  // BitLocker: encryption or decryption stopped part way; the size covers only a part
};

struct Superblock {
    std::string type;             // as libblkid names it: "ntfs", "vfat", "ext4", "swap", "LVM2_member", ...
    std::uint64_t sizeBytes = 0;  // from the superblock; 0 when the format does not record it (LUKS)
    NoSize noSize = NoSize::Unrecorded;  // where sizeBytes is 0: why
    std::string label;            // raw bytes as stored, which need not be UTF-8; a FAT's decoded
                                  // from its code page
    std::string labelBytes;       // FAT: the label's bytes as stored, where they are not ASCII
    bool labelKnown = false;      // the reader read the label itself (empty: the volume has none); else
                                  // libblkid may supply it
    // A superblock that is not the filesystem's first (an ext backup, an md 0.90 superblock at the
    // member's end) names where the filesystem starts: this many bytes before the window.
    std::uint64_t startBack = 0;
    std::uint32_t backupGroup = 0;  // ext: the block group whose backup superblock this is
    bool container = false;         // md RAID member, LVM physical volume, LUKS: what lies inside is its own
    bool roundsDown = false;        // the format ends on its own geometry (FAT), maybe short of its partition
    std::uint32_t fatSectorSize = 0;  // FAT: the bytes per sector it was made for, which a disk of another
                                      // logical sector size does not mount

    // The entry its partition gets when it is recovered: a type and the name that type usually gets.
    Guid typeGuid{};
    std::string entryName;
    std::uint64_t attributes = 0;  // the entry's attributes (the recovery environment's are Windows' own)

    // ISO 9660: its block size, and its root directory's block as the volume descriptor records it. A
    // later session's descriptor counts blocks from the disc's start, not from its own.
    std::uint32_t isoBlockSize = 0;
    std::uint64_t isoRootBlock = 0;

    // FAT: where its root directory starts, from the window's start, and how many bytes of it to read
    // (ReadFatRoot); 0 bytes for every other format.
    std::uint64_t rootOffset = 0;
    std::uint32_t rootBytes = 0;
};

// Recognises the format whose first bytes are window (SuperblockWindow bytes, or fewer at the end of
// a disk) and reads its size. Returns nothing for bytes that are no known format, or whose fields fail
// the format's own checks.
std::optional<Superblock> RecogniseSuperblock(std::span<const std::uint8_t> window);

// Reads count bytes at offset from the volume's start; nothing where they can't be read.
using VolumeRead = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t offset, std::size_t count)>;

// What some formats keep beyond their first bytes, read through read, each read bounded: a FAT's
// root directory (ReadFatRoot), a BitLocker volume's first metadata block (its size, or why there is
// none), an NTFS's first MFT records (Recovery/WindowsRE/winre.wim under the root makes it the Windows
// recovery environment, typed and with the attributes Windows gives it). window is what sb was
// recognised from. Other formats need nothing more.
void ReadBeyond(Superblock& sb, std::span<const std::uint8_t> window, const VolumeRead& read);

// The size a BitLocker metadata block (its first 64 bytes or more) gives the whole volume, or
// nothing, with why in sb.noSize; lastMetadata is where the volume header puts its last metadata block.
std::optional<std::uint64_t> BitlockerSize(std::span<const std::uint8_t> block, std::uint64_t lastMetadata, NoSize& why);

// Reads the first bytes of a FAT root directory into sb: the volume-label entry is the label (none: no
// label, whatever the boot sector says), decoded from code page 850 as dosfstools does, and an `EFI` folder makes the partition an EFI system partition.
void ReadFatRoot(Superblock& sb, std::span<const std::uint8_t> root);

}  // namespace gptmend
