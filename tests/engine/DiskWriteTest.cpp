// The write worker on image files, watched through a recording sink as the window watches it: a table
// written and undone byte for byte, each refusal and a failure before the disk is touched, each with
// its box and the disk left as it was; and the thread that runs the workers.

#include <cerrno>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Fixtures.h"
#include "disk/WriteSession.h"
#include "recover/Recovery.h"
#include "workers/DiskWrite.h"
#include "workers/Thread.h"

namespace gptmend {
namespace {

using test::RecordingSink;

constexpr std::uint64_t DiskSectors = 16384;  // 8 MiB of 512-byte sectors

GptTable OnePartition(std::int64_t first) {
    GptTable t;
    t.geometry = {512, DiskSectors};
    t.diskGuid = RandomGuidV4();
    t.entries = {{0, types::LinuxFilesystem, RandomGuidV4(), first, first + 2047, 0, EntryNameFromText("数据")}};
    return t;
}

bool HasCall(const std::vector<std::string>& calls, const std::string& start) {
    for (const auto& c : calls)
        if (c.rfind(start, 0) == 0) return true;
    return false;
}

std::string Calls(const std::vector<std::string>& calls) {
    std::string text;
    for (const auto& c : calls) text += c + "\n";
    return text;
}

// The write worker as the window starts it: the disk opened and planned from table's entries as they
// stand, then handed over.
Twrite WriteWorker(std::shared_ptr<WorkerSink> sink, const std::string& path, const GptTable& table, std::string undo,
                   bool confirmed) {
    Recovery recovery = Recovery::Open(path, {});
    std::vector<FoundPartition> rows;
    for (const GptEntry& e : table.entries) {
        FoundPartition row;
        row.firstLba = e.firstLba;
        row.lastLba = e.lastLba;
        row.attributes = e.attributes;
        row.typeGuid = e.typeGuid;
        row.uniqueGuid = e.uniqueGuid;
        row.name = e.name;
        row.entryIndex = e.index;
        row.source = "manual";
        rows.push_back(row);
    }
    if (recovery.Outcome() == WriteOutcome::Written) recovery.PlanFromRows(rows);
    return Twrite(std::move(sink), std::move(recovery), std::move(undo), confirmed);
}

class DiskWriteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(test::Shell("truncate -s 8M '" + disk + "'"), 0); }
    // Runs a write of table, as the window starts it, and returns what the sink saw.
    std::vector<std::string> Write(const GptTable& table, const std::string& undo, bool force, WriteOutcome expected) {
        auto sink = std::make_shared<RecordingSink>();
        Twrite worker = WriteWorker(sink, disk, table, undo, force);
        worker.Execute();
        EXPECT_EQ(worker.Result().outcome, expected) << Calls(sink->Calls());
        return sink->Calls();
    }

    test::TempDir dir;
    const std::string disk = (dir / "disk.raw").string();
};

TEST_F(DiskWriteTest, WrittenThenUndoneByteForByte) {
    const auto before = test::ReadBytes(disk);
    const std::string undo = (dir / "disk.undo").string();
    const auto calls = Write(OnePartition(2048), undo, false, WriteOutcome::Written);
    EXPECT_TRUE(HasCall(calls, "log [T]已把将被覆盖的扇区保存到“" + undo + "”")) << Calls(calls);
    EXPECT_EQ(calls.back(), "box info 写入成功: 已写入主GPT和备份GPT，读回检查无误。\n撤销文件：" + undo);
    EXPECT_TRUE(HasCall(calls, "gauge 5"));
    std::string out;
    EXPECT_EQ(test::Shell("sgdisk -v '" + disk + "'", &out), 0);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    test::Shell("sgdisk -i 1 '" + disk + "'", &out);
    EXPECT_NE(out.find("First sector: 2048"), std::string::npos) << out;

    // The undo file puts back every byte, saving what it overwrites in turn.
    const auto record = DecodeUndo(test::ReadBytes(undo));
    ASSERT_TRUE(record);
    // Root signs it with the machine's key, made on first use and root's alone; no one else signs.
    EXPECT_EQ(record->signature.has_value(), ::geteuid() == 0);
    if (::geteuid() == 0) {
        EXPECT_TRUE(UndoSignatureHolds(*record));
        struct stat folder {}, key {};
        ASSERT_EQ(::stat(UndoKeyFolder, &folder), 0);
        ASSERT_EQ(::stat((std::string(UndoKeyFolder) + "/" + UndoKeyName).c_str(), &key), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(key.st_mode & 07777, 0600u);
        EXPECT_EQ(key.st_size, 32);
    }
    auto sink = std::make_shared<RecordingSink>();
    const std::string again = (dir / "again.undo").string();
    Twrite restore(sink, disk, *record, again, false);
    restore.Execute();
    EXPECT_EQ(restore.Result().outcome, WriteOutcome::Written) << Calls(sink->Calls());
    EXPECT_TRUE(HasCall(sink->Calls(), "log [T]开始撤销写入：" + disk));
    EXPECT_EQ(sink->Calls().back(), "box info 写入成功: 已恢复原来的扇区，读回检查无误。\n撤销前的扇区保存在：" + again);
    EXPECT_EQ(test::ReadBytes(disk), before);
    EXPECT_TRUE(std::filesystem::exists(again));
}

// Each refusal and the failure to save the undo file: its box, and the disk as it was.
TEST_F(DiskWriteTest, RefusedOrFailedLeavesTheDisk) {
    ASSERT_EQ(test::Shell("sgdisk -n 1:2048:+1M '" + disk + "'"), 0);
    const auto before = test::ReadBytes(disk);
    test::WriteBytes(dir / "taken.undo", {1, 2, 3});
    struct Case {
        const char* what;
        std::string undo;
        GptTable table;
        bool force;
        WriteOutcome outcome;
        std::string box;  // the start of the box's call
    };
    const Case cases[] = {
        {"an intact table would change, unconfirmed", (dir / "a.undo").string(), OnePartition(4096), false, WriteOutcome::Refused,
         "box error 拒绝写入: 磁盘上有完好的分区表"},
        {"the undo file exists", (dir / "taken.undo").string(), OnePartition(4096), true, WriteOutcome::Refused,
         "box error 拒绝写入: 撤销文件“" + (dir / "taken.undo").string() + "”已存在"},
        {"no folder for the undo file", (dir / "none" / "b.undo").string(), OnePartition(4096), true, WriteOutcome::Failed,
         "box error 写入失败: 保存撤销文件失败："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto calls = Write(c.table, c.undo, c.force, c.outcome);
        EXPECT_EQ(calls.back().rfind(c.box, 0), 0u) << calls.back();
        if (c.outcome == WriteOutcome::Failed) {
            EXPECT_NE(calls.back().find("磁盘未改动"), std::string::npos) << calls.back();
        }
        EXPECT_EQ(test::ReadBytes(disk), before);
    }
    EXPECT_EQ(test::ReadBytes(dir / "taken.undo"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.undo"));

    // Confirmed, the same change is written.
    Write(OnePartition(4096), (dir / "c.undo").string(), true, WriteOutcome::Written);
    std::string out;
    test::Shell("sgdisk -i 1 '" + disk + "'", &out);
    EXPECT_NE(out.find("First sector: 4096"), std::string::npos) << out;

    // A disk that is not there is refused before anything is saved.
    const auto missing = std::make_shared<RecordingSink>();
    Twrite none = WriteWorker(missing, (dir / "none.raw").string(), OnePartition(2048), (dir / "d.undo").string(), true);
    none.Execute();
    EXPECT_EQ(none.Result().outcome, WriteOutcome::Unreadable);
    EXPECT_TRUE(HasCall(missing->Calls(), "box error 拒绝写入: 无法打开磁盘")) << Calls(missing->Calls());
    EXPECT_FALSE(std::filesystem::exists(dir / "d.undo"));
}

// The boot code and disk signature of LBA 0 stay the disk's own, whatever boot code the table was
// given (a table taken from another file, or made without one): the undo file's check counts on it.
TEST_F(DiskWriteTest, KeepsTheDisksBootCode) {
    // An MBR with boot code and no partitions (nothing to refuse), as a boot loader leaves it.
    auto bytes = test::ReadBytes(disk);
    for (std::size_t i = 0; i < MbrBootCodeBytes + 4; ++i) bytes[i] = static_cast<std::uint8_t>(0x90 + i % 7);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    test::WriteBytes(disk, bytes);
    const auto before = test::ReadBytes(disk);

    GptTable table = OnePartition(2048);
    table.mbrKeep.fill(0xEB);
    const std::string undo = (dir / "disk.undo").string();
    {
        WriteSession session = WriteSession::Open(disk);
        ASSERT_EQ(session.Outcome(), WriteOutcome::Written);
        EXPECT_EQ(session.Write(table, undo, {}).outcome, WriteOutcome::Written);
    }
    const auto after = test::ReadBytes(disk);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + MbrBootCodeBytes + 4, after.begin()));
    EXPECT_EQ(after[450], 0xEE);  // the protective partition

    const auto record = DecodeUndo(test::ReadBytes(undo));
    ASSERT_TRUE(record);
    WriteSession session = WriteSession::Open(disk);
    const WriteResult restored = session.Restore(*record, (dir / "again.undo").string(), false);
    EXPECT_EQ(restored.outcome, WriteOutcome::Written) << (restored.refusals.empty() ? "" : restored.refusals[0].message);
    EXPECT_EQ(test::ReadBytes(disk), before);
}

// What the user is told to do after a write that went wrong midway or that the kernel did not take up.
TEST(WriteResultText, SaysHowToGoOn) {
    struct Case {
        WriteResult result;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {{WriteOutcome::Failed, {}, WriteStep::Primary, EIO, {}, 0}, {"写入主GPT失败：", "可用撤销文件“u.undo”恢复原来的扇区"}},
        {{WriteOutcome::Failed, {}, WriteStep::Compare, 0, {}, 0}, {"读回比较失败：读回的内容与写入的不同", "可用撤销文件“u.undo”"}},
        {{WriteOutcome::Written, {}, WriteStep::UndoFile, 0, {}, EBUSY}, {"内核未能重新读取分区表", "partprobe"}},
        {{WriteOutcome::Written, {}, WriteStep::UndoFile, 0, {}, 0}, {}},
    };
    for (const Case& c : cases) {
        const std::string text = WriteResultText(c.result, "u.undo");
        if (c.says.empty()) {
            EXPECT_EQ(text, "");
        }
        for (const auto& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
}

// A worker that throws past its sink ends as any other: the program goes on, onDone is called and
// the worker no longer counts as running.
TEST(ThreadTest, AWorkerThatThrowsStillFinishes) {
    struct Throwing : TThread {
        void Execute() override { throw std::runtime_error("out of memory"); }
    };
    std::promise<void> done;
    TThread::Start(std::make_unique<Throwing>(), [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 0; i < 1000 && TThread::Running() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(TThread::Running(), 0);
}

}  // namespace
}  // namespace gptmend
