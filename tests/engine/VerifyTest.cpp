// The GPT check through verify, on whole disks built in memory at 512 and 4096-byte sectors, each
// case one field changed (and, where a writer would, the checksums sealed again).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "recover/Apply.h"
#include "workers/CRC32.h"
#include "gpt/Table.h"
#include "gpt/DiskTables.h"
#include "gpt/Verify.h"

namespace gptmend {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Codes = std::set<std::pair<std::string, GptCopy>>;

constexpr std::uint64_t DiskSectors512 = 8192;  // 4 MiB
constexpr std::uint64_t DiskSectors4k = 1024;   // 4 MiB

GptEntry Entry(std::uint32_t index, std::int64_t first, std::int64_t last, std::uint8_t unique) {
    GptEntry e;
    e.index = index;
    e.typeGuid = types::LinuxFilesystem;
    e.uniqueGuid.fill(unique);
    e.firstLba = first;
    e.lastLba = last;
    e.name = EntryNameFromText("p" + std::to_string(index + 1));
    return e;
}

// A whole disk of sectors sectors of size bytes, with two partitions, written by the table writer.
Bytes Disk(std::uint32_t size, std::uint64_t sectors) {
    GptTable table;
    table.geometry = {size, sectors};
    table.diskGuid.fill(0x5A);
    const auto first = static_cast<std::int64_t>(table.geometry.FirstUsable());
    table.entries = {Entry(0, first, first + 9, 1), Entry(1, first + 10, first + 40, 2)};
    const GptSectors s = WriteGpt(table);
    Bytes disk(size * sectors, 0);
    std::copy(s.head.begin(), s.head.end(), disk.begin());
    std::copy(s.tail.begin(), s.tail.end(), disk.begin() + static_cast<std::ptrdiff_t>(s.tailLba * size));
    return disk;
}

// One header of a disk image, and its array, to change and seal again as a writer would.
struct Copy {
    Bytes& disk;
    std::uint32_t size;
    std::uint64_t lba;

    std::uint8_t* Header() { return disk.data() + lba * size; }
    std::uint8_t* Array() { return disk.data() + Load64(Header() + EntriesLbaField) * size; }
    std::uint8_t* Entry(std::size_t i) { return Array() + i * EntrySize; }
    void Seal() {
        Store32(Header() + PartitionEntryArrayCRC32Field, CalcCRC32({Array(), EntryArraySize}));
        Store32(Header() + HeaderCRC32Field, 0);
        Store32(Header() + HeaderCRC32Field, CalcCRC32({Header(), Load32(Header() + HeaderSizeField)}));
    }
};

struct Case {
    const char* title;
    std::function<void(Copy primary, Copy backup)> damage;
    Codes codes;
};

Codes CodesOf(const VerifyReport& r) {
    Codes codes;
    for (const auto& p : r.problems) codes.insert({p.code, p.copy});
    return codes;
}

constexpr GptCopy P = GptCopy::Primary;
constexpr GptCopy B = GptCopy::Backup;

const Case Cases[] = {
    {"Intact", [](Copy, Copy) {}, {}},
    {"PrimaryMyLba", [](Copy p, Copy) { Store64(p.Header() + MyLbaField, 5); p.Seal(); },
     {{"my_lba", P}, {"entries_range", P}, {"backup_mismatch", B}}},
    {"BackupMyLba", [](Copy, Copy b) { Store64(b.Header() + MyLbaField, 1); b.Seal(); },
     {{"my_lba", B}, {"backup_mismatch", B}}},
    {"PrimaryAlternateLba", [](Copy p, Copy) { Store64(p.Header() + AlternateLbaField, 100); p.Seal(); },
     {{"alternate_lba", P}, {"usable_range", P}, {"backup_mismatch", B}}},
    {"BackupAlternateLba", [](Copy, Copy b) { Store64(b.Header() + AlternateLbaField, 2); b.Seal(); },
     {{"alternate_lba", B}, {"backup_mismatch", B}}},
    {"FirstUsableOnTheArray", [](Copy p, Copy) { Store64(p.Header() + FirstUsableLbaField, 3); p.Seal(); },
     {{"usable_range", P}, {"backup_mismatch", B}}},
    {"LastUsablePastTheDisk", [](Copy p, Copy b) {
         const std::uint64_t past = Load64(p.Header() + AlternateLbaField) + 10;
         for (Copy c : {p, b}) { Store64(c.Header() + LastUsableLbaField, past); c.Seal(); }
     }, {{"usable_range", P}, {"usable_range", B}}},
    {"PrimaryHeaderCrc", [](Copy p, Copy) { p.Header()[HeaderCRC32Field] ^= 1; }, {{"header_crc", P}}},
    {"BackupEntryChanged", [](Copy, Copy b) { Store64(b.Entry(1) + EndingLBAField, Load64(b.Entry(1) + EndingLBAField) - 8); b.Seal(); },
     {{"backup_mismatch", B}}},
    {"PrimaryEntryChangedUnsealed", [](Copy p, Copy) { p.Entry(0)[PartitionNameField] ^= 0x20; },
     {{"entries_crc", P}, {"backup_mismatch", B}}},
    {"PrimaryZeroed", [](Copy p, Copy) { std::fill_n(p.Header(), p.size, 0); }, {{"header_signature", P}}},
    {"BackupZeroed", [](Copy, Copy b) { std::fill_n(b.Header(), b.size, 0); }, {{"header_signature", B}}},
    {"Overlap", [](Copy p, Copy b) { for (Copy c : {p, b}) { Store64(c.Entry(1) + StartingLBAField, Load64(c.Entry(0) + EndingLBAField)); c.Seal(); } },
     {{"overlap", P}}},
    {"DuplicateAndZeroGuids", [](Copy p, Copy b) {
         for (Copy c : {p, b}) { std::fill_n(c.Entry(0) + UniquePartitionGUIDField, 16, 2); c.Seal(); }
     }, {{"duplicate_unique_guid", P}}},
    {"MbrZeroed", [](Copy p, Copy) { std::fill_n(p.disk.data(), 512, 0); }, {{"protective_mbr", P}}},
    {"MbrWithoutProtectivePartition", [](Copy p, Copy) { p.disk[MbrPartitionOffset + MbrTypeField] = 0x07; },
     {{"protective_mbr", P}}},
    // A backup alone still makes the disk a GPT disk that needs its protective MBR.
    {"MbrAndPrimaryZeroed", [](Copy p, Copy) { std::fill_n(p.disk.data(), 2 * p.size, 0); },
     {{"protective_mbr", P}, {"header_signature", P}}},
    {"EntriesLbaOnTheHeader", [](Copy p, Copy) { Store64(p.Header() + EntriesLbaField, 1); p.Seal(); },
     // Sealed over the bytes from LBA 1, the header's own bytes read as entry 1.
     {{"entries_range", P}, {"entry_layout", P}, {"entries_crc", P}, {"first_after_last", P}, {"backup_mismatch", B}}},
};

class VerifyTest : public ::testing::TestWithParam<std::tuple<Case, std::uint32_t>> {};

TEST_P(VerifyTest, FindsEachFaultInItsCopy) {
    const auto& [c, size] = GetParam();
    const std::uint64_t sectors = size == 512 ? DiskSectors512 : DiskSectors4k;
    Bytes disk = Disk(size, sectors);
    c.damage(Copy{disk, size, 1}, Copy{disk, size, sectors - 1});
    BytesSource source(disk);
    const VerifyReport r = VerifyGpt(source, size);
    EXPECT_EQ(CodesOf(r), c.codes);
    EXPECT_EQ(r.diskSectors, sectors);
    EXPECT_TRUE(r.backup.present);
    for (const auto& p : r.problems) {
        EXPECT_FALSE(p.message.empty() || p.remedy.empty()) << p.code;
        // An array elsewhere than LBA 2 is allowed, only unusual.
        EXPECT_EQ(p.severity, p.code == "entry_layout" ? Severity::Warning : Severity::Error) << p.code << " " << p.message;
    }
    if (c.codes.empty()) {
        ASSERT_EQ(r.partitions.size(), 2u);
        EXPECT_EQ(r.partitions[1].lastLba, static_cast<std::int64_t>(GptGeometry{size, sectors}.FirstUsable() + 40));
    }
    // The sector size is found from the header's place, unless both headers are gone.
    EXPECT_EQ(FindSectorSize(source), size);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyTest, ::testing::Combine(::testing::ValuesIn(Cases), ::testing::Values(512u, 4096u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).title) + "_" + std::to_string(std::get<1>(info.param));
                         });

// A dump of the disk's first sectors: no backup is looked for, and the positions are checked only
// against each other.
TEST(VerifyDumpTest, ChecksWhatTheFirstSectorsHold) {
    Bytes disk = Disk(512, DiskSectors512);
    Bytes dump(disk.begin(), disk.begin() + ImageSize);
    BytesSource source(dump);
    VerifyReport r = VerifyGpt(source);
    EXPECT_FALSE(r.diskSectors);
    EXPECT_FALSE(r.backup.present);
    EXPECT_TRUE(r.problems.empty()) << r.problems.front().message;

    Store64(dump.data() + HeaderOffset + MyLbaField, 0);
    Copy{dump, 512, 1}.Seal();
    r = VerifyGpt(source);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].code, "my_lba");
    EXPECT_EQ(r.problems[0].message, "表头的 MyLBA 为 0，应为 1（主表头在 LBA 1）");

    // A dump holds LBA 0 too.
    dump[511] = 0;
    r = VerifyGpt(source);
    ASSERT_EQ(r.problems.size(), 2u);
    EXPECT_EQ(r.problems[0].code, "protective_mbr");
}

// A disk that grew: the backup is still where the primary says, not at the new last LBA.
TEST(VerifyGrownDiskTest, FindsTheBackupWhereThePrimarySays) {
    Bytes disk = Disk(512, DiskSectors512);
    disk.resize(disk.size() + 1024 * 512);
    BytesSource source(disk);
    const VerifyReport r = VerifyGpt(source);
    EXPECT_EQ(r.backup.lba, DiskSectors512 - 1);
    EXPECT_EQ(CodesOf(r), (Codes{{"alternate_lba", P}, {"my_lba", B}}));
    for (const auto& p : r.problems)
        if (p.code == "alternate_lba") {
            EXPECT_NE(p.remedy.find("磁盘比表头记录的大"), std::string::npos) << p.remedy;
        }
}

TEST(FindSectorSizeTest, FromWhereAHeaderIs) {
    Bytes disk = Disk(4096, DiskSectors4k);
    BytesSource source(disk);
    std::fill_n(disk.begin() + 4096, 4096, 0);  // the primary is gone: the backup tells
    EXPECT_EQ(FindSectorSize(source), 4096u);
    std::fill_n(disk.end() - 4096, 4096, 0);
    EXPECT_EQ(FindSectorSize(source), std::nullopt);
    std::copy_n("EFI PART", 8, disk.begin() + 512);  // a signature alone, with a wrong checksum
    EXPECT_EQ(FindSectorSize(source), 512u);
}

// A header that claims 524288 entries of 128 bytes (64 MiB), every one used and all overlapping, with
// both checksums right: at most MaxExaminedEntries are examined, a problem says so, and each code is
// listed a bounded number of times.
TEST(VerifyBoundsTest, AHugeTableGivesABoundedReport) {
    constexpr std::uint32_t Count = 524288;
    const std::uint64_t arrayBytes = std::uint64_t{Count} * EntrySize;
    Bytes disk(2 * 512 + arrayBytes + (1 << 20), 0);
    Copy primary{disk, 512, 1};
    std::copy_n("EFI PART", 8, primary.Header());
    Store32(primary.Header() + HeaderSizeField, 92);
    Store64(primary.Header() + MyLbaField, 1);
    Store64(primary.Header() + AlternateLbaField, disk.size() / 512 - 1);
    Store64(primary.Header() + FirstUsableLbaField, 2 + arrayBytes / 512);
    Store64(primary.Header() + LastUsableLbaField, disk.size() / 512 - 2);
    Store64(primary.Header() + EntriesLbaField, 2);
    Store32(primary.Header() + EntryCountField, Count);
    Store32(primary.Header() + EntrySizeField, EntrySize);
    for (std::uint32_t i = 0; i < Count; ++i) {
        std::uint8_t* e = primary.Entry(i);
        std::copy(types::BasicData.begin(), types::BasicData.end(), e);
        std::fill_n(e + UniquePartitionGUIDField, 16, 0x77);
        Store64(e + StartingLBAField, 2 + arrayBytes / 512);
        Store64(e + EndingLBAField, 2 + arrayBytes / 512 + 100);
    }
    Store32(primary.Header() + PartitionEntryArrayCRC32Field, CalcCRC32({primary.Array(), arrayBytes}));
    Store32(primary.Header() + HeaderCRC32Field, CalcCRC32({primary.Header(), 92}));

    BytesSource source(disk);
    const VerifyReport r = VerifyGpt(source);
    EXPECT_TRUE(r.header.entriesCrc.ok());
    EXPECT_EQ(r.header.examinedEntries, MaxExaminedEntries);
    EXPECT_EQ(r.partitions.size(), MaxExaminedEntries);
    std::map<std::string, std::size_t> perCode;
    for (const auto& p : r.problems) ++perCode[p.code];
    EXPECT_EQ(perCode["too_many_entries"], 1u);
    EXPECT_EQ(perCode["overlap"], MaxListedPerCode + 1);
    EXPECT_EQ(perCode["duplicate_unique_guid"], MaxListedPerCode + 1);
    EXPECT_EQ(perCode["header_signature"], 1u);  // the backup, which was never written
    const auto last = std::find_if(r.problems.rbegin(), r.problems.rend(), [](const GptProblem& p) { return p.code == "overlap"; });
    EXPECT_EQ(last->message, "另有 " + std::to_string(MaxExaminedEntries - 1 - MaxListedPerCode) + " 个同类问题（overlap）未逐一列出");
}

// apply refuses what the GPT check finds wrong with the FixImage's partitions on this disk, and
// nothing that is only a warning; the header's layout fields are computed anew for the disk, so a
// wrong one does not refuse.
TEST(CheckApplyTest, RefusesTheGptChecksErrors) {
    const struct {
        const char* title;
        std::function<void(Copy)> damage;
        std::vector<std::string> codes;
    } cases[] = {
        {"intact", [](Copy) {}, {}},
        {"a wrong MyLBA, computed anew", [](Copy p) { Store64(p.Header() + MyLbaField, 0); p.Seal(); }, {}},
        {"overlap", [](Copy p) { Store64(p.Entry(1) + StartingLBAField, Load64(p.Entry(0) + EndingLBAField)); p.Seal(); },
         {"overlap"}},
        {"outside_usable", [](Copy p) { Store64(p.Entry(1) + EndingLBAField, 2 * DiskSectors512); p.Seal(); }, {"outside_usable"}},
        {"duplicate_unique_guid", [](Copy p) { std::fill_n(p.Entry(1) + UniquePartitionGUIDField, 16, 1); p.Seal(); },
         {"duplicate_unique_guid"}},
        {"zero_unique_guid, a warning", [](Copy p) { std::fill_n(p.Entry(1) + UniquePartitionGUIDField, 16, 0); p.Seal(); }, {}},
    };
    for (const auto& c : cases) {
        Bytes disk = Disk(512, DiskSectors512);
        c.damage(Copy{disk, 512, 1});
        const Bytes fix(disk.begin(), disk.begin() + ImageSize);
        std::vector<std::string> codes;
        for (const auto& p : CheckApply(fix, DiskSectors512 * 512, 512)) codes.push_back(p.code);
        EXPECT_EQ(codes, c.codes) << c.title;
    }
}

}  // namespace
}  // namespace gptmend
