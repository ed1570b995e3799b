/*
 * Takes a damaged table through the whole sequence a user would follow: scan the image, correct
 * the rows, rebuild into a "-Fix" file, repair its checksums, and read the result back. Each
 * helper runs one worker to its end through Execute with a sink of its own, so the files on disk
 * are all that passes from step to step besides the rows. Rebuild must come before Repair, which
 * works on the file that Rebuild wrote.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "workers/CRC32.h"
#include "Fixtures.h"
#include "workers/Save.h"
#include "workers/Scan.h"

namespace gptmend {
namespace {

using test::RecordingSink;

// A failed scan isn't reported here; it shows up as missing rows, so callers check the count
// before indexing.
std::vector<PartitionRow> ScanRows(const std::string& path) {
    auto sink = std::make_shared<RecordingSink>();
    Thsca(sink, path).Execute();
    return sink->Rows();
}

void Rebuild(const std::string& path, std::vector<PartitionRow> rows) {
    auto sink = std::make_shared<RecordingSink>();
    sink->rowsToHand = std::move(rows);
    Tsave(sink, path).Execute();
    // ASSERT leaves only this helper, not the calling test, which goes on with its next step after
    // a failure.
    ASSERT_EQ(sink->Calls().back(), "log [T]写入成功:-)");
}

void Repair(const std::string& fixPath) {
    auto sink = std::make_shared<RecordingSink>();
    TCRC(sink, fixPath).Execute();
    ASSERT_EQ(sink->Calls().back(), "log 写入成功！");
}

TEST(RoundTrip, RebuildThenRepairThenAnalysisListsTheRowsBack) {
    test::TempDir dir;
    const std::string path = dir / "disk.img";
    auto image = test::EmptyImage();
    test::SetEntry(image, 0, {ReservedEntryTemplate.partitionTypeGUID, 34, 32767, 1, u"MSR"});
    test::SetEntry(image, 1, {BasicDataEntryTemplate.partitionTypeGUID, 32768, 1000000, 0, u"C"});
    test::WriteBytes(path, image);

    auto rows = ScanRows(path);
    ASSERT_EQ(rows.size(), 2u);
    rows[1].lastLba = "2000000";  // the user's correction
    // Starts right after the corrected end of row 2 and runs to the last usable LBA of EmptyImage,
    // with attributes and name left blank.
    rows.push_back({"3", "2000001", "2097118", "", ""});
    Rebuild(path, rows);
    Repair(path + "-Fix");

    const auto back = ScanRows(path + "-Fix");
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t k = 0; k < back.size(); ++k) {
        EXPECT_EQ(back[k].number, std::to_string(k + 1));
        EXPECT_EQ(back[k].firstLba, rows[k].firstLba);
        EXPECT_EQ(back[k].lastLba, rows[k].lastLba);
        // Entry 0 was given attributes 1 and the name "MSR"; the rebuilt table is expected to hold
        // zero and a standard name instead.
        EXPECT_EQ(back[k].attributes, "0000000000000000");
        EXPECT_EQ(back[k].name, k == 0 ? "Microsoft reserved partition" : "Basic data partition");
    }
}


// The repaired table must satisfy an independent GPT reader: GPT fdisk.
TEST(RoundTrip, GptFdiskAcceptsTheRepairedTable) {
    if (test::Shell("command -v sgdisk") != 0) GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
    test::TempDir dir;
    const std::string disk = dir / "disk.raw";
    const std::string dump = dir / "lba0-33.img";
    std::string out;
    ASSERT_EQ(test::Shell("truncate -s 64M '" + disk + "'"), 0);
    // A start of 0 lets sgdisk pick the next free place. Partition 1 covers 2048 to 34815, so
    // partition 2 starts at 34816 and its 20 MiB, 40960 sectors, end at 75775.
    ASSERT_EQ(test::Shell("sgdisk -n 1:2048:+16M -t 1:0C01 -n 2:0:+20M -t 2:0700 -n 3:0:+8M '" + disk + "'", &out), 0) << out;
    // 34 sectors hold the protective MBR, the header and the 32 sectors of the entry array.
    ASSERT_EQ(test::Shell("dd if='" + disk + "' of='" + dump + "' bs=512 count=34 status=none"), 0);

    // Damage the dump's array: the second entry's end is lost and its checksum no longer fits.
    auto bytes = test::ReadBytes(dump);
    Store64(bytes.data() + EntryArrayOffset + EntrySize + EndingLBAField, 0);
    test::WriteBytes(dump, bytes);
    // The damage is in the dump and not yet on the disk, so this asks only that sgdisk ran and
    // exited.
    ASSERT_NE(test::Shell("sgdisk -v '" + disk + "'", &out), -1);

    auto rows = ScanRows(dump);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].firstLba, "2048");
    EXPECT_EQ(rows[1].lastLba, "0");
    rows[1].lastLba = "75775";  // as the user would correct it
    Rebuild(dump, rows);
    Repair(dump + "-Fix");

    // Without notrunc, dd would cut the disk file to these 34 sectors and lose the backup table at
    // its end.
    ASSERT_EQ(test::Shell("dd if='" + dump + "-Fix' of='" + disk + "' bs=512 count=34 conv=notrunc status=none"), 0);
    // The backup at the disk's end still holds the old table; the main header and table must pass.
    test::Shell("sgdisk -v '" + disk + "'", &out);
    EXPECT_NE(out.find("Main header: OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Main partition table: OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup partition table: ERROR"), std::string::npos) << out;
    // Rebuild the backup from the repaired main table, as the user is told to.
    ASSERT_EQ(test::Shell("sgdisk -e '" + disk + "'", &out), 0) << out;
    ASSERT_EQ(test::Shell("sgdisk -v '" + disk + "'", &out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    EXPECT_EQ(out.find("CRC"), std::string::npos) << out;
    ASSERT_EQ(test::Shell("sgdisk -p '" + disk + "'", &out), 0);
    // Start and end as sgdisk prints them in its columns, spacing included: the corrected end has
    // reached the disk.
    EXPECT_NE(out.find("34816           75775"), std::string::npos) << out;
}

}  // namespace
}  // namespace gptmend
