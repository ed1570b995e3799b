// recover on real disks: a sparse image partitioned by sgdisk whose partitions hold real filesystems
// with a file in each, damaged as disks get damaged, then recovered. Each recovery is checked against
// the table before the damage (numbers, LBAs, types, unique GUIDs, names), by GPT fdisk's verify, by the
// files' contents, and by an undo that puts back exactly the damaged disk.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>

#include "CliRun.h"
#include "Fixtures.h"
#include "gpt/Layout.h"

namespace gptmend {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Cli;
using test::Has;
using test::Result;

// The disk: an ESP (FAT with an EFI folder), an NTFS data partition, an ext4 root and, after a hole
// in the table (entry 4 unused), swap as partition 5. Each holds a file named h.txt whose text names
// it; swap holds none.
struct Part {
    int number;
    std::uint64_t first;
    std::uint64_t mib;
    const char* code;     // sgdisk's type code
    const char* name;
    const char* make;     // makes the filesystem in p (with h.txt from the folder d)
    const char* read;     // prints h.txt of the filesystem in p; nullptr for swap
    const char* typeGuid; // the type recover gives the filesystem when no table survives
};

const Part Parts[] = {
    {1, 2048, 16, "EF00", "EFI system partition",
     "mkfs.vfat -F 16 -n ESP p && mmd -i p ::/EFI ::/EFI/BOOT && mcopy -i p d/h.txt ::/EFI/BOOT/h.txt",
     "mtype -i p ::/EFI/BOOT/h.txt", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {2, 34816, 16, "0700", "WINDATA", "mkntfs -q -F -Q -L WINDATA p && ntfscp p d/h.txt /h.txt", "ntfscat p /h.txt",
     "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    {3, 67584, 24, "8300", "root", "mkfs.ext4 -q -L root -d d p", "debugfs -R 'cat /h.txt' p 2>&1 | grep -v '^debugfs [0-9]'",
     "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {5, 116736, 8, "8200", "", "mkswap p", nullptr, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
};
constexpr std::uint64_t DiskMiB = 80;
constexpr std::uint64_t DiskSectors = DiskMiB * 2048;

std::uint64_t LastOf(const Part& p) { return p.first + p.mib * 2048 - 1; }

bool ToolsPresent() {
    return test::Shell("command -v sgdisk mkfs.vfat mmd mcopy mtype mkntfs ntfscp ntfscat mkfs.ext4 debugfs mkswap") == 0;
}

class RecoverTest : public ::testing::Test {
public:
    // Made once: the disk with its filesystems and files. Each test works on a sparse copy.
    static void SetUpTestSuite() {
        if (!ToolsPresent()) return;
        built = new test::TempDir;
        const auto sh = [](const std::string& command) {
            std::string out;
            const int status = test::Shell("cd '" + built->path().string() + "' && " + command, &out);
            if (status != 0) ADD_FAILURE() << command << "\n" << out;
        };
        std::string sgdisk = "sgdisk -a 1";
        for (const Part& p : Parts) {
            const std::string n = std::to_string(p.number);
            sgdisk += " -n " + n + ":" + std::to_string(p.first) + ":" + std::to_string(LastOf(p)) + " -t " + n + ":" + p.code;
            if (*p.name) sgdisk += " -c '" + n + ":" + p.name + "'";
        }
        sh("truncate -s " + std::to_string(DiskMiB) + "M disk.raw && " + sgdisk + " disk.raw >/dev/null && mkdir d");
        for (const Part& p : Parts) {
            sh("rm -f p && printf 'partition " + std::to_string(p.number) + "\\n' > d/h.txt && truncate -s " +
               std::to_string(p.mib) + "M p && (" + p.make + ") >/dev/null 2>&1 && dd if=p of=disk.raw bs=512 seek=" +
               std::to_string(p.first) + " conv=notrunc,sparse status=none");
        }
    }
    static void TearDownTestSuite() {
        delete built;
        built = nullptr;
    }
    void SetUp() override {
        if (!built) GTEST_SKIP() << "sgdisk, mtools, ntfs-3g, e2fsprogs or dosfstools is missing";
        ASSERT_EQ(Sh("cp --sparse=always '" + (built->path() / "disk.raw").string() + "' disk.raw"), 0);
        before = Table();
    }
    int Sh(const std::string& command, std::string* output = nullptr) {
        return test::Shell("cd '" + dir.path().string() + "' && " + command, output);
    }
    Result Run(const std::vector<std::string>& args) { return Cli(args, dir.path()); }
    Bytes Disk(const std::string& name = "disk.raw") { return test::ReadBytes(dir / name); }

    // What GPT fdisk says of the table: its listing without the file's name and each partition's
    // details (type, unique GUID, LBAs, attributes, name).
    std::string Table(const std::string& disk = "disk.raw") {
        std::string out;
        Sh("sgdisk -p " + disk + " | tail -n +2 && for n in $(sgdisk -p " + disk +
               " | awk '/^ +[0-9]+ /{print $1}'); do sgdisk -i $n " + disk + "; done",
           &out);
        return out;
    }
    // GPT fdisk's verdict; empty when it finds nothing to complain of.
    std::string SgdiskComplaints(const std::string& disk = "disk.raw") {
        std::string out;
        Sh("sgdisk -v " + disk, &out);
        const bool clean = Has(out, "No problems found") && !Has(out, "Caution") && !Has(out, "Warning") && !Has(out, "corrupt MBR");
        return clean ? "" : out;
    }
    // A partition's line of `sgdisk -i`: "Partition GUID code: ...", "First sector: ..." and so on.
    std::string Field(int number, const std::string& field) {
        std::string out;
        Sh("sgdisk -i " + std::to_string(number) + " disk.raw | grep '^" + field + "'", &out);
        return out;
    }
    // Reads each partition's file through the filesystem found where the table now says it is.
    void ExpectFilesIntact(const std::map<int, int>& numberOf = {}) {
        for (const Part& p : Parts) {
            if (!p.read) continue;
            const int n = numberOf.count(p.number) ? numberOf.at(p.number) : p.number;
            std::string out;
            const std::string cut = "set -- $(sgdisk -i " + std::to_string(n) +
                                    " disk.raw | awk '/^First sector|^Last sector/{print $3}') && "
                                    "dd if=disk.raw of=p bs=512 skip=$1 count=$(($2 - $1 + 1)) status=none && ";
            EXPECT_EQ(Sh(cut + p.read, &out), 0) << out;
            EXPECT_EQ(out, "partition " + std::to_string(p.number) + "\n") << "partition " << n;
        }
    }
    // Recovers; then checks GPT fdisk's verify and that undo puts back exactly the damaged disk.
    Result RecoverAndCheck(std::vector<std::string> more = {}) {
        const Bytes damaged = Disk();
        std::vector<std::string> args{"recover", "disk.raw", "--undo", "disk.undo", "--yes"};
        args.insert(args.end(), more.begin(), more.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(SgdiskComplaints(), "");
        recovered = Table();
        const Bytes written = Disk();
        EXPECT_EQ(Sh("cp --sparse=always disk.raw recovered.raw"), 0);
        const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_TRUE(Disk() == damaged) << "undo did not put back the damaged disk";
        Sh("cp --sparse=always recovered.raw disk.raw");
        EXPECT_TRUE(Disk() == written);
        return r;
    }
    void Zero(std::uint64_t lba, std::uint64_t sectors) {
        ASSERT_EQ(Sh("dd if=/dev/zero of=disk.raw bs=512 seek=" + std::to_string(lba) + " count=" + std::to_string(sectors) +
                     " conv=notrunc status=none"),
                  0);
    }

    static test::TempDir* built;
    test::TempDir dir;
    std::string before;     // the table before the damage
    std::string recovered;  // the table after recover
};

test::TempDir* RecoverTest::built = nullptr;

// Damage that leaves one table intact: recover brings back that table exactly.
struct Damage {
    const char* title;
    std::function<void(RecoverTest&)> apply;
};

class RecoverDamageTest : public RecoverTest, public ::testing::WithParamInterface<Damage> {};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.title; }

TEST_P(RecoverDamageTest, BringsBackTheTableExactly) {
    GetParam().apply(*this);
    RecoverAndCheck();
    EXPECT_EQ(recovered, before);
    ExpectFilesIntact();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverDamageTest,
    ::testing::Values(
        // An image written to the wrong disk: its first MiB is gone, the backup GPT at the end is not.
        Damage{"FirstMiBZeroed", [](RecoverTest& t) { t.Zero(0, 2048); }},
        Damage{"PrimaryTableZeroed", [](RecoverTest& t) { t.Zero(1, 33); }},
        // A protective MBR is written anew; GPT fdisk complains without one.
        Damage{"Lba0Zeroed", [](RecoverTest& t) { t.Zero(0, 1); }},
        // One flipped bit in the primary's copy of partition 3's last LBA: its checksum no longer
        // holds, and the backup still has the right value.
        Damage{"OneByteOfAnEntry", [](RecoverTest& t) {
                   ASSERT_EQ(t.Sh("printf '\\x01' | dd of=disk.raw bs=1 seek=$((1024 + 2 * 128 + 41)) conv=notrunc status=none"), 0);
               }},
        // The backup lost: the primary is intact and stays as it is.
        Damage{"BackupZeroed", [](RecoverTest& t) { t.Zero(DiskSectors - 2048, 2048); }}),
    [](const auto& info) { return std::string(info.param.title); });

// Both tables wiped: the filesystems tell where each partition was and what it is.
TEST_F(RecoverTest, BothEndsZeroedTheFilesystemsComeBackAtTheirExactLbas) {
    Zero(0, 2048);
    Zero(DiskSectors - 2048, 2048);
    const Result r = RecoverAndCheck();
    // Numbered in disk order: the swap partition, number 5 before, is now 4.
    const std::map<int, int> numberOf{{1, 1}, {2, 2}, {3, 3}, {5, 4}};
    for (const Part& p : Parts) {
        SCOPED_TRACE(p.number);
        const int n = numberOf.at(p.number);
        EXPECT_TRUE(Has(Field(n, "Partition GUID code"), p.typeGuid)) << Field(n, "Partition GUID code");
        EXPECT_TRUE(Has(Field(n, "First sector"), "First sector: " + std::to_string(p.first) + " ")) << r.err;
        EXPECT_TRUE(Has(Field(n, "Last sector"), "Last sector: " + std::to_string(LastOf(p)) + " ")) << r.err;
    }
    EXPECT_TRUE(Has(Field(1, "Partition name"), "EFI system partition"));
    ExpectFilesIntact(numberOf);
}

// A new, empty GPT written over a data disk: both copies are intact and empty. Adding the partitions
// in their free space changes none of their rows, so no --force is needed.
TEST_F(RecoverTest, AnEmptyGptWrittenOverTheDiskGetsThePartitionsBack) {
    ASSERT_EQ(Sh("sgdisk -o disk.raw >/dev/null"), 0);
    RecoverAndCheck();
    EXPECT_TRUE(Has(Field(1, "Partition GUID code"), Parts[0].typeGuid));
    EXPECT_TRUE(Has(Field(4, "Partition GUID code"), Parts[3].typeGuid));
    ExpectFilesIntact({{1, 1}, {2, 2}, {3, 3}, {5, 4}});
}

// A clone to a bigger disk: the backup is written at the new end, every partition as it was.
TEST_F(RecoverTest, ACloneToABiggerDiskGetsItsBackupAtTheEnd) {
    ASSERT_EQ(Sh("truncate -s " + std::to_string(2 * DiskMiB) + "M disk.raw"), 0);
    RecoverAndCheck();
    std::string out;
    Sh("sgdisk -p disk.raw | grep 'last usable sector'", &out);
    EXPECT_TRUE(Has(out, "last usable sector is " + std::to_string(2 * DiskSectors - 34))) << out;
    ExpectFilesIntact();
}

// Replacing an intact table that differs is deliberate: --yes alone refuses, --force writes.
TEST_F(RecoverTest, ChangingAnIntactTableNeedsForce) {
    Result find = Run({"find", "disk.raw", "--json"});
    ASSERT_EQ(find.status, 0) << find.err;
    // The plan without its last row (the swap partition).
    const std::size_t last = find.out.rfind("{");
    std::string plan = find.out.substr(0, find.out.rfind(",", last)) + "\n    ]\n}\n";
    std::ofstream(dir / "plan.json") << plan;
    const Bytes intact = Disk();
    const Result refused = Run({"recover", "disk.raw", "--undo", "disk.undo", "--plan", "plan.json", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "intact_table")) << refused.err;
    EXPECT_TRUE(Has(refused.err, "写入后：删除")) << refused.err;
    EXPECT_TRUE(Disk() == intact);
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.undo"));

    const Result forced = Run({"recover", "disk.raw", "--undo", "disk.undo", "--plan", "plan.json", "--yes", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    std::string out;
    Sh("sgdisk -p disk.raw | awk '/^ +[0-9]+ /{print $1}' | tr '\\n' ' '", &out);
    EXPECT_EQ(out, "1 2 3 ");
}

// An undo file is for the disk as it was written: a disk changed since is refused unless --force,
// and what undo overwrites is saved first.
TEST_F(RecoverTest, UndoRefusesADiskThatChangedSince) {
    Zero(0, 2048);
    const Bytes damaged = Disk();
    ASSERT_EQ(Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes"}).status, 0);
    ASSERT_EQ(Sh("sgdisk -n 4:133120:+1M disk.raw >/dev/null"), 0);
    const Bytes changed = Disk();
    const Result refused = Run({"undo", "disk.undo", "disk.raw", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "disk_changed")) << refused.err;
    EXPECT_TRUE(Disk() == changed);

    const Result forced = Run({"undo", "disk.undo", "disk.raw", "--yes", "--force", "--undo", "changed.undo"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Disk() == damaged);
    // ... and that too can be undone.
    EXPECT_EQ(Run({"undo", "changed.undo", "disk.raw", "--yes"}).status, 0);
    EXPECT_TRUE(Disk() == changed);
}

// The dump path, by hand: a table with a hole, a zeroed LBA 0 and a wrong MyLBA in the dump. Every
// partition survives the rebuild, and the disk gets a protective MBR and a header whose layout fields
// are computed.
TEST_F(RecoverTest, TheDumpPathKeepsEveryPartitionAndComputesTheLayout) {
    ASSERT_EQ(Sh("sgdisk -d 2 disk.raw >/dev/null && dd if=/dev/zero of=disk.raw bs=512 count=1 conv=notrunc status=none && "
                 "dd if=disk.raw of=dump.img bs=512 count=34 status=none && "
                 "printf '\\005' | dd of=dump.img bs=1 seek=$((512 + 24)) conv=notrunc status=none"),
              0);
    const Result repair = Run({"repair", "dump.img"});
    ASSERT_EQ(repair.status, 0) << repair.err;
    const Result apply = Run({"apply", "dump.img-Fix", "disk.raw", "--undo", "disk.undo", "--yes", "--force"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    std::string lbas;
    Sh("sgdisk -p disk.raw | awk '/^ +[0-9]+ /{print $2 \"-\" $3}' | tr '\\n' ' '", &lbas);
    EXPECT_EQ(lbas, "2048-34815 67584-116735 116736-133119 ");
    const Bytes disk = Disk();
    EXPECT_EQ(Load64(disk.data() + HeaderOffset + MyLbaField), 1u);
    EXPECT_EQ(disk[MbrPartitionOffset + MbrTypeField], ProtectiveMbrType);
}

// A filesystem where the GPT's own sectors go: writing a table would overwrite its data, so recover
// refuses, --force or not, and the disk stays as it was to the byte.
TEST_F(RecoverTest, AFilesystemWhereTheGptGoesIsRefused) {
    const struct {
        const char* title;
        const char* make;  // makes x.raw
        const char* code;
        const char* says;
    } cases[] = {
        {"a stick formatted without a table",
         "truncate -s 64M x.raw && mkfs.vfat -F 32 -n STICK x.raw && echo hi > h.txt && mcopy -i x.raw h.txt ::/h.txt",
         "no_partition_table", "写入GPT会覆盖它的 LBA 0–33"},
        // An old DOS disk whose last partition runs to the last sector, its MBR erased.
        {"an ext4 to the disk's last sector",
         "truncate -s 64M x.raw && printf '2048,,83\\n' | sfdisk -q x.raw && truncate -s 63M e && mkfs.ext4 -q -L tail e && "
         "dd if=e of=x.raw bs=1M seek=1 conv=notrunc status=none && dd if=/dev/zero of=x.raw bs=512 count=1 conv=notrunc status=none",
         "gpt_over_data", "LBA 131039–131071（备份GPT分区表和表头）"},
        // A disk image cut to half its size: its primary table's second row runs past the new end.
        {"a table's row from a larger disk",
         "truncate -s 64M x.raw && sgdisk -n 1:2048:+16M -n 2:0:0 x.raw && truncate -s 32M x.raw", "past_end",
         "主GPT的分区 2（LBA 34816–131038"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::string out;
        ASSERT_EQ(Sh(std::string("rm -f x.raw e && (") + c.make + ") >/dev/null 2>&1", &out), 0) << out;
        const Bytes made = Disk("x.raw");
        for (const bool force : {false, true}) {
            std::vector<std::string> args{"recover", "x.raw", "--undo", "x.undo", "--yes"};
            if (force) args.push_back("--force");
            const Result r = Run(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(Has(r.err, std::string("[") + c.code + "]")) << r.err;
            EXPECT_TRUE(Has(r.err, c.says)) << r.err;
            EXPECT_TRUE(Disk("x.raw") == made);
            EXPECT_FALSE(std::filesystem::exists(dir / "x.undo"));
        }
    }
}

// A disk laid out by another system, tables lost: an ESP at LBA 40, an exFAT of exactly 128 MiB at
// 409640, neither on a 1 MiB boundary, and a FAT16 on one that ends 16 KiB short of its MiB. exFAT
// records its exact length and the ESP's start is on no boundary: both keep their own size; the
// short FAT reaches to its MiB.
TEST_F(RecoverTest, FatAndExfatEndWhereTheirVolumesSay) {
    ASSERT_EQ(Sh("rm -f disk.raw && truncate -s 400M disk.raw && "
                 "truncate -s 200M esp && mkfs.vfat -F 32 -n ESP esp >/dev/null && mmd -i esp ::/EFI && "
                 "dd if=esp of=disk.raw bs=512 seek=40 conv=notrunc status=none && "
                 "truncate -s 128M x && mkfs.exfat -L EXF x >/dev/null && dd if=x of=disk.raw bs=512 seek=409640 conv=notrunc status=none && "
                 "truncate -s $((16 * 1048576 - 16384)) f && mkfs.vfat -F 16 -n SHORT f >/dev/null && "
                 "dd if=f of=disk.raw bs=512 seek=673792 conv=notrunc status=none"),
              0);
    RecoverAndCheck({"--deep"});
    const struct {
        int number;
        const char* first;
        const char* last;
    } want[] = {{1, "40", "409639"}, {2, "409640", "671783"}, {3, "673792", "706559"}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.number);
        EXPECT_TRUE(Has(Field(w.number, "First sector"), std::string("First sector: ") + w.first + " ")) << recovered;
        EXPECT_TRUE(Has(Field(w.number, "Last sector"), std::string("Last sector: ") + w.last + " ")) << recovered;
    }
    EXPECT_TRUE(Has(Field(1, "Partition GUID code"), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
}

// A Windows laptop's disk, both tables lost: an ESP, the 16 MiB MSR Windows leaves empty, C: under
// BitLocker (the shared fixture, Windows' own volume: its first 33 MiB, the rest of its partition
// sparse) and the recovery partition holding the recovery environment. Each comes back as Windows made
// it: the MSR in its gap, C: sized from its metadata, the recovery partition typed with its attributes.
TEST_F(RecoverTest, AWindowsLaptopDiskComesBackAsWindowsMadeIt) {
    const std::filesystem::path bitlocker = GPTMEND_FIXTURES "/filesystems/util-linux/bitlocker-win7.img.xz";
    if (!std::filesystem::exists(bitlocker)) GTEST_SKIP() << "no fixture " << bitlocker;
    if (::geteuid() != 0 || test::Shell("command -v ntfs-3g && test -c /dev/fuse") != 0) GTEST_SKIP() << "needs root and ntfs-3g";
    struct Want {
        const char* first;
        const char* last;
        const char* code;
        const char* name;
        const char* attributes;
    };
    const Want want[] = {
        {"2048", "206847", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition", "0000000000000000"},
        {"206848", "239615", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved partition", "0000000000000000"},
        {"239616", "1251327", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition", "0000000000000000"},
        {"1251328", "2070527", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Basic data partition", "8000000000000001"},
    };
    std::string sgdisk = "sgdisk";
    for (int n = 1; n <= 4; ++n) {
        const Want& w = want[n - 1];
        const std::string k = std::to_string(n);
        sgdisk += " -n " + k + ":" + w.first + ":" + w.last + " -t " + k + ":" + w.code + " -c '" + k + ":" + w.name + "'";
    }
    std::string out;
    ASSERT_EQ(Sh("rm -f disk.raw && truncate -s 1G disk.raw && " + sgdisk + " -A 4:set:0 -A 4:set:63 disk.raw >/dev/null && "
                 "echo boot > b.txt && mkfs.vfat -F 32 -n ESP -C esp 102400 >/dev/null && mmd -i esp ::/EFI ::/EFI/Boot && "
                 "mcopy -i esp b.txt ::/EFI/Boot/b.txt && dd if=esp of=disk.raw bs=512 seek=2048 conv=notrunc status=none && "
                 "xz -dc '" + bitlocker.string() + "' > c && dd if=c of=disk.raw bs=512 seek=239616 conv=notrunc status=none && "
                 "truncate -s 400M re && mkntfs -q -F -Q -L Recovery re && mkdir m && ntfs-3g re m && mkdir -p m/Recovery/WindowsRE && "
                 "echo wim > m/Recovery/WindowsRE/winre.wim && umount m && "
                 "dd if=re of=disk.raw bs=512 seek=1251328 conv=notrunc,sparse status=none && rm esp re",
                 &out),
              0)
        << out;
    const std::string made = Table();
    for (int n = 1; n <= 4; ++n) ASSERT_TRUE(Has(Field(n, "Partition name"), want[n - 1].name)) << made;
    Zero(0, 2048);
    Zero(1024 * 2048 - 2048, 2048);

    RecoverAndCheck();
    EXPECT_TRUE(Has(Table(), "0C01") && !Has(Table(), "   5 ")) << recovered;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const Want& w = want[n - 1];
        EXPECT_TRUE(Has(Field(n, "First sector"), std::string("First sector: ") + w.first + " ")) << recovered;
        EXPECT_TRUE(Has(Field(n, "Last sector"), std::string("Last sector: ") + w.last + " ")) << recovered;
        EXPECT_TRUE(Has(Field(n, "Partition GUID code"), w.code)) << recovered;
        EXPECT_TRUE(Has(Field(n, "Partition name"), std::string("'") + w.name + "'")) << recovered;
        EXPECT_TRUE(Has(Field(n, "Attribute flags"), w.attributes)) << recovered;
    }
    // What each held is where the table now says: the ESP's file, C:'s encrypted volume byte for
    // byte, the recovery environment.
    EXPECT_EQ(Sh("dd if=disk.raw of=p bs=512 skip=2048 count=204800 status=none && mtype -i p ::/EFI/Boot/b.txt", &out), 0);
    EXPECT_EQ(out, "boot\n");
    EXPECT_EQ(Sh("dd if=disk.raw bs=512 skip=239616 count=1011712 status=none | cmp -n $(stat -c %s c) - c", &out), 0) << out;
    EXPECT_EQ(Sh("dd if=disk.raw of=p bs=512 skip=1251328 count=819200 status=none && ntfscat p /Recovery/WindowsRE/winre.wim", &out), 0);
    EXPECT_EQ(out, "wim\n");
}

// The layout macOS makes (an ESP at LBA 40 whose FAT ends 64 sectors short, the next partition at
// 409640; an ext4 stands in for APFS) and a FAT16 16 KiB short of its MiB, both tables lost: the quick
// search finds them all, and recover, and recover --plan with find's own unedited JSON, write the same
// table, each FAT reaching to where its partition ended.
TEST_F(RecoverTest, OneTableForEveryRoute) {
    ASSERT_EQ(Sh("rm -f disk.raw && truncate -s 400M disk.raw && echo hi > h.txt && "
                 "mkfs.vfat -F 32 -n EFI -C esp 204781 >/dev/null && mmd -i esp ::/EFI && mcopy -i esp h.txt ::/EFI/h.txt && "
                 "dd if=esp of=disk.raw bs=512 seek=40 conv=notrunc status=none && "
                 "truncate -s 128M x && mkfs.ext4 -q -L mac x && dd if=x of=disk.raw bs=512 seek=409640 conv=notrunc,sparse status=none && "
                 "truncate -s $((16 * 1048576 - 16384)) f && mkfs.vfat -F 16 -n SHORT f >/dev/null && mcopy -i f h.txt ::/h.txt && "
                 "dd if=f of=disk.raw bs=512 seek=673792 conv=notrunc status=none && rm esp x f"),
              0);
    const Result find = Run({"find", "disk.raw", "--json"});
    ASSERT_EQ(find.status, 0) << find.err;
    std::ofstream(dir / "plan.json") << find.out;
    EXPECT_TRUE(Has(find.out, "\"last_lba\": \"409639\"")) << find.out;
    EXPECT_TRUE(Has(find.err, "紧随其后的分区之前")) << find.err;
    ASSERT_EQ(Sh("cp --sparse=always disk.raw planned.raw"), 0);

    RecoverAndCheck();
    const std::string layout = "sgdisk -p disk.raw | awk '/^ +[0-9]+ /{print $1, $2, $3, $6}' | tr '\\n' ';'";
    std::string byRecover, byPlan;
    Sh(layout, &byRecover);
    EXPECT_EQ(byRecover, "1 40 409639 EF00;2 409640 671783 8300;3 673792 706559 0700;");

    ASSERT_EQ(Sh("cp --sparse=always planned.raw disk.raw"), 0);
    const Result planned = Run({"recover", "disk.raw", "--undo", "plan.undo", "--plan", "plan.json", "--yes"});
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    Sh(layout, &byPlan);
    EXPECT_EQ(byPlan, byRecover);
    std::string out;
    EXPECT_EQ(Sh("dd if=disk.raw of=p bs=512 skip=673792 count=32768 status=none && mtype -i p ::/h.txt", &out), 0);
    EXPECT_EQ(out, "hi\n");
}

TEST_F(RecoverTest, NothingFoundIsNoWrite) {
    ASSERT_EQ(Sh("truncate -s 0 disk.raw && truncate -s 16M disk.raw"), 0);
    const Result r = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "--deep")) << r.err;
    EXPECT_TRUE(Disk() == Bytes(16 << 20, 0));
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.undo"));
}

// A disk partitioned under one logical sector size and read under the other (a USB bridge that shows
// 4096-byte sectors, then a direct SATA port): the table is converted by byte offset, each partition
// keeping its number, type, unique GUID and name, and back again to the very table it was.
TEST_F(RecoverTest, ATableWrittenUnderTheOtherSectorSizeIsConverted) {
    RecoverAndCheck({"--sector-size", "4096"});
    // recover wrote a table of 4096-byte sectors: GPT fdisk reads image files in 512-byte ones, so the
    // table is read back through verify at 4096.
    const Result verify = Run({"verify", "disk.raw", "--sector-size", "4096", "--json"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    for (const Part& p : Parts) {
        SCOPED_TRACE(p.number);
        EXPECT_TRUE(Has(verify.out, "\"first_lba\": \"" + std::to_string(p.first / 8) + "\"")) << verify.out;
        EXPECT_TRUE(Has(verify.out, "\"last_lba\": \"" + std::to_string((LastOf(p) + 1) / 8 - 1) + "\"")) << verify.out;
        EXPECT_TRUE(Has(verify.out, "\"index\": " + std::to_string(p.number - 1))) << verify.out;
    }
    // And back: exactly the table it had, disk GUID included.
    Sh("cp --sparse=always recovered.raw disk.raw");
    const Result back = Run({"recover", "disk.raw", "--undo", "back.undo", "--yes", "--sector-size", "512"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Table(), before);
    EXPECT_EQ(SgdiskComplaints(), "");
    ExpectFilesIntact();

    // A partition that is no whole 4096-byte sectors is refused, never rounded.
    ASSERT_EQ(Sh("sgdisk -a 1 -d 5 -n 5:116737:133119 -t 5:8200 disk.raw >/dev/null"), 0);
    const Bytes odd = Disk();
    const Result refused = Run({"recover", "disk.raw", "--undo", "odd.undo", "--yes", "--sector-size", "4096"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "不会取整")) << refused.err;
    EXPECT_TRUE(Disk() == odd);
    EXPECT_FALSE(std::filesystem::exists(dir / "odd.undo"));
}

// As root, the same on loop devices: the disk as a 512-byte device and as a 4096-byte one, each
// table recovered from the other's; GPT fdisk on the device checks the result, and an undo file is
// refused on the device of the other sector size.
TEST_F(RecoverTest, LoopDevicesOfBothSectorSizes) {
    if (::geteuid() != 0 || test::Shell("command -v losetup") != 0) GTEST_SKIP() << "needs root and losetup";
    const auto attach = [this](int sectorSize) {
        std::string loop;
        EXPECT_EQ(Sh("losetup -f --show -b " + std::to_string(sectorSize) + " disk.raw", &loop), 0) << loop;
        loop.erase(loop.find_last_not_of('\n') + 1);
        return loop;
    };
    const auto partitions = [this](const std::string& loop) {
        std::string out;
        Sh("sgdisk -p " + loop + " | awk '/^ +[0-9]+ /{print $1, $2, $3, $NF}'", &out);
        return out;
    };
    std::string expected512;
    for (const int sectorSize : {4096, 512}) {
        SCOPED_TRACE(sectorSize);
        const std::string loop = attach(sectorSize);
        if (loop.empty()) return;
        // The first MiB lost as well, for good measure: the table comes from the other size's backup.
        Sh("dd if=/dev/zero of=" + loop + " bs=1M count=1 conv=fsync status=none");
        const Result r = Run({"recover", loop, "--undo", "loop" + std::to_string(sectorSize) + ".undo", "--yes"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string verify;
        Sh("sgdisk -v " + loop, &verify);
        EXPECT_TRUE(Has(verify, "No problems found") && !Has(verify, "Warning")) << verify;
        const std::string listed = partitions(loop);
        const std::uint64_t scale = sectorSize / 512;
        std::string want;
        for (const Part& p : Parts)
            want += std::to_string(p.number) + " " + std::to_string(p.first / scale) + " " +
                    std::to_string((LastOf(p) + 1) / scale - 1) + " " + (*p.name ? std::string(p.name).substr(std::string(p.name).rfind(' ') + 1) : "8200") + "\n";
        EXPECT_EQ(listed, want);
        Sh("losetup -d " + loop);
    }
    ExpectFilesIntact();
    // The undo file of the 4096-byte device is for that device only.
    const std::string loop = attach(512);
    const Bytes now = Disk();
    const Result other = Run({"undo", "loop4096.undo", loop, "--yes"});
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(Has(other.err, "sector_size")) << other.err;
    Sh("losetup -d " + loop);
    EXPECT_TRUE(Disk() == now);
}

}  // namespace
}  // namespace gptmend
