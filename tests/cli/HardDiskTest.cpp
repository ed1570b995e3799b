// find and recover on the hard cases of real disks: a disk that fails to read in places (the shim makes
// reads there fail, slowly, as a dying disk's do), two intact tables that disagree, a disk cloned
// to one twice its size whose primary is then lost, a disk after wipefs -a, and a live ISO written
// over a disk's start. The disk is a sparse image partitioned by sgdisk
// whose partitions hold real filesystems with a file in each; each recovery is checked by GPT fdisk,
// against the entries as they were, and by the files' contents.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unistd.h>

#include "CliRun.h"
#include "Fixtures.h"

namespace gptmend {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
using test::Cli;
using test::Has;
using test::Result;

struct Part {
    int number;
    std::uint64_t first;
    std::uint64_t mib;
    const char* code;  // sgdisk's type code
    const char* name;
    const char* make;  // makes the filesystem in p, with h.txt from the folder d
    const char* read;  // prints h.txt of the filesystem in p
};

constexpr std::uint64_t MiB = 2048;  // sectors
const Part Parts[] = {
    {1, 1 * MiB, 16, "8300", "root", "mkfs.ext4 -q -L root -d d p", "debugfs -R 'cat /h.txt' p 2>&1 | grep -v '^debugfs [0-9]'"},
    {2, 20 * MiB, 16, "EF00", "EFI system partition",
     "mkfs.vfat -F 16 -n ESP p && mmd -i p ::/EFI && mcopy -i p d/h.txt ::/EFI/h.txt", "mtype -i p ::/EFI/h.txt"},
    {3, 40 * MiB, 16, "0700", "DATA", "mkntfs -q -F -Q -L DATA p && ntfscp p d/h.txt /h.txt", "ntfscat p /h.txt"},
    {4, 60 * MiB, 24, "8300", "home", "mkfs.ext4 -q -L home -d d p", "debugfs -R 'cat /h.txt' p 2>&1 | grep -v '^debugfs [0-9]'"},
};
constexpr std::uint64_t DiskMiB = 96;
constexpr std::uint64_t DiskSectors = DiskMiB * MiB;

std::uint64_t LastOf(const Part& p) { return p.first + p.mib * MiB - 1; }

bool ToolsPresent() {
    return test::Shell("command -v sgdisk mkfs.vfat mmd mcopy mtype mkntfs ntfscp ntfscat mkfs.ext4 debugfs") == 0;
}

class HardDiskTest : public ::testing::Test {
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
            sgdisk += " -n " + n + ":" + std::to_string(p.first) + ":" + std::to_string(LastOf(p)) + " -t " + n + ":" + p.code +
                      " -c '" + n + ":" + p.name + "'";
        }
        sh("truncate -s " + std::to_string(DiskMiB) + "M disk.raw && " + sgdisk + " disk.raw >/dev/null && mkdir d");
        for (const Part& p : Parts)
            sh("rm -f p && printf 'partition " + std::to_string(p.number) + "\\n' > d/h.txt && truncate -s " + std::to_string(p.mib) +
               "M p && (" + p.make + ") >/dev/null 2>&1 && dd if=p of=disk.raw bs=512 seek=" + std::to_string(p.first) +
               " conv=notrunc,sparse status=none");
    }
    static void TearDownTestSuite() {
        delete built;
        built = nullptr;
    }
    void SetUp() override {
        if (!built) GTEST_SKIP() << "sgdisk, mtools, ntfs-3g, e2fsprogs or dosfstools is missing";
        ASSERT_EQ(Sh("cp --sparse=always '" + (built->path() / "disk.raw").string() + "' disk.raw"), 0);
        for (const Part& p : Parts) before[p.number] = Entry(p.number);
    }
    int Sh(const std::string& command, std::string* output = nullptr) {
        return test::Shell("cd '" + dir.path().string() + "' && " + command, output);
    }
    Result Run(const std::vector<std::string>& args, const test::Env& env = {}) { return Cli(args, dir.path(), {}, env); }
    Bytes Disk(const std::string& name = "disk.raw") { return test::ReadBytes(dir / name); }

    // GPT fdisk's account of entry number of disk: type, unique GUID, LBAs, attributes, name.
    std::string Entry(int number, const std::string& disk = "disk.raw") {
        std::string out;
        Sh("sgdisk -i " + std::to_string(number) + " " + disk, &out);
        return out;
    }
    // The partition number that starts at first, from GPT fdisk's listing; 0 when none does.
    int NumberAt(std::uint64_t first) {
        std::string out;
        Sh("sgdisk -p disk.raw | awk '$2 == " + std::to_string(first) + " {print $1}'", &out);
        return out.empty() ? 0 : std::stoi(out);
    }
    // GPT fdisk's verdict; empty when it finds nothing to complain of.
    std::string SgdiskComplaints() {
        std::string out;
        Sh("sgdisk -v disk.raw", &out);
        const bool clean = Has(out, "No problems found") && !Has(out, "Caution") && !Has(out, "Warning");
        return clean ? "" : out;
    }
    // Reads p's file through the filesystem found where partition number now lies, after checking
    // that it lies exactly where p did.
    void ExpectFileIntact(const Part& p, int number) {
        SCOPED_TRACE("partition " + std::to_string(p.number) + " as " + std::to_string(number));
        const std::string entry = Entry(number);
        EXPECT_TRUE(Has(entry, "First sector: " + std::to_string(p.first) + " ")) << entry;
        EXPECT_TRUE(Has(entry, "Last sector: " + std::to_string(LastOf(p)) + " ")) << entry;
        std::string out;
        EXPECT_EQ(Sh("dd if=disk.raw of=p bs=512 skip=" + std::to_string(p.first) + " count=" + std::to_string(p.mib * MiB) +
                         " status=none && " + p.read,
                     &out),
                  0)
            << out;
        EXPECT_EQ(out, "partition " + std::to_string(p.number) + "\n");
    }
    void ZeroTables() {
        ASSERT_EQ(Sh("dd if=/dev/zero of=disk.raw bs=512 count=34 conv=notrunc status=none && dd if=/dev/zero of=disk.raw bs=512 seek=" +
                     std::to_string(DiskSectors - 33) + " count=33 conv=notrunc status=none"),
                  0);
    }

    static test::TempDir* built;
    test::TempDir dir;
    std::map<int, std::string> before;  // each entry as GPT fdisk showed it before the damage
};

test::TempDir* HardDiskTest::built = nullptr;

// The first 10 MiB of the NTFS partition can't be read: every read there fails after 20 ms. The
// search goes round them, names them and ends with status 1; recover writes nothing from it unless
// forced, and then writes the partitions that were found, their files intact.
TEST_F(HardDiskTest, AFailingDiskIsSearchedRoundItsBadStretch) {
    ZeroTables();
    const std::uint64_t badFirst = Parts[2].first * 512, badEnd = badFirst + (10u << 20);
    const std::string log = (dir / "failed.log").string();
    const test::Env failing = test::Failing("read", EIO, {{"FAILSHIM_MATCH", "disk.raw"},
                                                          {"FAILSHIM_BAD", std::to_string(badFirst) + "-" + std::to_string(badEnd)},
                                                          {"FAILSHIM_DELAY_MS", "20"},
                                                          {"FAILSHIM_LOG", log}});
    const Bytes damaged = Disk();
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        std::filesystem::remove(log);
        std::vector<std::string> args{"find", "disk.raw", "--json"};
        if (deep) args.push_back("--deep");
        const Result find = Run(args, failing);
        EXPECT_EQ(find.status, 1) << find.err;
        const Json document = Json::parse(find.out);
        ASSERT_EQ(document["unread"].size(), 1u) << find.out;
        const std::int64_t first = std::stoll(document["unread"][0]["first_lba"].get<std::string>());
        const std::int64_t last = std::stoll(document["unread"][0]["last_lba"].get<std::string>());
        // The stretch named starts where the reads fail and ends within 1 MiB after they stop.
        EXPECT_EQ(first, static_cast<std::int64_t>(badFirst / 512));
        EXPECT_GE(last, static_cast<std::int64_t>(badEnd / 512) - 1);
        EXPECT_LT(last, static_cast<std::int64_t>(badEnd / 512 + MiB));
        EXPECT_TRUE(Has(find.err, "LBA " + std::to_string(first) + "–" + std::to_string(last))) << find.err;
        EXPECT_TRUE(Has(find.err, "ddrescue")) << find.err;
        // The partitions outside the bad stretch, each where it was.
        std::set<std::pair<std::string, std::string>> rows;
        for (const Json& row : document["rows"]) rows.insert({row["first_lba"].get<std::string>(), row["last_lba"].get<std::string>()});
        for (const Part& p : Parts) {
            if (p.number != 3) {
                EXPECT_TRUE(rows.count({std::to_string(p.first), std::to_string(LastOf(p))})) << p.number;
            }
        }
        // Each bad place is tried once and retried once, never again; a few dozen failures in all.
        std::map<std::string, int> tries;
        std::istringstream lines(test::Slurp(log));
        for (std::string offset, count; lines >> offset >> count;) ++tries[offset];
        EXPECT_LT(tries.size(), 64u);
        for (const auto& [offset, n] : tries) EXPECT_LE(n, 2) << "read at " << offset;
    }

    const Result refused = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes"}, failing);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "拒绝写入 [unread]")) << refused.err;
    EXPECT_TRUE(Has(refused.err, "LBA " + std::to_string(badFirst / 512) + "–")) << refused.err;
    // So is a plan that such a search wrote.
    const Result find = Run({"find", "disk.raw", "--json"}, failing);
    std::ofstream(dir / "plan.json") << find.out;
    const Result fromPlan = Run({"recover", "disk.raw", "--undo", "disk.undo", "--plan", "plan.json", "--yes"});
    EXPECT_EQ(fromPlan.status, 1);
    EXPECT_TRUE(Has(fromPlan.err, "拒绝写入 [unread]")) << fromPlan.err;
    EXPECT_TRUE(Disk() == damaged);
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.undo"));

    const Result forced = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes", "--force"}, failing);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    for (const Part& p : Parts)
        if (p.number != 3) ExpectFileIntact(p, NumberAt(p.first));
}

// Another tool changed one copy of the table (the backup: partitions 1 and 3 deleted, a new 1 where 3
// was): both copies are intact and disagree. Nothing is merged: recover refuses to guess, and
// --table takes either copy whole, filesystems only in the space it leaves free.
TEST_F(HardDiskTest, TwoIntactTablesThatDisagreeAreNeverMerged) {
    const Part& ntfs = Parts[2];
    ASSERT_EQ(Sh("cp --sparse=always disk.raw other.raw && sgdisk -d 1 -d 3 -n 1:" + std::to_string(ntfs.first) + ":" +
                 std::to_string(LastOf(ntfs)) + " -t 1:0700 -c 1:moved other.raw >/dev/null && "
                 "dd if=other.raw of=disk.raw bs=512 skip=" + std::to_string(DiskSectors - 33) + " seek=" +
                 std::to_string(DiskSectors - 33) + " count=33 conv=notrunc status=none"),
              0);
    const std::string moved = Entry(1, "other.raw");
    const Bytes both = Disk();
    ASSERT_EQ(Sh("cp --sparse=always disk.raw both.raw"), 0);

    const Result find = Run({"find", "disk.raw", "--json"});
    EXPECT_EQ(find.status, 0) << find.err;
    std::set<std::tuple<std::string, int, std::string>> rows;  // source, entry, first LBA
    const Json listed = Json::parse(find.out);
    for (const Json& row : listed["rows"])
        if (!row["entry"].is_null()) rows.insert({row["source"].get<std::string>(), row["entry"].get<int>(), row["first_lba"].get<std::string>()});
    const std::set<std::tuple<std::string, int, std::string>> tables{
        {"primary_gpt", 0, "2048"}, {"primary_gpt", 1, "40960"}, {"primary_gpt", 2, "81920"}, {"primary_gpt", 3, "122880"},
        {"backup_gpt", 0, "81920"}, {"backup_gpt", 1, "40960"},  {"backup_gpt", 3, "122880"}};
    EXPECT_EQ(rows, tables) << find.out;
    EXPECT_TRUE(Has(find.err, "第 1 项不同（起止LBA、类型、唯一GUID、名称）")) << find.err;
    EXPECT_TRUE(Has(find.err, "第 3 项只在主GPT中")) << find.err;
    EXPECT_FALSE(Has(find.err, "重叠")) << "the two copies' versions of one partition are not an overlap\n" << find.err;

    const Result refused = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "拒绝写入 [tables_disagree]")) << refused.err;
    EXPECT_TRUE(Has(refused.err, "第 1 项不同")) << refused.err;
    EXPECT_TRUE(Disk() == both) << "a refusal leaves the disk byte for byte as it was";
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.undo"));
    // --table names one of the two, and goes with no plan file (whose rows are chosen already).
    for (const auto& [args, says] : {std::pair{std::vector<std::string>{"--table", "newest"}, "--table 只能是 primary、backup 或 lba:N"},
                                     std::pair{std::vector<std::string>{"--table", "primary", "--plan", "p.json"}, "不能同时使用"}}) {
        std::vector<std::string> line{"recover", "disk.raw", "--undo", "disk.undo", "--yes"};
        line.insert(line.end(), args.begin(), args.end());
        const Result usage = Run(line);
        EXPECT_EQ(usage.status, 64);
        EXPECT_TRUE(Has(usage.err, says)) << usage.err;
    }

    // The primary: exactly the table the disk had.
    Result r = Run({"recover", "disk.raw", "--undo", "primary.undo", "--yes", "--table", "primary"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    for (const Part& p : Parts) {
        EXPECT_EQ(Entry(p.number), before[p.number]);
        ExpectFileIntact(p, p.number);
    }

    // The backup: its entries as stored, and the ext4 that only the primary held comes back from its
    // filesystem, in the first free entry.
    ASSERT_EQ(Sh("cp --sparse=always both.raw disk.raw"), 0);
    r = Run({"recover", "disk.raw", "--undo", "backup.undo", "--yes", "--table", "backup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    EXPECT_EQ(Entry(1), moved);
    EXPECT_EQ(Entry(2), before[2]);
    EXPECT_EQ(Entry(4), before[4]);
    EXPECT_TRUE(Has(Entry(3), "0FC63DAF-8483-4772-8E79-3D69D8477DE4")) << Entry(3);
    const std::map<int, int> numberOf{{1, 3}, {2, 2}, {3, 1}, {4, 4}};
    for (const Part& p : Parts) ExpectFileIntact(p, numberOf.at(p.number));
}

// A disk copied with dd to one twice its size keeps its backup GPT where the old disk ended. With the
// primary intact, find reads that backup where the primary points; with the primary gone, the deep
// search meets it there; recover writes every entry as it was, the backup at the new end.
TEST_F(HardDiskTest, ACloneToADiskTwiceTheSizeWithItsPrimaryGone) {
    ASSERT_EQ(Sh("truncate -s " + std::to_string(2 * DiskMiB) + "M clone.raw && dd if=disk.raw of=clone.raw bs=1M "
                 "conv=notrunc,sparse status=none && mv clone.raw disk.raw"),
              0);
    const std::string oldEnd = std::to_string(DiskSectors - 1);
    Result find = Run({"find", "disk.raw"});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_TRUE(Has(find.err, "备份GPT不在磁盘的最后一个扇区，而在主GPT所指的 LBA " + oldEnd)) << find.err;

    ASSERT_EQ(Sh("dd if=/dev/zero of=disk.raw bs=512 count=34 conv=notrunc status=none"), 0);
    find = Run({"find", "disk.raw", "--deep", "--json"});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_TRUE(Has(find.err, "在 LBA " + oldEnd + " 找到完好的备份GPT（4 个已用分区项，分区项数组在 LBA " +
                                  std::to_string(DiskSectors - 33) + "）"))
        << find.err;
    std::set<int> entries;
    const Json listed = Json::parse(find.out);
    for (const Json& row : listed["rows"])
        if (row["source"] == "backup_gpt") entries.insert(row["entry"].get<int>());
    EXPECT_EQ(entries, (std::set<int>{0, 1, 2, 3}));

    const Result r = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes", "--deep"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    std::string out;
    Sh("sgdisk -p disk.raw | grep 'last usable sector'", &out);
    EXPECT_TRUE(Has(out, "last usable sector is " + std::to_string(2 * DiskSectors - 34))) << out;
    for (const Part& p : Parts) {
        EXPECT_EQ(Entry(p.number), before[p.number]);
        ExpectFileIntact(p, p.number);
    }
}

// The ESP's boot sector is wiped (its FATs, folders and files stay) and both tables are zeroed: the
// search finds the three other filesystems and names the MiB where the ESP's data begins, which no
// row covers. recover does not leave it out silently: --yes alone is refused, after a search or from
// its plan file, a person is asked, and --yes --force writes the three. With only empty space between
// the rows, nothing is named.
TEST_F(HardDiskTest, DataThatNoPartitionClaimsIsNamedBeforeWriting) {
    ZeroTables();
    Result find = Run({"find", "disk.raw", "--json"});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_EQ(Json::parse(find.out)["unclaimed"], Json::array()) << find.out;
    EXPECT_FALSE(Has(find.err, "不属于找到的任何分区")) << find.err;

    const Part& esp = Parts[1];
    ASSERT_EQ(Sh("dd if=/dev/zero of=disk.raw bs=512 seek=" + std::to_string(esp.first) + " count=1 conv=notrunc status=none"), 0);
    const Bytes damaged = Disk();
    find = Run({"find", "disk.raw", "--json"});
    EXPECT_EQ(find.status, 0) << find.err;
    const Json document = Json::parse(find.out);
    const std::string first = std::to_string(esp.first), last = std::to_string(esp.first + MiB - 1);
    EXPECT_EQ(document["unclaimed"], Json::parse(R"([{"first_lba": ")" + first + R"(", "last_lba": ")" + last + R"("}])")) << find.out;
    EXPECT_EQ(document["rows"].size(), 3u) << find.out;
    EXPECT_TRUE(Has(find.err, "LBA " + first + "–" + last + "（1.0 MiB）有数据，但不属于找到的任何分区")) << find.err;
    std::ofstream(dir / "plan.json") << find.out;

    for (const std::vector<std::string>& more : {std::vector<std::string>{}, std::vector<std::string>{"--plan", "plan.json"}}) {
        std::vector<std::string> line{"recover", "disk.raw", "--undo", "disk.undo", "--yes"};
        line.insert(line.end(), more.begin(), more.end());
        const Result refused = Run(line);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(Has(refused.err, "拒绝写入 [unclaimed]：LBA " + first + "–" + last + "（1.0 MiB）有数据")) << refused.err;
        EXPECT_TRUE(Disk() == damaged);
        EXPECT_FALSE(std::filesystem::exists(dir / "disk.undo"));
    }
    // Without --yes, a person is asked (here no one can answer).
    const Result asked = Cli({"recover", "disk.raw", "--undo", "disk.undo"}, dir.path(), "yes\n");
    EXPECT_EQ(asked.status, 1);
    EXPECT_TRUE(Has(asked.err, "gptmend-cli: LBA " + first + "–" + last + "（1.0 MiB）有数据，但不属于任何要写入的分区")) << asked.err;
    EXPECT_FALSE(Has(asked.err, "拒绝写入")) << asked.err;
    EXPECT_TRUE(Disk() == damaged);

    const Result forced = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Has(forced.err, "LBA " + first + "–" + last + "（1.0 MiB）有数据，但不属于任何要写入的分区")) << forced.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    for (const Part& p : Parts)
        if (p.number != esp.number) ExpectFileIntact(p, NumberAt(p.first));
    EXPECT_EQ(NumberAt(esp.first), 0);
    // The ESP's sectors are as they were.
    const Bytes now = Disk();
    const auto from = static_cast<std::ptrdiff_t>(esp.first * 512), to = from + static_cast<std::ptrdiff_t>(esp.mib << 20);
    EXPECT_TRUE(std::equal(now.begin() + from, now.begin() + to, damaged.begin() + from));
}

// A failed read covers every sector it asked for. The search reads 68 KiB at LBA 444416, just after
// an ext4 that ends at 444415 (where an md member's superblock would lie), and that read fails; no
// later read gets those sectors. unread names all of them, 444416–444551, and nothing more.
TEST_F(HardDiskTest, UnreadNamesEverySectorThatAFailedReadCovered) {
    ASSERT_EQ(Sh("rm -f disk.raw p && truncate -s 256M disk.raw && truncate -s 216M p && mkfs.ext4 -q -F p && "
                 "dd if=p of=disk.raw bs=1M seek=1 conv=notrunc,sparse status=none && rm p"),
              0);
    constexpr std::uint64_t BadFirst = 444416, BadLast = 444551;
    const test::Env failing =
        test::Failing("read", EIO, {{"FAILSHIM_MATCH", "disk.raw"},
                                    {"FAILSHIM_BAD", std::to_string(BadFirst * 512) + "-" + std::to_string((BadLast + 1) * 512)},
                                    {"FAILSHIM_DELAY_MS", "0"}});
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        std::vector<std::string> args{"find", "disk.raw", "--json"};
        if (deep) args.push_back("--deep");
        const Result find = Run(args, failing);
        EXPECT_EQ(find.status, 1) << find.err;
        const Json unread = Json::parse(find.out)["unread"];
        EXPECT_EQ(unread, Json::parse(R"([{"first_lba": ")" + std::to_string(BadFirst) + R"(", "last_lba": ")" +
                                      std::to_string(BadLast) + R"("}])"))
            << find.out;
        EXPECT_TRUE(Has(find.err, "LBA " + std::to_string(BadFirst) + "–" + std::to_string(BadLast))) << find.err;
    }
}

// wipefs -a on the whole disk erases the two "EFI PART" signatures and LBA 0's 55 AA, nothing else;
// so does a tool that erased one signature where the other copy is gone. What is left of each header
// is whole: recover writes every entry back as it was stored, and undo puts the erased bytes back.
TEST_F(HardDiskTest, ATableWhoseSignatureAloneWasErasedIsWrittenBackAsStored) {
    const bool root = ::geteuid() == 0 && test::Shell("command -v losetup wipefs >/dev/null") == 0;
    struct Case {
        const char* name;
        bool loop;  // needs a loop device
        std::string damage;
        std::string erased;  // the log's words for the copy whose signature was erased
    };
    const Case cases[] = {
        {"wipefs -a on a loop device", true,
         "l=$(losetup -f --show disk.raw) && wipefs -a -q \"$l\"; s=$?; losetup -d \"$l\"; exit $s", "备份GPT（LBA " + std::to_string(DiskSectors - 1) + "）的签名"},
        {"the primary's signature erased, the backup zeroed", false,
         "dd if=/dev/zero of=disk.raw bs=1 seek=512 count=8 conv=notrunc status=none && dd if=/dev/zero of=disk.raw bs=512 seek=" +
             std::to_string(DiskSectors - 33) + " count=33 conv=notrunc status=none",
         "主GPT（LBA 1）的签名"},
    };
    const Bytes original = Disk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loop && !root) {
            std::printf("skipped: wipefs on a loop device needs root, losetup and wipefs\n");
            continue;
        }
        ASSERT_EQ(Sh("cp --sparse=always '" + (built->path() / "disk.raw").string() + "' disk.raw && rm -f disk.undo*"), 0);
        ASSERT_EQ(Sh(c.damage), 0);
        const Bytes damaged = Disk();
        ASSERT_FALSE(damaged == original);

        const Result find = Run({"find", "disk.raw", "--json"});
        EXPECT_EQ(find.status, 0) << find.err;
        EXPECT_TRUE(Has(find.err, c.erased + "“EFI PART”已被擦除")) << find.err;
        std::set<std::tuple<std::string, std::string, int>> rows;  // source, table_lba, entry
        const Json listed = Json::parse(find.out);
        for (const Json& row : listed["rows"])
            if (!row["entry"].is_null()) rows.insert({row["source"], row["table_lba"], row["entry"].get<int>()});
        EXPECT_EQ(rows, (std::set<std::tuple<std::string, std::string, int>>{
                            {"primary_gpt", "1", 0}, {"primary_gpt", "1", 1}, {"primary_gpt", "1", 2}, {"primary_gpt", "1", 3}}))
            << find.out;

        const Result r = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(SgdiskComplaints(), "");
        for (const Part& p : Parts) {
            EXPECT_EQ(Entry(p.number), before[p.number]);
            ExpectFileIntact(p, p.number);
        }
        const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_TRUE(Disk() == damaged) << "undo puts back every byte the recovery wrote over";
    }
}

// A live ISO with its own GPT (its backup at the image's own end) written with dd over a disk's start:
// the disk's own backup at its last LBA survives. find lists both tables by place and says what the
// disk likely is; recover refuses to guess; --table backup takes the disk's own rows, every entry as
// stored, and --table lba:N names the image's copy at its end as the image's table.
TEST_F(HardDiskTest, ALiveIsoWrittenOverTheDiskStart) {
    if (test::Shell("command -v xorriso mkfs.vfat >/dev/null") != 0) GTEST_SKIP() << "xorriso or dosfstools is missing";
    ASSERT_EQ(Sh("mkdir -p iso && echo live > iso/readme.txt && truncate -s 1M efi.img && mkfs.vfat -n EFI efi.img >/dev/null && "
                 "xorriso -as mkisofs -o live.iso -V LIVE -append_partition 2 0xef efi.img -appended_part_as_gpt iso >/dev/null 2>&1 && "
                 "dd if=live.iso of=disk.raw conv=notrunc status=none"),
              0);
    // The image's primary names its backup at the image's own end (AlternateLBA, bytes 32–39 of LBA 1).
    std::string alternate;
    ASSERT_EQ(Sh("od -An -t u8 -j 544 -N 8 live.iso | tr -d ' \n'", &alternate), 0);
    ASSERT_FALSE(alternate.empty());
    ASSERT_LT(std::stoull(alternate), DiskSectors - 1);
    const std::string last = std::to_string(DiskSectors - 1);
    const Bytes overwritten = Disk();

    const Result find = Run({"find", "disk.raw", "--json"});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_TRUE(Has(find.err, "主GPT与它在 LBA " + alternate + " 的备份一致，但那里不是磁盘的末尾；磁盘最后一个扇区（LBA " + last +
                                  "）还有一份内容不同的完好GPT"))
        << find.err;
    EXPECT_TRUE(Has(find.err, "Live ISO")) << find.err;
    std::map<std::string, std::set<int>> tables;  // table_lba -> entries
    const Json listed = Json::parse(find.out);
    for (const Json& row : listed["rows"])
        if (!row["entry"].is_null()) tables[row["table_lba"].get<std::string>()].insert(row["entry"].get<int>());
    ASSERT_EQ(tables.size(), 2u) << "the image's two agreeing copies are one table\n" << find.out;
    EXPECT_EQ(tables[last], (std::set<int>{0, 1, 2, 3}));
    EXPECT_TRUE(tables.count("1")) << find.out;

    const Result refused = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "拒绝写入 [tables_disagree]")) << refused.err;
    EXPECT_TRUE(Has(refused.err, "--table backup")) << refused.err;
    // A place that holds no table is no choice.
    const Result nowhere = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes", "--table", "lba:12345"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_TRUE(Has(nowhere.err, "拒绝写入 [table_choice]")) << nowhere.err;
    EXPECT_TRUE(Disk() == overwritten);

    const Result r = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes", "--table", "backup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "已由另一份分区表的分区占用")) << r.err;
    EXPECT_EQ(SgdiskComplaints(), "");
    for (const Part& p : Parts) {
        EXPECT_EQ(Entry(p.number), before[p.number]);
        // The image lies over the first partition's start.
        if (p.number != 1) ExpectFileIntact(p, p.number);
    }
    const Result undo = Run({"undo", "disk.undo", "disk.raw", "--yes"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(Disk() == overwritten);

    // The image's copy at its own end holds the image's table: the one listed from LBA 1.
    ASSERT_EQ(Sh("rm -f disk.undo*"), 0);
    const Result image = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes", "--table", "lba:" + alternate});
    EXPECT_EQ(image.status, 0) << image.err;
    std::string written;
    // Its three entries; the filesystems in the space it leaves free follow them.
    Sh("sgdisk -p disk.raw | awk '/^ +[0-9]+ / && $1 <= 3 {print $1, $2, $3, $7}'", &written);
    std::string isoListed;
    Sh("sgdisk -p live.iso 2>/dev/null | awk '/^ +[0-9]+ /{print $1, $2, $3, $7}'", &isoListed);
    EXPECT_TRUE(Has(isoListed, "Appended2")) << isoListed;
    EXPECT_EQ(written, isoListed);
}

// A disk whose last partition fills it, cloned with dd to one twice its size, its primary then lost:
// the quick search, with no --deep, meets the old backup just after the last filesystem and recover
// writes every entry as it was. A disk with no table anywhere near is told about --deep.
TEST_F(HardDiskTest, TheQuickSearchMeetsACloneBackup) {
    constexpr std::uint64_t OldSectors = 40 * MiB;
    const std::uint64_t lastUsable = OldSectors - 34;
    ASSERT_EQ(Sh("rm -f disk.raw p && truncate -s 40M disk.raw && sgdisk -a 1 -n 1:2048:" + std::to_string(lastUsable) +
                 " -t 1:8300 -c 1:data -A 1:set:2 disk.raw >/dev/null && mkdir -p files && printf 'partition 1\\n' > files/h.txt && "
                 "truncate -s $(( (" + std::to_string(lastUsable) + " - 2048 + 1) * 512 )) p && mkfs.ext4 -q -L data -d files p && "
                 "dd if=p of=disk.raw bs=512 seek=2048 conv=notrunc,sparse status=none"),
              0);
    const std::string oldEntry = Entry(1);
    ASSERT_EQ(Sh("truncate -s 80M disk.raw && dd if=/dev/zero of=disk.raw bs=512 count=34 conv=notrunc status=none"), 0);
    const Bytes lost = Disk();

    const Result find = Run({"find", "disk.raw", "--json"});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_TRUE(Has(find.err, "在 LBA " + std::to_string(OldSectors - 1) + " 找到完好的备份GPT")) << find.err;
    EXPECT_FALSE(Has(find.err, "重叠")) << find.err;
    int fromTable = 0;
    const Json listed = Json::parse(find.out);
    for (const Json& row : listed["rows"])
        if (row["source"] == "backup_gpt" && row["table_lba"] == std::to_string(OldSectors - 1)) ++fromTable;
    EXPECT_EQ(fromTable, 1) << find.out;

    const Result r = Run({"recover", "disk.raw", "--undo", "disk.undo", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string entry;
    Sh("sgdisk -v disk.raw", &entry);
    EXPECT_TRUE(Has(entry, "No problems found")) << entry;
    Sh("sgdisk -i 1 disk.raw", &entry);
    for (const char* field : {"Partition GUID code", "Partition unique GUID", "First sector", "Last sector", "Attribute flags", "Partition name"}) {
        const auto line = [&](const std::string& text) {
            const auto at = text.find(field);
            return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
        };
        EXPECT_FALSE(line(oldEntry).empty()) << field << "\n" << oldEntry;
        EXPECT_EQ(line(entry), line(oldEntry)) << field;
    }
    std::string out;
    EXPECT_EQ(Sh("dd if=disk.raw of=p bs=512 skip=2048 count=" + std::to_string(lastUsable - 2048 + 1) +
                     " status=none && debugfs -R 'cat /h.txt' p 2>&1 | grep -v '^debugfs [0-9]'",
                 &out),
              0);
    EXPECT_EQ(out, "partition 1\n");
    EXPECT_EQ(Run({"undo", "disk.undo", "disk.raw", "--yes"}).status, 0);
    EXPECT_TRUE(Disk() == lost);

    // With the old backup gone too, the search finds the filesystem alone and says where to look.
    ASSERT_EQ(Sh("dd if=/dev/zero of=disk.raw bs=512 seek=" + std::to_string(OldSectors - 33) + " count=33 conv=notrunc status=none"), 0);
    for (const char* command : {"find", "recover"}) {
        std::vector<std::string> args{command, "disk.raw"};
        if (std::string(command) == "recover") args.insert(args.end(), {"--undo", "none.undo"});
        const Result plain = Run(args);
        EXPECT_TRUE(Has(plain.err, "没有找到完好的GPT。快速搜索只在文件系统之后的 4 MiB 内寻找GPT表头；深度搜索（--deep）在磁盘的任何位置寻找"))
            << command << "\n" << plain.err;
    }
}

}  // namespace
}  // namespace gptmend
