#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Fixtures.h"
#include "Scan.h"

namespace gptmend {
namespace {

using test::EntrySpec;
using test::SetEntry;
using test::RecordingSink;
using Calls = std::vector<std::string>;

void Append(Calls& calls, const Calls& more) { calls.insert(calls.end(), more.begin(), more.end()); }

class ScanTest : public ::testing::Test {
protected:
    // Runs an analysis of image (written to a file) and returns the sink.
    std::shared_ptr<RecordingSink> Scan(const std::vector<std::uint8_t>& image) {
        test::WriteBytes(path, image);
        return ScanPath(path);
    }
    std::shared_ptr<RecordingSink> ScanPath(const std::string& p) {
        auto sink = std::make_shared<RecordingSink>();
        Thsca(sink, p).Execute();
        return sink;
    }
    Calls Opening() const {
        return {"log [T]文件路径：" + path, "log [T]文件长度：17408", "log [T]开始分析......", "status 开始分析",
                "max 127", "min 0"};
    }
    static Calls Closing() { return {"log [T]分析完毕!", "status 就绪"}; }

    test::TempDir dir;
    std::string path = dir / "disk.img";
};

TEST_F(ScanTest, ListsUsedEntriesInOrderWithEveryReport) {
    auto image = test::EmptyImage();
    SetEntry(image, 0, {ReservedEntryTemplate.partitionTypeGUID, 34, 32767, 0, u"Microsoft reserved partition"});
    SetEntry(image, 1, {BasicDataEntryTemplate.partitionTypeGUID, 32768, 2097118, 0x8000000000000001ull, u"数据"});
    const auto sink = Scan(image);

    Calls expected = Opening();
    expected.insert(expected.end(),
                    {"gauge 0", "row 1|34|32767|0000000000000000|Microsoft reserved partition", "gauge 1",
                     "row 2|32768|2097118|8000000000000001|数据", "gauge 2"});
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

Guid HalfZero(bool lowHalf) {
    Guid g = BasicDataEntryTemplate.partitionTypeGUID;
    std::fill_n(g.begin() + (lowHalf ? 0 : 8), 8, 0);
    return g;
}

const Guid Data = BasicDataEntryTemplate.partitionTypeGUID;

class ScanLayoutTest : public ScanTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ScanLayoutTest, StopsAtTheFirstEmptyEntryAndSkipsHalfEmptyOnes) {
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
    const auto lastGauge = std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.rfind("gauge", 0) == 0; });
    EXPECT_EQ(*lastGauge, "gauge " + std::to_string(GetParam().lastGauge));
    EXPECT_EQ(Calls(calls.end() - 2, calls.end()), Closing());
}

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
    ::testing::Values(LayoutCase{"entry 0 empty", {{1, Data}}, {}, 0},
                      LayoutCase{"gap at 2 ends the scan", {{0, Data}, {1, Data}, {3, Data}}, {"1000", "1001"}, 2},
                      LayoutCase{"low half zero skipped", {{0, Data}, {1, HalfZero(true)}, {2, Data}}, {"1000", "1002"}, 3},
                      LayoutCase{"high half zero skipped", {{0, HalfZero(false)}, {1, Data}}, {"1001"}, 2},
                      AllUsed()),
    [](const auto& info) {
        std::string name = info.param.title;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(ScanTest, FieldTextForms) {
    auto image = test::EmptyImage();
    SetEntry(image, 0, {Data, -1, INT64_MIN, 0x8000000000000000ull, std::u16string(36, u'n')});
    SetEntry(image, 1, {Data, 0, 0, ~0ull, u""});
    SetEntry(image, 127, {Data, 1, 2, 0, u"end"});
    const auto rows = Scan(image)->Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (PartitionRow{"1", "-1", "-9223372036854775808", "8000000000000000", std::string(36, 'n')}));
    EXPECT_EQ(rows[1], (PartitionRow{"2", "0", "0", "FFFFFFFFFFFFFFFF", ""}));
}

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
    }
    // A sparse file whose size is 4 GiB more than an image: the whole 64-bit size counts.
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + static_cast<off_t>(ImageSize)), 0);
        ::close(fd);
        EXPECT_EQ(ScanPath(path)->Calls(), lengthBox);
    }
}

TEST_F(ScanTest, PathsThatCannotBeOpenedGiveNoOutput) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int descriptors = test::OpenDescriptorCount();
    for (const std::string& p : {std::string(dir / "missing"), std::string(), std::string("双击打开GPT0-33号扇区镜像"),
                                 dir.path().string(), fifo, std::string("/dev/zero")}) {
        EXPECT_EQ(ScanPath(p)->Calls(), Calls{}) << p;
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace gptmend
