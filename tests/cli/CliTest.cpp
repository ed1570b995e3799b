// Runs gptmend-cli as a script would and checks its standard output, standard error and status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "workers/CRC32.h"
#include "workers/Save.h"
#include "disk/FileAccess.h"
#include "CliRun.h"
#include "Fixtures.h"

namespace gptmend {
namespace {

using test::Cli;
using test::Has;
using test::Result;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;


// The parsed document, or null when the text is no JSON.
nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// Collects the codes in the order the report lists them, so a comparison against an expected list
// checks order and count too. Output without a "problems" key gives an empty list. Output that is
// no JSON object makes value() throw, which gtest reports as a failure, so broken output can't
// pass for a report without problems.
std::vector<std::string> ProblemCodes(const std::string& json) {
    std::vector<std::string> codes;
    for (const auto& p : Json(json).value("problems", nlohmann::json::array())) codes.push_back(p["code"]);
    return codes;
}

// Stores the header checksum the way a GPT writer does.
void SealHeader(Bytes& image) {
    // The header checksum covers the bytes that hold it, so its field has to be zero while the sum
    // is taken over the header's 92 bytes. Whatever changes a header field must come before this
    // call.
    Store32(image.data() + HeaderCRC32Offset, 0);
    Store32(image.data() + HeaderCRC32Offset, CalcCRC32({image.data() + HeaderOffset, 92}));
}

// Stores both checksums, the array's over arrayBytes.
void Seal(Bytes& image, std::size_t arrayBytes = EntryArraySize) {
    // The array's checksum is itself a header field, so it is stored before SealHeader sums the
    // header. In the other order the header checksum would be stale at once. A caller that lowers
    // the entry count passes the shorter length, as the "layout" case does with 64 * EntrySize.
    Store32(image.data() + PartitionEntryArrayCRC32Offset, CalcCRC32({image.data() + EntryArrayOffset, arrayBytes}));
    SealHeader(image);
}

// Gives each test a folder of its own holding disk.img, a sealed dump with two partitions: LBA
// 34–32767 and LBA 32768–1000000. The member image keeps the same bytes, so a test can damage them
// and write them back, or compare the file with them. Changing image alone does not change the
// file.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        image = test::EmptyImage();
        test::SetEntry(image, 0, {ReservedEntryTemplate.partitionTypeGUID, 34, 32767, 0, u"MSR"});
        // The awkward entry of the pair: a name with non-ASCII characters and a tab, which is also
        // the separator of scan's rows, and an attribute value with only the top bit set, which
        // would show a signed or shortened conversion.
        test::SetEntry(image, 1, {BasicDataEntryTemplate.partitionTypeGUID, 32768, 1000000, 0x8000000000000000ull, u"数据\t1"});
        Seal(image);
        test::WriteBytes(dir / "disk.img", image);
    }
    // The program runs inside the temporary folder, so the tests pass bare file names and messages
    // quote them that way. Without input, standard input is an empty file, so a command that reads
    // rows from it meets the end at once instead of waiting.
    Result Run(const std::vector<std::string>& args, const std::string& input = {}) { return Cli(args, dir.path(), input); }
    // Runs with one kind of file operation failing.
    Result RunFailing(const std::vector<std::string>& args, const std::string& op, int error) {
        // The failure is injected through environment variables that Failing sets for this one
        // child process, so the test's own file operations, such as writing fixtures and reading
        // results back, are not affected.
        return Cli(args, dir.path(), {}, test::Failing(op, error));
    }

    TempDir dir;
    Bytes image;
};

// Standard output has to hold the rows and nothing else, because other tests feed it straight back
// as a rows file. The log lines are matched from their closing bracket on, which leaves whatever
// stands before it unchecked.
TEST_F(CliTest, ScanPrintsRowsAndLogsToStandardError) {
    const Result r = Run({"scan", "disk.img"});
    EXPECT_EQ(r.status, 0);
    // The tab inside the second name is printed as the four characters \x09, followed by the
    // name's own "1". A raw tab there would look like one more field separator.
    EXPECT_EQ(r.out, "1\t34\t32767\t0000000000000000\tMSR\n"
                     "2\t32768\t1000000\t8000000000000000\t数据\\x091\n");
    EXPECT_TRUE(Has(r.err, "]文件路径：disk.img\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "]分析完毕!\n")) << r.err;

    const Result j = Run({"scan", "disk.img", "--json"});
    EXPECT_EQ(j.status, 0);
    const auto rows = Json(j.out)["rows"];
    // An assertion rather than an expectation, because the lines below index both rows and must
    // not run on a shorter array.
    ASSERT_EQ(rows.size(), 2u);
    // After JSON parsing the tab is a real tab again, unlike in the text rows. Numbers and LBAs
    // are JSON strings, so the comparisons below are against text.
    EXPECT_EQ(rows[1]["name"], "数据\t1");
    EXPECT_EQ(rows[1]["first_lba"], "32768");
    EXPECT_EQ(rows[1]["attributes"], "8000000000000000");
    EXPECT_EQ(rows[0]["number"], "1");
}

TEST_F(CliTest, ScanFailures) {
    // One byte short of the required size, the nearest length that must be refused. Statuses tell
    // the causes apart: 2 for a path that can't be read as a file, 3 for a file that was read but
    // has the wrong length.
    Bytes shortImage(ImageSize - 1, 0);
    test::WriteBytes(dir / "short.img", shortImage);
    const Result missing = Run({"scan", "missing.img"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(Has(missing.err, "missing.img")) << missing.err;
    EXPECT_EQ(missing.out, "");
    const Result folder = Run({"scan", "."});
    EXPECT_EQ(folder.status, 2);
    const Result wrong = Run({"scan", "short.img"});
    EXPECT_EQ(wrong.status, 3);
    EXPECT_EQ(wrong.err, "长度错误: 请打开要生成的GPT分区0-34号扇区镜像\n");
}

TEST_F(CliTest, ScanEditRebuildCrcRoundTrip) {
    const Result scan = Run({"scan", "disk.img"});
    std::string rows = scan.out;
    // The first "1000000" in the text is the last LBA of row 2, since row 1 holds no such run of
    // digits. The replacement has the same length, and the row's other fields stay as scan printed
    // them.
    rows.replace(rows.find("1000000"), 7, "2000000");  // the user's correction
    // A row with only the three required fields. It starts at 2000001, one past the corrected end
    // of row 2, so the verify below finds no overlap; an earlier start would make that check fail.
    rows += "3\t2000001\t2097118\n";
    std::ofstream(dir / "rows.tsv") << rows;

    const Result rebuild = Run({"rebuild", "disk.img", "--rows", "rows.tsv"});
    EXPECT_EQ(rebuild.status, 0) << rebuild.err;
    EXPECT_TRUE(Has(rebuild.err, "写入成功: 写入文件成功！\n")) << rebuild.err;
    EXPECT_TRUE(Has(rebuild.err, "]写入成功:-)\n")) << rebuild.err;
    // crc is given the dump's name but works on the file with "-Fix" added, which rebuild has just
    // written. That is why it has to run after rebuild and before verify.
    const Result crc = Run({"crc", "disk.img"});
    EXPECT_EQ(crc.status, 0);
    EXPECT_TRUE(Has(crc.err, "\n写入成功！\n")) << crc.err;
    EXPECT_TRUE(Has(crc.err, "文件路径:disk.img-Fix\n")) << crc.err;

    const Result verify = Run({"verify", "disk.img-Fix", "--json"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    const auto report = Json(verify.out);
    // A dump ends after the first sectors, so there is no backup table in it. verify says so in
    // the report and still ends with status 0.
    EXPECT_FALSE(report["backup"]["present"]);
    const auto parts = report["partitions"];
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1]["last_lba"], "2000000");
    EXPECT_EQ(parts[2]["type_name"], "Microsoft basic data");
    EXPECT_TRUE(report["header"]["header_crc"]["ok"]);

    // The same from standard input.
    const Result piped = Run({"rebuild", "disk.img"}, rows);
    EXPECT_EQ(piped.status, 0) << piped.err;
}

TEST_F(CliTest, RebuildFailures) {
    // A hundred bytes that no rebuild would produce stand for an earlier FixImage. Truncating,
    // overwriting or replacing the file would show in the comparisons below, so they prove that a
    // refused rebuild touched nothing.
    const Bytes earlier(100, 0x42);
    test::WriteBytes(dir / "disk.img-Fix", earlier);
    // The line has its three fields, so it can be read, and only the value 1.5 is refused: status
    // 1. A line with too few fields, a missing dump or a missing rows file gives status 2 further
    // down.
    const Result bad = Run({"rebuild", "disk.img"}, "1\t34\t1.5\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(Has(bad.err, "写入错误: 写入文件错误\n")) << bad.err;
    EXPECT_TRUE(Has(bad.err, "]写入失败:-(\n")) << bad.err;
    EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), earlier);

    const Result shortLine = Run({"rebuild", "disk.img"}, "1\t2\t3\n2\t5\n");
    EXPECT_EQ(shortLine.status, 2);
    EXPECT_TRUE(Has(shortLine.err, "第 2 行")) << shortLine.err;
    EXPECT_EQ(Run({"rebuild", "missing.img"}, "1\t2\t3\n").status, 2);
    EXPECT_EQ(Run({"rebuild", "disk.img", "--rows", "missing.tsv"}).status, 2);
    EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), earlier);
}

// Reads one 64-bit field of an entry: index counts from 0, field is the byte offset within the
// entry. The result is signed only to match the type of the expected pairs in RowsCase.
std::int64_t EntryLba(const Bytes& image, std::size_t index, std::size_t field) {
    return static_cast<std::int64_t>(Load64(image.data() + EntryArrayOffset + index * EntrySize + field));
}

// One rows file and its expected outcome. The status decides which member counts: lbas is compared
// when it is 0, why is searched for when it is not, so the other one is left empty in the table
// below.
struct RowsCase {
    const char* title;
    std::string rows;
    int status;
    std::vector<std::pair<std::int64_t, std::int64_t>> lbas;  // status 0: each entry's first and last LBA
    std::string why;                                          // otherwise: on standard error
};

// gtest finds this overload by argument-dependent lookup and prints the title for a case. Without
// it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.title; }

class CliRowsTest : public CliTest, public ::testing::WithParamInterface<RowsCase> {};

// Rows files: fields between tabs or runs of spaces, blanks around them tolerated; a refusal names
// the row, the column and the value, and leaves the earlier FixImage.
TEST_P(CliRowsTest, ReadsFieldsAndNamesWhatItRefuses) {
    const Bytes earlier(100, 0x42);
    test::WriteBytes(dir / "disk.img-Fix", earlier);
    std::ofstream(dir / "rows.tsv", std::ios::binary) << GetParam().rows;
    // Both commands take the same rows and must give the same result, so each case runs through
    // both. The scoped trace names the command in a failure message.
    for (const char* command : {"rebuild", "repair"}) {
        SCOPED_TRACE(command);
        const Result r = Run({command, "disk.img", "--rows", "rows.tsv"});
        EXPECT_EQ(r.status, GetParam().status) << r.err;
        // Read before the status is looked at, since both branches need it: a refusal must leave
        // the earlier bytes, a success must have replaced them with a whole image.
        const Bytes fix = test::ReadBytes(dir / "disk.img-Fix");
        if (GetParam().status != 0) {
            EXPECT_TRUE(Has(r.err, GetParam().why)) << r.err;
            EXPECT_EQ(fix, earlier);
            continue;
        }
        ASSERT_EQ(fix.size(), ImageSize);
        for (std::size_t k = 0; k < GetParam().lbas.size(); ++k) {
            EXPECT_EQ(EntryLba(fix, k, StartingLBAField), GetParam().lbas[k].first) << k;
            EXPECT_EQ(EntryLba(fix, k, EndingLBAField), GetParam().lbas[k].second) << k;
        }
        // The entry after the last expected one must start with zero bytes, as an unused entry's
        // type GUID does. With 128 rows the table is full and there is no such entry, so the check
        // is skipped; it would read past the array.
        if (GetParam().lbas.size() < EntryCount) {
            EXPECT_EQ(Load64(fix.data() + EntryArrayOffset + GetParam().lbas.size() * EntrySize), 0u) << "no more entries";
        }
        // Puts the earlier file back so that repair starts from the same state as rebuild did. The
        // refusal branch needs no such step, having just shown that the file is unchanged.
        test::WriteBytes(dir / "disk.img-Fix", earlier);
    }
}

// The expected LBAs for ManyRows(n). Row i covers i * 10 to i * 10 + 9, so row 1 is 10–19 and row
// 128 is 1280–1289. The ranges touch but never overlap.
std::vector<std::pair<std::int64_t, std::int64_t>> ManyLbas(int n) {
    std::vector<std::pair<std::int64_t, std::int64_t>> lbas;
    for (int i = 1; i <= n; ++i) lbas.push_back({i * 10, i * 10 + 9});
    return lbas;
}

// Writes the rows whose LBAs ManyLbas lists. The two formulas have to be changed together, or the
// 128_rows case compares different tables.
std::string ManyRows(int n) {
    std::string rows;
    for (int i = 1; i <= n; ++i) rows += std::to_string(i) + "\t" + std::to_string(i * 10) + "\t" + std::to_string(i * 10 + 9) + "\n";
    return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliRowsTest,
    ::testing::Values(
        RowsCase{"tabs", "1\t34\t99\t0000000000000000\tMSR\n2\t100\t199\n", 0, {{34, 99}, {100, 199}}, ""},
        RowsCase{"trailing_space", "1\t34\t99 \n2\t100\t199\t0000000000000000\tname \n", 0, {{34, 99}, {100, 199}}, ""},
        RowsCase{"spaces", "1 34 99\n2   100   199   0000000000000000   my disk  \n", 0, {{34, 99}, {100, 199}}, ""},
        RowsCase{"blanks_around_fields", " 1\t34 \t 99\r\n", 0, {{34, 99}}, ""},
        RowsCase{"128_rows", ManyRows(128), 0, ManyLbas(128), ""},
        RowsCase{"bad_first_lba", "1\t34\t99\n2\t12x\t199\n", 1, {}, "分区行文件“rows.tsv”第 2 行第 2 列（起始LBA）“12x”不是十进制整数"},
        RowsCase{"bad_last_lba", "1 34 9.5\n", 1, {}, "分区行文件“rows.tsv”第 1 行第 3 列（结束LBA）“9.5”不是十进制整数"},
        RowsCase{"129_rows", ManyRows(129), 1, {}, "共 129 个分区行，多于GPT的 128 个分区项"},
        RowsCase{"two_fields", "1\t34\t99\n2\t100\n", 2, {}, "分区行文件“rows.tsv”第 2 行少于 3 个字段"},
        RowsCase{"blank_line", "1\t34\t99\n\n2\t100\t199\n", 2, {}, "分区行文件“rows.tsv”第 2 行少于 3 个字段"},
        // Two tabs in a row leave a field out: read as one separator, the later fields would move left
        // (first LBA 4095, last LBA 0).
        RowsCase{"empty_first_lba", "1\t34\t99\n2\t\t4095\t0000000000000000\tname\n", 2, {},
                 "分区行文件“rows.tsv”第 2 行第 2 列（起始LBA）为空"},
        RowsCase{"empty_number", "\t34\t99\n", 2, {}, "分区行文件“rows.tsv”第 1 行第 1 列（编号）为空"},
        RowsCase{"empty_attributes", " 1\t34\t99\t \tname\n", 2, {}, "分区行文件“rows.tsv”第 1 行第 4 列（属性）为空"},
        RowsCase{"empty_last_lba_at_the_end", "1\t34\t\r\n", 2, {}, "分区行文件“rows.tsv”第 1 行第 3 列（结束LBA）为空"}),
    [](const auto& info) { return std::string(info.param.title); });

// A rows file that is no rows file: refused at once (no wait on a FIFO without a writer, no endless
// read of a device), and what it holds never shown, even when only root may read it.
TEST_F(CliTest, RowsFromWhatIsNoRowsFileAreRefusedUnshown) {
    const Bytes earlier(100, 0x42);
    test::WriteBytes(dir / "disk.img-Fix", earlier);
    const std::string secret = "root:$6$Zq9sEcReT$hashhashhash:19700:0:99999:7:::";
    std::ofstream(dir / "shadow") << secret << "\nsecond\tline\n";
    ASSERT_EQ(::chmod((dir / "shadow").c_str(), 0600), 0);
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would never
    // return. The test would hang rather than fail if the file type were not looked at first.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // The 128 rows are valid on their own, and the added blanks alone reach the cap, so the file
    // exceeds it however long the rows are. Size is then the only ground for refusing it.
    std::ofstream(dir / "huge.tsv") << ManyRows(128) << std::string(MaxRowsTextSize, ' ');
    const struct {
        std::string rows;
        std::string says;
    } cases[] = {
        {"shadow", "分区行文件“shadow”第 1 行少于 3 个字段（编号、起始LBA、结束LBA）：缺少第 2 列（起始LBA）"},
        {"fifo", "无法读取分区行文件“fifo”：" + FileErrorText(NotRegularFile)},
        {"/dev/zero", "无法读取分区行文件“/dev/zero”：" + FileErrorText(NotRegularFile)},
        {"folder", "无法读取分区行文件“folder”：" + FileErrorText(EISDIR)},
        {"huge.tsv", "分区行文件“huge.tsv”超过 65536 字节，不是分区行，未读取"},
    };
    for (const auto& c : cases)
        for (const char* command : {"rebuild", "repair"}) {
            SCOPED_TRACE(c.rows + " " + command);
            const Result r = Run({command, "disk.img", "--rows", c.rows});
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(Has(r.err, c.says)) << r.err;
            // Both streams are searched together, since a leak on either one counts. The two
            // fragments come from different parts of the secret line, so a shortened quotation
            // would be caught as well.
            EXPECT_FALSE(Has(r.out + r.err, "root:") || Has(r.out + r.err, "hash")) << r.err;
            EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), earlier);
        }
    // Standard input stops being read past the cap too.
    const Result piped = Run({"rebuild", "disk.img"}, ManyRows(128) + std::string(MaxRowsTextSize, ' '));
    EXPECT_EQ(piped.status, 2);
    EXPECT_TRUE(Has(piped.err, "标准输入的分区行超过 65536 字节")) << piped.err;
}

// scan's own output reads back exactly, whatever the names hold.
TEST_F(CliTest, ScanOutputRoundTripsThroughRows) {
    // The three names are chosen to confuse a reader of rows: blanks and digits that look like
    // fields, a tab, and no name at all. Index 2 is left empty to make a hole in the table.
    Bytes named = test::EmptyImage();
    test::SetEntry(named, 0, {BasicDataEntryTemplate.partitionTypeGUID, 2048, 4095, 0, u" 5 6 "});
    test::SetEntry(named, 1, {BasicDataEntryTemplate.partitionTypeGUID, 4096, 8191, 0, u"7\t8"});
    test::SetEntry(named, 3, {BasicDataEntryTemplate.partitionTypeGUID, 8192, 9000, 0, u""});
    Seal(named);
    test::WriteBytes(dir / "named.img", named);
    const Result scan = Run({"scan", "named.img"});
    ASSERT_EQ(scan.status, 0);
    // Rows are numbered in sequence, not by table index: the entry at index 3 comes out as row 3
    // because index 2 is unused. The last row ends in a tab with nothing after it, and rebuild has
    // to accept that as an empty name.
    EXPECT_EQ(scan.out, "1\t2048\t4095\t0000000000000000\t 5 6 \n2\t4096\t8191\t0000000000000000\t7\\x098\n"
                        "3\t8192\t9000\t0000000000000000\t\n");
    const Result rebuild = Run({"rebuild", "named.img"}, scan.out);
    EXPECT_EQ(rebuild.status, 0) << rebuild.err;
    const Bytes fix = test::ReadBytes(dir / "named.img-Fix");
    EXPECT_EQ(EntryLba(fix, 0, EndingLBAField), 4095);
    // The hole is not kept. The entry that was at index 3 now stands at index 2, right after the
    // first two.
    EXPECT_EQ(EntryLba(fix, 2, StartingLBAField), 8192);
}

// crc, rebuild and repair take the dump and its FixImage only under their own names: a link there (to
// a file of root's, say) is refused, and what it points to is neither read nor changed. Run as root, a
// folder on the way that a user linked to one of root's is refused too, and so is an undo file put
// there.
TEST_F(CliTest, CrcRebuildAndRepairFollowNoLink) {
    // The victim has exactly the size of a dump, so a length check can't be what turns it away.
    // Only noticing the link can.
    const Bytes victim(ImageSize, 0x5a);
    test::WriteBytes(dir / "victim", victim);
    std::filesystem::create_symlink(dir / "victim", dir / "disk.img-Fix");
    std::filesystem::create_symlink(dir / "victim", dir / "notes.img");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } atTheEnd[] = {
        {{"crc", "disk.img"}, "无法打开“disk.img-Fix”：" + FileErrorText(IsSymlink)},
        {{"rebuild", "notes.img"}, "无法打开“notes.img”：" + FileErrorText(IsSymlink)},
        {{"repair", "notes.img"}, "无法打开“notes.img”：" + FileErrorText(IsSymlink)},
    };
    for (const auto& c : atTheEnd) {
        const Result r = Run(c.args, "1\t34\t99\n");
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    }
    EXPECT_EQ(test::ReadBytes(dir / "victim"), victim);
    // Refusing must not tidy up either: the link is still a link, its target has its old bytes,
    // and no FixImage was made beside the linked dump.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "disk.img-Fix"));
    EXPECT_FALSE(std::filesystem::exists(dir / "notes.img-Fix"));

    // What follows needs root, because it gives a folder to another user. Run by anyone else, the
    // test ends here with the checks above done.
    if (::geteuid() != 0) return;
    std::filesystem::create_directory(dir / "root");
    test::WriteBytes(dir / "root" / "disk.img", image);
    const Bytes earlier(ImageSize, 0x42);
    test::WriteBytes(dir / "root" / "disk.img-Fix", earlier);
    std::filesystem::create_directory(dir / "user");
    // The user ID 65534 now owns the folder that contains w3, while w3 leads into a folder of
    // root's. The file at the end of the path is an ordinary one, so only a check of each step on
    // the way can refuse it.
    ASSERT_EQ(::chown((dir / "user").c_str(), 65534, 65534), 0);
    std::filesystem::create_directory_symlink(dir / "root", dir / "user" / "w3");
    for (const char* command : {"crc", "rebuild", "repair"}) {
        const Result r = Run({command, "user/w3/disk.img"}, "1\t34\t99\n");
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_TRUE(Has(r.err, FileErrorText(UntrustedLink))) << r.err;
        EXPECT_EQ(test::ReadBytes(dir / "root" / "disk.img-Fix"), earlier) << command;
    }
    // An undo file asked for in the linked folder: refused before the disk is touched.
    ASSERT_EQ(test::Shell("truncate -s 16M '" + (dir / "blank.raw").string() + "'"), 0);
    std::ofstream(dir / "plan.json") << R"({"rows": [{"first_lba": 2048, "last_lba": 4095}]})";
    const Result undo = Run({"recover", "blank.raw", "--undo", "user/w3/sdX-undo", "--plan", "plan.json", "--yes"});
    EXPECT_EQ(undo.status, 1) << undo.err;
    EXPECT_TRUE(Has(undo.err, FileErrorText(UntrustedLink))) << undo.err;
    EXPECT_TRUE(Has(undo.err, "磁盘未改动")) << undo.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "root" / "sdX-undo"));
    EXPECT_EQ(test::ReadBytes(dir / "blank.raw"), Bytes(16u << 20, 0));
}

// A new FixImage holds the dump's first KiB: it gets the dump's mode, at most 0644, and nothing for
// group and others where others may not read the dump; whoever runs the command, whatever the umask.
TEST_F(CliTest, ANewFixImageTakesTheDumpsModeAtMost0644) {
    // The dump's mode and the mode its new FixImage must get. 0666 is capped at 0644. 0640 becomes
    // 0600 rather than 0640: others may not read the dump, so the group loses its access too.
    const struct {
        mode_t dump;
        mode_t fix;
    } cases[] = {{0600, 0600}, {0644, 0644}, {0666, 0644}, {0640, 0600}};
    for (const auto& c : cases)
        for (const char* command : {"rebuild", "repair"}) {
            // The rule is about a file that is newly created, so the one from the previous round
            // has to go first. Otherwise its mode could carry over into this round.
            std::filesystem::remove(dir / "disk.img-Fix");
            ASSERT_EQ(::chmod((dir / "disk.img").c_str(), c.dump), 0);
            // The argument after the script becomes $0 in the shell, so the program's path needs
            // no quoting inside the script text. With a umask of 0 nothing is masked off by the
            // system, and the mode seen below is the program's own doing. exec makes the exit
            // status the program's.
            const Result r = test::Program("/bin/sh", {"-c", std::string("umask 0; exec \"$0\" ") + command + " disk.img", GPTMEND_CLI},
                                           dir.path(), "1\t34\t99\n");
            EXPECT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(::stat((dir / "disk.img-Fix").c_str(), &st), 0) << command;
            // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so a stray
            // one of those would fail the comparison as well.
            EXPECT_EQ(st.st_mode & 07777, c.fix) << command << " " << std::oct << c.dump;
        }
}

// Errors point at the line and the column, and quote nothing that root read for a user who could not
// have read it (sudo's SUDO_UID), or that came through a link.
TEST_F(CliTest, ErrorsQuoteNothingRootReadForAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root reads for another user";
    ASSERT_EQ(test::Shell("truncate -s 16M '" + (dir / "blank.raw").string() + "'"), 0);
    std::ofstream(dir / "secret.json") << "\"SECRET line\nmore\n";
    ASSERT_EQ(::chmod((dir / "secret.json").c_str(), 0600), 0);
    // The file belongs to user 12345 with mode 0600, while SUDO_UID below names 65534. Root can
    // open it, the user who is said to have asked could not, and this difference is what must keep
    // its text out of the message.
    ASSERT_EQ(::chown((dir / "secret.json").c_str(), 12345, 12345), 0);
    std::ofstream(dir / "guid.json") << "{\"rows\": [\n {\"first_lba\": 2048, \"last_lba\": 4095, \"type_guid\": \"SECRETGUID\"}]}";
    std::filesystem::create_symlink(dir / "guid.json", dir / "link.json");
    std::ofstream(dir / "rows.tsv") << "1\tSECRETTAB\t99\n";
    std::filesystem::create_symlink(dir / "rows.tsv", dir / "rows-link");
    // Only the first case runs with this. The other two have an empty environment and reach their
    // files through links, so each of the two reasons for not quoting is tested by itself.
    const test::Env asked{{"SUDO_UID", "65534"}};
    const struct {
        std::vector<std::string> args;
        test::Env env;
        std::string says;
        std::string secret;
    } cases[] = {
        {{"recover", "blank.raw", "--undo", "u", "--plan", "secret.json", "--yes"}, asked,
         "计划文件“secret.json”：第 1 行第 13 列：不是有效的JSON\n", "SECRET"},
        {{"recover", "blank.raw", "--undo", "u", "--plan", "link.json", "--yes"}, {},
         "计划文件“link.json”：第 2 行第 2 列，rows 的第 1 项：type_guid 不是GUID\n", "SECRET"},
        {{"rebuild", "disk.img", "--rows", "rows-link"}, {}, "分区行文件“rows-link”第 1 行第 2 列（起始LBA）不是十进制整数\n",
         "SECRET"},
    };
    for (const auto& c : cases) {
        const Result r = Cli(c.args, dir.path(), {}, c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_FALSE(Has(r.out + r.err, c.secret)) << r.err;
    }
    // Read by root for root, under their own names, the same files are quoted.
    const Result own = Run({"recover", "blank.raw", "--undo", "u", "--plan", "guid.json", "--yes"});
    // The counterpart: the same guid.json as behind link.json, under its own name. Here the value
    // is quoted, which shows that the link caused the silence above and that messages do not
    // simply omit values.
    EXPECT_TRUE(Has(own.err, "type_guid “SECRETGUID”不是GUID")) << own.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "u"));
}

// A plan file too deep or too large is refused with a message, before it is built in memory.
TEST_F(CliTest, APlanNestedTooDeepIsRefused) {
    ASSERT_EQ(test::Shell("truncate -s 16M '" + (dir / "blank.raw").string() + "'"), 0);
    // Exactly 1 MiB of opening brackets, a size that is still accepted, so the depth limit has to
    // stop it. With 16 levels allowed, the seventeenth bracket is the first too many, hence column
    // 17.
    std::ofstream(dir / "deep.json") << std::string(1u << 20, '[');
    const Result deep = Run({"recover", "blank.raw", "--undo", "u", "--plan", "deep.json", "--yes"});
    EXPECT_EQ(deep.status, 1);
    EXPECT_TRUE(Has(deep.err, "计划文件“deep.json”：第 1 行第 17 列：嵌套超过 16 层")) << deep.err;
    // One more byte makes 1048577 and takes the file over the size limit. The message now speaks
    // of the size and no longer of the depth, so the size is checked before the text is parsed.
    std::ofstream(dir / "deep.json", std::ios::app) << "[";
    const Result big = Run({"recover", "blank.raw", "--undo", "u", "--plan", "deep.json", "--yes"});
    EXPECT_EQ(big.status, 1);
    EXPECT_TRUE(Has(big.err, "“deep.json”有 1048577 字节，不是计划文件")) << big.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "u"));
}

// Names that come from the disk reach the terminal with their control characters escaped (ESC, DEL,
// the C1 CSI), in every command that shows them; the JSON carries them escaped and reads back exact.
TEST_F(CliTest, NamesFromTheDiskAreShownEscaped) {
    if (test::Shell("command -v sgdisk >/dev/null") != 0) GTEST_SKIP() << "needs sgdisk";
    const std::string p = dir.path().string();
    // printf turns the octal escapes into ESC, the two UTF-8 bytes of U+009B, and DEL, so the
    // partition's name really holds control characters. The first 17408 bytes are 34 sectors of
    // 512, which gives scan its dump of the same disk.
    ASSERT_EQ(test::Shell("cd '" + p + "' && truncate -s 16M named.raw && "
                          "sgdisk -n 1:2048:4095 -c \"1:$(printf 'a\\033[31mred\\302\\233x\\177')\" named.raw >/dev/null && "
                          "head -c 17408 named.raw > named.img"),
              0);
    const std::string name = "a\x1b[31mred\xc2\x9bx\x7f";
    // What a terminal should get: each control character as \x and two digits. U+009B is escaped
    // by its code point, as \x9b, and not as the two bytes that encode it in UTF-8.
    const std::string shown = "a\\x1b[31mred\\x9bx\\x7f";
    const auto raw = [](const std::string& text) {
        return Has(text, "\x1b") || Has(text, "\x7f") || Has(text, "\xc2\x9b");
    };
    for (const std::vector<std::string>& args : {std::vector<std::string>{"find", "named.raw"}, {"verify", "named.raw"}, {"scan", "named.img"}}) {
        const Result r = Run(args);
        EXPECT_TRUE(Has(r.out, shown)) << args[0] << r.out;
        EXPECT_FALSE(raw(r.out + r.err)) << args[0];
    }
    const struct {
        std::vector<std::string> args;
        std::function<std::string(const nlohmann::json&)> name;
    } json[] = {
        {{"find", "named.raw", "--json"}, [](const nlohmann::json& j) { return j["rows"][0]["partition_name"].get<std::string>(); }},
        {{"verify", "named.raw", "--json"}, [](const nlohmann::json& j) { return j["partitions"][0]["name"].get<std::string>(); }},
        {{"scan", "named.img", "--json"}, [](const nlohmann::json& j) { return j["rows"][0]["name"].get<std::string>(); }},
    };
    for (const auto& c : json) {
        const Result r = Run(c.args);
        // JSON requires only characters below 0x20 to be escaped; DEL and U+009B may stand raw in
        // a valid document. This therefore checks more than that the output can be parsed.
        EXPECT_FALSE(raw(r.out + r.err)) << c.args[0];
        const auto document = Json(r.out);
        ASSERT_FALSE(document.is_discarded()) << r.out;
        EXPECT_EQ(c.name(document), name) << c.args[0];
    }
}

// Status 1 means the FixImage was opened and its content refused, status 2 that it could not be
// opened. The sizes lie just outside what is accepted or clearly below it: 1048577 bytes is one
// over a mebibyte, and 1000 is under the 1024 of the first two sectors.
TEST_F(CliTest, CrcSaysWhyItWroteNothing) {
    const struct {
        const char* title;
        std::function<void(Bytes&)> make;
        int status;
        std::string why;
    } cases[] = {
        {"header size 0", [](Bytes& b) { Store32(b.data() + HeaderSizeOffset, 0); }, 1, "GPT表头大小为 0，不在 92–512 之间"},
        {"under 1024 bytes", [](Bytes& b) { b.resize(1000); }, 1, "文件不足 1024 字节"},
        {"over a mebibyte", [](Bytes& b) { b.resize((1u << 20) + 1); }, 1, "文件过大（1048577 字节）"},
    };
    for (const auto& c : cases) {
        Bytes fix = image;
        c.make(fix);
        test::WriteBytes(dir / "disk.img-Fix", fix);
        const Result r = Run({"crc", "disk.img"});
        EXPECT_EQ(r.status, c.status) << c.title;
        EXPECT_TRUE(Has(r.err, c.why)) << c.title << "\n" << r.err;
        // The comparison covers the file's length too, so a refused file that had been cut or
        // padded would fail here.
        EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), fix) << c.title;
    }
    std::filesystem::remove(dir / "disk.img-Fix");
    const Result missing = Run({"crc", "disk.img"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(Has(missing.err, "无法打开“disk.img-Fix”")) << missing.err;
}

TEST_F(CliTest, CrcStatuses) {
    EXPECT_EQ(Run({"crc", "disk.img"}).status, 2) << "no FixImage yet";
    Bytes fix = image;
    Store32(fix.data() + HeaderSizeOffset, 0);
    test::WriteBytes(dir / "disk.img-Fix", fix);
    const Result zero = Run({"crc", "disk.img"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_FALSE(Has(zero.err, "写入成功！"));
}

TEST_F(CliTest, RepairRegeneratesTheTableInOneStep) {
    const Result r = Run({"repair", "disk.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Result verify = Run({"verify", "disk.img-Fix"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_TRUE(Has(verify.out, "未发现问题"));
    const Result scan = Run({"scan", "disk.img-Fix"});
    // The regenerated entries do not keep the dump's names and attributes. The first becomes a
    // Microsoft reserved partition and the next basic data, and the attribute bit set in SetUp is
    // gone; the LBAs alone are carried over.
    EXPECT_EQ(scan.out, "1\t34\t32767\t0000000000000000\tMicrosoft reserved partition\n"
                        "2\t32768\t1000000\t0000000000000000\tBasic data partition\n");
    test::WriteBytes(dir / "short.img", Bytes(500, 0));
    const Result shortImage = Run({"repair", "short.img"});
    EXPECT_EQ(shortImage.status, 3);
    EXPECT_TRUE(Has(shortImage.err, "长度错误: 请打开要生成的GPT分区0-34号扇区镜像")) << shortImage.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "short.img-Fix"));
    EXPECT_TRUE(Has(r.err, "]分析完毕!\n文件路径:disk.img-Fix\n开始计算分区表CRC32值......\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "\n准备写入......\n写入成功！\n")) << r.err;
}

// A table with a hole keeps every partition through the repair, and a dump whose stored checksums
// do not match is pointed out.
TEST_F(CliTest, RepairKeepsPartitionsPastAHoleAndPointsOutDamage) {
    // Empties the entry at index 1 and puts a new one at index 4, leaving indexes 1 to 3 unused. A
    // reader that stopped at the first empty entry would lose the second partition.
    std::fill_n(image.begin() + EntryArrayOffset + EntrySize, EntrySize, 0);
    test::SetEntry(image, 4, {BasicDataEntryTemplate.partitionTypeGUID, 1000001, 2000000, 0, u"E"});
    test::WriteBytes(dir / "disk.img", image);  // the array checksum no longer matches
    const Result r = Run({"repair", "disk.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "]注意：镜像中存储的分区表CRC32校验值与内容不符，上面列出的分区项可能已损坏\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "搜索磁盘上的分区…")) << r.err;
    // The partition from index 4 comes out as row 2, so repair packs the entries together. The
    // verify after it shows that the stale checksums of the dump were replaced and not copied.
    EXPECT_EQ(Run({"scan", "disk.img-Fix"}).out, "1\t34\t32767\t0000000000000000\tMicrosoft reserved partition\n"
                                                  "2\t1000001\t2000000\t0000000000000000\tBasic data partition\n");
    EXPECT_EQ(Run({"verify", "disk.img-Fix"}).status, 0);
}

// A dump with no GPT header gets no FixImage from repair, and says why: nothing is half done.
TEST_F(CliTest, RepairOfADumpWithoutAHeaderWritesNothing) {
    // Clears the whole header sector. The header size then reads as 0, and that is the reason
    // repair has to give. The partition entries are still in the dump, so status 1 with no
    // FixImage shows that they alone are not enough.
    std::fill_n(image.begin() + HeaderOffset, SectorSize, 0);
    test::WriteBytes(dir / "disk.img", image);
    const Result r = Run({"repair", "disk.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "GPT表头大小为 0")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.img-Fix"));
}

// One way to damage the image, applied to the fixture's copy, and the exact list of codes verify
// must then report. An empty list means that the dump has no problems and the status is 0.
struct VerifyCase {
    const char* title;
    std::function<void(Bytes&)> damage;
    std::vector<std::string> codes;
};

class CliVerifyTest : public CliTest, public ::testing::WithParamInterface<VerifyCase> {};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.title; }

TEST_P(CliVerifyTest, ReportsProblemsWithStableCodes) {
    // Changes the fixture's image in memory; the file on disk changes only with the write that
    // follows. SetUp builds a new image for each case, so the damage does not add up.
    GetParam().damage(image);
    test::WriteBytes(dir / "disk.img", image);
    const Result r = Run({"verify", "disk.img", "--json"});
    // Equality, not inclusion: one kind of damage must not bring further codes along. The status
    // depends only on whether there are problems, and a problem counts whichever of the two
    // severities it has.
    EXPECT_EQ(ProblemCodes(r.out), GetParam().codes) << r.out;
    EXPECT_EQ(r.status, GetParam().codes.empty() ? 0 : 1);
    const nlohmann::json report = Json(r.out);
    for (const auto& p : report["problems"]) {
        EXPECT_TRUE(p["severity"] == "error" || p["severity"] == "warning") << p;
        EXPECT_EQ(p["copy"], "primary") << p;  // a dump has no backup
        EXPECT_FALSE(p["remedy"].get<std::string>().empty()) << p;
    }
    const Result text = Run({"verify", "disk.img"});
    for (const auto& code : GetParam().codes) EXPECT_TRUE(Has(text.out, "问题 [" + code + "]：")) << text.out;
    std::size_t remedies = 0;
    // Counts the remedy lines in the text output. The search resumes one character after each
    // match, so the loop moves on, and the leading line break and two blanks tie a match to the
    // start of a line.
    for (std::size_t at = 0; (at = text.out.find("\n  建议：", at)) != std::string::npos; ++at) ++remedies;
    EXPECT_EQ(remedies, GetParam().codes.size()) << "each problem is followed by its remedy:\n" << text.out;
}

std::uint8_t* Entry(Bytes& image, std::size_t i) { return image.data() + EntryArrayOffset + i * EntrySize; }

// Most cases seal the image again after the damage, so that the checksums are right and only the
// intended problem is left. entries_crc seals the header alone to keep the array's sum stale,
// while header_crc flips a bit of the stored sum itself. The numbers are picked likewise: overlap
// moves partition 2 to 30000, inside 34–32767, and first_after_last uses 50000 and 40000, both
// clear of partition 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliVerifyTest,
    ::testing::Values(
        VerifyCase{"intact", [](Bytes&) {}, {}},
        VerifyCase{"signature", [](Bytes& b) { b[512] = 'X'; Seal(b); }, {"header_signature"}},
        VerifyCase{"header_size", [](Bytes& b) { Store32(b.data() + HeaderSizeOffset, 600); }, {"header_size"}},
        VerifyCase{"header_crc", [](Bytes& b) { b[HeaderCRC32Offset] ^= 1; }, {"header_crc"}},
        VerifyCase{"entries_crc", [](Bytes& b) { b[EntryArrayOffset + PartitionNameField] ^= 1; SealHeader(b); }, {"entries_crc"}},
        VerifyCase{"layout", [](Bytes& b) { Store32(b.data() + HeaderOffset + 80, 64); Seal(b, 64 * EntrySize); }, {"entry_layout"}},
        VerifyCase{"first_after_last", [](Bytes& b) { Store64(Entry(b, 1) + EndingLBAField, 40000); Store64(Entry(b, 1) + StartingLBAField, 50000); Seal(b); }, {"first_after_last"}},
        VerifyCase{"outside_usable", [](Bytes& b) { Store64(Entry(b, 0) + StartingLBAField, 2); Seal(b); }, {"outside_usable"}},
        VerifyCase{"overlap", [](Bytes& b) { Store64(Entry(b, 1) + StartingLBAField, 30000); Seal(b); }, {"overlap"}},
        VerifyCase{"duplicate_unique_guid", [](Bytes& b) { std::copy_n(Entry(b, 0) + 16, 16, Entry(b, 1) + 16); Seal(b); }, {"duplicate_unique_guid"}},
        VerifyCase{"zero_unique_guid", [](Bytes& b) { std::fill_n(Entry(b, 1) + 16, 16, 0); Seal(b); }, {"zero_unique_guid"}},
        VerifyCase{"my_lba", [](Bytes& b) { Store64(b.data() + HeaderOffset + MyLbaField, 0); SealHeader(b); }, {"my_lba"}},
        VerifyCase{"alternate_lba", [](Bytes& b) { Store64(b.data() + HeaderOffset + AlternateLbaField, 1); SealHeader(b); },
                   {"alternate_lba"}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(CliTest, VerifyOfUnreadableOrShortFiles) {
    EXPECT_EQ(Run({"verify", "missing.img"}).status, 2);
    // One byte less than the two 512-byte sectors that end with the primary header. Like scan,
    // verify answers a file that is too short with status 3 and prints no report.
    test::WriteBytes(dir / "short.img", Bytes(1023, 0));
    const Result r = Run({"verify", "short.img"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, UsageErrorsAndHelp) {
    // Status 64 for each of these: no command, a missing or extra file, an unknown command, an
    // unknown option, an option that belongs to another command (crc has no --json, scan no
    // --rows), and an option without its value.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"scan"}, {"scan", "a", "b"}, {"frobnicate", "disk.img"},
                                               {"scan", "disk.img", "--bogus"}, {"crc", "disk.img", "--json"},
                                               {"scan", "disk.img", "--rows", "x"}, {"rebuild", "disk.img", "--rows"}}) {
        const Result r = Run(args);
        EXPECT_EQ(r.status, 64) << ::testing::PrintToString(args);
        EXPECT_TRUE(Has(r.err, "用法")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Has(help.out, "verify FILE"));
    for (const std::string command : {"scan", "rebuild", "crc", "repair", "verify", "find", "apply", "recover", "undo"})
        EXPECT_TRUE(Has(help.out, "\n  " + command + " ")) << command << " is listed";
    // A line that names a command is read with that command alone: its help and its options still work.
    const Result own = Run({"find", "--help"});
    EXPECT_EQ(own.status, 0);
    EXPECT_TRUE(Has(own.out, "--deep")) << own.out;
    // A sector size that can't be used is a mistake in the command line, so it gives the usage
    // status and not the one for a table with problems.
    EXPECT_EQ(Run({"verify", "disk.img", "--sector-size", "1000"}).status, 64);
    const Result version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(Has(version.out, "gptmend-cli "));
}

TEST_F(CliTest, FailedWritesAreReportedAndLoseNothing) {
    const Bytes earlier(777, 0x42);
    // Twelve combinations of a failing operation and an error number, each run through rebuild,
    // crc and repair. Whichever step fails, the outcome must be the same: status 1, a message, and
    // the FixImage as it was before.
    for (const char* op : {"write", "fsync", "rename"}) {
        for (int error : {ENOSPC, EIO, EROFS, EACCES}) {
            SCOPED_TRACE(std::string(op) + " " + std::to_string(error));
            test::WriteBytes(dir / "disk.img-Fix", earlier);
            const Result rebuild = RunFailing({"rebuild", "disk.img"}, op, error);
            EXPECT_EQ(rebuild.status, 1);
            EXPECT_TRUE(Has(rebuild.err, "写入错误: 写入文件错误\n")) << rebuild.err;
            EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), earlier);
            // The folder listing shows that a failed run leaves no extra file behind. It works
            // because the runner removes its own .stdin, .stdout and .stderr before it returns.
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"disk.img", "disk.img-Fix"}));

            Bytes fix = image;  // a FixImage whose checksums are due
            Store32(fix.data() + HeaderCRC32Offset, 0);
            test::WriteBytes(dir / "disk.img-Fix", fix);
            const Result repair = RunFailing({"crc", "disk.img"}, op, error);
            EXPECT_EQ(repair.status, 1);
            EXPECT_TRUE(Has(repair.err, "\n写入失败！\n")) << repair.err;
            EXPECT_TRUE(Has(repair.err, "无法写入“disk.img-Fix”：" + std::string(std::strerror(error)))) << repair.err;
            EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), fix);
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"disk.img", "disk.img-Fix"}));

            const Result whole = RunFailing({"repair", "disk.img"}, op, error);
            EXPECT_EQ(whole.status, 1);
            EXPECT_TRUE(Has(whole.err, "\n写入失败！\n")) << whole.err;
            // The fixture for repair is the FixImage that crc has just failed to change, so the
            // comparison is with fix and no longer with earlier.
            EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), fix);
            EXPECT_EQ(dir.Names(), (std::vector<std::string>{"disk.img", "disk.img-Fix"}));
        }
    }
}

// repair killed at any step of its one replacement leaves the earlier FixImage or the whole new one.
TEST_F(CliTest, RepairKilledAtEachStepNeverLeavesAMix) {
    const Bytes earlier(777, 0x42);
    for (const char* op : {"write", "fsync", "rename"}) {
        test::WriteBytes(dir / "disk.img-Fix", earlier);
        const Result r = Cli({"repair", "disk.img"}, dir.path(), {}, test::Failing(op, EIO, {{"FAILSHIM_KILL", "1"}}));
        // The run ended by the signal and not by an ordinary exit, which proves that the operation
        // was reached. If it had never been called, the unchanged file below would prove nothing.
        EXPECT_EQ(r.signal, SIGKILL) << op;
        EXPECT_EQ(test::ReadBytes(dir / "disk.img-Fix"), earlier) << op;
    }
    // Runs in the same folder after the three kills, so whatever they left behind must not keep a
    // later repair from succeeding.
    ASSERT_EQ(Run({"repair", "disk.img"}).status, 0);
    EXPECT_EQ(Run({"verify", "disk.img-Fix"}).status, 0);
}

TEST_F(CliTest, BadInputsEndCleanly) {
    const auto p = dir.path();
    ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);
    // A link that points to itself. Resolving it ends in an error from the system, so it counts as
    // unreadable, with status 2.
    ASSERT_EQ(::symlink("loop", (p / "loop").c_str()), 0);
    test::WriteBytes(p / "empty.img", {});
    {
        std::ofstream sparse(p / "sparse.img", std::ios::binary);
        // Writing one byte at this offset gives a file of 2^32 + ImageSize bytes that takes hardly
        // any space. Its length cut to 32 bits would be exactly ImageSize, so a narrowed size
        // would pass for a proper dump.
        sparse.seekp(static_cast<std::streamoff>((std::uint64_t{1} << 32) + ImageSize - 1));
        sparse.put('\0');
    }
    const struct {
        std::string name;
        int status;
    } cases[] = {{".", 2}, {"fifo", 2}, {"/dev/zero", 2}, {"loop", 2}, {"empty.img", 3}, {"sparse.img", 3}};
    for (const auto& c : cases) {
        const Result r = Run({"scan", c.name});
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        // verify is not bound to the dump's length, so the large sparse file gets past the size
        // check that stops scan. It is then reported as having problems, status 1 instead of 3.
        EXPECT_EQ(Run({"verify", c.name}).status, c.name == "sparse.img" ? 1 : c.status) << c.name;
    }
    // Names with blanks, line breaks and bytes that are no UTF-8 are files like any other.
    for (const std::string& name : {std::string("my disk.img"), std::string("two\nlines.img"), std::string("raw\xff\xfe.img")}) {
        test::WriteBytes(p / name, image);
        const Result scan = Run({"scan", name});
        EXPECT_EQ(scan.status, 0) << scan.err;
        EXPECT_TRUE(Has(scan.out, "\tMSR\n"));
        EXPECT_EQ(Run({"repair", name}).status, 0);
        EXPECT_TRUE(std::filesystem::exists(p / (name + "-Fix")));
    }
    // The image goes away between the analysis and the rebuild.
    const Result rows = Run({"scan", "disk.img"});
    std::filesystem::remove(p / "disk.img");
    // The rows are complete, yet rebuild still fails, because it needs the dump as well as the
    // rows. It must not leave a FixImage made without it.
    EXPECT_EQ(Run({"rebuild", "disk.img"}, rows.out).status, 2);
    EXPECT_FALSE(std::filesystem::exists(p / "disk.img-Fix"));
}


// verify and GPT fdisk agree on whole-disk images, intact and with one checksum byte flipped. A damaged
// backup header is reported as the backup's own header_crc (it was backup_mismatch before each copy
// got the whole check).
TEST_F(CliTest, VerifyAgreesWithGptFdisk) {
    if (test::Shell("command -v sgdisk") != 0) GTEST_SKIP() << "sgdisk (package gdisk) is not installed";
    const std::string disk = dir / "disk.raw";
    ASSERT_EQ(test::Shell("truncate -s 32M '" + disk + "' && sgdisk -n 1:2048:+4M -n 2:0:+8M -t 2:8300 '" + disk + "'"), 0);
    struct Case {
        const char* title;
        std::uint64_t flipAt;  // 0: nothing
        const char* code;
        const char* copy;  // the copy the problem is found in
    };
    // 32 MiB are 65536 sectors of 512 bytes, so the last is LBA 65535. The backup header lies
    // there, and the last case below flips a byte of its checksum field.
    const std::uint64_t lastLba = (32u << 20) / 512 - 1;
    // The array checksum is stored in the header, so flipping it breaks the header's own checksum.
    // That is why the third case expects header_crc too, although the entries are untouched.
    for (const Case c : {Case{"intact", 0, nullptr, nullptr}, Case{"main header CRC", HeaderCRC32Offset, "header_crc", "primary"},
                         Case{"main array CRC", PartitionEntryArrayCRC32Offset, "header_crc", "primary"},
                         Case{"backup header CRC", lastLba * 512 + HeaderCRC32Field, "header_crc", "backup"}}) {
        const std::string copy = dir / "copy.raw";
        std::filesystem::copy_file(disk, copy, std::filesystem::copy_options::overwrite_existing);
        if (c.flipAt) {
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            // get() moves the position on by one, so the seek before put() is needed to hit the
            // same byte again. A file stream also requires a seek between reading and writing.
            f.seekg(static_cast<std::streamoff>(c.flipAt));
            const char byte = static_cast<char>(f.get() ^ 0x01);
            f.seekp(static_cast<std::streamoff>(c.flipAt));
            f.put(byte);
        }
        std::string sgdisk;
        test::Shell("sgdisk -v '" + copy + "'", &sgdisk);
        // GPT fdisk mends a damaged header from the other copy as it loads, and says so in a caution.
        const bool sgdiskHappy =
            Has(sgdisk, "No problems found") && !Has(sgdisk, "Caution") && !Has(sgdisk, "Warning");
        const Result r = Run({"verify", "copy.raw", "--json"});
        EXPECT_EQ(sgdiskHappy, r.status == 0) << c.title << "\n" << sgdisk << r.out;
        const auto report = Json(r.out);
        EXPECT_TRUE(report["backup"]["present"]) << c.title;
        EXPECT_EQ(report["sector_size"], 512) << c.title;
        if (c.code) {
            const auto& problems = report["problems"];
            // One damaged byte may lead to more than one problem, so the expected one only has to
            // be among them. All four conditions must hold for the same problem, not spread over
            // several.
            EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [&c](const auto& p) {
                return p["code"] == c.code && p["copy"] == c.copy && p["severity"] == "error" && !p["remedy"].empty();
            })) << c.title << r.out;
        } else {
            EXPECT_TRUE(ProblemCodes(r.out).empty()) << r.out;
        }
    }
}

// A disk with 4096-byte sectors, partitioned by GPT fdisk on a loop device: its image is read at
// 4096 from where the header is, the loop device at the size it reports, and a forced 512 finds no
// GPT. A wrong MyLBA is reported.
TEST_F(CliTest, VerifyFourKilobyteSectors) {
    if (::geteuid() != 0 || test::Shell("command -v losetup sgdisk") != 0) GTEST_SKIP() << "needs root, losetup and sgdisk";
    const std::string p = dir.path();
    std::string loop;
    if (test::Shell("cd '" + p + "' && truncate -s 8M disk4k.raw && losetup -b 4096 -f --show disk4k.raw", &loop) != 0)
        GTEST_SKIP() << "no loop device: " << loop;
    // Strips the line break that ends losetup's output, since the name is used below inside shell
    // commands and as an argument.
    loop.erase(loop.find_last_not_of('\n') + 1);
    std::string out;
    const int made = test::Shell("sgdisk -n 1:0:+2M -n 2:0:+1M '" + loop + "' && sync", &out);
    const Result device = Run({"verify", loop, "--json"});
    // The loop device is detached before the first assertion. An assertion that fails leaves the
    // test at once, and the device would stay attached to the deleted file.
    test::Shell("losetup -d '" + loop + "'");
    ASSERT_EQ(made, 0) << out;
    EXPECT_EQ(device.status, 0) << device.out;
    EXPECT_EQ(Json(device.out)["sector_size_from"], "device");

    const Result image = Run({"verify", "disk4k.raw", "--json"});
    EXPECT_EQ(image.status, 0) << image.out;
    const auto report = Json(image.out);
    EXPECT_EQ(report["sector_size"], 4096);
    EXPECT_EQ(report["sector_size_from"], "header");
    // 8 MiB are 2048 sectors of 4096 bytes, so the backup header is at LBA 2047. The partitions
    // start at 1 MiB, LBA 256; 2 MiB take 512 sectors up to 767, and the next 1 MiB ends at 1023.
    EXPECT_EQ(report["backup"]["lba"], "2047");
    ASSERT_EQ(report["partitions"].size(), 2u);
    EXPECT_EQ(report["partitions"][0]["first_lba"], "256");
    EXPECT_EQ(report["partitions"][1]["last_lba"], "1023");
    EXPECT_TRUE(Has(Run({"verify", "disk4k.raw"}).out, "扇区大小：4096 字节（按GPT表头所在的位置判断）"));

    const Result forced = Run({"verify", "disk4k.raw", "--json", "--sector-size", "512"});
    EXPECT_EQ(forced.status, 1);
    // The same code twice, once for each copy: with 512-byte sectors neither the primary nor the
    // backup header is where it is looked for.
    EXPECT_EQ(ProblemCodes(forced.out), (std::vector<std::string>{"header_signature", "header_signature"})) << forced.out;
    EXPECT_EQ(Run({"verify", "disk4k.raw", "--sector-size", "1024"}).status, 64);

    Bytes disk = test::ReadBytes(dir / "disk4k.raw");
    // Gives the primary header the LBA of the backup. The checksum is then taken again over the 92
    // header bytes with its field zeroed, so that the report shows the wrong LBA and not a bad
    // checksum. The primary now also disagrees with the backup, hence the second code.
    Store64(disk.data() + 4096 + MyLbaField, 2047);
    Store32(disk.data() + 4096 + HeaderCRC32Field, 0);
    Store32(disk.data() + 4096 + HeaderCRC32Field, CalcCRC32({disk.data() + 4096, 92}));
    test::WriteBytes(dir / "disk4k.raw", disk);
    const Result moved = Run({"verify", "disk4k.raw", "--json"});
    EXPECT_EQ(moved.status, 1);
    EXPECT_EQ(ProblemCodes(moved.out), (std::vector<std::string>{"my_lba", "backup_mismatch"})) << moved.out;
}

// find on a disk whose tables are gone: the rows go straight into rebuild, and the statuses tell
// found, nothing and unreadable apart.
TEST_F(CliTest, FindFeedsRebuild) {
    if (test::Shell("command -v sgdisk mkfs.ext4 mkfs.vfat") != 0) GTEST_SKIP() << "sgdisk or mkfs is missing";
    const std::string p = dir.path();
    // Partition 1 takes 8 MiB, 16384 sectors, from 2048 to 18431; partition 2 takes 36 MiB, 73728
    // sectors, from 18432 to 92159. The seek values place the filesystems at those starts. The
    // dump is saved before the tables are wiped: 34 sectors at the front, and the last 33 of
    // 131072, from 131039 on.
    ASSERT_EQ(test::Shell("cd '" + p + "' && truncate -s 64M disk.raw && sgdisk -n 1:2048:+8M -n 2:0:+36M disk.raw >/dev/null && "
                          "truncate -s 8M a && mkfs.ext4 -q -L boot a && truncate -s 36M b && mkfs.vfat -F 32 -n DATA b >/dev/null && "
                          "dd if=a of=disk.raw bs=512 seek=2048 conv=notrunc status=none && "
                          "dd if=b of=disk.raw bs=512 seek=18432 conv=notrunc status=none && "
                          "dd if=disk.raw of=dump.img bs=512 count=34 status=none && "
                          "dd if=/dev/zero of=disk.raw bs=512 count=34 conv=notrunc status=none && "
                          "dd if=/dev/zero of=disk.raw bs=512 seek=131039 count=33 conv=notrunc status=none"),
              0);
    const Result find = Run({"find", "disk.raw"});
    EXPECT_EQ(find.status, 0) << find.err;
    EXPECT_EQ(find.out, "1\t2048\t18431\t0000000000000000\text4 boot\n"
                        "2\t18432\t92159\t0000000000000000\tvfat DATA\n");
    EXPECT_TRUE(Has(find.err, "]找到分区 2：LBA 18432–92159，vfat DATA（文件系统）\n")) << find.err;

    std::ofstream(dir / "rows.tsv") << find.out;
    // The fourth and fifth columns of find have the same form as scan's, so its output works as a
    // rows file unchanged. The names "ext4 boot" and "vfat DATA" do not reach the new table, which
    // gets the standard names.
    EXPECT_EQ(Run({"repair", "dump.img", "--rows", "rows.tsv"}).status, 0);
    EXPECT_EQ(Run({"scan", "dump.img-Fix"}).out, "1\t2048\t18431\t0000000000000000\tMicrosoft reserved partition\n"
                                                  "2\t18432\t92159\t0000000000000000\tBasic data partition\n");

    const auto rows = Json(Run({"find", "disk.raw", "--json"}).out)["rows"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["source"], "filesystem");
    EXPECT_EQ(rows[1]["type"], "vfat");
    EXPECT_EQ(rows[1]["label"], "DATA");
    EXPECT_EQ(rows[1]["size_bytes"], 36u << 20);
    EXPECT_EQ(rows[1]["first_lba"], "18432");
    // Each row carries the entry it would become: a filesystem's by its type, with a fresh unique GUID.
    EXPECT_EQ(rows[0]["type_guid"], "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    // The vfat row gets the type GUID of Microsoft basic data and the ext4 row above it that of
    // Linux filesystem data, so the type follows from the filesystem found.
    EXPECT_EQ(rows[1]["type_guid"], "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    for (const auto& row : rows) {
        EXPECT_TRUE(row["entry"].is_null());
        EXPECT_EQ(row["past_end"], false);
        EXPECT_EQ(row["unique_guid"].get<std::string>().size(), 36u);
        EXPECT_FALSE(row.contains("label_hex"));
    }
    EXPECT_NE(rows[0]["unique_guid"], rows[1]["unique_guid"]);

    // A table that survives gives its own entries, with their index. A label that is no UTF-8 (an
    // OEM code page's "ÕÕTA" in the root directory's label entry, the first byte stored as 0x05) comes
    // decoded from code page 850, as dosfstools shows it, and as its bytes in label_hex.
    ASSERT_EQ(test::Shell("cd '" + p + "' && dd if=dump.img of=disk.raw conv=notrunc status=none && "
                          "python3 -c \"import sys; d=bytearray(open('disk.raw','rb').read()); "
                          "i=d.index(b'DATA       \\x08', 18432*512); d[i:i+2]=b'\\x05\\xe5'; open('disk.raw','wb').write(d)\""),
              0);
    const auto table = Json(Run({"find", "disk.raw", "--json"}).out)["rows"];
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1]["source"], "primary_gpt");
    EXPECT_EQ(table[1]["entry"], 1);
    // With the table back, its entry is used as it stands: the Linux type from sgdisk, although
    // the partition holds vfat. Found by its filesystem alone, the same partition got the basic
    // data type above.
    EXPECT_EQ(table[1]["type_guid"], "0FC63DAF-8483-4772-8E79-3D69D8477DE4") << "as the table holds it";
    // The front table is wiped again, because only a row found through its filesystem shows the
    // label under test.
    ASSERT_EQ(test::Shell("cd '" + p + "' && dd if=/dev/zero of=disk.raw bs=512 count=34 conv=notrunc status=none"), 0);
    const auto oem = Json(Run({"find", "disk.raw", "--json"}).out)["rows"];
    ASSERT_EQ(oem.size(), 2u);
    // The directory entry holds the bytes 05 e5 54 41. FAT stores a first byte of e5 as 05, since
    // e5 there marks a deleted entry, so the label's real bytes are e5 e5 54 41. In code page 850
    // e5 is "Õ", which gives the decoded label below.
    EXPECT_EQ(oem[1]["label_hex"], "e5e55441");
    EXPECT_EQ(oem[1]["label"], "ÕÕTA");

    ASSERT_EQ(test::Shell("truncate -s 8M '" + p + "/empty.raw'"), 0);
    const Result nothing = Run({"find", "empty.raw"});
    // Status 1 means that the disk was read and nothing was found, status 2 that it could not be
    // read. A script can tell the two apart without looking at the messages.
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "");
    EXPECT_TRUE(Has(nothing.err, "深度搜索（--deep）每 4 KiB 查看一次")) << nothing.err;
    const Result missing = Run({"find", "missing.raw"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(Has(missing.err, "无法读取磁盘")) << missing.err;
}

}  // namespace
}  // namespace gptmend
