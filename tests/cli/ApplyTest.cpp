// apply and undo on real disks: image files partitioned by sgdisk, and loop devices when the test runs
// as root. After every apply, GPT fdisk must find nothing wrong; after every refusal and every undo the
// disk must be byte for byte what it was.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CliRun.h"
#include "Fixtures.h"
#include "disk/UndoKey.h"
#include "disk/WriteSession.h"
#include "gpt/Checksum.h"
#include "gpt/Layout.h"

namespace gptmend {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Cli;
using test::Has;
using test::Result;

constexpr std::uint64_t DiskSectors = 32768;  // 16 MiB

class ApplyTest : public ::testing::Test {
public:
    void SetUp() override {
        if (test::Shell("command -v sgdisk") != 0) GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
        // A disk with three partitions, its first 34 sectors dumped, and the dump's entry array lost.
        ASSERT_EQ(Sh("truncate -s 16M disk.raw && sgdisk -n 1:2048:+2M -n 2:0:+4M -n 3:0:+1M disk.raw"), 0);
        ASSERT_EQ(Sh("dd if=disk.raw of=dump.img bs=512 count=34 status=none"), 0);
        rows = Run({"scan", "dump.img"}).out;
        ASSERT_EQ(Sh("dd if=/dev/zero of=dump.img bs=512 seek=2 count=32 conv=notrunc status=none"), 0);
        Repair(rows);
        original = Disk();
    }
    int Sh(const std::string& command, std::string* output = nullptr) {
        return test::Shell("cd '" + dir.path().string() + "' && " + command, output);
    }
    Result Run(const std::vector<std::string>& args, const test::Env& env = {}) { return Cli(args, dir.path(), {}, env); }
    // Rebuilds dump.img-Fix from rows and stores its checksums.
    void Repair(const std::string& rowText) {
        std::ofstream(dir / "rows.tsv") << rowText;
        const Result r = Run({"repair", "dump.img", "--rows", "rows.tsv"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    Bytes Disk(const std::string& name = "disk.raw") { return test::ReadBytes(dir / name); }
    // What GPT fdisk says of a disk; empty when it finds nothing at all to complain of.
    std::string SgdiskComplaints(const std::string& disk) {
        std::string out;
        Sh("sgdisk -v '" + disk + "'", &out);
        const bool clean = Has(out, "No problems found") && !Has(out, "Caution") && !Has(out, "Warning") && !Has(out, "corrupt MBR");
        return clean ? "" : out;
    }
    // The partitions GPT fdisk lists, as "first last" lines.
    std::string SgdiskPartitions(const std::string& disk) {
        std::string out;
        Sh("sgdisk -p '" + disk + "' | awk '/^ +[0-9]+ /{print $2, $3}'", &out);
        return out;
    }
    // The rows' LBAs in the same form.
    static std::string RowLbas(const std::string& rowText) {
        std::string lbas;
        std::istringstream in(rowText);
        for (std::string number, first, last, rest; in >> number >> first >> last && std::getline(in, rest);)
            lbas += first + " " + last + "\n";
        return lbas;
    }

    test::TempDir dir;
    std::string rows;
    Bytes original;
};

TEST_F(ApplyTest, WritesBothTablesAndUndoPutsTheSectorsBack) {
    const Result apply = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(apply.out, "");
    EXPECT_TRUE(Has(apply.err, "已写入主GPT和备份GPT")) << apply.err;
    EXPECT_EQ(SgdiskComplaints("disk.raw"), "");
    EXPECT_EQ(SgdiskPartitions("disk.raw"), RowLbas(rows));
    EXPECT_EQ(Run({"verify", "disk.raw"}).status, 0);
    // The partitions' contents are not touched: only LBA 0-33 and the last 33 sectors differ.
    const Bytes applied = Disk();
    ASSERT_EQ(applied.size(), original.size());
    for (std::size_t i = 0; i < applied.size(); i += SectorSize) {
        const std::uint64_t lba = i / SectorSize;
        if (lba >= 34 && lba < DiskSectors - 33) {
            ASSERT_TRUE(std::equal(&applied[i], &applied[i] + SectorSize, &original[i])) << "LBA " << lba;
        }
    }

    const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Disk(), original);
}

TEST_F(ApplyTest, AGrownDiskGetsItsBackupAtItsNewEnd) {
    ASSERT_EQ(Sh("truncate -s 32M disk.raw"), 0);
    const Result apply = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(SgdiskComplaints("disk.raw"), "");
    EXPECT_EQ(SgdiskPartitions("disk.raw"), RowLbas(rows));
    const Bytes disk = Disk();
    EXPECT_EQ(Load64(disk.data() + HeaderOffset + AlternateLbaField), 2 * DiskSectors - 1);
    EXPECT_EQ(Load64(disk.data() + HeaderOffset + LastUsableLbaField), 2 * DiskSectors - 34);
    // The FixImage itself is left as it was.
    EXPECT_EQ(Load64(test::ReadBytes(dir / "dump.img-Fix").data() + HeaderOffset + AlternateLbaField), DiskSectors - 1);
}

struct Refusal {
    const char* title;
    std::function<void(ApplyTest&)> arrange;
    std::vector<std::string> args;  // after "apply"
    int status;
    const char* says;
};

class ApplyRefusalTest : public ApplyTest, public ::testing::WithParamInterface<Refusal> {};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.title; }

TEST_P(ApplyRefusalTest, LeavesTheDiskAsItWas) {
    const Refusal& c = GetParam();
    if (c.arrange) c.arrange(*this);
    const Bytes before = Disk();
    const bool undoExisted = std::filesystem::exists(dir / "disk.undo");
    std::vector<std::string> args{"apply"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Disk(), before);
    EXPECT_EQ(std::filesystem::exists(dir / "disk.undo"), undoExisted);
}

const std::vector<std::string> Normal{"dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyRefusalTest,
    ::testing::Values(
        Refusal{"FixImageTooShort", [](ApplyTest& t) { t.Sh("truncate -s 17407 dump.img-Fix"); }, Normal, 1, "fix_image_size"},
        Refusal{"FixImageFarTooLong", [](ApplyTest& t) { t.Sh("truncate -s 2M dump.img-Fix"); }, Normal, 1, "有 2097152 字节，不是 17408 字节的修复镜像"},
        Refusal{"FixImageChecksum", [](ApplyTest& t) { t.Sh("printf 'X' | dd of=dump.img-Fix bs=1 seek=5000 conv=notrunc status=none"); },
                Normal, 1, "fix_image_crc"},
        Refusal{"FixImageWithoutChecksums", [](ApplyTest& t) { t.Run({"rebuild", "dump.img", "--rows", "rows.tsv"}); },
                Normal, 1, "fix_image_crc"},
        Refusal{"PastTheDisksEnd", [](ApplyTest& t) { t.Repair("1\t2048\t6143\n2\t6144\t32735\n"); }, Normal, 1, "outside_usable"},
        Refusal{"Overlap", [](ApplyTest& t) { t.Repair("1\t2048\t6143\n2\t6000\t9000\n"); }, Normal, 1, "overlap"},
        Refusal{"DiskTooSmall", [](ApplyTest& t) { t.Sh("truncate -s 33792 disk.raw"); }, Normal, 1, "disk_too_small"},
        Refusal{"GptEndsPastAShrunkDisk", [](ApplyTest& t) { t.Sh("truncate -s 4M disk.raw"); }, Normal, 1, "outside_usable"},
        Refusal{"UndoFileExists", [](ApplyTest& t) { t.Sh("echo keep > disk.undo"); }, Normal, 1, "已存在"},
        Refusal{"NoTerminalWithoutYes", nullptr, {"dump.img-Fix", "disk.raw", "--undo", "disk.undo"}, 1, "--yes"},
        Refusal{"DiskIsAFolder", [](ApplyTest& t) { t.Sh("mkdir folder"); }, {"dump.img-Fix", "folder", "--undo", "disk.undo", "--yes", "--force"}, 2, "无法打开磁盘"},
        Refusal{"DiskMissing", nullptr, {"dump.img-Fix", "missing.raw", "--undo", "disk.undo", "--yes", "--force"}, 2, "无法打开磁盘"},
        Refusal{"FixImageMissing", nullptr, {"missing-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"}, 2, "无法打开"}),
    [](const auto& info) { return std::string(info.param.title); });

// On a terminal without --yes, apply shows what it will write and goes on only after a typed "yes".
TEST_F(ApplyTest, AsksOnATerminal) {
    if (test::Shell("command -v script") != 0) GTEST_SKIP() << "script (package bsdutils) is not installed";
    for (const std::string answer : {"no", "y", "yes"}) {
        SCOPED_TRACE(answer);
        std::string out;
        // Asked twice: once for the change to the disk's intact table, once for the write.
        const int status = Sh("(sleep 0.5; printf '" + answer + "\\n'; sleep 0.5; printf '" + answer + "\\n') | script -qec '" + GPTMEND_CLI +
                                  " apply dump.img-Fix disk.raw --undo disk.undo' /dev/null",
                              &out);
        EXPECT_TRUE(Has(out, "磁盘：disk.raw，16777216 字节（16.0 MiB）")) << out;
        EXPECT_TRUE(Has(out, "LBA 2048–6143")) << out;
        EXPECT_EQ(status, answer == "yes" ? 0 : 1) << out;
        EXPECT_EQ(Disk() == original, answer != "yes");
        EXPECT_EQ(std::filesystem::exists(dir / "disk.undo"), answer == "yes");
    }
}

TEST_F(ApplyTest, UndoRefusesAnotherDiskAndADamagedFile) {
    ASSERT_EQ(Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"}).status, 0);
    const Bytes applied = Disk();

    ASSERT_EQ(Sh("truncate -s 8M other.raw"), 0);
    const Result other = Run({"undo", "disk.undo", "other.raw", "--yes"});
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(Has(other.err, "不是同一块磁盘")) << other.err;
    EXPECT_EQ(Disk("other.raw"), Bytes(8 << 20, 0));

    ASSERT_EQ(Sh("cp disk.undo damaged.undo && printf 'X' | dd of=damaged.undo bs=1 seek=3000 conv=notrunc status=none"), 0);
    const Result damaged = Run({"undo", "damaged.undo", "disk.raw", "--yes"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(Has(damaged.err, "已损坏")) << damaged.err;
    ASSERT_EQ(Sh("head -c 100 disk.undo > short.undo"), 0);
    EXPECT_EQ(Run({"undo", "short.undo", "disk.raw", "--yes"}).status, 1);
    EXPECT_EQ(Run({"undo", "disk.undo", "disk.raw"}).status, 1) << "no terminal, no --yes";
    EXPECT_EQ(Run({"undo", "missing.undo", "disk.raw", "--yes"}).status, 2);
    EXPECT_EQ(Disk(), applied);
}

// undo reads an image with the sector size of the disk its undo file was saved from, never with a
// guess from what the image holds now (here nothing: with both headers gone it would read as 512).
TEST_F(ApplyTest, UndoReadsAnImageWithTheUndoFilesSectorSize) {
    ASSERT_EQ(Sh("rm disk.raw && truncate -s 16M disk.raw"), 0);
    const Bytes blank = Disk();
    const Result apply = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--sector-size", "4096"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    ASSERT_EQ(Sh("dd if=/dev/zero of=disk.raw bs=4096 seek=1 count=1 conv=notrunc status=none && "
                 "dd if=/dev/zero of=disk.raw bs=4096 seek=4095 count=1 conv=notrunc status=none"), 0);
    const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes", "--force"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Disk(), blank);
}

// A device error or a crash at either write or either flush leaves a disk that undo restores; the
// message names the step that failed.
TEST_F(ApplyTest, FailuresAndCrashesBetweenTheWritesAreUndone) {
    const struct {
        const char* title;
        const char* op;  // the failing call
        int after;       // such calls on the disk let through before the failure
        bool kill;
        const char* says;
    } cases[] = {{"EIO on the backup", "pwrite", 0, false, "写入备份GPT失败"},
                 {"EIO on the primary", "pwrite", 1, false, "写入主GPT失败"},
                 {"EIO flushing the backup", "fsync_matching", 0, false, "把备份GPT刷新到磁盘失败"},
                 {"EIO flushing the primary", "fsync_matching", 1, false, "把主GPT刷新到磁盘失败"},
                 {"killed at the backup", "pwrite", 0, true, ""},
                 {"killed at the primary", "pwrite", 1, true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove(dir / "disk.undo");
        const Result r = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"},
                             test::Failing(c.op, EIO,
                                           {{"FAILSHIM_MATCH", "disk.raw"},
                                            {"FAILSHIM_AFTER", std::to_string(c.after)},
                                            {"FAILSHIM_KILL", c.kill ? "1" : "0"}}));
        if (c.kill) {
            EXPECT_EQ(r.signal, SIGKILL);
        } else {
            EXPECT_EQ(r.status, 1);
            // The backup is written first: while the primary is the old one, a crash leaves a disk
            // that reads as before.
            EXPECT_TRUE(Has(r.err, c.says)) << r.err;
            EXPECT_FALSE(Has(r.err, "读回的内容与写入的不同")) << r.err;
            EXPECT_TRUE(Has(r.err, "gptmend-cli undo")) << r.err;
        }
        const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(Disk(), original);
    }
}

// An undo file that can't show where it was made (the first version; the second without the CRCs of
// what was written) is a file anyone could make up: run as root it would write chosen bytes over the
// start of any file of the same size. Without --force it is refused and the file keeps every byte.
TEST_F(ApplyTest, UndoRefusesFilesThatProveNothingWithoutForce) {
    const std::uint64_t size = DiskSectors * SectorSize;
    Bytes other(size);
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint8_t>(i * 7 + 3);
    test::WriteBytes(dir / "other.raw", other);
    const GptGeometry g{SectorSize, DiskSectors};
    // The second version, as EncodeUndo writes it, with no serial and no CRCs of what was written.
    UndoRecord forged;
    forged.disk = {size, SectorSize, ""};
    forged.head.assign(g.HeadSectors() * SectorSize, 'H');
    // The disk's own boot code: a file with other boot code is refused whatever it proves.
    std::copy_n(other.begin(), MbrBootCodeBytes, forged.head.begin());
    forged.tailLba = g.BackupArrayLba();
    forged.tail.assign(g.TailSectors() * SectorSize, 'T');
    test::WriteBytes(dir / "v2.undo", EncodeUndo(forged));
    // The first version: a 40-byte header, LBA 0-33, the last 33 sectors, a CRC-32 over all.
    Bytes v1(40 + 67 * SectorSize, 'V');
    std::memcpy(v1.data(), "GPTMUNDO", 8);
    Store32(&v1[8], 1);
    Store32(&v1[12], SectorSize);
    Store64(&v1[16], size);
    Store32(&v1[24], 34);
    Store64(&v1[28], DiskSectors - 33);
    Store32(&v1[36], 33);
    std::copy_n(other.begin(), MbrBootCodeBytes, v1.begin() + 40);
    v1.resize(v1.size() + 4);
    Store32(&v1[v1.size() - 4], CalcCRC32({v1.data(), v1.size() - 4}));
    test::WriteBytes(dir / "v1.undo", v1);

    for (const char* file : {"v1.undo", "v2.undo"}) {
        SCOPED_TRACE(file);
        const Result r = Run({"undo", file, "other.raw", "--yes"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Has(r.err, "undo_unverified")) << r.err;
        EXPECT_TRUE(Has(r.err, "--force")) << r.err;
        EXPECT_EQ(Disk("other.raw"), other);
    }
    // Whoever knows the file is right says so.
    const Result forced = Run({"undo", "v1.undo", "other.raw", "--yes", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(Disk("other.raw")[0], other[0]);
    EXPECT_EQ(Disk("other.raw")[512], 'V');
}

// Run as root, undo takes without --force only the files that root's own writes signed with the
// machine's key: the serial and the CRCs a file carries are no secret, and a file made up with them
// (here from a genuine one, its tail replaced by chosen bytes) is refused, as is one that borrows
// another file's signature; --force takes them, after saying what that means. Whatever signs it, a
// file whose boot code is not the disk's now is refused, --force or not. The genuine file puts the
// disk back byte for byte.
TEST_F(ApplyTest, RootUndoesWithoutForceOnlyWhatItSigned) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"}).status, 0);
    const Bytes applied = Disk();
    const auto genuine = DecodeUndo(test::ReadBytes(dir / "disk.undo"));
    ASSERT_TRUE(genuine);
    ASSERT_TRUE(genuine->signature) << "root's undo files are signed";
    EXPECT_TRUE(UndoSignatureHolds(*genuine));
    const auto key = MachineUndoKey(false);
    ASSERT_TRUE(key);

    const test::MadeUpUndos madeUp = test::MakeUpUndos(*genuine, *key);
    const struct {
        const char* file;
        const UndoRecord& record;
        const char* refused;
        bool forceWrites;
    } cases[] = {
        {"forged.undo", madeUp.forged, "[undo_signature]", true},
        {"borrowed.undo", madeUp.borrowed, "[undo_signature]", true},
        {"boot-code.undo", madeUp.bootCode, "[boot_code]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::WriteBytes(dir / c.file, EncodeUndo(c.record));
        const Result refused = Run({"undo", c.file, "disk.raw", "--yes"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(Has(refused.err, c.refused)) << refused.err;
        EXPECT_EQ(Disk(), applied);
        const Result forced = Run({"undo", c.file, "disk.raw", "--yes", "--force", "--undo", std::string(c.file) + ".before"});
        if (c.forceWrites) {
            EXPECT_EQ(forced.status, 0) << forced.err;
            EXPECT_TRUE(Has(forced.err, "无法证明它来自 gptmend 的写入")) << forced.err;
            EXPECT_TRUE(Has(forced.err, "任意内容写到磁盘开头和末尾的扇区上")) << forced.err;
            EXPECT_EQ(Disk()[applied.size() - 1], 'T');
            test::WriteBytes(dir / "disk.raw", applied);
        } else {
            EXPECT_EQ(forced.status, 1);
            EXPECT_TRUE(Has(forced.err, c.refused)) << forced.err;
            EXPECT_EQ(Disk(), applied);
        }
    }
    const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Disk(), original);
}

// An ordinary user's undo files, made on an image file of their own, carry no signature (the user
// can't read root's key) and need none: undo as that user puts the image back byte for byte. Root
// takes such a file only with --force.
TEST_F(ApplyTest, AnOrdinaryUsersUndoOnTheirOwnImage) {
    if (::geteuid() != 0 || test::Shell("command -v setpriv") != 0) GTEST_SKIP() << "needs root (to become nobody) and setpriv";
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(Sh("chown 65534:65534 disk.raw dump.img-Fix"), 0);
    const auto asNobody = [&](const std::string& args, std::string* out) {
        return Sh("setpriv --reuid=65534 --regid=65534 --clear-groups '" GPTMEND_CLI "' " + args + " 2>&1", out);
    };
    std::string out;
    if (asNobody("--version", &out) != 0) GTEST_SKIP() << "nobody can't run gptmend-cli here: " << out;
    ASSERT_EQ(asNobody("apply dump.img-Fix disk.raw --undo user.undo --yes --force", &out), 0) << out;
    const auto record = DecodeUndo(test::ReadBytes(dir / "user.undo"));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->signature);
    const Bytes applied = Disk();
    const Result root = Run({"undo", "user.undo", "disk.raw", "--yes"});
    EXPECT_EQ(root.status, 1);
    EXPECT_TRUE(Has(root.err, "[undo_signature]")) << root.err;
    EXPECT_EQ(Disk(), applied);
    EXPECT_EQ(asNobody("undo user.undo disk.raw --yes", &out), 0) << out;
    EXPECT_EQ(Disk(), original);
}

// Undo files hold what a disk held: only their owner may read them, whatever the umask.
TEST_F(ApplyTest, UndoFilesAreTheOwnersOnlyUnderAnyUmask) {
    const mode_t previous = ::umask(0);
    const Result apply = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"});
    const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
    ::umask(previous);
    ASSERT_EQ(apply.status, 0) << apply.err;
    ASSERT_EQ(undo.status, 0) << undo.err;
    for (const char* file : {"disk.undo", "disk.undo.before-undo"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_EQ(Disk(), original);
}

// After --, every argument is a file, even one that starts with '-'.
TEST_F(ApplyTest, DoubleDashEndsTheOptions) {
    std::filesystem::rename(dir / "disk.raw", dir / "-disk.raw");
    const Result apply = Run({"apply", "--undo", "-disk.undo", "--yes", "--force", "--", "dump.img-Fix", "-disk.raw"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(SgdiskPartitions("./-disk.raw"), RowLbas(rows));
    const Result undo = Run({"undo", "--yes", "--", "-disk.undo", "-disk.raw"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Disk("-disk.raw"), original);
    EXPECT_EQ(Run({"verify", "--", "-disk.raw"}).status, Run({"verify", "./-disk.raw"}).status);
}

// A disk named by a symbolic link is refused: the name may have been swapped for a link to another
// disk or file between choosing it and opening it, and the link's target keeps every byte.
TEST_F(ApplyTest, ADiskNamedByALinkIsRefused) {
    ASSERT_EQ(::symlink("disk.raw", (dir / "link.raw").c_str()), 0);
    const Result r = Run({"apply", "dump.img-Fix", "link.raw", "--undo", "disk.undo", "--yes", "--force"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "符号链接")) << r.err;
    EXPECT_EQ(Disk(), original);
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.undo"));
}

// A SIGTERM, SIGHUP, SIGINT, SIGQUIT or SIGXCPU that comes between the backup and the primary waits
// until both are written: the program then ends by it, the disk holds the whole new table, and undo
// puts it back.
TEST_F(ApplyTest, ASignalBetweenTheWritesWaitsForTheLast) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGXCPU}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(dir / "disk.undo");
        const Result r = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"},
                             test::Failing("pwrite", 0,
                                           {{"FAILSHIM_MATCH", "disk.raw"},
                                            {"FAILSHIM_AFTER", "1"},
                                            {"FAILSHIM_SIGNAL", std::to_string(signal)}}));
        EXPECT_EQ(r.signal, signal) << r.err;
        EXPECT_EQ(SgdiskComplaints("disk.raw"), "");
        EXPECT_EQ(SgdiskPartitions("disk.raw"), RowLbas(rows));
        const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(Disk(), original);
        std::filesystem::remove(dir / "disk.undo.before-undo");
    }
}

// As root: the same on a loop device, and a disk that is mounted or backs a loop device is refused.
TEST_F(ApplyTest, LoopDevices) {
    if (::geteuid() != 0 || test::Shell("command -v losetup") != 0) GTEST_SKIP() << "needs root and losetup";
    std::string loop;
    if (Sh("losetup -f --show disk.raw", &loop) != 0) GTEST_SKIP() << "no loop device: " << loop;
    loop.erase(loop.find_last_not_of('\n') + 1);
    const Result busy = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_TRUE(Has(busy.err, loop)) << busy.err;

    const Result apply = Run({"apply", "dump.img-Fix", loop, "--undo", "disk.undo", "--yes", "--force"});
    EXPECT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(SgdiskComplaints(loop), "");
    EXPECT_EQ(SgdiskPartitions(loop), RowLbas(rows));
    EXPECT_EQ(Run({"undo", "disk.undo", loop, "--yes"}).status, 0);
    Sh("losetup -d " + loop);
    EXPECT_EQ(Disk(), original);

    // A mounted file system on the whole device.
    ASSERT_EQ(Sh("truncate -s 16M fs.raw && mkfs.ext4 -q -F fs.raw && mkdir mnt"), 0);
    std::string fsLoop;
    ASSERT_EQ(Sh("losetup -f --show fs.raw", &fsLoop), 0);
    fsLoop.erase(fsLoop.find_last_not_of('\n') + 1);
    if (::mount(fsLoop.c_str(), (dir / "mnt").c_str(), "ext4", MS_RDONLY, nullptr) == 0) {
        const Bytes before = Disk("fs.raw");
        const Result mounted = Run({"apply", "dump.img-Fix", fsLoop, "--undo", "fs.undo", "--yes"});
        EXPECT_EQ(mounted.status, 1);
        EXPECT_TRUE(Has(mounted.err, "正在使用")) << mounted.err;
        ::umount((dir / "mnt").c_str());
        EXPECT_EQ(Disk("fs.raw"), before);
    }
    Sh("losetup -d " + fsLoop);
}

}  // namespace
}  // namespace gptmend
