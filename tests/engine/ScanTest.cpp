/*
 * Runs the analysis worker on image files in a temporary directory and compares what its sink
 * records: log and status lines, gauge steps, partition rows and error boxes. Most images start
 * empty, get some entries, and have both checksums stored before they are written, so that a
 * checksum note appears only where a test damages something afterwards. Two tests call the
 * analysis function directly on bytes in memory to see the entry indexes and checksum results that
 * the sink doesn't show. The last tests cover failed reads, wrong lengths and paths that can't be
 * opened.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "gpt/Checksum.h"
#include "disk/FileAccess.h"
#include "Fixtures.h"
#include "workers/Scan.h"

namespace gptmend {
namespace {

using test::EntrySpec;
using test::SetEntry;
using test::RecordingSink;
using Calls = std::vector<std::string>;

void Append(Calls& calls, const Calls& more) { calls.insert(calls.end(), more.begin(), more.end()); }

// Stores both checksums as a GPT writer does, so that the analysis has nothing to point out.
std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> image) {
    // The order matters: the array's checksum lies inside the 92 header bytes, so it must be
    // stored before the header's is computed. The header's own field counts as zero in that
    // computation, which is why it is cleared first.
    Store32(image.data() + PartitionEntryArrayCRC32Offset, CalcCRC32({image.data() + EntryArrayOffset, EntryArraySize}));
    Store32(image.data() + HeaderCRC32Offset, 0);
    Store32(image.data() + HeaderCRC32Offset, CalcCRC32({image.data() + HeaderOffset, 92}));
    return image;
}

class ScanTest : public ::testing::Test {
protected:
    // Clears the process-wide injector even when a failed ASSERT skips the reset inside a test.
    void TearDown() override { SetFaultInjector({}); }
    // Runs an analysis of image (written to a file, with its checksums stored unless sealed is false)
    // and returns the sink.
    std::shared_ptr<RecordingSink> Scan(const std::vector<std::uint8_t>& image, bool sealed = true) {
        // Sealed writes at fixed offsets, so an image of another length is written as it is.
        // Passing false keeps checksums that a test has set or broken itself.
        test::WriteBytes(path, image.size() == ImageSize && sealed ? Sealed(image) : image);
        return ScanPath(path);
    }
    std::shared_ptr<RecordingSink> ScanPath(const std::string& p) {
        auto sink = std::make_shared<RecordingSink>();
        Thsca(sink, p).Execute();
        return sink;
    }
    // 17408 bytes are 34 sectors of 512. The gauge range 0 to 127 covers the 128 entries, and its
    // maximum is set before its minimum.
    Calls Opening() const {
        return {"log [T]文件路径：" + path, "log [T]文件长度：17408", "log [T]开始分析......", "status 开始分析",
                "max 127", "min 0"};
    }
    static Calls Closing() { return {"log [T]分析完毕!", "status 就绪"}; }

    test::TempDir dir;
    std::string path = dir / "disk.img";
};

// The gauge call of an entry comes before its row, and unused entries still move the gauge. The
// attributes value sets both the top and the bottom bit, so losing either half of the 64 bits
// would show in the 16 hex digits.
TEST_F(ScanTest, ListsUsedEntriesInOrderWithEveryReport) {
    auto image = test::EmptyImage();
    SetEntry(image, 0, {ReservedEntryTemplate.partitionTypeGUID, 34, 32767, 0, u"Microsoft reserved partition"});
    SetEntry(image, 1, {BasicDataEntryTemplate.partitionTypeGUID, 32768, 2097118, 0x8000000000000001ull, u"数据"});
    const auto sink = Scan(image);

    Calls expected = Opening();
    expected.insert(expected.end(),
                    {"gauge 0", "row 1|34|32767|0000000000000000|Microsoft reserved partition", "gauge 1",
                     "row 2|32768|2097118|8000000000000001|数据"});
    for (int i = 2; i < 128; ++i) expected.push_back("gauge " + std::to_string(i));
    Append(expected, Closing());
    EXPECT_EQ(sink->Calls(), expected);
}

struct LayoutCase {
    const char* title;
    std::vector<std::pair<int, Guid>> entries;  // index and type GUID; the rest stay zero
    std::vector<std::string> firstLbas;         // of the rows listed, in order
    int lastGauge;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.title; }

// Clears bytes 0 to 7 or 8 to 15 of a valid type GUID. An entry is listed only if neither half is
// zero, so either variant must be skipped like an empty one.
Guid HalfZero(bool lowHalf) {
    Guid g = BasicDataEntryTemplate.partitionTypeGUID;
    std::fill_n(g.begin() + (lowHalf ? 0 : 8), 8, 0);
    return g;
}

const Guid Data = BasicDataEntryTemplate.partitionTypeGUID;

class ScanLayoutTest : public ScanTest, public ::testing::WithParamInterface<LayoutCase> {};

// The first LBA is 1000 plus the entry's index, so each listed row tells which entry it came from.
// With entries 0, 1 and 3 used, the LBAs are 1000, 1001 and 1003 while the row numbers run 1, 2,
// 3.
TEST_P(ScanLayoutTest, ListsEveryUsedEntryPastHolesAndSkipsHalfEmptyOnes) {
    auto image = test::EmptyImage();
    for (const auto& [index, type] : GetParam().entries)
        SetEntry(image, static_cast<std::size_t>(index), {type, 1000 + index, 2000 + index, 0, u"p"});
    const auto sink = Scan(image);
    const auto rows = sink->Rows();
    std::vector<std::string> firsts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        firsts.push_back(rows[i].firstLba);
        EXPECT_EQ(rows[i].number, std::to_string(i + 1)) << "numbers run without gaps";
    }
    EXPECT_EQ(firsts, GetParam().firstLbas);
    const auto calls = sink->Calls();
    // The search goes backwards and so finds the last gauge call; rfind with position 0 matches
    // only at the start of the text.
    const auto lastGauge = std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.rfind("gauge", 0) == 0; });
    EXPECT_EQ(*lastGauge, "gauge " + std::to_string(GetParam().lastGauge));
    EXPECT_EQ(Calls(calls.end() - 2, calls.end()), Closing());
}

// Built by a loop because every entry is used: entry i must come back with first LBA 1000 + i, up
// to 1127.
LayoutCase AllUsed() {
    LayoutCase c{"all 128 used", {}, {}, 127};
    for (int i = 0; i < 128; ++i) {
        c.entries.push_back({i, Data});
        c.firstLbas.push_back(std::to_string(1000 + i));
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanLayoutTest,
    ::testing::Values(LayoutCase{"no entry", {}, {}, 127},
                      LayoutCase{"entry 0 empty", {{1, Data}}, {"1001"}, 127},
                      LayoutCase{"hole at 2", {{0, Data}, {1, Data}, {3, Data}}, {"1000", "1001", "1003"}, 127},
                      LayoutCase{"holes to the last entry", {{0, Data}, {5, Data}, {127, Data}}, {"1000", "1005", "1127"}, 127},
                      LayoutCase{"low half zero skipped", {{0, Data}, {1, HalfZero(true)}, {2, Data}}, {"1000", "1002"}, 127},
                      LayoutCase{"high half zero skipped", {{0, HalfZero(false)}, {1, Data}}, {"1001"}, 127},
                      AllUsed()),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in test names, so "hole at 2"
        // becomes "hole_at_2".
        std::string name = info.param.title;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(ScanTest, GaugeAndRowsInterleaveAcrossAHole) {
    auto image = test::EmptyImage();
    SetEntry(image, 0, {Data, 34, 99, 0, u"a"});
    SetEntry(image, 2, {Data, 100, 199, 0, u"c"});
    const Calls calls = Scan(image)->Calls();
    // The six opening calls are skipped. The next five are the gauge steps for entries 0 to 2 with
    // the two rows between them; entry 1 is empty and has a gauge step only.
    const Calls middle(calls.begin() + 6, calls.begin() + 11);
    EXPECT_EQ(middle, (Calls{"gauge 0", "row 1|34|99|0000000000000000|a", "gauge 1", "gauge 2",
                             "row 2|100|199|0000000000000000|c"}));
    // Six opening calls, 128 gauge steps, two rows and two closing calls make 138, so nothing else
    // may be reported, such as a checksum note.
    EXPECT_EQ(calls.size(), 6u + 128u + 2u + 2u);
}

// The index is the entry's place in the array, while the number in the row counts only used
// entries: entry 90 is the second one found and gets number 2.
TEST(AnalyseImage, GivesEachUsedEntryWithItsIndex) {
    auto image = test::EmptyImage();
    SetEntry(image, 3, {Data, 1, 2, 0, u"x"});
    SetEntry(image, 90, {Data, 3, 4, 0, u"y"});
    const ScanOutcome outcome = AnalyseImage(image);
    EXPECT_EQ(outcome.result, ScanResult::Listed);
    ASSERT_EQ(outcome.entries.size(), 2u);
    EXPECT_EQ(outcome.entries[0].index, 3u);
    EXPECT_EQ(outcome.entries[1].index, 90u);
    EXPECT_EQ(outcome.entries[1].row, (PartitionRow{"2", "3", "4", "0000000000000000", "y"}));
    // One byte less is already a wrong length, and then no entries are returned, not even those
    // that could still be read.
    image.pop_back();
    EXPECT_EQ(AnalyseImage(image).result, ScanResult::WrongLength);
    EXPECT_TRUE(AnalyseImage(image).entries.empty());
}

// The damage function changes the sealed bytes in place, so a case can break one checksum, both or
// neither.
struct ChecksumCase {
    const char* title;
    std::function<void(std::vector<std::uint8_t>&)> damage;  // applied after the image is sealed
    const char* which;  // the checksums named in the note, or nullptr for no note
};

void PrintTo(const ChecksumCase& c, std::ostream* os) { *os << c.title; }

class ScanChecksumTest : public ScanTest, public ::testing::WithParamInterface<ChecksumCase> {};

// After its own lines, the analysis says when what the image stores does not match its bytes, so that
// nobody mistakes a damaged array for the disk's table.
TEST_P(ScanChecksumTest, SaysWhenAStoredChecksumDoesNotMatch) {
    auto image = test::EmptyImage();
    SetEntry(image, 0, {Data, 34, 2047, 0, u"a"});
    image = Sealed(image);
    GetParam().damage(image);
    // The image must be written without sealing it again, since new checksums would match the
    // damaged bytes and hide the damage.
    const auto sink = Scan(image, false);
    Calls closing{"log [T]分析完毕!"};
    // The note takes two lines, placed between the line that ends the analysis and the final
    // status. Only the tail of the calls is compared, as the damage may change what is listed
    // before it.
    if (GetParam().which) {
        closing.push_back("log [T]注意：镜像中存储的" + std::string(GetParam().which) +
                          "校验值与内容不符，上面列出的分区项可能已损坏");
        closing.push_back("log [T]请在磁盘上用“搜索磁盘上的分区…”对照：磁盘末尾的备份GPT可能完好");
    }
    closing.push_back("status 就绪");
    const Calls calls = sink->Calls();
    ASSERT_GE(calls.size(), closing.size());
    EXPECT_EQ(Calls(calls.end() - static_cast<std::ptrdiff_t>(closing.size()), calls.end()), closing);
    EXPECT_EQ(sink->Rows().size(), 1u) << "the rows are listed all the same";
}

// A changed entry breaks only the array's checksum, and a changed usable LBA only the header's.
// The last two cases change a header field without storing a new checksum, so the header fails as
// well and both are named.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanChecksumTest,
    ::testing::Values(
        ChecksumCase{"intact", [](auto&) {}, nullptr},
        ChecksumCase{"entry_changed", [](auto& b) { b[EntryArrayOffset + EndingLBAField + 2] ^= 1; }, "分区表CRC32"},
        ChecksumCase{"header_changed", [](auto& b) { b[HeaderOffset + FirstUsableLbaField] ^= 1; }, "GPT表头CRC32"},
        ChecksumCase{"both_zero", [](auto& b) { Store32(b.data() + HeaderCRC32Offset, 0); Store32(b.data() + PartitionEntryArrayCRC32Offset, 0); },
                     "GPT表头CRC32和分区表CRC32"},
        ChecksumCase{"no_gpt_header", [](auto& b) { std::fill_n(b.begin() + HeaderOffset, SectorSize, 0); },
                     "GPT表头CRC32和分区表CRC32"},
        // A header that puts the array elsewhere or claims more than the image holds can't be checked here.
        ChecksumCase{"array_elsewhere", [](auto& b) { Store64(b.data() + HeaderOffset + EntriesLbaField, 3); },
                     "GPT表头CRC32和分区表CRC32"},
        ChecksumCase{"array_bigger_than_the_image", [](auto& b) { Store32(b.data() + HeaderOffset + EntryCountField, 129); },
                     "GPT表头CRC32和分区表CRC32"}),
    [](const auto& info) { return std::string(info.param.title); });

// The header claims 4 entries, so its array checksum must be taken over 4 * EntrySize bytes and
// not over the whole array. A check that ignored the count would report a mismatch here.
TEST_F(ScanTest, ArrayChecksumCoversTheEntriesTheHeaderDescribes) {
    auto image = test::EmptyImage();
    SetEntry(image, 0, {Data, 34, 2047, 0, u"a"});
    Store32(image.data() + HeaderOffset + EntryCountField, 4);
    Store32(image.data() + PartitionEntryArrayCRC32Offset, CalcCRC32({image.data() + EntryArrayOffset, 4 * EntrySize}));
    // Unlike Sealed, this doesn't clear the header's checksum field first, so it relies on the
    // fresh image having zero there. It must also stay below the count and the array checksum,
    // which it covers.
    Store32(image.data() + HeaderCRC32Offset, CalcCRC32({image.data() + HeaderOffset, 92}));
    const ScanOutcome outcome = AnalyseImage(image);
    EXPECT_TRUE(outcome.headerCrcMatches);
    EXPECT_TRUE(outcome.entriesCrcMatches);
}

// Only the error box is expected: the read comes before the opening log lines, so a failure leaves
// no half-begun report. The worker is built by hand because Scan returns just the sink, without
// the result and error.
TEST_F(ScanTest, FailedReadIsAnErrorWithItsReason) {
    test::WriteBytes(path, Sealed(test::EmptyImage()));
    SetFaultInjector([](FileOp op, const std::string&) { return op == FileOp::Read ? EIO : 0; });
    auto sink = std::make_shared<RecordingSink>();
    Thsca worker(sink, path);
    worker.Execute();
    SetFaultInjector({});
    EXPECT_EQ(worker.Result(), Thsca::Outcome::ReadFailed);
    EXPECT_EQ(worker.Error(), EIO);
    EXPECT_EQ(sink->Calls(), Calls{"box error 读取错误: 读取文件错误：" + FileErrorText(EIO)});
}

TEST_F(ScanTest, FieldTextForms) {
    auto image = test::EmptyImage();
    // LBAs are shown as signed decimals and attributes as unsigned hex. A name of 36 units fills
    // its field and leaves no room for a terminating zero, so reading must stop at the end of the
    // field.
    SetEntry(image, 0, {Data, -1, INT64_MIN, 0x8000000000000000ull, std::u16string(36, u'n')});
    // The type GUID alone makes an entry used: zero LBAs and an empty name still give a row.
    SetEntry(image, 1, {Data, 0, 0, ~0ull, u""});
    SetEntry(image, 127, {Data, 1, 2, 0, u"end"});
    const auto rows = Scan(image)->Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (PartitionRow{"1", "-1", "-9223372036854775808", "8000000000000000", std::string(36, 'n')}));
    EXPECT_EQ(rows[1], (PartitionRow{"2", "0", "0", "FFFFFFFFFFFFFFFF", ""}));
    EXPECT_EQ(rows[2], (PartitionRow{"3", "1", "2", "0000000000000000", "end"}));
}

// Each entry i first gets i as both LBAs, then the last is overwritten, so a reader that stops
// short or repeats an earlier entry would show 126 or less in the final row.
TEST_F(ScanTest, LastEntryIsReadFromTheEndOfTheImage) {
    auto image = test::EmptyImage();
    for (int i = 0; i < 128; ++i) SetEntry(image, static_cast<std::size_t>(i), {Data, i, i, 0, u"x"});
    SetEntry(image, 127, {Data, 17280, 17281, 0, u"last"});
    const auto rows = Scan(image)->Rows();
    ASSERT_EQ(rows.size(), 128u);
    EXPECT_EQ(rows[127], (PartitionRow{"128", "17280", "17281", "0000000000000000", "last"}));
}

TEST_F(ScanTest, WrongLengthGivesTheLengthBoxAndNothingElse) {
    const Calls lengthBox{"box error 长度错误: 请打开要生成的GPT分区0-34号扇区镜像"};
    for (std::size_t size : {std::size_t{0}, ImageSize - 1, ImageSize + 1, std::size_t{1024}}) {
        auto image = test::EmptyImage();
        image.resize(size);
        EXPECT_EQ(Scan(image)->Calls(), lengthBox) << size;
        // A second run on the same file, since Scan hands back the sink and not the worker's
        // result.
        Thsca worker(std::make_shared<RecordingSink>(), path);
        worker.Execute();
        EXPECT_EQ(worker.Result(), Thsca::Outcome::WrongLength);
    }
    // A sparse file whose size is 4 GiB more than an image: the whole 64-bit size counts.
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The size is 4294967296 + 17408. Cut to 32 bits it would be 17408, exactly the length of
        // an image, and the file would be taken for one.
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + static_cast<off_t>(ImageSize)), 0);
        ::close(fd);
        EXPECT_EQ(ScanPath(path)->Calls(), lengthBox);
    }
}

// Each of these paths must end the run without a single call. Opening a FIFO for reading normally
// waits for a writer, and this one has none, so a plain blocking open would hang the test. A
// directory and /dev/zero do exist but are not regular files.
TEST_F(ScanTest, PathsThatCannotBeOpenedGiveNoOutput) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Counted before the loop and compared after it, so a path that is opened first and refused
    // afterwards must also be closed again.
    const int descriptors = test::OpenDescriptorCount();
    for (const std::string& p : {std::string(dir / "missing"), std::string(), std::string("双击打开GPT0-33号扇区镜像"),
                                 dir.path().string(), fifo, std::string("/dev/zero")}) {
        EXPECT_EQ(ScanPath(p)->Calls(), Calls{}) << p;
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace gptmend
