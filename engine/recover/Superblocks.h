#pragma once
// Recognising a filesystem or a container from the first bytes of a partition, and reading its size
// from its own superblock: one small descriptor per format in one table, so that adding a format is
// adding a row. Every field is read through load helpers of the format's own byte order, and each
// reader checks what the format's own tools check before it believes a superblock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "gpt/Table.h"

namespace gptmend {

// How many bytes from a partition's start the recognisers need (btrfs keeps its superblock at 64 KiB,
// a swap area of 64 KiB pages its signature just before 64 KiB).
inline constexpr std::size_t SuperblockWindow = 0x10000 + 4096;

struct Superblock {
    std::string type;             // as libblkid names it: "ntfs", "vfat", "ext4", "swap", "LVM2_member", ...
    std::uint64_t sizeBytes = 0;  // from the superblock; 0 when the format does not record it (LUKS)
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

// Reads the first bytes of a FAT root directory into sb: the volume-label entry is the label (none: no
// label, whatever the boot sector says), decoded from code page 850 as dosfstools does, and an `EFI` folder makes the partition an EFI system partition.
void ReadFatRoot(Superblock& sb, std::span<const std::uint8_t> root);

}  // namespace gptmend
