// Finding filesystems that other projects ship with their own test suites (read at run time from the
// shared fixtures, never copied here): each image is laid 1 MiB into a disk with no table and 2 MiB
// to spare, and found where it starts, with its size, type, label and the type its partition gets.

#include <gtest/gtest.h>

#include <filesystem>

#include "recover/Find.h"
#include "Fixtures.h"
#include "gpt/Verify.h"

namespace gptmend {
namespace {

const std::filesystem::path FixtureRoot = GPTMEND_FIXTURES "/filesystems";

struct Row {
    std::int64_t first;
    std::uint64_t sizeBytes;
    const char* type;
    std::string label;
    Guid typeGuid;
    bool pastEnd = false;
};

struct Case {
    const char* file;  // under FixtureRoot: .xz, .gz, .bz2, .tar.xz (one file inside) or .xxd
    bool deep;
    std::vector<Row> rows;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

constexpr std::int64_t At = 2048;  // 1 MiB
// A filesystem whose superblock records no size runs to the disk's last usable sector.
std::uint64_t ToLastUsable(std::uint64_t imageBytes) {
    const std::uint64_t disk = (imageBytes + (1u << 20) - 1) / (1u << 20) * (1u << 20) + (2u << 20);
    return disk - (1u << 20) - 33 * 512;
}

const Case Cases[] = {
    // ext: a lost primary superblock, its place taken by group 1's backup; stale backups after a shrink.
    {"e2fsprogs/f_zero_super.image.gz", false, {{At, 12288000, "ext2", "", types::LinuxFilesystem}}},
    {"e2fsprogs/f_uninit_restart_fsck.image.gz", false, {{At, 30720000, "ext4", "", types::LinuxFilesystem}}},
    {"e2fsprogs/i_bitmaps.image.bz2", false, {{At, 12582912, "ext4", "", types::LinuxFilesystem}}},
    {"e2fsprogs/f_boundscheck.image.bz2", false, {{At, 16777216, "ext4", "test_filesys", types::LinuxFilesystem}}},
    {"util-linux/ext2.img.xz", false, {{At, 102400, "ext2", "test-ext2", types::LinuxFilesystem}}},
    {"util-linux/ext3.img.xz", false, {{At, 2097152, "ext3", "test-ext3", types::LinuxFilesystem}}},
    // FAT: the root directory's label entry is the label, whatever the boot sector holds.
    {"util-linux/fat32_mkdosfs_none_dosfslabel_label1.img.xz", false, {{At, 34603008, "vfat", "", types::BasicData}}},
    {"util-linux/fat32_xp_none_dosfslabel_label1.img.xz", false, {{At, 34603008, "vfat", "", types::BasicData}}},
    {"util-linux/fat32_mkdosfs_none_dosfslabel_NO_NAME.img.xz", false, {{At, 34603008, "vfat", "", types::BasicData}}},
    {"util-linux/fat32_mkdosfs_label1_dosfslabel_NO_NAME.img.xz", false, {{At, 34603008, "vfat", "NO NAME", types::BasicData}}},
    {"util-linux/fat32_mkdosfs_label1_xp_label2.img.xz", false, {{At, 34603008, "vfat", "LABEL2", types::BasicData}}},
    {"util-linux/fat32_mkdosfs_label1_mlabel_erase.img.xz", false, {{At, 34603008, "vfat", "", types::BasicData}}},
    // A label in code page 850 reads as dosfstools shows it.
    {"util-linux/fat32_cp850_O_tilde.img.xz", false, {{At, 34603008, "vfat", "ÕÕÕ", types::BasicData}}},
    {"dosfstools/check-label-only-boot.xxd", false, {{At, 34603008, "vfat", "", types::BasicData}}},
    {"dosfstools/check-label-only-root.xxd", false, {{At, 34603008, "vfat", "LABEL1", types::BasicData}}},
    {"dosfstools/check-label-different.xxd", false, {{At, 34603008, "vfat", "LABEL2", types::BasicData}}},
    // A FAT that ends short of its MiB, with nothing after it: its partition reaches the MiB.
    {"dosfstools/referenceFAT12.xxd", false, {{At, 2u << 20, "vfat", "TESTFAT12", types::BasicData}}},
    {"rust-fatfs/fat16.img.xz", false, {{At, 3u << 20, "vfat", "Test!", types::BasicData}}},
    // Containers: a row of their own, nothing inside them proposed.
    {"util-linux/mdraid-1.img.xz", false, {{At, 10485760, "linux_raid_member", "troy.t-8ch.de:0", types::LinuxRaid}}},
    {"util-linux/mdraid.img.xz", true, {{At, 10485760, "linux_raid_member", "", types::LinuxRaid}}},
    {"util-linux/lvm2.img.xz", false, {{At, 10485760, "LVM2_member", "", types::LinuxLvm, true}}},
    {"cryptsetup/blkid-luks2-pv.img.xz", false, {{At, 26214400, "LVM2_member", "", types::LinuxLvm}}},
    {"util-linux/luks1.img.xz", false, {{At, ToLastUsable(4096), "crypto_LUKS", "", types::LinuxLuks}}},
    // Swap: 8 KiB pages in big-endian order; a stale LUKS header that
    // libblkid takes for the type does not overrule the swap header.
    {"util-linux/swap1-big.img.xz", false, {{At, 128 * 8192, "swap", "big", types::LinuxSwap}}},
    {"util-linux/swap1.img.xz", false, {{At, 262144, "swap", "SWAP-TEST", types::LinuxSwap}}},
    {"util-linux/swap-luks.img.xz", false, {{At, 262144, "swap", "", types::LinuxSwap}}},
    // The formats that have no mkfs tool in Debian, and some that do.
    {"util-linux/hfsplus.img.xz", false, {{At, 10485760, "hfsplus", "123456789ABCDE", types::AppleHfsPlus}}},
    {"util-linux/apfs.img.xz", false, {{At, 10485760, "apfs", "", types::AppleApfs}}},
    {"util-linux/zfs.img.xz", false, {{At, 98566144, "zfs_member", "tank", types::SolarisZfs, true}}},
    {"util-linux/bcachefs.img.xz", false, {{At, 4194304, "bcachefs", "Label", types::LinuxFilesystem}}},
    {"util-linux/bcachefs-3.img.xz", false, {{At, 4194304, "bcachefs", "FS Label", types::LinuxFilesystem}}},
    {"util-linux/f2fs.img.xz", false, {{At, 148897792, "f2fs", "test-f2fs", types::LinuxFilesystem}}},
    {"util-linux/jfs.img.xz", false, {{At, 16777216, "jfs", "test-jfs", types::LinuxFilesystem}}},
    {"util-linux/reiser3.img.xz", false, {{At, 4194304, "reiserfs", "TESTREISER", types::LinuxFilesystem}}},
    {"util-linux/nilfs2.img.xz", false, {{At, 167772160, "nilfs2", "test-nilfs2", types::LinuxFilesystem}}},
    {"util-linux/squashfs4.img.xz", false, {{At, 4096, "squashfs", "", types::LinuxFilesystem}}},
    {"util-linux/iso.img.xz", false, {{At, 438272, "iso9660", "IsoVolumeName", types::LinuxFilesystem}}},
    // Discs of several sessions, each with a volume descriptor of its own: one row to the last session's end.
    {"util-linux/iso-multi-0-174-348-genisoimage.img.xz", true, {{At, 1069056, "iso9660", "first session", types::LinuxFilesystem}}},
    {"util-linux/udf-multi-0-417-834-genisoimage.img.xz", true, {{At, 2562048, "udf", "first session", types::LinuxFilesystem}}},
    {"util-linux/udf.img.xz", false, {{At, 866304, "udf", "test-udf", types::LinuxFilesystem}}},
    {"util-linux/udf-hdd-mkudffs-1.3-1.img.xz", false, {{At, ToLastUsable(10485760), "udf", "Label", types::LinuxFilesystem}}},
    // BitLocker: its size from its first FVE metadata block; only the volume's first 33 MiB are kept.
    {"util-linux/bitlocker-win7.img.xz", false, {{At, 494u << 20, "BitLocker", "", types::BasicData, true}}},
    {"util-linux/ntfs.img.xz", false, {{At, 10485760, "ntfs", "Новый том", types::BasicData}}},
    {"util-linux/exfat.img.xz", false, {{At, 1048064, "exfat", "Новый том", types::BasicData}}},
    {"util-linux/xfs.img.xz", false, {{At, 16777216, "xfs", "test-xfs", types::LinuxFilesystem}}},
    {"util-linux/btrfs.img.xz", false, {{At, 120586240, "btrfs", "", types::LinuxFilesystem}}},
    {"btrfs-progs/034-metadata-uuid--disk1.raw.xz", false, {{At, 524288000, "btrfs", "", types::LinuxFilesystem}}},
    {"ntfs-rs/testfs1.xz", false, {{At, 2097152, "ntfs", "mylabel", types::BasicData}}},
};

class FilesystemFixtures : public ::testing::TestWithParam<Case> {};

// The shell line that writes the fixture's bytes to standard output.
std::string Unpack(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const std::string quoted = "'" + file.string() + "'";
    const auto endsWith = [&](const std::string& tail) { return name.size() >= tail.size() && name.ends_with(tail); };
    if (endsWith(".tar.xz")) return "tar -xJOf " + quoted;
    if (endsWith(".xz")) return "xz -dc " + quoted;
    if (endsWith(".gz")) return "gzip -dc " + quoted;
    if (endsWith(".bz2")) return "bzip2 -dc " + quoted;
    if (endsWith(".xxd")) return "xxd -r " + quoted;
    return "cat " + quoted;
}

TEST_P(FilesystemFixtures, FoundAsItsOwnToolsSeeIt) {
    const Case& c = GetParam();
    const auto file = FixtureRoot / c.file;
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no fixture " << file;
    test::TempDir dir;
    std::string out;
    ASSERT_EQ(test::Shell("cd '" + dir.path().string() + "' && " + Unpack(file) +
                              " > image && size=$(stat -c %s image) && truncate -s $(( (size + 1048575) / 1048576 * 1048576 + 2097152 )) disk && "
                              "dd if=image of=disk bs=1M seek=1 conv=notrunc,sparse status=none && rm image",
                          &out),
              0)
        << out;
    auto sink = std::make_shared<test::RecordingSink>();
    Tfind worker(sink, dir / "disk", c.deep);
    worker.Execute();
    const auto& found = worker.Found();
    ASSERT_EQ(found.size(), c.rows.size()) << ::testing::PrintToString(sink->Calls());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Row& want = c.rows[i];
        const FoundPartition& f = found[i];
        EXPECT_EQ(f.firstLba, want.first);
        EXPECT_EQ(f.sizeBytes, want.sizeBytes);
        EXPECT_EQ(f.lastLba, want.first + static_cast<std::int64_t>((want.sizeBytes + 511) / 512) - 1);
        EXPECT_EQ(f.type, want.type);
        EXPECT_EQ(f.label, want.label);
        EXPECT_EQ(GuidText(f.typeGuid), GuidText(want.typeGuid));
        EXPECT_EQ(f.pastEnd, want.pastEnd);
        EXPECT_EQ(f.source, "filesystem");
        EXPECT_FALSE(f.entryIndex);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, FilesystemFixtures, ::testing::ValuesIn(Cases), [](const auto& info) {
    std::string name = std::filesystem::path(info.param.file).filename().string();
    name = name.substr(0, name.find('.'));
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
}  // namespace gptmend
