// gptmend-helper on loop devices (as root; skipped otherwise): search, write and undo on a whole disk,
// the undo bytes handed over on standard output and given back on standard input; and every device it
// must refuse (a regular file, a partition, a link to a disk) left as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "CliRun.h"
#include "Fixtures.h"
#include "disk/WriteSession.h"
#include "recover/Plan.h"

namespace gptmend {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Has;
using test::Result;

constexpr std::uint64_t DiskSectors = 32768;  // 16 MiB of 512-byte sectors

class HelperTest : public ::testing::Test {
public:
    void SetUp() override {
        if (test::Shell("command -v sgdisk") != 0) GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
        ASSERT_EQ(Sh("truncate -s 16M disk.raw && sgdisk -n 1:2048:+2M -n 2:0:+4M -n 3:0:+1M disk.raw >/dev/null"), 0);
    }
    void TearDown() override {
        for (const auto& loop : loops_) Sh("losetup -d " + loop);
    }
    int Sh(const std::string& command, std::string* output = nullptr) {
        return test::Shell("cd '" + dir.path().string() + "' && " + command, output);
    }
    // A loop device over file (with its partitions where partitions), or "" after skipping the test.
    std::string Loop(const std::string& file, bool partitions = false) {
        if (::geteuid() != 0 || test::Shell("command -v losetup") != 0) return {};
        std::string loop;
        if (Sh(std::string("losetup -f --show ") + (partitions ? "-P " : "") + file, &loop) != 0) return {};
        loop.erase(loop.find_last_not_of('\n') + 1);
        loops_.push_back(loop);
        return loop;
    }
    // A search reads no input, and takes its end as 停止搜索: its input stays open until it ends.
    Result Helper(const std::vector<std::string>& args, const std::string& input = {}) {
        if (!args.empty() && args[0] == "search") return test::ProgramWithOpenInput(GPTMEND_HELPER, args, dir.path());
        return test::Program(GPTMEND_HELPER, args, dir.path(), input);
    }
    Bytes Disk(const std::string& name = "disk.raw") { return test::ReadBytes(dir / name); }
    std::string SgdiskPartitions(const std::string& disk) {
        std::string out;
        Sh("sgdisk -p '" + disk + "' | awk '/^ +[0-9]+ /{print $1, $2, $3}'", &out);
        return out;
    }

    test::TempDir dir;

private:
    std::vector<std::string> loops_;
};

#define NEED_LOOP(loop) \
    if ((loop).empty()) GTEST_SKIP() << "needs root, losetup and a free loop device"

// Search, then the lost tables written back from its plan, then undone from the bytes write handed
// out: the disk is what it was before, byte for byte, and undo's own bytes redo the write. The third
// partition's entry was deleted before, its ext2 left: the whole search finds it, and the write puts it
// back.
TEST_F(HelperTest, SearchWriteAndUndoOnALoopDevice) {
    const std::string partitions = SgdiskPartitions("disk.raw");
    ASSERT_EQ(Sh("mke2fs -q -F -t ext2 -b 1024 -E offset=" + std::to_string(14336 * 512) + " disk.raw 1024 && sgdisk -d 3 disk.raw >/dev/null"), 0);
    const std::string loop = Loop("disk.raw");
    NEED_LOOP(loop);
    const Result search = Helper({"search", loop});
    ASSERT_EQ(search.status, 0) << search.err;
    EXPECT_TRUE(Has(search.out, "\"source\": \"filesystem\"")) << search.out;
    EXPECT_TRUE(Has(search.err, "\ndone ")) << search.err;
    const Result cli = test::Cli({"find", "--json", loop}, dir.path());
    // The same JSON as gptmend-cli find --json, but for the unique GUID that each search makes for a
    // filesystem.
    const auto withoutNewGuids = [](std::string json) {
        const std::string key = "\"unique_guid\": \"";
        for (std::size_t at = 0; (at = json.find(key, at)) != std::string::npos;) json.erase(at, key.size() + 37);
        return json;
    };
    EXPECT_EQ(withoutNewGuids(search.out), withoutNewGuids(cli.out));

    // Both tables lost.
    ASSERT_EQ(Sh("dd if=/dev/zero of=" + loop + " bs=512 count=34 conv=notrunc status=none && dd if=/dev/zero of=" + loop +
                 " bs=512 seek=" + std::to_string(DiskSectors - 33) + " count=33 conv=notrunc status=none"),
              0);
    const Bytes damaged = Disk();
    const Result write = Helper({"write", loop}, search.out);
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_TRUE(Has(write.err, "progress 5 5")) << write.err;
    EXPECT_EQ(SgdiskPartitions(loop), partitions);
    const auto record = DecodeUndo(Bytes(write.out.begin(), write.out.end()));
    ASSERT_TRUE(record) << "standard output is the undo file";
    EXPECT_EQ(record->disk.sizeBytes, DiskSectors * 512);
    const Bytes written = Disk();

    const Result undo = Helper({"undo", loop}, write.out);
    ASSERT_EQ(undo.status, 0) << undo.err;
    const Bytes undone = Disk();
    std::size_t same = 0;
    while (same < undone.size() && same < damaged.size() && undone[same] == damaged[same]) ++same;
    EXPECT_TRUE(undone == damaged) << "the first byte that differs: " << same;
    const Result redo = Helper({"undo", loop}, undo.out);
    ASSERT_EQ(redo.status, 0) << redo.err;
    EXPECT_EQ(Disk(), written);
}

// Whatever is not a whole-disk block device is refused before anything is read or written: a regular
// file, a partition, a link to a whole disk. A made-up undo file is refused as gptmend-cli refuses it.
TEST_F(HelperTest, RefusesAllButAWholeDisk) {
    const Result regular = Helper({"write", "disk.raw"}, "{\"rows\": []}");
    EXPECT_EQ(regular.status, 2);
    EXPECT_TRUE(Has(regular.err, "refused not_whole_disk")) << regular.err;
    EXPECT_EQ(Helper({"search", "disk.raw"}).status, 2);

    const std::string loop = Loop("disk.raw", true);
    NEED_LOOP(loop);
    ASSERT_EQ(::symlink(loop.c_str(), (dir / "link").c_str()), 0);
    const Result search = Helper({"search", loop});
    ASSERT_EQ(search.status, 0) << search.err;
    const Bytes before = Disk();
    // The kernel makes partition pN of the loop device once it has read the table; where no udev
    // makes its node in /dev, the test makes one from its number in sysfs.
    const std::string name = loop.substr(loop.rfind('/') + 1);
    Sh("partx -a " + loop + " >/dev/null 2>&1");
    std::string number;
    Sh("cat /sys/block/" + name + "/" + name + "p1/dev 2>/dev/null", &number);
    std::string partition = loop + "p1";
    struct stat st {};
    if (::stat(partition.c_str(), &st) != 0 && !number.empty()) {
        partition = (dir / "partition").string();
        const auto colon = number.find(':');
        Sh("mknod partition b " + number.substr(0, colon) + " " + number.substr(colon + 1));
    }
    const bool hasPartition = ::stat(partition.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    std::vector<std::string> refused{(dir / "link").string()};
    if (hasPartition) refused.push_back(partition);
    for (const std::string& device : refused) {
        SCOPED_TRACE(device);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"search", device}, {"write", device}, {"undo", device}}) {
            const Result r = Helper(args, args[0] == "undo" ? std::string() : search.out);
            EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
            EXPECT_TRUE(Has(r.err, "refused not_whole_disk")) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(hasPartition) << "losetup -P gave no partition to try";

    // An undo file with nothing to show where it was made.
    UndoRecord forged;
    const GptGeometry g{512, DiskSectors};
    forged.disk = {DiskSectors * 512, 512, ""};
    forged.head.assign(g.HeadSectors() * 512, 'H');
    forged.tailLba = g.BackupArrayLba();
    forged.tail.assign(g.TailSectors() * 512, 'T');
    const Bytes bytes = EncodeUndo(forged);
    const Result undo = Helper({"undo", loop}, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(undo.status, 1);
    EXPECT_TRUE(Has(undo.err, "refused undo_unverified")) << undo.err;
    EXPECT_EQ(undo.out, "");
    EXPECT_EQ(Disk(), before);

    EXPECT_EQ(Helper({"erase", loop}).status, 64);
    EXPECT_EQ(Helper({"write", loop, "--force"}).status, 64);
    EXPECT_EQ(Helper({"write", loop, "--table", "newest"}).status, 64);
    EXPECT_EQ(Helper({"undo", loop, "--table", "primary"}).status, 64);
    EXPECT_EQ(Helper({"search"}).status, 64);
}

// Another tool changed the backup (partition 2 deleted, 3 renamed): both copies intact, and they
// disagree. A plan that keeps one copy changes the other, so it goes only with the user's choice of
// that copy (the window's --table), and only where the plan keeps every entry of it as stored.
TEST_F(HelperTest, TwoTablesThatDisagreeGoOnlyAsTheUserChose) {
    const std::string tail = std::to_string(DiskSectors - 33);
    ASSERT_EQ(Sh("cp disk.raw other.raw && sgdisk -d 2 -c 3:moved other.raw >/dev/null && dd if=other.raw of=disk.raw bs=512 skip=" +
                 tail + " seek=" + tail + " count=33 conv=notrunc status=none"),
              0);
    const std::string primaryLayout = SgdiskPartitions("disk.raw");
    const std::string backupLayout = SgdiskPartitions("other.raw");
    ASSERT_NE(primaryLayout, backupLayout);
    const std::string loop = Loop("disk.raw");
    NEED_LOOP(loop);
    const Bytes both = Disk();
    const Result find = test::Cli({"find", "--json", loop}, dir.path());
    const PlanFileRows found = ReadPlanFile(find.out, 512);
    ASSERT_EQ(found.error, "") << find.out;
    ASSERT_EQ(RowsDisagreement(found.rows).size(), 2u) << find.err;
    const auto planKeeping = [&](std::optional<TableChoice> choice) {
        std::vector<std::string> log;
        return WritePlanFile(choice ? KeepTable(found.rows, *choice, log) : found.rows);
    };

    const struct {
        const char* title;
        std::optional<TableChoice> kept;  // the copy the plan keeps whole; nothing: the search's rows
        std::vector<std::string> table;   // --table as given
        const char* refused;              // the refusal, or nothing when written
        const std::string* layout;
    } cases[] = {
        {"both copies' rows", std::nullopt, {}, "refused tables_disagree", nullptr},
        {"no choice", PrimaryTable, {}, "refused intact_table", nullptr},
        {"the choice is not what the plan keeps", BackupTable, {"--table", "primary"}, "refused intact_table", nullptr},
        {"the primary", PrimaryTable, {"--table", "primary"}, nullptr, &primaryLayout},
        {"the backup", BackupTable, {"--table", "backup"}, nullptr, &backupLayout},
        {"both copies' rows, the backup chosen", std::nullopt, {"--table", "backup"}, nullptr, &backupLayout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> args{"write", loop};
        args.insert(args.end(), c.table.begin(), c.table.end());
        const Result write = Helper(args, planKeeping(c.kept));
        if (c.refused) {
            EXPECT_EQ(write.status, 1);
            EXPECT_TRUE(Has(write.err, c.refused)) << write.err;
            EXPECT_EQ(write.out, "");
            EXPECT_EQ(Disk(), both);
            continue;
        }
        ASSERT_EQ(write.status, 0) << write.err;
        std::string verify, third;
        Sh("sgdisk -v " + loop, &verify);
        EXPECT_TRUE(Has(verify, "No problems found")) << verify;
        EXPECT_EQ(SgdiskPartitions(loop), *c.layout);
        Sh("sgdisk -i 3 " + loop + " | grep 'Partition name'", &third);
        EXPECT_EQ(Has(third, "moved"), c.layout == &backupLayout) << third;
        const Result undo = Helper({"undo", loop}, write.out);
        ASSERT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(Disk(), both);
    }
}

}  // namespace
}  // namespace gptmend
