// The one reader of a disk's tables, the one rule for an image's sector size and the rule for LBA 0's
// MBR, on images that GPT fdisk partitioned: 512-byte ones as files, 4096-byte ones through a loop
// device of 4096-byte sectors (as root; those cases are skipped otherwise).

#include <gtest/gtest.h>

#include <unistd.h>

#include "Fixtures.h"
#include "disk/Disk.h"
#include "disk/DiskList.h"
#include "disk/WriteSession.h"
#include "gpt/DiskTables.h"
#include "gpt/SurvivingTables.h"
#include "recover/Recovery.h"

namespace gptmend {
namespace {

using test::Shell;

bool HaveSgdisk() { return Shell("command -v sgdisk sfdisk >/dev/null") == 0; }

// Runs command in folder; fails the test when it fails.
void Sh(const test::TempDir& dir, const std::string& command) {
    std::string out;
    ASSERT_EQ(Shell("cd '" + dir.path().string() + "' && (" + command + ")", &out), 0) << command << "\n" << out;
}

// Makes d, a 16 MiB image of 4096-byte sectors partitioned by sgdisk through a loop device, and
// returns whether it could (root only).
bool Make4096(const test::TempDir& dir, const std::string& name) {
    if (::geteuid() != 0) return false;
    std::string out;
    const std::string command = "cd '" + dir.path().string() + "' && rm -f " + name + " && truncate -s 16M " + name +
                                " && l=$(losetup -f --show -b 4096 " + name + ") && sgdisk -n 1:256:1279 -t 1:8300 \"$l\" >/dev/null;"
                                " s=$?; losetup -d \"$l\"; exit $s";
    return Shell(command, &out) == 0;
}

struct SectorSizeCase {
    const char* name;
    bool size4096;        // start from a 4096-byte image (root only)
    const char* damage;   // shell commands run on the image d
    std::optional<std::uint32_t> expected;
};

class SectorSizeRule : public ::testing::TestWithParam<SectorSizeCase> {};

// Every reader of an image asks the same rule: the disk (and so find and the write session), the
// chooser's list, and verify's FindSectorSize.
TEST_P(SectorSizeRule, FromWhereAHeaderIs) {
    const SectorSizeCase& c = GetParam();
    if (!HaveSgdisk()) GTEST_SKIP() << "sgdisk or sfdisk is missing";
    test::TempDir dir;
    if (c.size4096) {
        if (!Make4096(dir, "d")) GTEST_SKIP() << "needs root for a loop device of 4096-byte sectors";
    } else {
        Sh(dir, "truncate -s 16M d && sgdisk -n 1:2048:10239 d >/dev/null");
    }
    // A 512-byte image's first two sectors, for cases that leave a stale header behind.
    Sh(dir, "truncate -s 1M old && sgdisk -n 1:34:100 old >/dev/null");
    Sh(dir, c.damage);
    const std::string path = (dir / "d").string();
    const Disk disk = Disk::Open(path, false);
    ASSERT_TRUE(disk);
    DiskSource source(disk);
    EXPECT_EQ(FindSectorSize(source), c.expected);
    EXPECT_EQ(disk.SectorSize(), c.expected.value_or(512));
    EXPECT_EQ(DescribeDisk(path).sectorSize, c.expected.value_or(512));
}

INSTANTIATE_TEST_SUITE_P(
    Images, SectorSizeRule,
    ::testing::Values(
        SectorSizeCase{"gpt512", false, "true", 512},
        SectorSizeCase{"primary512Lost", false, "dd if=/dev/zero of=d bs=512 seek=1 count=1 conv=notrunc status=none", 512},
        SectorSizeCase{"headerCrc512Broken", false,
                       "printf '\\377' | dd of=d bs=1 seek=528 conv=notrunc status=none && "
                       "dd if=/dev/zero of=d bs=512 seek=32767 count=1 conv=notrunc status=none",
                       512},
        SectorSizeCase{"nothing", false, "dd if=/dev/zero of=d bs=512 count=34 conv=notrunc status=none && "
                                         "dd if=/dev/zero of=d bs=512 seek=32767 count=1 conv=notrunc status=none",
                       std::nullopt},
        // What wipefs -a leaves: both signatures and LBA 0's 55 AA erased, everything else whole.
        SectorSizeCase{"signatures512Erased", false,
                       "dd if=/dev/zero of=d bs=1 seek=510 count=2 conv=notrunc status=none && "
                       "dd if=/dev/zero of=d bs=1 seek=512 count=8 conv=notrunc status=none && "
                       "dd if=/dev/zero of=d bs=1 seek=$((32767 * 512)) count=8 conv=notrunc status=none",
                       512},
        // An erased signature and one more byte changed: no header, so no rule holds.
        SectorSizeCase{"signatureErasedCrcBroken", false,
                       "dd if=/dev/zero of=d bs=1 seek=512 count=8 conv=notrunc status=none && "
                       "printf '\\377' | dd of=d bs=1 seek=528 conv=notrunc status=none && "
                       "dd if=/dev/zero of=d bs=512 seek=32767 count=1 conv=notrunc status=none",
                       std::nullopt},
        SectorSizeCase{"gpt4096", true, "true", 4096},
        SectorSizeCase{"signatures4096Erased", true,
                       "dd if=/dev/zero of=d bs=1 seek=4096 count=8 conv=notrunc status=none && "
                       "dd if=/dev/zero of=d bs=1 seek=$((4095 * 4096)) count=8 conv=notrunc status=none",
                       4096},
        SectorSizeCase{"primary4096Lost", true, "dd if=/dev/zero of=d bs=4096 seek=1 count=1 conv=notrunc status=none", 4096},
        // A stale 512-byte header in the 4096-byte disk's LBA 0: both headers hold, only the 4096-byte
        // table's entry array does.
        SectorSizeCase{"stale512HeaderIn4096", true, "dd if=old of=d bs=512 skip=1 seek=1 count=1 conv=notrunc status=none", 4096}),
    [](const auto& info) { return std::string(info.param.name); });

struct MbrCase {
    const char* name;
    const char* make;  // on the 16 MiB image d
    const char* code;  // the refusal's code, "" for none
};

class MbrRule : public ::testing::TestWithParam<MbrCase> {};

// A hybrid MBR or an MBR table is refused unless the user confirmed replacing it; a protective MBR,
// or an MBR with no partitions, is no table to protect. A refused write leaves the disk as it was.
TEST_P(MbrRule, HybridOrMbrTableIsKeptOrRefused) {
    const MbrCase& c = GetParam();
    if (!HaveSgdisk()) GTEST_SKIP() << "sgdisk or sfdisk is missing";
    test::TempDir dir;
    Sh(dir, std::string("truncate -s 16M d && ") + c.make);
    const std::string path = (dir / "d").string();
    const auto before = test::ReadBytes(dir / "d");
    const std::vector<std::uint8_t> lba0(before.begin(), before.begin() + 512);
    const auto refusal = MbrRefusal(lba0);
    EXPECT_EQ(refusal ? refusal->code : "", std::string(c.code));

    WriteSession session = WriteSession::Open(path);
    ASSERT_EQ(session.Outcome(), WriteOutcome::Written);
    GptTable table;
    table.geometry = session.Geometry();
    table.diskGuid = RandomGuidV4();
    table.entries.push_back({0, types::BasicData, RandomGuidV4(), 2048, 4095, 0, EntryNameFromText("a")});
    WritePolicy policy;
    policy.changeIntactTable = true;
    const WriteResult refused = session.Write(table, (dir / "u1").string(), policy);
    if (*c.code) {
        EXPECT_EQ(refused.outcome, WriteOutcome::Refused);
        ASSERT_FALSE(refused.refusals.empty());
        EXPECT_EQ(refused.refusals.back().code, c.code);
        EXPECT_EQ(test::ReadBytes(dir / "d"), before);
        policy.replaceMbr = true;
        EXPECT_EQ(session.Write(table, (dir / "u2").string(), policy).outcome, WriteOutcome::Written);
    } else {
        EXPECT_EQ(refused.outcome, WriteOutcome::Written);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, MbrRule,
    ::testing::Values(MbrCase{"protective", "sgdisk -n 1:2048:4095 d >/dev/null", ""},
                      MbrCase{"hybrid", "sgdisk -n 1:2048:4095 -t 1:0700 -h 1 d >/dev/null", "hybrid_mbr"},
                      MbrCase{"emptyMbr", "printf '\\125\\252' | dd of=d bs=1 seek=510 conv=notrunc status=none", ""},
                      MbrCase{"mbrTable", "printf 'label: dos\\n2048,2048,83\\n' | sfdisk -q d", "mbr_table"}),
    [](const auto& info) { return std::string(info.param.name); });

// A disk cloned to a larger one keeps its backup where the primary's AlternateLBA says: the reader
// finds it there, not only at the last LBA.
TEST(DiskTables, BackupAtTheAlternateLbaOfAGrownDisk) {
    if (!HaveSgdisk()) GTEST_SKIP() << "sgdisk is missing";
    test::TempDir dir;
    Sh(dir, "truncate -s 16M e && sgdisk -n 1:2048:4095 -c 1:kept e >/dev/null && truncate -s 32M e");
    const Disk grown = Disk::Open((dir / "e").string(), false);
    ASSERT_TRUE(grown);
    DiskSource source(grown);
    const DiskTables t = ReadDiskTables(source, 512);
    ASSERT_NE(t.At(GptCopy::Backup), nullptr);
    EXPECT_EQ(t.At(GptCopy::Backup)->lba, 65535u);
    EXPECT_FALSE(t.At(GptCopy::Backup)->header.signatureOk);
    ASSERT_NE(t.MovedBackup(), nullptr);
    EXPECT_EQ(t.MovedBackup()->lba, 32767u);
    EXPECT_TRUE(t.MovedBackup()->intact);
    EXPECT_TRUE(t.PrimaryIntact() && t.BackupIntact());
    const auto kept = ListPartitions(t.MovedBackup()->header, t.MovedBackup()->entries);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "kept");
}

struct ErasedCase {
    const char* name;
    const char* damage;  // on d, a 16 MiB image of 512-byte sectors whose backup is at LBA 32767
    bool survives;       // a table is left: listed once, from LBA 1, with its signature erased
};

class SignatureErased : public ::testing::TestWithParam<ErasedCase> {};

// A header whose only fault is its erased signature is a surviving table; one more fault of any kind,
// and nothing of it counts.
TEST_P(SignatureErased, OnlyAWholeHeaderSurvives) {
    const ErasedCase& c = GetParam();
    if (!HaveSgdisk()) GTEST_SKIP() << "sgdisk is missing";
    test::TempDir dir;
    Sh(dir, "truncate -s 16M d && sgdisk -n 1:2048:10239 -c 1:kept -n 2:10240:20479 d >/dev/null");
    Sh(dir, c.damage);
    const Disk disk = Disk::Open((dir / "d").string(), false);
    ASSERT_TRUE(disk);
    DiskSource source(disk);
    const DiskTables tables = ReadDiskTables(source, 512);
    EXPECT_FALSE(tables.PrimaryIntact() || tables.BackupIntact()) << "an erased signature is not an intact table";
    const std::vector<SurvivingTable> surviving = SurvivingTablesOf(tables);
    if (!c.survives) {
        EXPECT_TRUE(surviving.empty());
        return;
    }
    ASSERT_EQ(surviving.size(), 1u);
    EXPECT_EQ(surviving[0].source, "primary_gpt");
    EXPECT_EQ(surviving[0].lba, 1u);
    EXPECT_TRUE(surviving[0].signatureErased);
    ASSERT_EQ(surviving[0].partitions.size(), 2u);
    EXPECT_EQ(surviving[0].partitions[0].name, "kept");
    EXPECT_EQ(surviving[0].partitions[1].firstLba, 10240);
}

INSTANTIATE_TEST_SUITE_P(
    Images, SignatureErased,
    ::testing::Values(
        ErasedCase{"bothErased",
                   "dd if=/dev/zero of=d bs=1 seek=512 count=8 conv=notrunc status=none && "
                   "dd if=/dev/zero of=d bs=1 seek=$((32767 * 512)) count=8 conv=notrunc status=none",
                   true},
        ErasedCase{"primaryErasedBackupZeroed",
                   "dd if=/dev/zero of=d bs=1 seek=512 count=8 conv=notrunc status=none && "
                   "dd if=/dev/zero of=d bs=512 seek=32767 count=1 conv=notrunc status=none",
                   true},
        // The disk GUID's first byte changed: the header checksum fails.
        ErasedCase{"headerChanged",
                   "dd if=/dev/zero of=d bs=1 seek=512 count=8 conv=notrunc status=none && "
                   "printf '\\377' | dd of=d bs=1 seek=568 conv=notrunc status=none && "
                   "dd if=/dev/zero of=d bs=512 seek=32767 count=1 conv=notrunc status=none",
                   false},
        // A name byte of the first entry changed: the array checksum fails.
        ErasedCase{"arrayChanged",
                   "dd if=/dev/zero of=d bs=1 seek=512 count=8 conv=notrunc status=none && "
                   "printf 'X' | dd of=d bs=1 seek=$((1024 + 56)) conv=notrunc status=none && "
                   "dd if=/dev/zero of=d bs=512 seek=32767 count=1 conv=notrunc status=none",
                   false},
        // The backup's header, erased, at LBA 1: it says it is elsewhere.
        ErasedCase{"myLbaElsewhere",
                   "dd if=d of=h bs=512 skip=32767 count=1 status=none && dd if=h of=d bs=512 seek=1 conv=notrunc status=none && "
                   "dd if=/dev/zero of=d bs=1 seek=512 count=8 conv=notrunc status=none && "
                   "dd if=/dev/zero of=d bs=512 seek=32767 count=1 conv=notrunc status=none",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows of a dump keep its entries as stored; converted to 4096-byte sectors they are an eighth, and a
// row that is no whole 4096-byte sectors is named, never rounded.
TEST(Recovery, DumpRowsConvertOrAreNamed) {
    if (!HaveSgdisk()) GTEST_SKIP() << "sgdisk is missing";
    test::TempDir dir;
    Sh(dir, "truncate -s 16M d && sgdisk -a 1 -n 1:2048:4095 -t 1:EF00 -c 1:ESP -n 2:4097:8191 d >/dev/null && "
            "dd if=d of=dump bs=512 count=34 status=none");
    auto bytes = test::ReadBytes(dir / "dump");
    const auto rows = DumpRows(bytes);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(GuidText(rows[0].typeGuid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(*rows[0].entryIndex, 0u);
    EXPECT_EQ(rows[0].sectorSize, 512u);
    const ConvertedRows converted = ConvertRows(rows, 4096);
    ASSERT_EQ(converted.rows.size(), 1u);
    EXPECT_EQ(converted.rows[0].firstLba, 256);
    EXPECT_EQ(converted.rows[0].lastLba, 511);
    EXPECT_EQ(converted.rows[0].uniqueGuid, rows[0].uniqueGuid);
    ASSERT_EQ(converted.notConverted.size(), 1u);
    EXPECT_NE(converted.notConverted[0].find("分区 2"), std::string::npos);
}

}  // namespace
}  // namespace gptmend
