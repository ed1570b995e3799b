// What makes a FixImage unfit to write, and the table it gives on a disk of 4096-byte sectors: its
// 512-byte LBAs converted by byte offset, and a partition that would have to be rounded refused.

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "recover/Apply.h"
#include "workers/CRC32.h"

namespace gptmend {
namespace {

// A sealed FixImage with the given entries (512-byte LBAs).
std::vector<std::uint8_t> Sealed(const std::vector<test::EntrySpec>& specs) {
    auto image = test::EmptyImage();
    for (std::size_t i = 0; i < specs.size(); ++i) test::SetEntry(image, i, specs[i]);
    EXPECT_EQ(RepairChecksums(image).result, ChecksumResult::Stored);
    return image;
}

std::vector<std::string> Codes(const std::vector<ApplyProblem>& problems) {
    std::vector<std::string> codes;
    for (const auto& p : problems) codes.push_back(p.code);
    return codes;
}

TEST(CheckApply, RefusesWhatCanNotBeWritten) {
    const std::uint64_t disk = std::uint64_t{64} << 20;
    auto noHeader = Sealed({{}});
    std::memset(noHeader.data() + HeaderOffset, 0, 8);
    auto arrayElsewhere = Sealed({{}});
    StoreLittle(arrayElsewhere.data() + HeaderOffset + EntriesLbaField, std::uint64_t{3});
    ASSERT_EQ(RepairChecksums(arrayElsewhere).result, ChecksumResult::Stored);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        std::uint32_t sectorSize;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"sound", Sealed({{}}), 512, {}},
        {"sound, 4096-byte sectors", Sealed({{}}), 4096, {}},
        {"no header at LBA 1", noHeader, 512, {"fix_image_signature"}},
        {"the array not at LBA 2", arrayElsewhere, 512, {"fix_image_layout"}},
        {"520-byte sectors", Sealed({{}}), 520, {"sector_size"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Codes(CheckApply(c.image, disk, c.sectorSize)), c.codes);
    }
}

TEST(TableOfFixImage, ConvertsLbasToTheDisksSectorsByByteOffset) {
    const GptGeometry g{4096, 16384};
    const auto fitting = TableOfFixImage(Sealed({{.first = 2048, .last = 4095}, {.first = 8192, .last = 16383}}), g);
    ASSERT_TRUE(fitting.table) << (fitting.problems.empty() ? "" : fitting.problems[0].message);
    ASSERT_EQ(fitting.table->entries.size(), 2u);
    EXPECT_EQ(fitting.table->entries[0].firstLba, 256);
    EXPECT_EQ(fitting.table->entries[0].lastLba, 511);
    EXPECT_EQ(fitting.table->entries[1].firstLba, 1024);
    EXPECT_EQ(fitting.table->entries[1].lastLba, 2047);

    // A partition that starts inside a 4096-byte sector: no table rather than a rounded one.
    const auto odd = TableOfFixImage(Sealed({{.first = 2048, .last = 4095}, {.first = 8193, .last = 16383}}), g);
    EXPECT_FALSE(odd.table);
    ASSERT_EQ(Codes(odd.problems), std::vector<std::string>{"sector_size"});
    EXPECT_NE(odd.problems[0].message.find("分区 2（LBA 8193–16383）"), std::string::npos) << odd.problems[0].message;
}

}  // namespace
}  // namespace gptmend
