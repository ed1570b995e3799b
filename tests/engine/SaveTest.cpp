/*
 * Runs the rebuild worker against a real image file in a temporary directory and checks the file
 * it writes beside it, the calls its sink records in order, and the outcome and error it ends
 * with. The fixture prepares the image, hands the worker its rows through the sink, and builds the
 * expected call lists from shared pieces: an opening, then the request for rows, then a success or
 * failure ending. One test calls the conversion function directly, with no file or sink. Failures
 * are forced through a process-wide fault injector, so it has to be cleared again before the next
 * test.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include "workers/CRC32.h"
#include "disk/FileAccess.h"
#include "Fixtures.h"
#include "workers/Save.h"

namespace gptmend {
namespace {

using test::RecordingSink;
using Calls = std::vector<std::string>;

void Append(Calls& calls, const Calls& more) { calls.insert(calls.end(), more.begin(), more.end()); }
using Bytes = std::vector<std::uint8_t>;

// The fourth and fifth columns are filler that must not reach the rebuilt entry: ExpectEntry wants
// zero attributes and the template's name, whatever stands here.
PartitionRow Row(std::string number, std::string first, std::string last) {
    return {std::move(number), std::move(first), std::move(last), "FFFFFFFFFFFFFFFF", "ignored"};
}

class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The header and entry 0 are altered before the write, so the file on disk and the image
        // member hold the same bytes and tests can compare the output with the member.
        image = test::EmptyImage();
        // Checksums the rebuild must clear, and another entry layout it must carry over.
        Store32(image.data() + HeaderCRC32Offset, 0xDEADBEEF);
        Store32(image.data() + PartitionEntryArrayCRC32Offset, 0xCAFEF00D);
        Store32(image.data() + HeaderOffset + 80, 64);
        test::SetEntry(image, 0, {});
        test::WriteBytes(path, image);
    }
    // The injector is global state, so it is cleared here too, for a test that a failed ASSERT
    // ends before its own reset.
    void TearDown() override { SetFaultInjector({}); }

    // An absent value stands for a window closed before it gave its rows, while an empty vector is
    // a valid list without partitions; the two lead to different results. Execute is called
    // directly, so the sink is read only after the run has ended.
    std::shared_ptr<RecordingSink> Save(std::optional<std::vector<PartitionRow>> rows) {
        auto sink = std::make_shared<RecordingSink>();
        sink->rowsToHand = std::move(rows);
        Tsave(sink, path).Execute();
        return sink;
    }
    Calls Opening() const { return {"log [T]文件路径为：" + fixPath, "log [T]准备写入......"}; }
    // The box comes before the closing log line, and the comparison is of the whole list, so an
    // extra, missing or swapped call fails the test.
    Calls Succeeded() const {
        Calls c = Opening();
        c.insert(c.end(), {"rows", "box info 写入成功: 写入文件成功！", "log [T]写入成功:-)"});
        return c;
    }
    static Calls Failure() { return {"box error 写入错误: 写入文件错误", "log [T]写入失败:-("}; }
    // For failures found once the rows are in hand. A failure before that has no "rows" call and
    // is put together from Opening and Failure alone.
    Calls FailedAfterRows() const {
        Calls c = Opening();
        c.push_back("rows");
        Append(c, Failure());
        return c;
    }

    // Members are initialised in the order they are declared, so dir must stay above path, and
    // path above fixPath, because each initialiser uses the one before.
    test::TempDir dir;
    std::string path = dir / "disk.img";
    std::string fixPath = path + "-Fix";
    Bytes image;
};

// Checks entry k field by field against its template. The LBAs are compared as signed numbers, so
// -1 stands for a field with all 64 bits set.
void ExpectEntry(const Bytes& fix, std::size_t k, const EntryTemplate& kind, std::int64_t first, std::int64_t last) {
    const Bytes e = test::EntryBytes(fix, k);
    SCOPED_TRACE("entry " + std::to_string(k));
    EXPECT_TRUE(std::equal(kind.partitionTypeGUID.begin(), kind.partitionTypeGUID.end(), e.begin()));
    EXPECT_EQ(static_cast<std::int64_t>(Load64(e.data() + StartingLBAField)), first);
    EXPECT_EQ(static_cast<std::int64_t>(Load64(e.data() + EndingLBAField)), last);
    EXPECT_EQ(Load64(e.data() + AttributesField), 0u);
    // The name field is 72 bytes, or 36 UTF-16 units. The template's name is laid over zeros, so
    // leftovers behind a short name are caught as well.
    Bytes name(72, 0);
    for (std::size_t i = 0; i < kind.partitionName.size(); ++i) Store16(name.data() + 2 * i, kind.partitionName[i]);
    EXPECT_TRUE(std::equal(name.begin(), name.end(), e.begin() + PartitionNameField));
    // A GUID's third group is stored little-endian, which puts its high byte, and with it the
    // version digit, at byte 7 of the unique GUID.
    EXPECT_EQ(e[UniquePartitionGUIDField + 7] >> 4, 4) << "version-4 unique GUID";
}

// The row numbers 7, 3, 3 are out of order and repeated on purpose: an entry's place comes from
// the row's position in the list. The first row takes the reserved template and the later ones the
// basic data template.
TEST_F(SaveTest, WritesHeadWithClearedChecksumsAndARegeneratedArray) {
    const auto sink = Save(std::vector{Row("7", "34", "32767"), Row("3", "32768", "-1"), Row("3", "9", "5")});
    EXPECT_EQ(sink->Calls(), Succeeded());

    const Bytes fix = test::ReadBytes(fixPath);
    ASSERT_EQ(fix.size(), ImageSize);
    // The expected head starts from the image as written, so the altered header field at offset 80
    // must come through unchanged, and only the two checksum fields differ.
    Bytes expectedHead(image.begin(), image.begin() + HeadSize);
    Store32(expectedHead.data() + HeaderCRC32Offset, 0);
    Store32(expectedHead.data() + PartitionEntryArrayCRC32Offset, 0);
    EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), fix.begin())) << "head copied, CRCs zero";

    ExpectEntry(fix, 0, ReservedEntryTemplate, 34, 32767);
    ExpectEntry(fix, 1, BasicDataEntryTemplate, 32768, -1);
    ExpectEntry(fix, 2, BasicDataEntryTemplate, 9, 5);  // first after last is written as it stands
    std::set<Bytes> uniques;
    for (std::size_t k = 0; k < 3; ++k) {
        const Bytes e = test::EntryBytes(fix, k);
        // Bytes 16 to 31 of an entry are its unique GUID; a set of three shows that no two are
        // equal.
        uniques.insert(Bytes(e.begin() + 16, e.begin() + 32));
    }
    EXPECT_EQ(uniques.size(), 3u) << "every entry has its own unique GUID";
    EXPECT_TRUE(std::all_of(fix.begin() + EntryArrayOffset + 3 * EntrySize, fix.end(), [](auto b) { return b == 0; }));
}

TEST_F(SaveTest, EmptyListGivesAnEmptyArray) {
    EXPECT_EQ(Save(std::vector<PartitionRow>{})->Calls(), Succeeded());
    const Bytes fix = test::ReadBytes(fixPath);
    ASSERT_EQ(fix.size(), ImageSize);
    EXPECT_TRUE(std::all_of(fix.begin() + EntryArrayOffset, fix.end(), [](auto b) { return b == 0; }));
}

// 128 rows are the most the array takes; the list of 129 in TooMany is refused. The last row, k =
// 127, has number 128 and both LBAs 127, and must land in entry 127.
TEST_F(SaveTest, FullTableFillsTheArray) {
    std::vector<PartitionRow> rows;
    for (int k = 0; k < 128; ++k) rows.push_back(Row(std::to_string(k + 1), std::to_string(k), std::to_string(k)));
    EXPECT_EQ(Save(rows)->Calls(), Succeeded());
    ExpectEntry(test::ReadBytes(fixPath), 127, BasicDataEntryTemplate, 127, 127);
}

// A short image is padded with zeros and a long one is cut. With 100 bytes, output bytes 0 to 99
// are 0x5A and the rest of the head is zero; with no bytes, the whole head is zero. The later
// rounds also replace the output of the round before.
TEST_F(SaveTest, ImageOfAnySizeGivesItsFirstBytes) {
    for (std::size_t size : {std::size_t{100}, std::size_t{0}, ImageSize * 3}) {
        Bytes other(size, 0x5A);
        test::WriteBytes(path, other);
        EXPECT_EQ(Save(std::vector{Row("1", "1", "2")})->Calls(), Succeeded()) << size;
        const Bytes fix = test::ReadBytes(fixPath);
        ASSERT_EQ(fix.size(), ImageSize);
        for (std::size_t i = 0; i < HeadSize; ++i) {
            const bool crcField = (i >= HeaderCRC32Offset && i < HeaderCRC32Offset + 4) ||
                                  (i >= PartitionEntryArrayCRC32Offset && i < PartitionEntryArrayCRC32Offset + 4);
            ASSERT_EQ(fix[i], (i < size && !crcField) ? 0x5A : 0) << size << " at " << i;
        }
    }
}

struct BadRowsCase {
    const char* title;
    std::vector<PartitionRow> rows;
};

void PrintTo(const BadRowsCase& c, std::ostream* os) { *os << c.title; }

class SaveBadRowsTest : public SaveTest, public ::testing::WithParamInterface<BadRowsCase> {};

// The file from an earlier run must survive a refusal byte for byte, and the directory listing
// shows that no temporary file stays behind.
TEST_P(SaveBadRowsTest, RefusesBeforeTouchingTheFixImage) {
    const Bytes earlier(5000, 0x42);
    test::WriteBytes(fixPath, earlier);
    EXPECT_EQ(Save(GetParam().rows)->Calls(), FailedAfterRows());
    EXPECT_EQ(test::ReadBytes(fixPath), earlier);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"disk.img", "disk.img-Fix"}));
}

std::vector<PartitionRow> TooMany() {
    std::vector<PartitionRow> rows(129, Row("1", "1", "2"));
    return rows;
}

// Each title becomes part of a test name, where GoogleTest wants only letters, digits and
// underscores. The value 9223372036854775808 is one more than a signed 64-bit number can hold, and
// trailing_blank has a sound first row to show that one bad row refuses the whole list.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveBadRowsTest,
    ::testing::Values(BadRowsCase{"dot", {Row("1", "34", "1.5")}},
                      BadRowsCase{"empty", {Row("1", "", "5")}},
                      BadRowsCase{"trailing_blank", {Row("1", "1", "2"), Row("2", "3 ", "4")}},
                      BadRowsCase{"out_of_range", {Row("1", "1", "9223372036854775808")}},
                      BadRowsCase{"hex", {Row("1", "0x10", "20")}},
                      BadRowsCase{"row_129", TooMany()}),
    [](const auto& info) { return std::string(info.param.title); });

// The row index counts from 0, while column 2 is the first LBA and column 3 the last. With "12x"
// in the second row the outcome is row 1, column 2. When both fields are bad the first LBA is the
// one named. A leading blank converts but a trailing one doesn't, and without a bad field the
// position stays at 0, 0 with an empty value.
TEST(RebuildImage, NamesTheRowTheFieldAndTheValueThatDoNotConvert) {
    const struct {
        std::vector<PartitionRow> rows;
        RebuildResult result;
        std::size_t row;
        int column;
        std::string value;
    } cases[] = {
        {{Row("1", "1", "2"), Row("2", "12x", "20")}, RebuildResult::BadLba, 1, 2, "12x"},
        {{Row("1", "1", "2 ")}, RebuildResult::BadLba, 0, 3, "2 "},
        {{Row("1", "", "")}, RebuildResult::BadLba, 0, 2, ""},
        {TooMany(), RebuildResult::TooManyRows, 0, 0, ""},
        {{Row("1", " 7", "-1")}, RebuildResult::Built, 0, 0, ""},
    };
    const Bytes head(HeadSize, 0x11);
    for (const auto& c : cases) {
        const RebuildOutcome outcome = RebuildImage(head, c.rows);
        EXPECT_EQ(outcome.result, c.result) << c.value;
        EXPECT_EQ(outcome.rows, c.rows.size());
        EXPECT_EQ(outcome.row, c.row) << c.value;
        EXPECT_EQ(outcome.column, c.column) << c.value;
        EXPECT_EQ(outcome.value, c.value);
        // A partial image is never handed back: unless the result is Built, its size must be 0.
        EXPECT_EQ(outcome.image.size(), c.result == RebuildResult::Built ? ImageSize : 0u);
    }
}

TEST_F(SaveTest, FailedReadOfTheImageIsAnErrorAndKeepsTheEarlierFile) {
    const Bytes earlier(300, 0x42);
    test::WriteBytes(fixPath, earlier);
    // The injector returns the errno a file operation should fail with, or 0 to let it run, so
    // here only reads fail.
    SetFaultInjector([](FileOp op, const std::string&) { return op == FileOp::Read ? EIO : 0; });
    auto sink = std::make_shared<RecordingSink>();
    sink->rowsToHand = std::vector{Row("1", "1", "2")};
    Tsave worker(sink, path);
    worker.Execute();
    SetFaultInjector({});
    // There is no "rows" call in this list: the image is read before the rows are asked for.
    Calls expected = Opening();
    Append(expected, {"box error 读取错误: 读取文件错误：" + FileErrorText(EIO), "log [T]写入失败:-("});
    EXPECT_EQ(sink->Calls(), expected);
    EXPECT_EQ(worker.Result(), Tsave::Outcome::ReadFailed);
    EXPECT_EQ(worker.Error(), EIO);
    EXPECT_EQ(test::ReadBytes(fixPath), earlier);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"disk.img", "disk.img-Fix"}));
}

// An image that can't be opened ends the run before the first log line, so the sink stays empty,
// unlike after a failed read.
TEST_F(SaveTest, UnopenableImageDoesNothing) {
    std::filesystem::remove(path);
    EXPECT_EQ(Save(std::vector{Row("1", "1", "2")})->Calls(), Calls{});
    EXPECT_FALSE(std::filesystem::exists(fixPath));
}

// The image is taken only under its own name: through a link (to a file only root may read, say) the
// rebuild makes nothing, whoever runs it.
TEST_F(SaveTest, ImageThroughALinkIsRefused) {
    const std::string link = dir / "notes.img";
    // The link leads to the fixture's sound image, so the refusal can come only from the link
    // itself.
    std::filesystem::create_symlink(path, link);
    auto sink = std::make_shared<RecordingSink>();
    sink->rowsToHand = std::vector{Row("1", "34", "99")};
    Tsave worker(sink, link);
    worker.Execute();
    EXPECT_EQ(worker.Result(), Tsave::Outcome::Unopenable);
    EXPECT_EQ(worker.Error(), IsSymlink);
    EXPECT_EQ(sink->Calls(), Calls{});
    EXPECT_FALSE(std::filesystem::exists(link + "-Fix"));
}

// A new FixImage holds the image's first KiB: no one may read it who could not read the image, and it
// is never more open than 0644, whatever the umask.
TEST_F(SaveTest, ANewFixImageTakesTheImagesModeAtMost0644) {
    // In these cases the result is 0644 when others may read the image and 0600 when they may not.
    // So 0640 loses the group's read right, while 0400 gains the owner's right to write.
    const struct {
        mode_t image;
        mode_t fix;
    } cases[] = {{0600, 0600}, {0644, 0644}, {0666, 0644}, {0640, 0600}, {0400, 0600}, {0444, 0644}};
    // With a umask of 0, the mode found on the file is the one the worker chose, not one the umask
    // happened to narrow. The setting belongs to the whole process, so the old value is put back
    // after the loop.
    const mode_t umask = ::umask(0);
    for (const auto& c : cases) {
        std::filesystem::remove(fixPath);
        ASSERT_EQ(::chmod(path.c_str(), c.image), 0);
        EXPECT_EQ(Save(std::vector{Row("1", "34", "99")})->Calls(), Succeeded());
        struct stat st {};
        ASSERT_EQ(::stat(fixPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.fix) << std::oct << c.image;
    }
    ::umask(umask);
}

TEST_F(SaveTest, WriteFailuresAreReportedAndKeepTheEarlierFile) {
    const Bytes earlier(300, 0x42);
    // Create fails before the rows are asked for, so its expected list lacks "rows"; the other
    // three fail after it. Every step must leave the earlier file whole, no stray file in the
    // directory and no descriptor open.
    for (FileOp op : {FileOp::Create, FileOp::Write, FileOp::Sync, FileOp::Rename}) {
        test::WriteBytes(fixPath, earlier);
        SetFaultInjector([op](FileOp at, const std::string&) { return at == op ? ENOSPC : 0; });
        const int descriptors = test::OpenDescriptorCount();
        const Calls calls = Save(std::vector{Row("1", "1", "2")})->Calls();
        SetFaultInjector({});
        Calls expected = op == FileOp::Create ? Opening() : FailedAfterRows();
        if (op == FileOp::Create) Append(expected, Failure());
        EXPECT_EQ(calls, expected) << static_cast<int>(op);
        EXPECT_EQ(test::ReadBytes(fixPath), earlier);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"disk.img", "disk.img-Fix"}));
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
    }
}

TEST_F(SaveTest, FixImageHeldElsewhereIsReportedAndKept) {
    const Bytes earlier(300, 0x42);
    test::WriteBytes(fixPath, earlier);
    // The open File on the output is enough to make the rebuild fail, and it fails before asking
    // for rows. The holder must live until Save has returned.
    File holder = File::OpenRead(fixPath);
    ASSERT_TRUE(holder);
    Calls expected = Opening();
    Append(expected, Failure());
    EXPECT_EQ(Save(std::vector{Row("1", "1", "2")})->Calls(), expected);
    EXPECT_EQ(test::ReadBytes(fixPath), earlier);
}

// After "rows" nothing may follow, neither a box nor a log line: closing the window is not
// reported as a failure.
TEST_F(SaveTest, ClosedWindowWritesNothing) {
    const Bytes earlier(300, 0x42);
    test::WriteBytes(fixPath, earlier);
    Calls expected = Opening();
    expected.push_back("rows");
    EXPECT_EQ(Save(std::nullopt)->Calls(), expected);
    EXPECT_EQ(test::ReadBytes(fixPath), earlier);
}

TEST_F(SaveTest, FixImageStaysBarredUntilTheBoxCloses) {
    auto sink = std::make_shared<RecordingSink>();
    sink->rowsToHand = std::vector{Row("1", "1", "2")};
    auto other = std::make_shared<RecordingSink>();
    // This runs inside the first worker's box call, while that worker still holds its output. The
    // repair adds no calls to the other sink, so the list expected of the second rebuild can start
    // from Opening.
    sink->whileBoxOpen = [&] {
        TCRC(other, fixPath).Execute();
        EXPECT_EQ(other->Calls(), Calls{}) << "a repair can't open the FixImage meanwhile";
        other->rowsToHand = std::vector{Row("1", "5", "6")};
        Tsave(other, path).Execute();
        Calls expected = Opening();
        Append(expected, Failure());
        EXPECT_EQ(other->Calls(), expected) << "nor can a second rebuild";
    };
    Tsave(sink, path).Execute();
    EXPECT_EQ(sink->Calls(), Succeeded());
    // LBAs 1 and 2 are the first worker's; 5 and 6 here would mean that the second rebuild had got
    // through.
    ExpectEntry(test::ReadBytes(fixPath), 0, ReservedEntryTemplate, 1, 2);
}

}  // namespace
}  // namespace gptmend
