/*
 * Checks the CRC-32 code and the worker that repairs a GPT image's two checksums against a second,
 * table-free CRC, so that an error in the engine's tables or folding cannot hide in the expected
 * values. Most tests write an image to a temporary file, run TCRC on the calling thread with a
 * recording sink, then compare log lines, outcome and file bytes. Expected values come from
 * applying the format's order by hand: array CRC first, then the header that contains it. Injected
 * file errors, links, oversized files and a competing rebuild cover the paths on which the file
 * must stay as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "workers/CRC32.h"
#include "workers/Save.h"
#include "disk/FileAccess.h"
#include "Fixtures.h"

namespace gptmend {
namespace {

using test::RecordingSink;
using Calls = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// CRC-32 computed bit by bit, without a table.
std::uint32_t BitwiseCrc(const std::uint8_t* data, std::size_t size) {
    // The register starts as all ones and is complemented at the end, so an empty input gives
    // ~0xFFFFFFFF = 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied only when a 1 is shifted out: a register of 1 becomes 0xEDB88320, a register of
        // 2 becomes 1.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Sets the four bytes at data[at] so that the CRC-32 of data[0, size) becomes target. The CRC is
// affine in the data bits, so this solves a 32 x 32 system over GF(2).
void ForceCrc(std::uint8_t* data, std::size_t size, std::size_t at, std::uint32_t target) {
    // With the four bytes at zero, base is the constant part of the affine map. What any input bit
    // adds to it can then be measured on its own.
    Store32(data + at, 0);
    const std::uint32_t base = BitwiseCrc(data, size);
    std::uint32_t column[32];
    for (int bit = 0; bit < 32; ++bit) {
        Store32(data + at, 1u << bit);
        // XOR with base leaves only the effect of this one bit. The CRC of any four-byte input is
        // base XORed with the columns of its set bits.
        column[bit] = BitwiseCrc(data, size) ^ base;
    }
    // Gaussian elimination on rows (column value, chosen input bits).
    std::uint32_t rowValue[32], rowInput[32];
    for (int bit = 0; bit < 32; ++bit) {
        rowValue[bit] = column[bit];
        // Each row remembers which input bits were combined to make its value. The row operations
        // below must therefore change rowValue and rowInput together.
        rowInput[bit] = 1u << bit;
    }
    int rank = 0;
    // Pivots go from the top bit down, so a finished row's highest set bit is its pivot. Four
    // adjacent bytes can reach every CRC value, so all 32 rows end up with a pivot.
    for (int pivot = 31; pivot >= 0 && rank < 32; --pivot) {
        int found = -1;
        for (int r = rank; r < 32; ++r)
            if (rowValue[r] >> pivot & 1) { found = r; break; }
        if (found < 0) continue;
        std::swap(rowValue[rank], rowValue[found]);
        std::swap(rowInput[rank], rowInput[found]);
        // Clears the pivot bit in the rows above as well as below. No two finished rows then share
        // a top bit, and the solving loop can take them in any order.
        for (int r = 0; r < 32; ++r)
            if (r != rank && (rowValue[r] >> pivot & 1)) {
                rowValue[r] ^= rowValue[rank];
                rowInput[r] ^= rowInput[rank];
            }
        ++rank;
    }
    // want is the change still to be made to base. Each row whose top bit is set in want removes
    // that bit and adds its own input bits, until want is 0.
    std::uint32_t want = target ^ base, input = 0;
    for (int r = 0; r < rank; ++r) {
        // __builtin_clz is undefined for 0; rows below rank are nonzero because each holds its
        // pivot bit. A row value of 0x00010000 has 15 leading zeros, so top is 16.
        const int top = 31 - __builtin_clz(rowValue[r]);
        if (want >> top & 1) {
            want ^= rowValue[r];
            input ^= rowInput[r];
        }
    }
    Store32(data + at, input);
    // Proves the solution on the real data. A failed ASSERT returns from this helper only, so the
    // calling test records the failure and runs on.
    ASSERT_EQ(BitwiseCrc(data, size), target);
}

TEST(CalcCRC32, MatchesTheStandardCheckValues) {
    const std::string check = "123456789";
    EXPECT_EQ(CalcCRC32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
    const Bytes zeros(EntryArraySize, 0);
    EXPECT_EQ(CalcCRC32(zeros), 0xAB54D286u);
    EXPECT_EQ(CRCTable[1], 0x77073096u);
    EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
    Bytes noise(4099);
    // The length 4099 is 512 * 8 + 3, which leaves a tail of three bytes after the eight-byte
    // steps.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
    EXPECT_EQ(CalcCRC32(noise), BitwiseCrc(noise.data(), noise.size()));
}

// Every length and alignment around the eight-byte steps and the 16- and 64-byte folds, whole and
// fed in two pieces.
TEST(CalcCRC32, AgreesWithTheBitwiseCrcAtEveryLengthAndSplit) {
    // The 16 extra bytes leave room for the largest start: 15 + 200 = 215 bytes are touched at
    // most.
    Bytes noise(200 + 16);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 197 + 61);
    for (std::size_t start = 0; start < 16; ++start)
        for (std::size_t length = 0; length <= 200; ++length) {
            const std::span<const std::uint8_t> bytes(noise.data() + start, length);
            const std::uint32_t want = BitwiseCrc(bytes.data(), length);
            EXPECT_EQ(CalcCRC32(bytes), want) << "start " << start << ", length " << length;
            // UpdateCRC32 passes the raw register along, so the test supplies the all-ones start
            // and the final complement itself. Split 0 makes the first piece empty, and a length
            // divisible by 3 also makes the second piece empty, as with length 9 and split 9.
            for (std::size_t split = 0; split <= length; split += 3)
                EXPECT_EQ(~UpdateCRC32(UpdateCRC32(0xFFFFFFFFu, bytes.first(split)), bytes.subspan(split)), want)
                    << "start " << start << ", length " << length << ", split " << split;
        }
}

// Holds a temporary folder, the FixImage's path in it and an image to change. SetUp prepares the
// image in memory only: no file exists at path until a test writes one, which the test of the
// missing file relies on.
class RepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        fix = test::EmptyImage();
        test::SetEntry(fix, 0, {});
        test::SetEntry(fix, 1, {BasicDataEntryTemplate.partitionTypeGUID, 5000, 9000});
    }
    // The injector is set through a free function and does not belong to the fixture. Clearing it
    // here keeps one left by a test that ended early from reaching the next.
    void TearDown() override { SetFaultInjector({}); }

    // Replaces the file with bytes before the run. Use RepairPath to repair what is already there,
    // such as the result of an earlier run or no file at all.
    std::shared_ptr<RecordingSink> Repair(const Bytes& bytes) {
        test::WriteBytes(path, bytes);
        return RepairPath();
    }
    std::shared_ptr<RecordingSink> RepairPath() {
        auto sink = std::make_shared<RecordingSink>();
        TCRC(sink, path).Execute();
        return sink;
    }
    // The two values a GPT reader expects for bytes, header size taken from the header.
    static std::pair<std::uint32_t, std::uint32_t> Expected(const Bytes& bytes) {
        // The array counts at its full size even when the file ends inside it, with the absent
        // bytes as zeros. With the array at byte 1024, a 5000-byte file supplies 3976 bytes and
        // the rest stay 0.
        Bytes array(EntryArraySize, 0);
        for (std::size_t i = 0; i < EntryArraySize && EntryArrayOffset + i < bytes.size(); ++i)
            array[i] = bytes[EntryArrayOffset + i];
        const std::uint32_t arrayCrc = BitwiseCrc(array.data(), array.size());
        // Takes a whole sector, so bytes must reach the header sector's end. Callers pass no
        // shorter image, and the truncated cases avoid this helper or give it the full one.
        Bytes header(bytes.begin() + HeaderOffset, bytes.begin() + HeaderOffset + SectorSize);
        // The header CRC covers the array CRC field, so the new value has to be in place first.
        // Its own field counts as zero.
        Store32(header.data() + PartitionEntryArrayCRC32Field, arrayCrc);
        Store32(header.data() + HeaderCRC32Field, 0);
        return {arrayCrc, BitwiseCrc(header.data(), Load32(header.data() + HeaderSizeField))};
    }
    // The log of a repair that reaches the write. An empty headerCrc leaves out the header line,
    // as the worker does for a header CRC of 0; last is the closing line, for success unless
    // given.
    Calls Lines(std::uint32_t arrayCrc, std::optional<std::uint32_t> headerCrc, const char* last = "写入成功！") const {
        Calls c{"log 文件路径:" + path, "log 开始计算分区表CRC32值......", "log 分区表CRC32值:" + Crc32Text(arrayCrc)};
        if (headerCrc) c.push_back("log 表头CRC32值:" + Crc32Text(*headerCrc));
        c.push_back("log 准备写入......");
        c.push_back(std::string("log ") + last);
        return c;
    }

    // Must stay above path, whose initializer uses it: members are initialized in the order of
    // declaration.
    test::TempDir dir;
    std::string path = dir / "disk.img-Fix";
    Bytes fix;
};

TEST_F(RepairTest, StoresBothChecksumsAndLogsBareLines) {
    const auto [arrayCrc, headerCrc] = Expected(fix);
    EXPECT_EQ(Repair(fix)->Calls(), Lines(arrayCrc, headerCrc));
    // Compares the whole file, so a change to any byte outside the two CRC fields fails the test
    // too.
    Bytes expected = fix;
    Store32(expected.data() + HeaderCRC32Offset, headerCrc);
    Store32(expected.data() + PartitionEntryArrayCRC32Offset, arrayCrc);
    EXPECT_EQ(test::ReadBytes(path), expected);

    // A second run computes the same values: the stored header CRC does not enter the header CRC.
    EXPECT_EQ(RepairPath()->Calls(), Lines(arrayCrc, headerCrc));
    EXPECT_EQ(test::ReadBytes(path), expected);
}

TEST_F(RepairTest, HeaderBytesPastTheHeaderSizeDoNotCount) {
    // Taken before the fill on purpose. The header size is 92, so bytes 92 to 511 of the sector
    // must not alter either value.
    const auto [arrayCrc, headerCrc] = Expected(fix);
    std::fill(fix.begin() + HeaderOffset + 92, fix.begin() + HeaderOffset + 512, 0x77);
    EXPECT_EQ(Repair(fix)->Calls(), Lines(arrayCrc, headerCrc));
}

TEST_F(RepairTest, ShortAndLongFilesKeepTheirLength) {
    // 1024 bytes hold the header and nothing of the array, 5000 end inside the array, and the last
    // size has 4096 extra bytes that must survive the rewrite.
    for (std::size_t size : {std::size_t{1024}, std::size_t{5000}, ImageSize + 4096}) {
        Bytes bytes = fix;
        bytes.resize(size, 0x33);
        const auto [arrayCrc, headerCrc] = Expected(bytes);
        if (size == 1024) {
            EXPECT_EQ(arrayCrc, 0xAB54D286u) << "an array of zeros";
        }
        EXPECT_EQ(Repair(bytes)->Calls(), Lines(arrayCrc, headerCrc)) << size;
        Store32(bytes.data() + HeaderCRC32Offset, headerCrc);
        Store32(bytes.data() + PartitionEntryArrayCRC32Offset, arrayCrc);
        EXPECT_EQ(test::ReadBytes(path), bytes) << size;
    }
}

TEST_F(RepairTest, HeaderSizeOutsideItsBoundsOrATruncatedHeaderLeavesTheFile) {
    struct Case {
        std::uint32_t headerSize;
        std::size_t fileSize;
    };
    // The accepted header sizes run from 92 to 512, the sector's length; 91 and 513 are the
    // nearest values outside. The last two cases have a fitting size but cut the header sector
    // short.
    for (const Case c : {Case{0, ImageSize}, Case{1, ImageSize}, Case{91, ImageSize}, Case{513, ImageSize},
                         Case{0xFFFFFFFF, ImageSize}, Case{92, 1023}, Case{92, 600}}) {
        Bytes bytes = fix;
        Store32(bytes.data() + HeaderSizeOffset, c.headerSize);
        bytes.resize(c.fileSize);
        // A file shorter than the head holds no array bytes, so its array CRC is that of zeros.
        // The array CRC is logged before the header is judged, which is why the log ends with that
        // line.
        const std::uint32_t arrayCrc = c.fileSize < HeadSize ? 0xAB54D286u : Expected(fix).first;
        EXPECT_EQ(Repair(bytes)->Calls(), (Calls{"log 文件路径:" + path, "log 开始计算分区表CRC32值......",
                                                 "log 分区表CRC32值:" + Crc32Text(arrayCrc)}))
            << c.headerSize << " " << c.fileSize;
        EXPECT_EQ(test::ReadBytes(path), bytes) << c.headerSize << " " << c.fileSize;
    }
}

TEST_F(RepairTest, ArrayCrcOfZeroStopsBeforeItIsLogged) {
    // Uses the array's last four bytes, far from entries 0 and 1. A computed array CRC of 0 ends
    // the repair, with neither a checksum line nor a write.
    ForceCrc(fix.data() + EntryArrayOffset, EntryArraySize, EntryArraySize - 4, 0);
    EXPECT_EQ(Repair(fix)->Calls(), (Calls{"log 文件路径:" + path, "log 开始计算分区表CRC32值......"}));
    EXPECT_EQ(test::ReadBytes(path), fix);
}

TEST_F(RepairTest, HeaderCrcOfZeroIsStoredWithoutItsLine) {
    const std::uint32_t arrayCrc = Expected(fix).first;
    Bytes header(fix.begin() + HeaderOffset, fix.begin() + HeaderOffset + 92);
    // The header must hold the final array CRC before its own CRC is forced to 0, since a later
    // change to that field would change the result.
    Store32(header.data() + PartitionEntryArrayCRC32Field, arrayCrc);
    ForceCrc(header.data(), header.size(), 56, 0);  // inside the disk GUID
    // Only the four solved bytes go back into the image. The array CRC is left for the repair to
    // store.
    std::copy(header.begin() + 56, header.begin() + 60, fix.begin() + HeaderOffset + 56);
    EXPECT_EQ(Repair(fix)->Calls(), Lines(arrayCrc, std::nullopt));
    const Bytes written = test::ReadBytes(path);
    EXPECT_EQ(Load32(written.data() + HeaderCRC32Offset), 0u);
    EXPECT_EQ(Load32(written.data() + PartitionEntryArrayCRC32Offset), arrayCrc);
}

TEST_F(RepairTest, StepTellsWhyNothingWasStored) {
    Bytes zeroArray = fix;
    ForceCrc(zeroArray.data() + EntryArrayOffset, EntryArraySize, EntryArraySize - 4, 0);
    Bytes badSize = fix;
    Store32(badSize.data() + HeaderSizeOffset, 600);
    // headerSize is the value read, even when it is refused: 600 is reported as it stands, the
    // 1023-byte image still reports 92, and an empty one gives 0.
    const struct {
        const char* title;
        Bytes bytes;
        ChecksumResult result;
        std::uint32_t headerSize;
    } cases[] = {{"stored", fix, ChecksumResult::Stored, 92},
                 // The array's bytes past the image's end count as zeros.
                 {"cut inside the array", Bytes(fix.begin(), fix.begin() + 5000), ChecksumResult::Stored, 92},
                 {"the head alone", Bytes(fix.begin(), fix.begin() + HeadSize), ChecksumResult::Stored, 92},
                 {"array CRC 0", zeroArray, ChecksumResult::ArrayCrcZero, 92},
                 {"header size 600", badSize, ChecksumResult::BadHeaderSize, 600},
                 {"1023 bytes", Bytes(fix.begin(), fix.begin() + 1023), ChecksumResult::TooShort, 92},
                 {"empty", Bytes{}, ChecksumResult::TooShort, 0}};
    for (const auto& c : cases) {
        // RepairChecksums works in place, so it gets a copy and c.bytes stays as the reference.
        Bytes bytes = c.bytes;
        const ChecksumOutcome outcome = RepairChecksums(bytes);
        EXPECT_EQ(outcome.result, c.result) << c.title;
        EXPECT_EQ(outcome.headerSize, c.headerSize) << c.title;
        if (c.result == ChecksumResult::Stored) {
            // Expected is called for stored cases only, because it needs a complete header sector.
            EXPECT_EQ(std::pair(outcome.arrayCrc, outcome.headerCrc), Expected(c.bytes)) << c.title;
        } else {
            EXPECT_EQ(bytes, c.bytes) << c.title << ": no byte changes";
        }
    }
}

TEST_F(RepairTest, OutcomesOfTheWorker) {
    test::WriteBytes(path, fix);
    TCRC written(std::make_shared<RecordingSink>(), path);
    written.Execute();
    EXPECT_EQ(written.Result(), TCRC::Outcome::Written);

    Bytes bad = fix;
    Store32(bad.data() + HeaderSizeOffset, 0);
    test::WriteBytes(path, bad);
    TCRC notStored(std::make_shared<RecordingSink>(), path);
    notStored.Execute();
    EXPECT_EQ(notStored.Result(), TCRC::Outcome::NotStored);
    EXPECT_EQ(notStored.Step().result, ChecksumResult::BadHeaderSize);

    // The injector returns the errno a file operation is to fail with, or 0 to let it go on.
    // Failing the rename stops the rewrite at its last step.
    SetFaultInjector([](FileOp op, const std::string&) { return op == FileOp::Rename ? ENOSPC : 0; });
    TCRC failed(std::make_shared<RecordingSink>(), path);
    test::WriteBytes(path, fix);
    failed.Execute();
    SetFaultInjector({});
    EXPECT_EQ(failed.Result(), TCRC::Outcome::WriteFailed);
    EXPECT_EQ(failed.Error(), ENOSPC);

    TCRC missing(std::make_shared<RecordingSink>(), path + ".none");
    missing.Execute();
    EXPECT_EQ(missing.Result(), TCRC::Outcome::Unopenable);
    EXPECT_EQ(missing.Error(), ENOENT);
}

TEST_F(RepairTest, FailedReadIsReportedWithItsReasonAndKeepsTheFile) {
    test::WriteBytes(path, fix);
    SetFaultInjector([](FileOp op, const std::string&) { return op == FileOp::Read ? EIO : 0; });
    auto sink = std::make_shared<RecordingSink>();
    TCRC worker(sink, path);
    worker.Execute();
    SetFaultInjector({});
    // The line announcing the calculation is absent: the read comes before it, and its failure
    // ends the run.
    EXPECT_EQ(sink->Calls(), (Calls{"log 文件路径:" + path, "log 读取失败：" + FileErrorText(EIO)}));
    EXPECT_EQ(worker.Result(), TCRC::Outcome::ReadFailed);
    EXPECT_EQ(test::ReadBytes(path), fix);
}

// A file far larger than any FixImage is refused before it is read whole.
TEST_F(RepairTest, FileOverAMebibyteIsRefusedUnread) {
    // The limit itself is still accepted, one byte more is not. The 2^40-byte file is grown by
    // resizing, without writing its content.
    for (const std::uint64_t size : {MaxFixImageSize, MaxFixImageSize + 1, std::uint64_t{1} << 40}) {
        test::WriteBytes(path, fix);
        std::filesystem::resize_file(path, size);
        auto sink = std::make_shared<RecordingSink>();
        TCRC worker(sink, path);
        worker.Execute();
        if (size == MaxFixImageSize) {
            EXPECT_EQ(worker.Result(), TCRC::Outcome::Written);
            continue;
        }
        EXPECT_EQ(worker.Result(), TCRC::Outcome::TooLong) << size;
        EXPECT_EQ(worker.Size(), size);
        EXPECT_EQ(sink->Calls(), (Calls{"log 文件路径:" + path, "log 文件过大（" + std::to_string(size) +
                                                                   " 字节），不是GPT镜像，未读取也未改动"}));
        EXPECT_EQ(std::filesystem::file_size(path), size);
        std::ifstream in(path, std::ios::binary);
        // Reads back the head alone, as the file may now be a tebibyte long.
        Bytes head(HeadSize);
        in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        EXPECT_TRUE(std::equal(head.begin(), head.end(), fix.begin())) << "unchanged";
    }
}

// The FixImage is replaced only under its own name. A link in its place (to a file of root's, say) is
// refused and neither it nor what it points to changes; as root, so is a folder on the way that a
// user linked to one of root's.
TEST_F(RepairTest, ALinkInThePathIsRefusedAndWhatItLeadsToKept) {
    const Bytes victim(2000, 0x5a);
    test::WriteBytes(dir / "victim", victim);
    std::filesystem::create_symlink(dir / "victim", path);
    std::vector<std::pair<std::string, int>> cases{{path, IsSymlink}};
    // Only root can give the folder to another user, and the rule on such folders applies only to
    // a worker running as root. Other users check the plain link alone.
    if (::geteuid() == 0) {
        std::filesystem::create_directory(dir / "root");
        test::WriteBytes(dir / "root" / "disk.img-Fix", fix);
        std::filesystem::create_directory(dir / "user");
        ASSERT_EQ(::chown((dir / "user").c_str(), 65534, 65534), 0);
        std::filesystem::create_directory_symlink(dir / "root", dir / "user" / "w3");
        cases.push_back({dir / "user" / "w3" / "disk.img-Fix", UntrustedLink});
    }
    for (const auto& [at, error] : cases) {
        auto sink = std::make_shared<RecordingSink>();
        TCRC worker(sink, at);
        worker.Execute();
        EXPECT_EQ(worker.Result(), TCRC::Outcome::Unopenable) << at;
        EXPECT_EQ(worker.Error(), error) << at;
        // Not even the path line is logged, since that comes after a successful open.
        EXPECT_EQ(sink->Calls(), Calls{}) << at;
    }
    EXPECT_EQ(test::ReadBytes(dir / "victim"), victim);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    if (::geteuid() == 0) {
        EXPECT_EQ(test::ReadBytes(dir / "root" / "disk.img-Fix"), fix);
    }
}

TEST_F(RepairTest, UnopenableFileGivesNoOutput) {
    EXPECT_EQ(RepairPath()->Calls(), Calls{});
    // The failed open must not create the file either.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RepairTest, FailedRewriteIsReportedAndKeepsTheFile) {
    const auto [arrayCrc, headerCrc] = Expected(fix);
    for (FileOp op : {FileOp::Create, FileOp::Write, FileOp::Sync, FileOp::Rename}) {
        test::WriteBytes(path, fix);
        SetFaultInjector([op](FileOp at, const std::string&) { return at == op ? EIO : 0; });
        // Counted before the run, so that a descriptor left open on any of the four failure paths
        // shows up in the comparison below.
        const int descriptors = test::OpenDescriptorCount();
        EXPECT_EQ(RepairPath()->Calls(), Lines(arrayCrc, headerCrc, "写入失败！")) << static_cast<int>(op);
        SetFaultInjector({});
        EXPECT_EQ(test::ReadBytes(path), fix);
        // The directory holds the FixImage alone, so a temporary file left by the failed rewrite
        // would be seen.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"disk.img-Fix"});
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
    }
    // Another handle holds the file when the rewrite comes.
    test::WriteBytes(path, fix);
    // The repair can still read beside this handle, as both checksum lines appear; only the
    // replacement fails. The handle must stay open across the run.
    File holder = File::OpenRead(path);
    EXPECT_EQ(RepairPath()->Calls(), Lines(arrayCrc, headerCrc, "写入失败！"));
    EXPECT_EQ(test::ReadBytes(path), fix);
}

// A sink that runs a step of the test when the worker logs a given line, while the worker waits.
class HookSink : public RecordingSink {
public:
    void AppendLog(const std::string& text) override {
        RecordingSink::AppendLog(text);
        // The hook is taken out before it is called, so it runs once even if the line comes again.
        // An empty hook afterwards tells the test that the line was reached.
        if (text == when && hook) std::exchange(hook, nullptr)();
    }
    std::string when;
    std::function<void()> hook;
};

// A rebuild of the same FixImage between the repair's read and its replacement: the repair holds the
// file, so the rebuild fails and keeps the earlier FixImage, and the file holds what the repair says
// it wrote. Each worker's report matches the file.
TEST_F(RepairTest, RebuildDuringTheRepairFailsAndKeepsTheRepairsResult) {
    const std::string image = dir / "disk.img";
    test::WriteBytes(image, fix);
    Bytes earlier = fix;
    // Entry 2 sets the earlier image apart from fix, so the checks below can tell which of them
    // the file came from.
    test::SetEntry(earlier, 2, {BasicDataEntryTemplate.partitionTypeGUID, 10000, 12000});
    test::WriteBytes(path, earlier);

    auto rebuildSink = std::make_shared<RecordingSink>();
    // The second row starts at 4096 where the earlier image has 5000, which lets the final check
    // recognise the rebuilt table.
    rebuildSink->rowsToHand = std::vector<PartitionRow>{{"1", "34", "2047", "0", ""}, {"2", "4096", "8191", "0", ""}};
    Tsave rebuild(rebuildSink, image);
    auto repairSink = std::make_shared<HookSink>();
    repairSink->when = "准备写入......";
    Bytes seenByRebuild;
    // Runs inside repair.Execute on the same thread, after the checksums are computed and before
    // the write. The captured locals outlive that call.
    repairSink->hook = [&] {
        rebuild.Execute();
        seenByRebuild = test::ReadBytes(path);
    };
    TCRC repair(repairSink, path);
    repair.Execute();

    ASSERT_TRUE(repairSink->hook == nullptr) << "the repair never reached its write";
    EXPECT_EQ(rebuild.Result(), Tsave::Outcome::CreateFailed);
    EXPECT_EQ(rebuild.Error(), EBUSY);
    EXPECT_TRUE(rebuildSink->Calls().back().ends_with("写入失败:-(")) << rebuildSink->Calls().back();
    EXPECT_EQ(seenByRebuild, earlier) << "the failed rebuild left the FixImage as it was";
    EXPECT_EQ(repair.Result(), TCRC::Outcome::Written);
    const auto [arrayCrc, headerCrc] = Expected(earlier);
    EXPECT_EQ(repairSink->Calls(), Lines(arrayCrc, headerCrc));
    Bytes repaired = earlier;
    Store32(repaired.data() + PartitionEntryArrayCRC32Offset, arrayCrc);
    Store32(repaired.data() + HeaderCRC32Offset, headerCrc);
    EXPECT_EQ(test::ReadBytes(path), repaired);

    // Once the repair is done, the rebuild goes through and the file holds its rows.
    Tsave again(rebuildSink, image);
    again.Execute();
    EXPECT_EQ(again.Result(), Tsave::Outcome::Written);
    const Bytes rebuilt = test::ReadBytes(path);
    // 4096 is the second row's first sector; 5000 here would mean that the repaired image was
    // still in place.
    EXPECT_EQ(Load64(rebuilt.data() + EntryArrayOffset + EntrySize + StartingLBAField), 4096u);
}

}  // namespace
}  // namespace gptmend
