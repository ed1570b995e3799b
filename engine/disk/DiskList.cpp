#include "disk/DiskList.h"

#include <algorithm>
#include <blkid.h>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "disk/Disk.h"
#include "disk/FileAccess.h"
#include "gpt/Layout.h"
#include "gpt/DiskTables.h"

using namespace gptmend;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The device number of the block device whose sysfs folder is dir (its "dev" file: "maj:min").
dev_t DeviceNumber(const std::string& dir) {
    unsigned major = 0, minor = 0;
    std::sscanf(FirstLine(dir + "/dev").c_str(), "%u:%u", &major, &minor);
    return makedev(major, minor);
}

std::string UnreadableReason(int error) {
    if (error == EACCES || error == EPERM) return "没有读取权限（需要 root 或 disk 组）";
    return "无法读取：" + FileErrorText(error);
}

// Reads the partition table of an open disk into entry. Whether a GPT copy holds is the tables
// reader's word; libblkid names the other tables.
void ProbeTable(const Disk& disk, DiskEntry& entry) {
    std::uint8_t lba0[512]{};
    const bool head = disk.ReadAt(0, lba0, sizeof lba0);
    DiskSource source(disk);
    const DiskTables tables = ReadDiskTables(source, entry.sectorSize);

    blkid_probe pr = blkid_new_probe();
    if (!pr) return;
    if (blkid_probe_set_device(pr, disk.Fd(), 0, 0) == 0) {
        blkid_probe_set_sectorsize(pr, entry.sectorSize);
        blkid_probe_enable_superblocks(pr, 0);
        blkid_probe_enable_partitions(pr, 1);
        const int rc = blkid_do_safeprobe(pr);
        const char* type = nullptr;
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
    entry.isImage = !(statted && S_ISBLK(st.st_mode));
    std::string sysDir;
    if (!entry.isImage) {
        sysDir = SysfsDir(st.st_rdev);
        // What sysfs says holds even when the device can't be opened.
        entry.sizeBytes = std::strtoull(FirstLine(sysDir + "/size").c_str(), nullptr, 10) * 512;
        if (const auto logical = std::strtoul(FirstLine(sysDir + "/queue/logical_block_size").c_str(), nullptr, 10))
            entry.sectorSize = static_cast<std::uint32_t>(logical);
        std::string model = FirstLine(sysDir + "/device/vendor");
        if (model.rfind("0x", 0) == 0) model.clear();  // a bus's vendor number (virtio), not a name
        const std::string name = FirstLine(sysDir + "/device/model");
        if (!name.empty()) model = model.empty() ? name : model + " " + name;
        if (model.empty()) {
            const std::string backing = FirstLine(sysDir + "/loop/backing_file");
            if (!backing.empty()) model = "loop: " + backing;
        }
        entry.model = model;
        entry.usedBy = UsersOfBlockDevice(DeviceNumber(sysDir));
    } else if (statted) {
        entry.sizeBytes = static_cast<std::uint64_t>(st.st_size);
    }
    const Disk disk = Disk::Open(path, false);
    if (!disk) {
        entry.unreadable = UnreadableReason(disk.Error());
        return entry;
    }
    entry.sizeBytes = disk.Size();
    entry.sectorSize = disk.SectorSize();
    if (entry.isImage) entry.usedBy = disk.Users();
    ProbeTable(disk, entry);
    return entry;
}

std::vector<DiskEntry> ListDisks() {
    std::vector<DiskEntry> disks;
    for (const auto& name : DirNames("/sys/block")) {
        const std::string dir = "/sys/block/" + name;
        if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0 || Exists(dir + "/dm")) continue;
        if (name.rfind("loop", 0) == 0 && FirstLine(dir + "/loop/backing_file").empty()) continue;
        if (std::strtoull(FirstLine(dir + "/size").c_str(), nullptr, 10) == 0) continue;
        disks.push_back(DescribeDisk("/dev/" + name));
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
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    case TableKind::None: return "无";
    case TableKind::Unknown: break;
    }
    return "未知";
}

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
