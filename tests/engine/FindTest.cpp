// Finding lost partitions on real disks: a sparse image partitioned by sgdisk whose partitions hold
// filesystems made by their own mkfs tools, at 1 MiB-aligned and at old cylinder-aligned offsets.

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "recover/Find.h"
#include "Fixtures.h"
#include "gpt/Verify.h"

namespace gptmend {
namespace {

struct Fs {
    const char* mkfs;  // the command that makes it in the file p (a shell line)
    std::uint64_t mib;
    std::uint64_t first;  // first sector
    const char* type;     // as found
    const char* label;
    Guid typeGuid;        // the entry a recovered partition gets
    const char* entryName;
};

// The disk: every filesystem that the worker recognises with a size, one of them (exFAT) at an old
// cylinder boundary rather than a 1 MiB one.
const Fs Layout[] = {
    {"mkntfs -q -F -Q -L WINDATA p", 16, 2048, "ntfs", "WINDATA", types::BasicData, "Basic data partition"},
    {"mkfs.vfat -F 32 -n DATA32 p", 40, 34816, "vfat", "DATA32", types::BasicData, "Basic data partition"},
    {"mkfs.exfat -L EXF p", 8, 8 * 16065, "exfat", "EXF", types::BasicData, "Basic data partition"},
    {"mkfs.ext4 -q -L root p", 32, 147456, "ext4", "root", types::LinuxFilesystem, "Linux filesystem"},
    {"mkfs.xfs -q -L xdata p", 300, 215040, "xfs", "xdata", types::LinuxFilesystem, "Linux filesystem"},
    {"mkfs.btrfs -q -L bdata p", 128, 829440, "btrfs", "bdata", types::LinuxFilesystem, "Linux filesystem"},
    {"mkswap -L sw p", 8, 1091584, "swap", "sw", types::LinuxSwap, "Linux swap"},
};
constexpr std::uint64_t DiskMiB = 560;
constexpr std::uint64_t DiskSectors = DiskMiB * 2048;

std::uint64_t LastOf(const Fs& fs) { return fs.first + fs.mib * 2048 - 1; }

bool ToolsPresent() {
    return test::Shell("command -v sgdisk mkntfs mkfs.vfat mkfs.exfat mkfs.ext4 mkfs.xfs mkfs.btrfs mkswap") == 0;
}

// Runs a command line in folder; fails the test when it fails.
void Sh(const std::filesystem::path& folder, const std::string& command) {
    std::string out;
    ASSERT_EQ(test::Shell("cd '" + folder.string() + "' && " + command, &out), 0) << command << "\n" << out;
}

class FindTest : public ::testing::Test {
protected:
    // Made once: the partitioned disk with its filesystems. Each test works on a sparse copy.
    static void SetUpTestSuite() {
        if (!ToolsPresent()) return;
        built = new test::TempDir;
        const auto& d = built->path();
        std::string sgdisk = "sgdisk -a 1";
        for (std::size_t i = 0; i < std::size(Layout); ++i)
            sgdisk += " -n " + std::to_string(i + 1) + ":" + std::to_string(Layout[i].first) + ":" +
                      std::to_string(LastOf(Layout[i]));
        Sh(d, "truncate -s " + std::to_string(DiskMiB) + "M disk.raw && " + sgdisk + " -c 1:WINDATA disk.raw >/dev/null");
        for (const auto& fs : Layout)
            Sh(d, "rm -f p && truncate -s " + std::to_string(fs.mib) + "M p && " + fs.mkfs + " >/dev/null 2>&1 && " +
                      "dd if=p of=disk.raw bs=512 seek=" + std::to_string(fs.first) + " conv=notrunc,sparse status=none");
        Sh(d, "rm -f p");
    }
    static void TearDownTestSuite() {
        delete built;
        built = nullptr;
    }
    void SetUp() override {
        if (!built) GTEST_SKIP() << "sgdisk or a mkfs tool is missing";
        Sh(dir.path(), "cp --sparse=always '" + (built->path() / "disk.raw").string() + "' disk.raw");
    }
    std::vector<FoundPartition> Find(bool deep = false, const std::string& name = "disk.raw") {
        Tfind worker(sink, dir / name, deep);
        worker.Execute();
        outcome = worker.Result();
        return worker.Found();
    }
    void WipePrimary() { Sh(dir.path(), "dd if=/dev/zero of=disk.raw bs=512 count=34 conv=notrunc status=none"); }
    void WipeBackup() {
        Sh(dir.path(), "dd if=/dev/zero of=disk.raw bs=512 seek=" + std::to_string(DiskSectors - 33) +
                           " count=33 conv=notrunc status=none");
    }
    bool Logged(const std::string& part) const {
        const auto calls = sink->Calls();
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind("log ", 0) == 0 && c.find(part) != std::string::npos; });
    }

    static test::TempDir* built;
    test::TempDir dir;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    Tfind::Outcome outcome = Tfind::Outcome::Done;
};

test::TempDir* FindTest::built = nullptr;

TEST_F(FindTest, BothTablesWipedTheFilesystemsGiveExactLbas) {
    WipePrimary();
    WipeBackup();
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        sink = std::make_shared<test::RecordingSink>();
        const auto found = Find(deep);
        ASSERT_EQ(found.size(), std::size(Layout));
        for (std::size_t i = 0; i < found.size(); ++i) {
            const Fs& fs = Layout[i];
            SCOPED_TRACE(fs.type);
            EXPECT_EQ(found[i].firstLba, static_cast<std::int64_t>(fs.first));
            EXPECT_EQ(found[i].lastLba, static_cast<std::int64_t>(LastOf(fs)));
            EXPECT_EQ(found[i].source, "filesystem");
            EXPECT_EQ(found[i].type, fs.type);
            EXPECT_EQ(found[i].label, fs.label);
            EXPECT_EQ(found[i].sizeBytes, fs.mib << 20);
            EXPECT_EQ(found[i].description, std::string(fs.type) + " " + fs.label);
            EXPECT_EQ(GuidText(found[i].typeGuid), GuidText(fs.typeGuid));
            EXPECT_EQ(PartitionNameText(found[i].name.data()), fs.entryName);
            EXPECT_FALSE(found[i].entryIndex);
            EXPECT_FALSE(found[i].pastEnd);
            EXPECT_NE(found[i].uniqueGuid, Guid{});
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(found[i].uniqueGuid, found[j].uniqueGuid);
        }
        // The list gets the same rows, numbered from 1 in disk order.
        const auto rows = sink->Rows();
        ASSERT_EQ(rows.size(), found.size());
        EXPECT_EQ(rows[0], (PartitionRow{"1", "2048", "34815", "0000000000000000", "ntfs WINDATA"}));
        EXPECT_EQ(rows[6].number, "7");
        EXPECT_TRUE(Logged("找到分区 3：LBA 128520–144903，exfat EXF（文件系统）"));
        EXPECT_FALSE(Logged("重叠"));
        const auto calls = sink->Calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "gauge 1000"), calls.end());
        EXPECT_EQ(calls.back(), "status 就绪");
    }
}

TEST_F(FindTest, TheTablesThatSurviveComeFirst) {
    // Primary wiped, backup whole: the backup's rows, with their own names; each filesystem that lies
    // exactly where a row says is not listed again.
    WipePrimary();
    auto found = Find();
    ASSERT_EQ(found.size(), std::size(Layout));
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].source, "backup_gpt");
        EXPECT_EQ(found[i].entryIndex, std::optional<std::uint32_t>(static_cast<std::uint32_t>(i)));
        EXPECT_EQ(GuidText(found[i].typeGuid), GuidText(types::LinuxFilesystem)) << "as the table holds it";
        EXPECT_EQ(found[i].sizeBytes, Layout[i].mib << 20);
    }
    EXPECT_EQ(found[0].description, "WINDATA");
    EXPECT_EQ(found[1].description, "Linux filesystem") << "an entry without a name is described by its type";
    EXPECT_TRUE(Logged("主GPT无效"));

    // Both whole and equal: every row once, from the primary.
    Sh(dir.path(), "cp --sparse=always '" + (built->path() / "disk.raw").string() + "' disk.raw");
    sink = std::make_shared<test::RecordingSink>();
    found = Find();
    ASSERT_EQ(found.size(), std::size(Layout));
    for (const auto& f : found) EXPECT_EQ(f.source, "primary_gpt");
    EXPECT_EQ(found[2].firstLba, 128520);
}

TEST_F(FindTest, ATableWithHolesKeepsItsLaterPartitions) {
    // Entries 1, 2, 5 and 6 used, as a table looks after partitions 3 and 4 were deleted.
    Sh(dir.path(), "truncate -s 64M holes.raw && sgdisk -n 1:2048:+4M -n 2:0:+4M -n 5:0:+4M -n 6:0:+4M holes.raw >/dev/null");
    const auto found = Find(false, "holes.raw");
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[2].firstLba, 2048 + 2 * 8192);
    EXPECT_TRUE(Logged("主分区表第一个空项（第 3 项）之后还有 2 个已用项")) << ::testing::PrintToString(sink->Calls());
}

TEST_F(FindTest, AFilesystemShrunkInsideItsPartitionGivesItsOwnSize) {
    WipePrimary();
    WipeBackup();
    // A 16 MiB ext4 where the 32 MiB one was: the row ends where the filesystem does.
    Sh(dir.path(), "truncate -s 16M small && mkfs.ext4 -q -L small small && dd if=/dev/zero of=disk.raw bs=1M seek=72 count=32 "
                   "conv=notrunc status=none && dd if=small of=disk.raw bs=512 seek=147456 conv=notrunc status=none");
    const auto found = Find();
    ASSERT_EQ(found.size(), std::size(Layout));
    EXPECT_EQ(found[3].firstLba, 147456);
    EXPECT_EQ(found[3].lastLba, 147456 + 32768 - 1);
    EXPECT_EQ(found[3].label, "small");
}

TEST_F(FindTest, ATruncatedImageReportsWhatItHolds) {
    WipePrimary();
    // Cut inside the XFS filesystem: its row still says where it ended, and the log says the image
    // is incomplete; what lay beyond is gone.
    Sh(dir.path(), "truncate -s 200M disk.raw");
    const auto found = Find();
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[4].type, "xfs");
    EXPECT_EQ(found[4].lastLba, static_cast<std::int64_t>(LastOf(Layout[4])));
    EXPECT_TRUE(found[4].pastEnd);
    EXPECT_TRUE(Logged("超出了磁盘末尾"));
}

TEST_F(FindTest, ARowPastTheEndHidesNothingAfterIt) {
    // The first 4 MiB of a 128 MiB ext4 at 1 MiB of a 64 MiB disk, and a whole FAT 32 MiB further on.
    Sh(dir.path(), "truncate -s 64M cut.raw && truncate -s 128M big && mkfs.ext4 -q -L big big && "
                   "dd if=big of=cut.raw bs=1M seek=1 count=4 conv=notrunc status=none && "
                   "truncate -s 16M fat && mkfs.vfat -n LATER fat >/dev/null && "
                   "dd if=fat of=cut.raw bs=1M seek=33 conv=notrunc status=none");
    const auto found = Find(false, "cut.raw");
    ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(sink->Calls());
    EXPECT_EQ(found[0].type, "ext4");
    EXPECT_EQ(found[0].lastLba, 2048 + 262144 - 1);
    EXPECT_TRUE(found[0].pastEnd);
    EXPECT_EQ(found[1].firstLba, 33 * 2048);
    EXPECT_EQ(found[1].label, "LATER");
    EXPECT_FALSE(found[1].pastEnd);
    EXPECT_TRUE(Logged("分区 1 按其超级块应到 LBA 264191 结束，超出了磁盘末尾（LBA 131071）"));
    EXPECT_TRUE(Logged("注意：分区 1 与分区 2 重叠"));
}

TEST_F(FindTest, AnEfiSystemPartitionAndABlankFatType) {
    if (test::Shell("command -v mmd") != 0) GTEST_SKIP() << "mtools is missing";
    // A FAT32 holding an EFI folder, and a FAT16 whose type text was blanked: both found, the first
    // as an EFI system partition, the second as basic data.
    Sh(dir.path(), "truncate -s 80M esp.raw && truncate -s 40M p && mkfs.vfat -F 32 -n ESP p >/dev/null && "
                   "mmd -i p ::EFI && dd if=p of=esp.raw bs=1M seek=1 conv=notrunc status=none && "
                   "rm p && truncate -s 16M p && mkfs.vfat -F 16 -n BLANK p >/dev/null && "
                   "printf '        ' | dd of=p bs=1 seek=54 conv=notrunc status=none && "
                   "dd if=p of=esp.raw bs=1M seek=48 conv=notrunc status=none");
    const auto found = Find(false, "esp.raw");
    ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(sink->Calls());
    EXPECT_EQ(found[0].label, "ESP");
    EXPECT_EQ(GuidText(found[0].typeGuid), GuidText(types::EfiSystem));
    EXPECT_EQ(PartitionNameText(found[0].name.data()), "EFI system partition");
    EXPECT_EQ(found[1].firstLba, 48 * 2048);
    EXPECT_EQ(found[1].sizeBytes, 16u << 20);
    EXPECT_EQ(found[1].label, "BLANK");
    EXPECT_EQ(GuidText(found[1].typeGuid), GuidText(types::BasicData));
}

TEST_F(FindTest, FormatsMadeByTheirOwnTools) {
    if (test::Shell("command -v mkfs.f2fs mkfs.jfs mkfs.reiserfs mkfs.nilfs2 mkudffs genisoimage mksquashfs mlabel") != 0)
        GTEST_SKIP() << "a mkfs tool is missing (scripts/deps installs them)";
    struct Made {
        const char* make;  // makes the file made.img (mkfs.nilfs2 refuses a name that some mount source has, such as p)
        std::uint64_t first;
        std::uint64_t sizeBytes;
        const char* type;
        const char* label;
        Guid typeGuid = types::LinuxFilesystem;
        const char* labelBytes = "";  // as stored, where the label is decoded from them
    };
    // UDF records its size far in: its row runs to the next one, which starts where it ends. An ext4
    // with bigalloc counts its groups in clusters of 16 blocks; a FAT label in code page 850 (mkfs.fat
    // takes none here, mlabel writes it) reads as dosfstools shows it.
    const Made made[] = {
        {"truncate -s 64M made.img && mkfs.f2fs -q -l F2 made.img", 2048, 64u << 20, "f2fs", "F2"},
        {"truncate -s 16M made.img && mkfs.jfs -q -L JF made.img", 65 * 2048, 16u << 20, "jfs", "JF"},
        {"truncate -s 40M made.img && mkfs.reiserfs -q -f -l RS made.img", 81 * 2048, 40u << 20, "reiserfs", "RS"},
        {"truncate -s 32M made.img && mkfs.nilfs2 -q -B 256 -L NI made.img", 121 * 2048, 32u << 20, "nilfs2", "NI"},
        {"truncate -s 8M made.img && mkudffs --label=UD --media-type=hd made.img", 153 * 2048, 8u << 20, "udf", "UD"},
        {"mkdir -p src && echo hello > src/a && genisoimage -quiet -V ISO -o made.img src", 161 * 2048, 358400, "iso9660", "ISO"},
        {"mksquashfs src made.img -quiet -noappend", 162 * 2048, 4096, "squashfs", ""},
        {"truncate -s 16M made.img && mkfs.ext4 -q -O bigalloc -b 1024 -C 16384 -L BIG made.img", 164 * 2048, 16u << 20, "ext4", "BIG"},
        {"truncate -s 16M made.img && mkfs.vfat made.img && mlabel -i made.img ::ÕÕÕ", 180 * 2048, 16u << 20, "vfat", "ÕÕÕ",
         types::BasicData, "\xE5\xE5\xE5"},
    };
    Sh(dir.path(), "truncate -s 200M new.raw");
    for (const auto& m : made)
        Sh(dir.path(), std::string("rm -f made.img && (") + m.make + ") >/dev/null 2>&1 && dd if=made.img of=new.raw bs=512 seek=" +
                           std::to_string(m.first) + " conv=notrunc,sparse status=none");
    const auto found = Find(false, "new.raw");
    ASSERT_EQ(found.size(), std::size(made)) << ::testing::PrintToString(sink->Calls());
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(made[i].type);
        EXPECT_EQ(found[i].firstLba, static_cast<std::int64_t>(made[i].first));
        EXPECT_EQ(found[i].sizeBytes, made[i].sizeBytes);
        EXPECT_EQ(found[i].type, made[i].type);
        EXPECT_EQ(found[i].label, made[i].label);
        EXPECT_EQ(found[i].labelBytes, made[i].labelBytes);
        EXPECT_EQ(GuidText(found[i].typeGuid), GuidText(made[i].typeGuid));
    }
}

// A disc image of two sessions (genisoimage -C/-M), the second 326 blocks after the first began: each
// session has a volume descriptor of its own, the later one counting blocks from the disc's start. It
// is one disc, one row to the end of its last session.
TEST_F(FindTest, AMultiSessionDiscIsOneRow) {
    if (test::Shell("command -v genisoimage") != 0) GTEST_SKIP() << "genisoimage is missing";
    Sh(dir.path(), "mkdir -p s1 s2 && echo a > s1/a && echo b > s2/b && genisoimage -quiet -V DISC -o one.iso s1 && "
                   "genisoimage -quiet -V DISC -C 0,326 -M one.iso -o two.iso s2 2>/dev/null && "
                   "truncate -s 4M disc.raw && dd if=one.iso of=disc.raw bs=1M seek=1 conv=notrunc status=none && "
                   "dd if=two.iso of=disc.raw bs=2048 seek=$((512 + 326)) conv=notrunc status=none");
    std::string out;
    ASSERT_EQ(test::Shell("cd '" + dir.path().string() + "' && echo $(( $(stat -c %s two.iso) / 2048 ))", &out), 0);
    const std::int64_t blocks = 326 + std::stoll(out);
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        sink = std::make_shared<test::RecordingSink>();
        const auto found = Find(deep, "disc.raw");
        ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(sink->Calls());
        EXPECT_EQ(found[0].type, "iso9660");
        EXPECT_EQ(found[0].firstLba, 2048);
        // The quick search does not look where the second session starts.
        if (deep) {
            EXPECT_EQ(found[0].lastLba, 2048 + blocks * 4 - 1);
            EXPECT_TRUE(Logged("分区 1 是多区段的光盘映像：LBA 3352 起的后一个区段属于它"));
        }
    }
}

// The shared fixtures, for the containers that no tool here makes on a file.
const std::filesystem::path FixtureRoot = GPTMEND_FIXTURES "/filesystems/util-linux";

TEST_F(FindTest, ContainersHideWhatTheyHold) {
    for (const char* name : {"mdraid-1.img.xz", "mdraid.img.xz", "lvm2.img.xz"})
        if (!std::filesystem::exists(FixtureRoot / name)) GTEST_SKIP() << "no fixture " << name;
    const auto unpack = [&](const char* name, const char* to) {
        Sh(dir.path(), "xz -dc '" + (FixtureRoot / name).string() + "' > " + to);
    };
    unpack("mdraid-1.img.xz", "md1");
    unpack("mdraid.img.xz", "md090");
    unpack("lvm2.img.xz", "pv");
    // An md 1.2 member with an ext4 at its data offset (2 MiB in); an md 0.90 member whose ext4 fills
    // the array, its superblock after it; an LVM physical volume (10 MiB) with an ext4 at 1 MiB in.
    Sh(dir.path(), "truncate -s 48M md.raw && dd if=md1 of=md.raw bs=1M seek=1 conv=notrunc status=none && "
                   "truncate -s 8M e && mkfs.ext4 -q -L inside e && dd if=e of=md.raw bs=1M seek=3 conv=notrunc status=none && "
                   "truncate -s 10420224 e2 && mkfs.ext4 -q -L inside e2 && dd if=e2 of=md.raw bs=1M seek=12 conv=notrunc status=none && "
                   "dd if=md090 of=md.raw bs=1 skip=10420224 seek=$((12 * 1048576 + 10420224)) conv=notrunc status=none && "
                   "dd if=pv of=md.raw bs=1M seek=24 conv=notrunc status=none && "
                   "dd if=e of=md.raw bs=1M seek=25 conv=notrunc status=none");
    const auto found = Find(false, "md.raw");
    ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(sink->Calls());
    const struct {
        std::int64_t first;
        std::uint64_t sizeBytes;
        const char* type;
        Guid typeGuid;
    } want[] = {{2048, 10u << 20, "linux_raid_member", types::LinuxRaid},
                {12 * 2048, 10u << 20, "linux_raid_member", types::LinuxRaid},
                {24 * 2048, 10u << 20, "LVM2_member", types::LinuxLvm}};
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].firstLba, want[i].first);
        EXPECT_EQ(found[i].sizeBytes, want[i].sizeBytes);
        EXPECT_EQ(found[i].type, want[i].type);
        EXPECT_EQ(GuidText(found[i].typeGuid), GuidText(want[i].typeGuid));
    }
    EXPECT_TRUE(Logged("分区 3 是容器（LVM2_member），其中的内容不再单独列出"));
}

// A stick formatted without a table: its filesystem starts at LBA 0, where a table would go.
TEST_F(FindTest, AFilesystemThatStartsAtLbaZero) {
    Sh(dir.path(), "truncate -s 64M stick.raw && mkfs.vfat -F 32 -n STICK stick.raw >/dev/null");
    const auto found = Find(false, "stick.raw");
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(sink->Calls());
    EXPECT_EQ(found[0].firstLba, 0);
    EXPECT_EQ(found[0].lastLba, 64 * 2048 - 1);
    EXPECT_EQ(found[0].label, "STICK");
}

// A DOS label written over the disk (sfdisk wipes both GPT headers) with four of its partitions where
// they were, all of MBR type 0x83: those four are the MBR's rows, typed by what they hold; the rest
// come from their filesystems.
TEST_F(FindTest, AnMbrOverTheGptIsASourceOfRows) {
    const std::size_t inMbr[] = {0, 1, 3, 6};
    std::string script = "label: dos\\n";
    for (const std::size_t i : inMbr)
        script += std::to_string(Layout[i].first) + "," + std::to_string(Layout[i].mib * 2048) + ",83\\n";
    Sh(dir.path(), "printf '" + script + "' | sfdisk -q disk.raw");
    const auto found = Find();
    ASSERT_EQ(found.size(), std::size(Layout)) << ::testing::PrintToString(sink->Calls());
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(Layout[i].type);
        const bool mbr = std::find(std::begin(inMbr), std::end(inMbr), i) != std::end(inMbr);
        EXPECT_EQ(found[i].source, mbr ? "mbr" : "filesystem");
        EXPECT_EQ(found[i].firstLba, static_cast<std::int64_t>(Layout[i].first));
        EXPECT_EQ(found[i].lastLba, static_cast<std::int64_t>(LastOf(Layout[i])));
        EXPECT_EQ(found[i].type, Layout[i].type);
        EXPECT_EQ(GuidText(found[i].typeGuid), GuidText(Layout[i].typeGuid));
        EXPECT_FALSE(found[i].entryIndex);
    }
}

TEST_F(FindTest, NothingOrNoDisk) {
    Sh(dir.path(), "truncate -s 64M empty.raw");
    EXPECT_TRUE(Find(false, "empty.raw").empty());
    EXPECT_EQ(outcome, Tfind::Outcome::Done);
    EXPECT_TRUE(Logged("找到 0 个分区"));
    EXPECT_TRUE(Logged("深度搜索（--deep）每 4 KiB 查看一次"));
    sink = std::make_shared<test::RecordingSink>();
    EXPECT_TRUE(Find(true, "empty.raw").empty());
    EXPECT_FALSE(Logged("深度搜索（--deep）")) << "a deep search has looked already";

    // A device node that can't be read (as root: a block device that does not exist; otherwise a
    // file this user may not read), and a folder: a box, no rows, no hang.
    const std::string node = dir / "node";
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(240, 77)), 0);
    } else {
        Sh(dir.path(), "touch node && chmod 000 node");
    }
    for (const std::string name : {"node", "."}) {
        sink = std::make_shared<test::RecordingSink>();
        EXPECT_TRUE(Find(false, name).empty());
        EXPECT_EQ(outcome, Tfind::Outcome::Unreadable);
        const auto calls = sink->Calls();
        ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[0].rfind("box error 无法读取磁盘: 无法读取“", 0), 0u) << calls[0];
    }
}

TEST_F(FindTest, DeepFindsWhatIsOffTheUsualBoundaries) {
    WipePrimary();
    WipeBackup();
    // The swap area moved 4 KiB past its 1 MiB boundary.
    Sh(dir.path(), "dd if=disk.raw of=swap bs=512 skip=1091584 count=16384 status=none && "
                   "dd if=/dev/zero of=disk.raw bs=512 seek=1091584 count=16384 conv=notrunc status=none && "
                   "dd if=swap of=disk.raw bs=512 seek=1091592 conv=notrunc status=none");
    EXPECT_EQ(Find(false).size(), std::size(Layout) - 1);
    const auto deep = Find(true);
    ASSERT_EQ(deep.size(), std::size(Layout));
    EXPECT_EQ(deep.back().firstLba, 1091592);
    EXPECT_EQ(deep.back().type, "swap");
}

// A FAT ends on its own geometry, short of its partition: the quick search finds what follows it
// (at the first 4 KiB boundaries after it too, where layouts not on 1 MiB put the next partition) and
// proposes the partition as it was, so that every route writes the same end.
TEST_F(FindTest, AFatReachesToItsBoundaryOrTheNextPartition) {
    const std::string shortFat16 = "truncate -s $((16 * 1048576 - 16384)) f && mkfs.vfat -F 16 f >/dev/null && "
                                   "dd if=f of=x.raw bs=512 seek=2048 conv=notrunc status=none && rm f && ";
    const std::string macEsp = "mkfs.vfat -F 32 -n EFI -C f 204781 >/dev/null && dd if=f of=x.raw bs=512 seek=40 conv=notrunc status=none && rm f && ";
    const auto ext4At = [](const char* lba) {
        return std::string("truncate -s 16M e && mkfs.ext4 -q e && dd if=e of=x.raw bs=512 seek=") + lba + " conv=notrunc status=none && rm e && ";
    };
    const struct {
        const char* title;
        std::string make;  // after x.raw is made, 300 MiB of zeros
        const char* layout;
        const char* logged;  // a part of the log line that says why the FAT's partition is longer
    } cases[] = {
        {"16 KiB short of its MiB: to the MiB", shortFat16, "2048-34815 ", "（下一个对齐边界之前）"},
        {"a partition 4 KiB after the volume comes first", shortFat16 + ext4At("34792"), "2048-34791 34792-67559 ", "（紧随其后的分区之前）"},
        {"a start on a cylinder: to the next cylinder",
         "mkfs.vfat -F 16 -s 2 -C f 7990 >/dev/null && dd if=f of=x.raw bs=512 seek=63 conv=notrunc status=none && ", "63-16064 ",
         "（下一个对齐边界之前）"},
        // The layout macOS makes: the ESP at LBA 40, its FAT 64 sectors short, the next partition at 409640.
        {"a Mac's ESP at LBA 40: to the next partition", macEsp + ext4At("409640"), "40-409639 409640-442407 ", "（紧随其后的分区之前）"},
        {"a start on no boundary with nothing near keeps its own size", macEsp, "40-409575 ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        sink = std::make_shared<test::RecordingSink>();
        Sh(dir.path(), "rm -f x.raw f e && truncate -s 300M x.raw && " + c.make + "true");
        std::string layout;
        for (const FoundPartition& f : Find(false, "x.raw")) layout += std::to_string(f.firstLba) + "-" + std::to_string(f.lastLba) + " ";
        EXPECT_EQ(layout, c.layout) << ::testing::PrintToString(sink->Calls());
        EXPECT_EQ(Logged("分区延伸到"), c.logged != nullptr);
        if (c.logged) {
            EXPECT_TRUE(Logged(c.logged));
        }
    }
}

// A BitLocker volume (the shared fixture, Windows' own) whose metadata can't give the whole volume's
// size reaches to the next partition, and the log says why.
TEST_F(FindTest, ABitlockerVolumeWithoutItsWholeSizeReachesToTheNextPartition) {
    const std::filesystem::path fixture = GPTMEND_FIXTURES "/filesystems/util-linux/bitlocker-win7.img.xz";
    if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "no fixture " << fixture;
    constexpr std::uint64_t Block = (1u << 20) + 0x02100000;  // its first FVE metadata block, on the disk
    const struct {
        const char* title;
        const char* bytes;  // printf's text, written at offset into the metadata block's header
        int offset;
        const char* says;
    } cases[] = {
        {"encryption paused part way", "\\005\\000\\001\\000", 12, "中途暂停"},
        {"a Vista volume's metadata records no size", "\\001\\000", 10, "Windows Vista"},
        {"no metadata block where the header says", "XX", 0, "无法读取或不完好"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        sink = std::make_shared<test::RecordingSink>();
        Sh(dir.path(), "rm -f x.raw && truncate -s 64M x.raw && xz -dc '" + fixture.string() +
                           "' | dd of=x.raw bs=512 seek=2048 conv=notrunc status=none && printf '" + c.bytes +
                           "' | dd of=x.raw bs=1 seek=" + std::to_string(Block + c.offset) +
                           " conv=notrunc status=none && truncate -s 8M e && mkfs.ext4 -q e && "
                           "dd if=e of=x.raw bs=1M seek=40 conv=notrunc status=none");
        const auto found = Find(false, "x.raw");
        ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(sink->Calls());
        EXPECT_EQ(found[0].type, "BitLocker");
        EXPECT_EQ(found[0].firstLba, 2048);
        EXPECT_EQ(found[0].lastLba, 40 * 2048 - 1);
        EXPECT_EQ(GuidText(found[0].typeGuid), GuidText(types::BasicData));
        EXPECT_TRUE(Logged(std::string("分区 1（BitLocker）") )) << ::testing::PrintToString(sink->Calls());
        EXPECT_TRUE(Logged(c.says));
    }
}

TEST_F(FindTest, CancelledStopsAtOnce) {
    WipePrimary();
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    Tfind worker(sink, dir / "disk.raw", true, cancelled);
    worker.Execute();
    EXPECT_EQ(worker.Result(), Tfind::Outcome::Cancelled);
    // The backup table's rows are known before the scan starts, and are handed over all the same.
    EXPECT_EQ(worker.Found().size(), std::size(Layout));
    EXPECT_TRUE(Logged("搜索已取消"));
}

TEST(FindCandidates, FollowTheConventions) {
    const std::vector<std::uint64_t> quick{40, 63, 2048, 4096, 6144, 8192, 10240, 12288, 14336, 16065, 16128};
    std::vector<std::uint64_t> got;
    for (std::uint64_t lba = 0; got.size() < quick.size(); got.push_back(lba = NextCandidate(lba, false))) {
    }
    EXPECT_EQ(got, quick);
    EXPECT_EQ(NextCandidate(2048, true), 2056u);
    EXPECT_EQ(NextCandidate(16064, true), 16065u);
    // After a volume the scan found: the first 4 KiB boundary after it, and after a FAT every one
    // within 1 MiB, read in one go.
    Candidates c(false, 512);
    c.Also(409602 * 512, 409602 * 512 + (1 << 20));
    EXPECT_EQ(c.After(409601 * 512), 409608u * 512);
    EXPECT_EQ(c.DenseUntil(409608 * 512), 409602u * 512 + (1 << 20));
    EXPECT_EQ(c.After(409608 * 512), 409616u * 512);
    EXPECT_EQ(c.After(411650 * 512), 413696u * 512) << "past the stretch: the next MiB";
    EXPECT_EQ(Candidates(false, 4096).After(0), 63u * 4096) << "LBA 40 of 512-byte sectors lies inside a 4Kn disk's GPT";
}

}  // namespace
}  // namespace gptmend
