/*
 * Finds the machine's disks, works out each one's size, model, users and partition table, and
 * turns the results into Chinese text for display. Listing filters the block devices known to udev
 * and describes each by its path; an image file's path can be described the same way. A
 * description is filled in two stages: what sysfs and the mount tables tell without opening the
 * disk, then what reading it tells. If the open fails, the first stage's values stay beside the
 * reason. The text functions work from a finished entry and touch no disk.
 */
#include "disk/DiskList.h"

#include <algorithm>
#include <blkid.h>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <libudev.h>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "disk/Disk.h"
#include "disk/FileAccess.h"
#include "disk/Udev.h"
#include "gpt/Layout.h"
#include "gpt/DiskTables.h"

using namespace gptmend;

namespace {

std::string UnreadableReason(int error) {
    if (error == EACCES || error == EPERM) return "没有读取权限（需要 root 或 disk 组）";
    return "无法读取：" + FileErrorText(error);
}

// Reads the partition table of an open disk into entry. Whether a GPT copy holds is the tables
// reader's word; libblkid names the other tables.
void ProbeTable(const Disk& disk, DiskEntry& entry) {
    // A failed read, such as an image shorter than 512 bytes, leaves head false, so the boot
    // sector checks below don't count.
    std::uint8_t lba0[512]{};
    const bool head = disk.ReadAt(0, lba0, sizeof lba0);
    DiskSource source(disk);
    const DiskTables tables = ReadDiskTables(source, entry.sectorSize);

    blkid_probe pr = blkid_new_probe();
    if (!pr) return;
    if (blkid_probe_set_device(pr, disk.Fd(), 0, 0) == 0) {
        blkid_probe_set_sectorsize(pr, entry.sectorSize);
        // libblkid searches for file systems by default and not for partition tables, so both
        // settings are turned round here.
        blkid_probe_enable_superblocks(pr, 0);
        blkid_probe_enable_partitions(pr, 1);
        const int rc = blkid_do_safeprobe(pr);
        const char* type = nullptr;
        // The name belongs to the probe, so it is copied before the probe is freed. When nothing
        // or an ambiguous result is found, rc isn't 0 and tableName stays empty.
        if (rc == 0 && blkid_probe_lookup_value(pr, "PTTYPE", &type, nullptr) == 0 && type) entry.tableName = type;
    }
    blkid_free_probe(pr);

    const bool protectiveMbr = head && lba0[510] == 0x55 && lba0[511] == 0xAA &&
                               lba0[MbrPartitionOffset + MbrTypeField] == ProtectiveMbrType;
    const bool anySignature = std::any_of(tables.copies.begin(), tables.copies.end(),
                                          [](const TableCopy& c) { return c.header.signatureOk; });
    const bool primary = tables.PrimaryIntact();
    const bool backup = tables.BackupIntact();
    if (primary || backup) {
        // One intact copy is a GPT that can be mended, whatever LBA 0 holds now.
        entry.table = primary && backup ? TableKind::Gpt : primary ? TableKind::GptPrimaryOnly : TableKind::GptBackupOnly;
        if (entry.tableName.empty()) entry.tableName = "gpt";
    } else if (entry.tableName == "gpt" || entry.tableName == "PMBR") {
        // PMBR: libblkid's name for a protective MBR with no GPT behind it.
        entry.table = TableKind::GptDamaged;
    } else if (entry.tableName == "dos") {
        // Tested before the leftover GPT signs: a disk that libblkid calls dos counts as MBR even
        // if an old GPT header's signature is still on it.
        entry.table = TableKind::Mbr;
    } else if (!entry.tableName.empty()) {
        entry.table = TableKind::Other;
    } else if (protectiveMbr || anySignature) {
        entry.table = TableKind::GptDamaged;
    } else {
        entry.table = TableKind::None;
    }
}

}  // namespace

DiskEntry DescribeDisk(const std::string& path) {
    DiskEntry entry;
    entry.device = path;
    struct stat st {};
    const bool statted = ::stat(path.c_str(), &st) == 0;
    // A path that can't be examined counts as an image, so needsAdmin stays false for it whatever
    // error the open gives.
    entry.isImage = !(statted && S_ISBLK(st.st_mode));
    if (!entry.isImage) {
        // What sysfs says holds even when the device can't be opened.
        const UdevDevicePtr device = Udev().BlockDevice(st.st_rdev);
        // sysfs counts size in 512-byte units whatever the logical sector size: 2048 means 1 MiB,
        // on a 4096-byte-sector disk too. A missing attribute reads as 0.
        entry.sizeBytes = std::strtoull(SysAttr(device.get(), "size").c_str(), nullptr, 10) * 512;
        if (const auto logical = std::strtoul(SysAttr(device.get(), "queue/logical_block_size").c_str(), nullptr, 10))
            entry.sectorSize = static_cast<std::uint32_t>(logical);
        std::string model = SysAttr(device.get(), "device/vendor");
        if (model.rfind("0x", 0) == 0) model.clear();  // a bus's vendor number (virtio), not a name
        const std::string name = SysAttr(device.get(), "device/model");
        if (!name.empty()) model = model.empty() ? name : model + " " + name;
        if (model.empty()) {
            const std::string backing = SysAttr(device.get(), "loop/backing_file");
            if (!backing.empty()) model = "loop: " + backing;
        }
        entry.model = model;
        entry.usedBy = UsersOfBlockDevice(st.st_rdev);
    } else if (statted) {
        entry.sizeBytes = static_cast<std::uint64_t>(st.st_size);
    }
    // stat above follows a symlink but Open refuses one as the last part of the path, so a link to
    // a device keeps its sysfs details and is reported unreadable.
    const Disk disk = Disk::Open(path, false);
    if (!disk) {
        entry.unreadable = UnreadableReason(disk.Error());
        entry.needsAdmin = !entry.isImage && (disk.Error() == EACCES || disk.Error() == EPERM);
        return entry;
    }
    entry.sizeBytes = disk.Size();
    // Must be set before ProbeTable, which hands this sector size to both the GPT reader and
    // libblkid.
    entry.sectorSize = disk.SectorSize();
    // Block devices got their users above, before the open, so that the list is there even when
    // opening fails.
    if (entry.isImage) entry.usedBy = disk.Users();
    ProbeTable(disk, entry);
    return entry;
}

std::vector<DiskEntry> ListDisks() {
    std::vector<DiskEntry> disks;
    const Udev udev;
    for (const auto& device : udev.BlockDevices("disk")) {
        const std::string name = SysName(device.get());
        if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0 || !SysAttr(device.get(), "dm/name").empty()) continue;
        if (name.rfind("loop", 0) == 0 && SysAttr(device.get(), "loop/backing_file").empty()) continue;
        // A drive without a medium, such as an empty card reader, has size 0.
        if (std::strtoull(SysAttr(device.get(), "size").c_str(), nullptr, 10) == 0) continue;
        // The device node udev made, else the kernel's name under /dev (no udev in a container).
        const char* node = udev_device_get_devnode(device.get());
        disks.push_back(DescribeDisk(node ? node : "/dev/" + name));
    }
    return disks;
}

std::string TableText(const DiskEntry& disk) {
    switch (disk.table) {
    case TableKind::Gpt: return "GPT";
    case TableKind::GptPrimaryOnly: return "GPT（仅主GPT完好）";
    case TableKind::GptBackupOnly: return "GPT（仅备份GPT完好）";
    case TableKind::GptDamaged: return "GPT（已损坏）";
    case TableKind::Mbr: return "MBR";
    case TableKind::Other: {
        std::string name = disk.tableName;
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    case TableKind::None: return "无";
    case TableKind::Unknown: break;
    }
    return "未知";
}

std::string UseText(const DiskEntry& disk) {
    std::string users;
    for (const std::string& u : disk.usedBy) users += (users.empty() ? "" : "、") + u;
    const std::string use = users.empty() ? "未使用" : "使用中：" + users;
    // A disk the user may not open is still in use as it is: its mounts and swap are what the
    // kernel says, not what opening it would tell.
    if (disk.needsAdmin) return "需要管理员密码（通过 pkexec 读写）；" + use;
    // The reason comes first, and the use is added when there is one; "未使用" is never put after a
    // read error.
    if (!disk.unreadable.empty()) return users.empty() ? disk.unreadable : disk.unreadable + "；" + use;
    return use;
}

// Divides by 1024 until the value is below 1024 or PiB is reached: 1536 gives "1.5 KiB", while
// 1023 stays "1023 B" without a decimal. The limit of 5 is the last index of units and must change
// with it.
std::string SizeText(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}
