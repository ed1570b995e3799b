/*
 * Checks the conversions between the bytes of a partition table and the texts shown for them, then
 * the entry templates and the random GUIDs. Expected values are literals or come from small
 * helpers here: NameBytes lays out a name field as it would stand on disk, and ParseGuid turns a
 * canonical GUID text into stored bytes. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <vector>

#include "gpt/Layout.h"

namespace gptmend {
namespace {

struct IntCase {
    const char* text;
    // nullopt means that the text must be refused, which keeps a refusal apart from a valid 0.
    std::optional<std::int64_t> value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of IntCase;
// without it a failing case would be shown as raw bytes.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TextToInt64Test : public ::testing::TestWithParam<IntCase> {};

TEST_P(TextToInt64Test, ConvertsWholeDecimalNumbersOnly) {
    EXPECT_EQ(TextToInt64(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// Both ends of the range are tried with their neighbours: 9223372036854775807 is accepted, and one
// more is refused, not wrapped or clamped. Leading spaces pass, but a leading tab, a trailing
// space or a space after the sign doesn't.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextToInt64Test,
    ::testing::Values(IntCase{"0", 0}, IntCase{"2048", 2048}, IntCase{"-1", -1}, IntCase{"+7", 7},
                      IntCase{"   34", 34}, IntCase{"007", 7},
                      IntCase{"9223372036854775807", INT64_MAX}, IntCase{"-9223372036854775808", INT64_MIN},
                      IntCase{"9223372036854775808", std::nullopt}, IntCase{"-9223372036854775809", std::nullopt},
                      IntCase{"99999999999999999999", std::nullopt}, IntCase{"", std::nullopt},
                      IntCase{"   ", std::nullopt}, IntCase{"-", std::nullopt}, IntCase{"1.5", std::nullopt},
                      IntCase{"1.", std::nullopt}, IntCase{"12 ", std::nullopt}, IntCase{"0x10", std::nullopt},
                      IntCase{"$10", std::nullopt}, IntCase{"1e3", std::nullopt}, IntCase{"\t5", std::nullopt},
                      IntCase{"- 5", std::nullopt}));

TEST(TextForms, LbaAndAttributes) {
    EXPECT_EQ(LbaText(-1), "-1");
    // LBAs are shown as signed numbers, so one with the top bit set comes out negative.
    EXPECT_EQ(LbaText(static_cast<std::int64_t>(0x8000000000000000ull)), "-9223372036854775808");
    EXPECT_EQ(LbaText(1234567890123), "1234567890123");
    EXPECT_EQ(AttributesText(0), "0000000000000000");
    EXPECT_EQ(AttributesText(~0ull), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(AttributesText(0x8000000000000000ull), "8000000000000000");
    EXPECT_EQ(AttributesText(0xabcull), "0000000000000ABC");
    EXPECT_EQ(Crc32Text(0x1A), "0000001A");
    EXPECT_EQ(FixImagePath("/x/disk.img"), "/x/disk.img-Fix");
    // The suffix is added even where the path already ends in it, so the result never equals the
    // input path.
    EXPECT_EQ(FixImagePath("/x/disk.img-Fix"), "/x/disk.img-Fix-Fix");
}

std::array<std::uint8_t, 72> NameBytes(std::u16string units) {
    std::array<std::uint8_t, 72> bytes{};
    // Units go in low byte first, and those past the 36th are dropped. A name of exactly 36 fills
    // the field and leaves no terminating zero.
    for (std::size_t i = 0; i < units.size() && i < 36; ++i) Store16(bytes.data() + 2 * i, units[i]);
    return bytes;
}

TEST(TextForms, PartitionNames) {
    const std::u16string full(36, u'x');
    // With no zero to stop at, the reader has to stop by count, at 36 units.
    EXPECT_EQ(PartitionNameText(NameBytes(full).data()), std::string(36, 'x'));
    EXPECT_EQ(PartitionNameText(NameBytes(u"").data()), "");
    // The length 5 is passed because the constructor would otherwise end the string at the
    // embedded zero.
    EXPECT_EQ(PartitionNameText(NameBytes(std::u16string(u"ab\0cd", 5)).data()), "ab");
    EXPECT_EQ(PartitionNameText(NameBytes(u"系统分区").data()), "系统分区");
    // U+1F600 takes two UTF-16 units, D83D and DE00, which must join into one four-byte UTF-8
    // sequence.
    EXPECT_EQ(PartitionNameText(NameBytes(u"\U0001F600!").data()), "\xF0\x9F\x98\x80!");
    // The unpaired surrogate costs one "?" and must not swallow the "b" after it.
    EXPECT_EQ(PartitionNameText(NameBytes(std::u16string{u'a', char16_t(0xD800), u'b'}).data()), "a?b");
    EXPECT_EQ(PartitionNameText(NameBytes(std::u16string{char16_t(0xDC00)}).data()), "?");
    // A high surrogate in the last unit has no partner.
    std::u16string lastHigh(35, u'y');
    lastHigh += char16_t(0xD83D);
    EXPECT_EQ(PartitionNameText(NameBytes(lastHigh).data()), std::string(35, 'y') + "?");
}

// Parses a canonical GUID text into UEFI byte order: three little-endian groups, then eight bytes.
Guid ParseGuid(const char* text) {
    unsigned a, b, c, d[8];
    std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4],
                &d[5], &d[6], &d[7]);
    Guid g{};
    // EBD0A0A2 is stored as A2 A0 D0 EB; the last eight bytes keep the order in which they are
    // written.
    Store32(g.data(), a);
    Store16(g.data() + 4, static_cast<std::uint16_t>(b));
    Store16(g.data() + 6, static_cast<std::uint16_t>(c));
    for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<std::uint8_t>(d[i]);
    return g;
}

TEST(Templates, TypeGuidsAreTheStandardOnes) {
    EXPECT_EQ(ReservedEntryTemplate.partitionTypeGUID, ParseGuid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"));
    EXPECT_EQ(BasicDataEntryTemplate.partitionTypeGUID, ParseGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"));
    // The lengths count no terminator: "Basic data partition" has 20 characters.
    EXPECT_EQ(ReservedEntryTemplate.partitionName.size(), 28u);
    EXPECT_EQ(BasicDataEntryTemplate.partitionName.size(), 20u);
}

TEST(RandomGuid, IsVersion4AndVaries) {
    // One at a time and a table's worth in one draw: every one distinct and marked version 4.
    std::vector<Guid> all = RandomGuidsV4(128);
    all.push_back(RandomGuidV4());
    all.push_back(RandomGuidV4());
    EXPECT_EQ(std::set<Guid>(all.begin(), all.end()).size(), all.size());
    for (const Guid& g : all) {
        // The third group is stored low byte first, so its high byte is at index 7, not 6.
        EXPECT_EQ(g[7] >> 4, 4);          // version, high nibble of the third group
        EXPECT_EQ(g[8] & 0xC0, 0x80);     // RFC 4122 variant
    }
    EXPECT_TRUE(RandomGuidsV4(0).empty());
}

}  // namespace
}  // namespace gptmend
