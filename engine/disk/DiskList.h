#pragma once
// The disks of this machine as the disk chooser lists them, read through libudev (sysfs), libmount and
// libblkid: no widget here, so that tests run it without a display.

#include <cstdint>
#include <string>
#include <vector>

// What a disk holds at its start now.
enum class TableKind {
    Gpt,             // a GPT whose copies both hold
    GptPrimaryOnly,  // a GPT whose primary holds and whose backup does not
    GptBackupOnly,   // a GPT whose backup holds and whose primary does not
    GptDamaged,      // a GPT of which no copy holds, or a protective MBR with no GPT behind it
    Mbr,
    Other,       // another partition table that libblkid knows (tableName)
    None,
    Unknown,     // not read
};

struct DiskEntry {
    std::string device;         // "/dev/sdb", or an image file's path
    std::string model;          // vendor and model, "loop: <backing file>", or "" for an image file
    std::uint64_t sizeBytes = 0;
    std::uint32_t sectorSize = 512;  // logical
    TableKind table = TableKind::Unknown;
    std::string tableName;      // libblkid's name of the table ("gpt", "dos", "atari", ...)
    std::vector<std::string> usedBy;  // mount points and devices built on the disk or its partitions
    std::string unreadable;     // why the disk can't be read (in Chinese), "" when it was read
    // A block device that this user may not open (no root, not in the disk group): what sysfs says of
    // it (model, size, sector size) is listed, and the window reaches it through the privileged
    // helper, after the administrator's password.
    bool needsAdmin = false;
    bool isImage = false;
};

// The whole disks of the machine as libudev enumerates them (no RAM disks, no unbacked loop devices, no
// device-mapper volumes, nothing of size 0), sorted by the kernel's names (as /sys/block lists them).
std::vector<DiskEntry> ListDisks();

// Describes one disk: a block device or an image file.
DiskEntry DescribeDisk(const std::string& path);

// For people: the table column ("GPT", "GPT（仅备份完好）", "GPT（已损坏）", "MBR", "无", ...) and a size ("64.0 MiB").
std::string TableText(const DiskEntry& disk);
// The use column: what holds the disk now (mount points, swap, devices built on it) for every disk,
// after why it can't be read or that it needs the administrator's password where that is so.
std::string UseText(const DiskEntry& disk);
std::string SizeText(std::uint64_t bytes);
