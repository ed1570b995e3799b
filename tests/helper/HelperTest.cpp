// gptmend-helper on loop devices (as root; skipped otherwise): search, write and undo on a whole disk,
// the undo bytes handed over on standard output and given back on standard input; and every device it
// must refuse (a regular file, a partition, a link to a disk) left as it was.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CliRun.h"
#include "Fixtures.h"
#include "disk/UndoKey.h"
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
    // A search reads no input, and takes its end as 停止搜索: its input stays open until it ends. A
    // write or an undo reads its data framed by its length, and then "saved", as the window sends
    // them once it has the undo bytes safe.
    Result Helper(const std::vector<std::string>& args, const std::string& input = {}) {
        if (!args.empty() && args[0] == "search") return test::ProgramWithOpenInput(GPTMEND_HELPER, args, dir.path());
        return test::Program(GPTMEND_HELPER, args, dir.path(), std::to_string(input.size()) + "\n" + input + "saved\n");
    }
    // Runs the helper as Helper does, in a process group of its own (so that a stop signal stops it),
    // with env added; each time it stops, whenStopped runs and the helper is continued. Returns what
    // it did and how often it stopped.
    Result Watched(const std::vector<std::string>& args, const std::string& input, const test::Env& env,
                   const std::function<void()>& whenStopped, int& stops) {
        const std::string in = (dir / ".in").string(), out = (dir / ".out").string(), err = (dir / ".err").string();
        const std::string framed = std::to_string(input.size()) + "\n" + input + "saved\n";
        test::WriteBytes(in, Bytes(framed.begin(), framed.end()));
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::dup2(::open(in.c_str(), O_RDONLY), 0);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            std::vector<char*> argv{const_cast<char*>(GPTMEND_HELPER)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(GPTMEND_HELPER, argv.data());
            ::_exit(127);
        }
        stops = 0;
        int status = 0;
        while (::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
            ++stops;
            whenStopped();
            ::kill(pid, SIGCONT);
        }
        return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                      test::Slurp(out), test::Slurp(err)};
    }
    // The node of the first partition of loop (attached with its partitions), or "". The kernel makes
    // partition pN of the loop device once it has read the table; where no udev makes its node in
    // /dev, the test makes one from its number in sysfs.
    std::string FirstPartition(const std::string& loop) {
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
        return ::stat(partition.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? partition : "";
    }
    // Both tables lost, and the search's plan of what was there.
    std::string PlanThenLoseTables(const std::string& loop) {
        const Result search = Helper({"search", loop});
        EXPECT_EQ(search.status, 0) << search.err;
        EXPECT_EQ(Sh("dd if=/dev/zero of=" + loop + " bs=512 count=34 conv=notrunc status=none && dd if=/dev/zero of=" + loop +
                     " bs=512 seek=" + std::to_string(DiskSectors - 33) + " count=33 conv=notrunc status=none"),
                  0);
        return search.out;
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

// Whether this process may raise a hard resource limit: root with CAP_SYS_RESOURCE.
bool MayRaiseHardLimits() {
    std::string caps;
    test::Shell("awk '/^CapEff/{print $2}' /proc/self/status", &caps);
    return ::geteuid() == 0 && (std::stoull(caps, nullptr, 16) >> 24 & 1) != 0;
}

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

// The undo bytes come out before the first sector is written, and the helper writes only once the
// caller says it saved them: until then the disk is as it was; without "saved" (its input ends, or
// says anything else) it writes nothing at all, and says so.
TEST_F(HelperTest, WritesOnlyAfterTheCallerSavedTheUndoBytes) {
    ASSERT_EQ(Sh("dd if=/dev/zero of=disk.raw bs=512 count=34 conv=notrunc status=none"), 0);  // the primary lost
    const std::string loop = Loop("disk.raw");
    NEED_LOOP(loop);
    const Result search = Helper({"search", loop});
    ASSERT_EQ(search.status, 0) << search.err;
    const Bytes before = Disk();
    {
        std::ofstream plan(dir / "plan.json", std::ios::binary);
        plan << search.out;
    }
    const std::string length = std::to_string(search.out.size());
    // The caller: the plan, then, once the helper has announced its undo bytes, a look at the disk,
    // then its answer.
    const auto run = [&](const std::string& answer) {
        return Sh("rm -f err seen; ( { printf '%s\\n' " + length + "; cat plan.json; "
                  "for i in $(seq 300); do grep -q '^undo ' err 2>/dev/null && break; sleep 0.1; done; "
                  "sync; cmp -s before.raw " + loop + " && echo unchanged > seen; " + answer + "; } | " GPTMEND_HELPER " write " + loop +
                  " > undo.bin 2> err )");
    };
    ASSERT_EQ(Sh("cp disk.raw before.raw"), 0);
    for (const char* answer : {"true", "echo kept"}) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(run(answer), 1);
        std::string err, seen;
        Sh("cat err", &err);
        Sh("cat seen", &seen);
        EXPECT_EQ(seen, "unchanged\n");
        EXPECT_TRUE(Has(err, "failed undo_bytes ")) << err;
        EXPECT_TRUE(Has(err, "撤销文件没有保存")) << err;
        EXPECT_TRUE(DecodeUndo(test::ReadBytes(dir / "undo.bin"))) << "the undo bytes were handed over whole";
        EXPECT_EQ(Disk(), before);
    }
    EXPECT_EQ(run("echo saved"), 0);
    std::string seen;
    Sh("cat seen", &seen);
    EXPECT_EQ(seen, "unchanged\n") << "nothing written before the answer";
    EXPECT_NE(Disk(), before);
    const auto record = DecodeUndo(test::ReadBytes(dir / "undo.bin"));
    ASSERT_TRUE(record);
    EXPECT_TRUE(std::equal(record->head.begin(), record->head.end(), before.begin())) << "the undo bytes are the sectors it overwrote";

    // Data that is not framed by its length is refused before anything else.
    const Result bare = test::Program(GPTMEND_HELPER, {"write", loop}, dir.path(), search.out);
    EXPECT_EQ(bare.status, 1);
    EXPECT_TRUE(Has(bare.err, "refused input ")) << bare.err;
    EXPECT_EQ(bare.out, "");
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
    const std::string partition = FirstPartition(loop);
    const bool hasPartition = !partition.empty();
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

// An undo file shows where it came from before the helper takes it: the serial and the CRCs that a
// file carries are no secret, so a file made up with them (here from the helper's own, its tail
// replaced by chosen bytes) is refused for want of root's signature, and one with another file's
// signature too. And whatever signs it, a file whose boot code is not the disk's now is refused: no
// write changes the boot code. The disk keeps every byte; the helper's own undo bytes still work.
TEST_F(HelperTest, UndoTakesOnlyWhatRootSignedAndNeverNewBootCode) {
    const std::string loop = Loop("disk.raw");
    NEED_LOOP(loop);
    const std::string plan = PlanThenLoseTables(loop);
    const Bytes damaged = Disk();
    const Result write = Helper({"write", loop}, plan);
    ASSERT_EQ(write.status, 0) << write.err;
    const Bytes written = Disk();
    const auto genuine = DecodeUndo(Bytes(write.out.begin(), write.out.end()));
    ASSERT_TRUE(genuine);
    ASSERT_TRUE(genuine->signature) << "root's undo bytes are signed";
    const auto key = MachineUndoKey(false);
    ASSERT_TRUE(key);

    const test::MadeUpUndos madeUp = test::MakeUpUndos(*genuine, *key);
    const struct {
        const char* what;
        const UndoRecord& record;
        const char* refused;
    } cases[] = {
        {"no signature", madeUp.forged, "refused undo_signature "},
        {"another file's signature", madeUp.borrowed, "refused undo_signature "},
        {"boot code, signed", madeUp.bootCode, "refused boot_code "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = EncodeUndo(c.record);
        const Result undo = Helper({"undo", loop}, std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(undo.status, 1);
        EXPECT_TRUE(Has(undo.err, c.refused)) << undo.err;
        EXPECT_TRUE(undo.out.empty());
        EXPECT_TRUE(Disk() == written);
    }
    const Result undo = Helper({"undo", loop}, write.out);
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Disk(), damaged);
}

// Nothing the user can do stops a write of the helper halfway. SIGQUIT (Ctrl-\) and SIGTSTP (Ctrl-Z)
// sent between the backup and the primary wait until both are flushed: the helper then ends by
// SIGQUIT, or stops, with the whole table on the disk, which verify finds sound. A low file size
// limit on the files its output goes to is lifted: the write goes through. Each is undone.
TEST_F(HelperTest, NoSignalOrLimitStopsAWriteHalfway) {
    const std::string loop = Loop("disk.raw");
    NEED_LOOP(loop);
    const std::string partitions = SgdiskPartitions(loop);
    const std::string plan = PlanThenLoseTables(loop);
    const Bytes damaged = Disk();
    const auto sound = [&] {
        const Result verify = test::Cli({"verify", loop}, dir.path());
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        EXPECT_EQ(SgdiskPartitions(loop), partitions);
    };
    const auto undone = [&](const std::string& undoBytes) {
        ASSERT_TRUE(DecodeUndo(Bytes(undoBytes.begin(), undoBytes.end()))) << "the undo bytes, whole";
        const Result undo = Helper({"undo", loop}, undoBytes);
        ASSERT_EQ(undo.status, 0) << undo.err;
        EXPECT_TRUE(Disk() == damaged);
    };
    for (const int signal : {SIGQUIT, SIGTSTP}) {
        SCOPED_TRACE(signal);
        int stops = 0;
        const Result write = Watched({"write", loop}, plan,
                                     test::Failing("pwrite", 0, {{"FAILSHIM_MATCH", loop}, {"FAILSHIM_AFTER", "1"},
                                                                 {"FAILSHIM_SIGNAL", std::to_string(signal)}}),
                                     sound, stops);
        if (signal == SIGQUIT) {
            EXPECT_EQ(write.signal, SIGQUIT) << write.err;
        } else {
            EXPECT_EQ(stops, 1);
            EXPECT_EQ(write.status, 0) << write.err;
        }
        sound();
        undone(write.out);
    }
    // A soft limit is lifted by anyone; a hard one only where root may raise it (CAP_SYS_RESOURCE, which
    // a container may withhold): there the helper ends at its first line, before the first sector.
    const struct {
        const char* limit;
        bool lifted;
    } limits[] = {{"1:unlimited", true}, {"100:unlimited", true}, {"1", MayRaiseHardLimits()}, {"100", MayRaiseHardLimits()}};
    // The plan as the window sends it: framed by its length, then "saved" once the undo bytes are safe.
    const std::string framed = std::to_string(plan.size()) + "\n" + plan + "saved\n";
    test::WriteBytes(dir / "plan.json", Bytes(framed.begin(), framed.end()));
    for (const auto& l : limits) {
        SCOPED_TRACE(l.limit);
        std::string err;
        const int status = Sh(std::string("prlimit --fsize=") + l.limit + " -- '" GPTMEND_HELPER "' write " + loop +
                                  " < plan.json > undo.bin 2> err.txt; status=$?; cat err.txt; exit $status",
                              &err);
        const Bytes undoBytes = Disk("undo.bin");
        if (l.lifted) {
            EXPECT_EQ(status, 0) << err;
            EXPECT_TRUE(Has(err, "done ")) << err;
        }
        if (!l.lifted && Disk() == damaged) continue;
        sound();
        undone(std::string(undoBytes.begin(), undoBytes.end()));
    }
}

// Run with its standard output and error closed, the helper's first descriptor of its own would take
// their numbers, and the log lines land in the disk. /dev/null takes them first: the disk keeps every
// byte, and the undo bytes, which a closed output can't take, are refused before the first sector.
TEST_F(HelperTest, ClosedStandardStreamsAreNotTheDisk) {
    const std::string loop = Loop("disk.raw");
    NEED_LOOP(loop);
    const std::string plan = PlanThenLoseTables(loop);
    const Bytes damaged = Disk();
    const std::string framed = std::to_string(plan.size()) + "\n" + plan + "saved\n";
    test::WriteBytes(dir / "plan.json", Bytes(framed.begin(), framed.end()));
    std::string status;
    Sh("'" GPTMEND_HELPER "' write " + loop + " < plan.json >&- 2>&-; echo $?", &status);
    EXPECT_EQ(status, "1\n");
    EXPECT_TRUE(Disk() == damaged);
    // Standard error alone closed: the write goes through, the log lines to /dev/null.
    Sh("'" GPTMEND_HELPER "' write " + loop + " < plan.json > undo.bin 2>&-; echo $?", &status);
    EXPECT_EQ(status, "0\n");
    const Result verify = test::Cli({"verify", loop}, dir.path());
    EXPECT_EQ(verify.status, 0) << verify.out;
    const Bytes undoBytes = Disk("undo.bin");
    EXPECT_EQ(Helper({"undo", loop}, std::string(undoBytes.begin(), undoBytes.end())).status, 0);
    EXPECT_TRUE(Disk() == damaged);
}

// A disk is in use while a partition of it, or the disk itself, backs a loop device: the kernel lets
// it be opened O_EXCL all the same, and would only refuse to read the new table. The helper and
// gptmend-cli refuse it, and the disk keeps every byte.
TEST_F(HelperTest, ADiskBehindALoopDeviceIsInUse) {
    const std::string loop = Loop("disk.raw", true);
    NEED_LOOP(loop);
    const std::string partition = FirstPartition(loop);
    if (partition.empty()) GTEST_SKIP() << "losetup -P gave no partition";
    const std::string plan = PlanThenLoseTables(loop);
    const Bytes damaged = Disk();
    test::WriteBytes(dir / "plan.json", Bytes(plan.begin(), plan.end()));
    for (const std::string& backing : {partition, loop}) {
        SCOPED_TRACE(backing);
        std::string inner;
        ASSERT_EQ(Sh("losetup -f --show " + backing, &inner), 0) << inner;
        inner.erase(inner.find_last_not_of('\n') + 1);
        const Result helper = Helper({"write", loop}, plan);
        const Result cli = test::Cli({"recover", loop, "--plan", "plan.json", "--undo", "cli.undo", "--yes"}, dir.path());
        Sh("losetup -d " + inner);
        EXPECT_EQ(helper.status, 1);
        EXPECT_TRUE(Has(helper.err, "refused in_use ")) << helper.err;
        EXPECT_TRUE(Has(helper.err, inner)) << helper.err;
        EXPECT_TRUE(helper.out.empty());
        EXPECT_EQ(cli.status, 1);
        EXPECT_TRUE(Has(cli.err, "[in_use]")) << cli.err;
        EXPECT_TRUE(Has(cli.err, inner)) << cli.err;
        EXPECT_TRUE(Disk() == damaged);
    }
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
