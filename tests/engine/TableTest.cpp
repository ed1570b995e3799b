// The table model and its writer, the plan and the undo file: what is written reads back through the
// GPT reader at both sector sizes and passes GPT fdisk's verify; the plan keeps a surviving table's
// entries and places what the filesystems tell around them.

#include <gtest/gtest.h>

#include <set>

#include <cstring>
#include <limits>

#include "recover/Apply.h"
#include "workers/CRC32.h"
#include "Fixtures.h"
#include "recover/Plan.h"
#include "gpt/Table.h"
#include "gpt/Verify.h"
#include "disk/WriteSession.h"

namespace gptmend {
namespace {

GptEntry Entry(std::uint32_t index, Guid type, std::int64_t first, std::int64_t last, const char* name,
               std::uint64_t attributes = 0) {
    return {index, type, RandomGuidV4(), first, last, attributes, EntryNameFromText(name)};
}

GptTable SampleTable(std::uint32_t sectorSize, std::uint64_t diskSectors) {
    const std::int64_t mib = (1 << 20) / sectorSize;
    GptTable t;
    t.geometry = {sectorSize, diskSectors};
    t.diskGuid = RandomGuidV4();
    t.entries = {Entry(0, types::EfiSystem, mib, 2 * mib - 1, "EFI system partition", 1),
                 Entry(2, types::LinuxFilesystem, 2 * mib, 5 * mib - 1, "根分区 𝄞"),
                 Entry(4, types::LinuxSwap, 5 * mib, 6 * mib - 1, "")};
    return t;
}

class WriteGptTest : public ::testing::TestWithParam<std::uint32_t> {};

// Written into an image file, the table reads back through the reader at its sector size: both
// headers sound and pointing at each other, the usable range computed, every entry as it was.
TEST_P(WriteGptTest, ReadsBackAtItsSectorSize) {
    const std::uint32_t ss = GetParam();
    const std::uint64_t sectors = (16ull << 20) / ss;
    const GptTable table = SampleTable(ss, sectors);
    const GptSectors written = WriteGpt(table);
    ASSERT_EQ(written.head.size(), table.geometry.HeadSectors() * ss);
    ASSERT_EQ(written.tail.size(), table.geometry.TailSectors() * ss);
    std::vector<std::uint8_t> disk(sectors * ss, 0);
    std::copy(written.head.begin(), written.head.end(), disk.begin());
    std::copy(written.tail.begin(), written.tail.end(), disk.begin() + static_cast<std::ptrdiff_t>(written.tailLba * ss));

    BytesSource source(disk);
    for (const std::uint64_t lba : {std::uint64_t{1}, sectors - 1}) {
        SCOPED_TRACE(lba);
        std::vector<std::uint8_t> entries;
        const GptHeader h = ReadHeader(source, lba, &entries, ss);
        EXPECT_TRUE(h.signatureOk && h.headerCrc.ok() && h.entriesCrc.ok());
        EXPECT_EQ(h.myLba, lba);
        EXPECT_EQ(h.alternateLba, lba == 1 ? sectors - 1 : 1);
        EXPECT_EQ(h.firstUsableLba, ss == 512 ? 34u : 6u);
        EXPECT_EQ(h.lastUsableLba, sectors - (ss == 512 ? 34 : 6));
        EXPECT_EQ(h.entriesLba, lba == 1 ? 2 : sectors - 1 - (ss == 512 ? 32 : 4));
        EXPECT_EQ(h.diskGuid, table.diskGuid);
        const auto parts = ListPartitions(h, entries);
        ASSERT_EQ(parts.size(), table.entries.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const GptEntry& e = table.entries[i];
            EXPECT_EQ((GptEntry{parts[i].index, parts[i].typeGuid, parts[i].uniqueGuid, parts[i].firstLba, parts[i].lastLba,
                                parts[i].attributes, parts[i].nameBytes}),
                      e);
        }
        EXPECT_EQ(parts[1].name, "根分区 𝄞");
    }
    // The protective MBR: one partition of type 0xEE from LBA 1 over the disk, and the boot signature.
    const std::uint8_t* mbr = disk.data() + MbrPartitionOffset;
    EXPECT_EQ(mbr[MbrTypeField], ProtectiveMbrType);
    EXPECT_EQ(Load32(mbr + MbrFirstLbaField), 1u);
    EXPECT_EQ(Load32(mbr + MbrSectorsField), sectors - 1);
    EXPECT_EQ(disk[510], 0x55);
    EXPECT_EQ(disk[511], 0xAA);

    // GPT fdisk reads image files in 512-byte sectors.
    if (ss != 512 || test::Shell("command -v sgdisk") != 0) return;
    test::TempDir dir;
    test::WriteBytes(dir / "disk.raw", disk);
    std::string out;
    test::Shell("sgdisk -v '" + (dir / "disk.raw").string() + "'", &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    test::Shell("sgdisk -i 3 '" + (dir / "disk.raw").string() + "'", &out);
    // (GPT fdisk decodes the supplementary character wrongly; the name up to it is checked.)
    EXPECT_NE(out.find("Partition name: '根分区 "), std::string::npos) << out;
    EXPECT_NE(out.find(GuidText(table.entries[1].uniqueGuid)), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, WriteGptTest, ::testing::Values(512u, 4096u));

TEST(TableTest, TheOldBootCodeAndDiskSignatureAreKeptOnlyFromAnMbr) {
    std::vector<std::uint8_t> lba0(512, 0xAB);
    EXPECT_EQ(MbrKeep(lba0.data()), (std::array<std::uint8_t, 444>{})) << "no 0x55AA: nothing kept";
    lba0[510] = 0x55;
    lba0[511] = 0xAA;
    const auto keep = MbrKeep(lba0.data());
    EXPECT_TRUE(std::all_of(keep.begin(), keep.end(), [](std::uint8_t b) { return b == 0xAB; }));
    GptTable t = SampleTable(512, 32768);
    t.mbrKeep = keep;
    const GptSectors written = WriteGpt(t);
    EXPECT_TRUE(std::equal(keep.begin(), keep.end(), written.head.begin()));
    EXPECT_EQ(written.head[444], 0);
    EXPECT_EQ(written.head[446 + 4], 0xEE);
}

TEST(TableTest, CheckTableNamesEachProblem) {
    const auto codes = [](const GptTable& t) {
        std::string all;
        for (const auto& p : CheckTable(t)) all += p.code + " ";
        return all;
    };
    const struct {
        const char* title;
        std::function<void(GptTable&)> change;
        const char* codes;
    } cases[] = {
        {"sound", [](GptTable&) {}, ""},
        {"overlap", [](GptTable& t) { t.entries[1].firstLba = t.entries[0].lastLba; }, "overlap "},
        {"before the first usable LBA", [](GptTable& t) { t.entries[0].firstLba = 33; }, "outside_usable "},
        {"past the last usable LBA", [](GptTable& t) { t.entries[2].lastLba = 32768 - 34 + 1; }, "outside_usable "},
        {"ends before it begins", [](GptTable& t) { t.entries[2].lastLba = t.entries[2].firstLba - 1; }, "first_after_last "},
        {"one index twice", [](GptTable& t) { t.entries[2].index = 0; }, "entry_index "},
        {"index 128", [](GptTable& t) { t.entries[2].index = 128; }, "entry_index "},
        {"zero type", [](GptTable& t) { t.entries[1].typeGuid = {}; }, "zero_type_guid "},
        {"unique GUID twice", [](GptTable& t) { t.entries[1].uniqueGuid = t.entries[0].uniqueGuid; }, "duplicate_unique_guid "},
        {"zero unique GUID", [](GptTable& t) { t.entries[1].uniqueGuid = {}; }, "zero_unique_guid "},
        {"disk too small", [](GptTable& t) { t.geometry.diskSectors = 67; }, "disk_too_small "},
        {"1024-byte sectors", [](GptTable& t) { t.geometry.sectorSize = 1024; }, "sector_size "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        GptTable t = SampleTable(512, 32768);
        c.change(t);
        EXPECT_EQ(codes(t), c.codes);
    }
}

TEST(TableTest, EntryNamesFromText) {
    const auto units = [](const EntryName& n) {
        std::u16string u;
        for (std::size_t i = 0; i < n.size(); i += 2)
            if (const char16_t c = static_cast<char16_t>(Load16(&n[i]))) u += c;
        return u;
    };
    EXPECT_EQ(units(EntryNameFromText("Basic data partition")), u"Basic data partition");
    EXPECT_EQ(units(EntryNameFromText("根分区")), u"根分区");
    EXPECT_EQ(units(EntryNameFromText("𝄞")), u"\xD834\xDD1E");
    EXPECT_EQ(units(EntryNameFromText("a\xFF" "b\xE4\xB8")), u"a\xFFFD" u"b\xFFFD");
    // 36 units at most, and a pair is never cut in half.
    EXPECT_EQ(units(EntryNameFromText(std::string(40, 'x'))), std::u16string(36, u'x'));
    EXPECT_EQ(units(EntryNameFromText(std::string(35, 'x') + "𝄞")), std::u16string(35, u'x'));
}

TEST(TableTest, GuidTextBothWays) {
    const Guid g = RandomGuidV4();
    EXPECT_EQ(GuidFromText(GuidText(g)), g);
    EXPECT_EQ(GuidFromText("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), types::EfiSystem);
    for (const char* bad : {"", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", "C12A7328F81F-11D2-BA4B-00A0C93EC93BX",
                            "G12A7328-F81F-11D2-BA4B-00A0C93EC93B", "C12A7328-F81F-11D2-BA4B+00A0C93EC93B"})
        EXPECT_FALSE(GuidFromText(bad)) << bad;
}

TEST(TableTest, LbasConvertByByteOffsetOrNotAtAll) {
    const struct {
        std::int64_t first, last;
        std::uint32_t from, to;
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;
    } cases[] = {
        {2048, 6143, 512, 4096, std::pair{256, 767}},
        {256, 767, 4096, 512, std::pair{2048, 6143}},
        {2049, 6143, 512, 4096, std::nullopt},  // starts inside a 4096-byte sector
        {2048, 6144, 512, 4096, std::nullopt},  // ends inside one
        {-8, 7, 512, 4096, std::nullopt},
        {100, 99, 512, 4096, std::nullopt},
        // The end's byte offset does not fit in 64 bits: refused rather than wrapped to a range that
        // ends before it starts (a fuzzed table held this one).
        {std::int64_t{1} << 40, std::int64_t{1} << 52, 4096, 512, std::nullopt},
        {0, (std::int64_t{1} << 51) - 1, 4096, 512, std::pair{std::int64_t{0}, (std::int64_t{1} << 54) - 1}},
        {0, std::numeric_limits<std::int64_t>::max(), 512, 512, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = ConvertLbas(c.first, c.last, c.from, c.to);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.first;
        if (r) {
            EXPECT_EQ(std::pair(r->first, r->last), *c.expected);
        }
    }
}

TEST(UndoFileTest, RoundTripsAtBothSectorSizesAndReadsTheFirstVersion) {
    for (const std::uint32_t ss : {512u, 4096u}) {
        const GptGeometry g{ss, (8u << 20) / ss};
        UndoRecord r;
        r.disk = {g.diskSectors * ss, ss, "WWN-1234"};
        r.head.assign(g.HeadSectors() * ss, 0x11);
        r.tailLba = g.BackupArrayLba();
        r.tail.assign(g.TailSectors() * ss, 0x22);
        r.diskGuidWritten = RandomGuidV4();
        r.writtenHeadCrc = 7;
        r.writtenTailCrc = 9;
        auto bytes = EncodeUndo(r);
        const auto back = DecodeUndo(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->disk.serial, "WWN-1234");
        EXPECT_EQ(back->disk.sectorSize, ss);
        EXPECT_EQ(back->head, r.head);
        EXPECT_EQ(back->tail, r.tail);
        EXPECT_EQ(back->diskGuidWritten, r.diskGuidWritten);
        EXPECT_EQ(back->writtenTailCrc, 9u);
        bytes[200] ^= 1;
        EXPECT_FALSE(DecodeUndo(bytes)) << "a damaged file";

        // Signed: the signature comes back as it was, holds for the record it was made for and for no
        // record that differs from it in one byte of what it puts back.
        UndoKey key{};
        key[0] = 1;
        r.signature = UndoSignature(r, key);
        ASSERT_TRUE(r.signature);
        const auto signedBytes = EncodeUndo(r);
        EXPECT_EQ(signedBytes.size(), EncodeUndo(UndoRecord(*back)).size() + 32);
        const auto signedBack = DecodeUndo(signedBytes);
        ASSERT_TRUE(signedBack);
        EXPECT_EQ(signedBack->signature, r.signature);
        EXPECT_EQ(EncodeUndo(*signedBack), signedBytes);
        EXPECT_EQ(UndoSignature(*signedBack, key), r.signature);
        UndoRecord changed = *signedBack;
        changed.tail[5] ^= 1;
        EXPECT_NE(UndoSignature(changed, key), r.signature);
        key[0] = 2;
        EXPECT_NE(UndoSignature(*signedBack, key), r.signature) << "another machine's key";
        auto damaged = signedBytes;
        damaged[damaged.size() - 1] ^= 1;
        EXPECT_TRUE(DecodeUndo(damaged)) << "the signature is checked against the key, not by the CRC";
        damaged.pop_back();
        EXPECT_FALSE(DecodeUndo(damaged)) << "a signature cut short";
    }
    // An undo file as the first version wrote it: a 40-byte header, then LBA 0-33, the last 33 sectors
    // and a CRC-32 over all.
    const std::uint64_t diskBytes = 8u << 20;
    std::vector<std::uint8_t> v1(40 + 67 * 512 + 4, 0x33);
    std::memcpy(v1.data(), "GPTMUNDO", 8);
    Store32(&v1[8], 1);
    Store32(&v1[12], 512);
    Store64(&v1[16], diskBytes);
    Store32(&v1[24], 34);
    Store64(&v1[28], diskBytes / 512 - 33);
    Store32(&v1[36], 33);
    Store32(&v1[v1.size() - 4], CalcCRC32({v1.data(), v1.size() - 4}));
    const auto old = DecodeUndo(v1);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->head.size(), 34u * 512);
    EXPECT_EQ(old->tailLba, diskBytes / 512 - 33);
    EXPECT_FALSE(old->writtenHeadCrc);
}

FoundPartition Found(std::int64_t first, std::int64_t last, const char* source, std::optional<std::uint32_t> entry = {},
                     Guid type = types::LinuxFilesystem) {
    FoundPartition f;
    f.firstLba = first;
    f.lastLba = last;
    f.source = source;
    f.type = source;
    f.typeGuid = type;
    f.uniqueGuid = RandomGuidV4();
    f.entryIndex = entry;
    return f;
}

std::string Layout(const Plan& plan) {
    std::string text;
    for (const PlanRow& r : plan.rows)
        text += std::to_string(r.entry.index + 1) + ":" + std::to_string(r.entry.firstLba) + "-" + std::to_string(r.entry.lastLba) + " ";
    return text;
}

TEST(PlanTest, MergesTablesFirstThenFilesystemsInTheFreeEntries) {
    const PlanDisk disk{{512, 1 << 20}, std::nullopt};
    const struct {
        const char* title;
        std::vector<FoundPartition> found;
        const char* layout;
    } cases[] = {
        {"a table's numbers are kept, filesystems fill the gaps in disk order",
         {Found(2048, 4095, "filesystem"), Found(4096, 8191, "backup_gpt", 2), Found(8192, 10239, "filesystem"),
          Found(10240, 12287, "filesystem")},
         "1:2048-4095 2:8192-10239 3:4096-8191 4:10240-12287 "},
        {"a filesystem where a table row lies is that partition, or lies inside it",
         {Found(2048, 8191, "primary_gpt", 0), Found(2048, 8191, "filesystem"), Found(4096, 6143, "filesystem")},
         "1:2048-8191 "},
        {"two tables that disagree: the first one's row stands",
         {Found(2048, 8191, "primary_gpt", 0), Found(2048, 9000, "backup_gpt", 0), Found(9216, 10000, "backup_gpt", 1)},
         "1:2048-8191 2:9216-10000 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Plan plan = MakePlan(c.found, disk);
        EXPECT_EQ(Layout(plan), c.layout);
        EXPECT_EQ(plan.outcome, PlanOutcome::Ready);
        EXPECT_FALSE(plan.log.empty());
    }
    EXPECT_EQ(MakePlan({}, disk).outcome, PlanOutcome::Nothing);
}

TEST(PlanTest, RefusesWhatTheGptWouldOverwriteOrLeaveOut) {
    // 2^20 sectors: the primary GPT takes LBA 0-33, the backup 1048543-1048575.
    const PlanDisk disk{{512, 1 << 20}, std::nullopt};
    const auto pastEnd = [](FoundPartition f) {
        f.pastEnd = true;
        return f;
    };
    const struct {
        const char* title;
        FoundPartition row;
        const char* code;
        const char* says;
    } cases[] = {
        {"a filesystem at LBA 0: a disk without a table", Found(0, 65535, "filesystem"), "no_partition_table", "LBA 0–33"},
        {"a filesystem inside the primary GPT's sectors", Found(20, 65535, "filesystem"), "gpt_over_data", "LBA 20–33"},
        {"a filesystem that runs into the backup GPT", Found(2048, (1 << 20) - 1, "filesystem"), "gpt_over_data",
         "LBA 1048543–1048575"},
        {"a filesystem past the disk's end", pastEnd(Found(8192, (1 << 20) + 5, "filesystem")), "gpt_over_data", "LBA 1048543–1048575"},
        {"a table's row from a larger disk", pastEnd(Found(4096, 2000000, "primary_gpt", 1)), "past_end", "LBA 4096–2000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Plan plan = MakePlan({Found(2048, 4095, "primary_gpt", 0), c.row}, disk);
        EXPECT_EQ(plan.outcome, PlanOutcome::Refused);
        ASSERT_FALSE(plan.problems.empty());
        EXPECT_EQ(plan.problems[0].code, c.code);
        EXPECT_NE(plan.problems[0].message.find(c.says), std::string::npos) << plan.problems[0].message;
        EXPECT_EQ(Layout(plan), "1:2048-4095 ") << "the rows that fit are still shown";
    }
}

// The search decides where a FAT's partition ends (it sees what follows the volume); the plan writes
// every row as proposed, so that a plan file of find's rows makes the very table recover makes.
TEST(PlanTest, RowsAreWrittenAsTheSearchProposedThem) {
    const PlanDisk disk{{512, 1 << 20}, std::nullopt};
    const std::vector<FoundPartition> found{Found(40, 409601, "filesystem", std::nullopt, types::EfiSystem),
                                            Found(409640, 475175, "filesystem"),
                                            Found(2048 * 300, 2048 * 316 - 33, "filesystem", std::nullopt, types::BasicData)};
    const char* asFound = "1:40-409601 2:409640-475175 3:614400-647135 ";
    EXPECT_EQ(Layout(MakePlan(found, disk)), asFound);
    EXPECT_EQ(Layout(PlanFromRows(found, disk)), asFound);
}

// A crash between the backup's write and the primary's: primary #1 at 4096-8191, backup #1 at
// 2048-3071 and #2 at 4096-8191. Merged by disk order, the partition both tables hold was lost.
TEST(PlanTest, TwoTablesThatDisagreeAreNeverMerged) {
    const PlanDisk disk{{512, 1 << 20}, std::nullopt};
    const std::vector<FoundPartition> found{Found(2048, 3071, "backup_gpt", 0), Found(4096, 8191, "primary_gpt", 0),
                                            Found(4096, 8191, "backup_gpt", 1), Found(16384, 20479, "filesystem")};
    const std::vector<std::string> disagreement{"第 1 项不同", "第 2 项只在备份GPT中"};

    const Plan refused = MakeRecoveryPlan(found, disagreement, std::nullopt, disk);
    EXPECT_EQ(refused.outcome, PlanOutcome::Refused);
    EXPECT_TRUE(refused.rows.empty());
    ASSERT_EQ(refused.problems.size(), 3u);
    for (const auto& p : refused.problems) EXPECT_EQ(p.code, "tables_disagree");
    EXPECT_EQ(refused.problems[2].message, "第 2 项只在备份GPT中");

    const struct {
        TableChoice choice;
        const char* layout;
    } cases[] = {
        // Each table whole, with the numbers it gives; the filesystem only in the space left free.
        {PrimaryTable, "1:4096-8191 2:16384-20479 "},
        {BackupTable, "1:2048-3071 2:4096-8191 3:16384-20479 "},
    };
    for (const auto& c : cases) {
        const Plan plan = MakeRecoveryPlan(found, disagreement, c.choice, disk);
        EXPECT_EQ(plan.outcome, PlanOutcome::Ready);
        EXPECT_EQ(Layout(plan), c.layout);
        const char* taken = c.choice == PrimaryTable ? "primary_gpt" : "backup_gpt";
        for (const PlanRow& r : plan.rows) EXPECT_TRUE(r.source == taken || r.source == "filesystem") << r.source;
        for (const FoundPartition& f : found) {
            if (f.source == taken) {
                EXPECT_NE(std::find_if(plan.rows.begin(), plan.rows.end(), [&](const PlanRow& r) { return r.entry.uniqueGuid == f.uniqueGuid; }),
                          plan.rows.end());
            }
        }
    }

    // Where nothing disagrees, a choice changes nothing.
    const std::vector<FoundPartition> agreeing{Found(2048, 8191, "primary_gpt", 0), Found(10240, 12287, "filesystem")};
    EXPECT_EQ(Layout(MakeRecoveryPlan(agreeing, {}, BackupTable, disk)), Layout(MakePlan(agreeing, disk)));
}

// An image written over a disk's start: its primary at LBA 1 and its own backup at LBA 5000, agreeing,
// listed once from LBA 1, and the disk's own table at its last LBA. Each is chosen by its place;
// "backup" is the copy at the last LBA, the one where the primary points only where the last holds none.
TEST(PlanTest, TablesAreChosenByPlace) {
    const PlanDisk disk{{512, 1 << 20}, std::nullopt};
    const std::uint64_t last = (1 << 20) - 1;
    const auto at = [](std::int64_t first, std::int64_t lastLba, const char* source, std::uint64_t place) {
        FoundPartition f = Found(first, lastLba, source, 0);
        f.tableLba = place;
        return f;
    };
    const std::vector<FoundPartition> three{at(2048, 4095, "primary_gpt", 1), at(8192, 10239, "backup_gpt", 5000),
                                            at(20480, 40959, "backup_gpt", last), Found(60000, 61000, "filesystem")};
    const std::vector<FoundPartition> two{three[0], three[1]};
    const std::vector<std::string> disagreement{"第 1 项不同"};
    const struct {
        const char* text;
        const std::vector<FoundPartition>* rows;
        const char* layout;  // empty: refused
    } cases[] = {
        {"primary", &three, "1:2048-4095 2:60000-61000 "},
        {"backup", &three, "1:20480-40959 2:60000-61000 "},
        {"lba:5000", &three, "1:8192-10239 2:60000-61000 "},
        {"backup", &two, "1:8192-10239 "},
        {"lba:7", &three, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.rows == &two ? " of two" : " of three"));
        const auto choice = ParseTableChoice(c.text);
        ASSERT_TRUE(choice);
        EXPECT_EQ(TableChoiceText(*choice), c.text);
        const Plan plan = MakeRecoveryPlan(*c.rows, disagreement, choice, disk);
        if (!*c.layout) {
            EXPECT_EQ(plan.outcome, PlanOutcome::Refused);
            ASSERT_FALSE(plan.problems.empty());
            EXPECT_EQ(plan.problems[0].code, "table_choice");
            EXPECT_NE(plan.problems[0].message.find("--table lba:5000"), std::string::npos) << plan.problems[0].message;
            continue;
        }
        EXPECT_EQ(plan.outcome, PlanOutcome::Ready);
        EXPECT_EQ(Layout(plan), c.layout);
        std::vector<std::string> log;
        EXPECT_EQ(Layout(PlanFromRows(KeepTable(*c.rows, *choice, log), disk)), c.layout);
    }
    for (const char* text : {"newest", "lba:", "lba:0", "lba:x1", "Primary"}) EXPECT_FALSE(ParseTableChoice(text)) << text;

    // The places survive a plan file, and each table numbers its own entries.
    const PlanFileRows back = ReadPlanFile(WritePlanFile(three), 512);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.rows.size(), three.size());
    for (std::size_t i = 0; i < three.size(); ++i) EXPECT_EQ(back.rows[i].tableLba, three[i].tableLba) << i;
    EXPECT_EQ(RowsDisagreement(back.rows).size(), 2u);
}

// The window's list after such a search holds both tables' rows: what differs is named as the search
// names it, and the user's choice keeps one copy whole; a filesystem row over one of its rows goes.
TEST(PlanTest, TheListKeepsTheChosenTableWhole) {
    const std::vector<FoundPartition> rows{Found(2048, 3071, "backup_gpt", 0), Found(1000, 2100, "filesystem"),
                                           Found(4096, 8191, "primary_gpt", 0), Found(4096, 8191, "backup_gpt", 1),
                                           Found(16384, 20479, "filesystem")};
    const std::vector<std::string> differences = RowsDisagreement(rows);
    ASSERT_EQ(differences.size(), 2u);
    EXPECT_EQ(differences[0].rfind("第 1 项不同（起止LBA、唯一GUID）：主GPT为 LBA 4096–8191", 0), 0u) << differences[0];
    EXPECT_EQ(differences[1].rfind("第 2 项只在备份GPT中：LBA 4096–8191", 0), 0u) << differences[1];

    const PlanDisk disk{{512, 1 << 20}, std::nullopt};
    const struct {
        TableChoice choice;
        const char* layout;
        std::size_t left;  // rows left out besides the other copy's, each with a log line
    } cases[] = {
        {PrimaryTable, "1:4096-8191 2:1000-2100 3:16384-20479 ", 0},
        {BackupTable, "1:2048-3071 2:4096-8191 3:16384-20479 ", 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        const std::vector<FoundPartition> kept = KeepTable(rows, c.choice, log);
        EXPECT_EQ(Layout(PlanFromRows(kept, disk)), c.layout);
        EXPECT_TRUE(RowsDisagreement(kept).empty());
        ASSERT_EQ(log.size(), c.left);
        if (c.left) {
            EXPECT_TRUE(log[0].find("LBA 1000–2100") != std::string::npos) << log[0];
        }
    }
    // Rows of one table only, or of two alike, name nothing.
    EXPECT_TRUE(RowsDisagreement({rows[2], rows[4]}).empty());
    FoundPartition same = rows[2];
    same.source = "backup_gpt";
    EXPECT_TRUE(RowsDisagreement({rows[2], same}).empty());
}

TEST(PlanTest, ThePlanFileRoundTripsAndNamesWhatIsWrong) {
    std::vector<FoundPartition> rows{Found(2048, 4095, "backup_gpt", 3), Found(4096, 8191, "filesystem")};
    rows[0].name = EntryNameFromText("数据");
    rows[0].attributes = 0x8000000000000001ull;
    const PlanFileRows back = ReadPlanFile(WritePlanFile(rows), 512);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[0].entryIndex, 3u);
    EXPECT_EQ(back.rows[0].name, rows[0].name);
    EXPECT_EQ(back.rows[0].uniqueGuid, rows[0].uniqueGuid);
    EXPECT_EQ(back.rows[0].attributes, rows[0].attributes);
    EXPECT_EQ(back.rows[1].typeGuid, types::LinuxFilesystem);
    EXPECT_FALSE(back.rows[1].entryIndex);
    EXPECT_TRUE(back.unread.empty());
    // The stretches a search could not read stay with its plan.
    const std::vector<LbaRange> unread{{81920, 102519}, {200000, 200007}};
    const PlanFileRows withUnread = ReadPlanFile(WritePlanFile(rows, &unread), 512);
    ASSERT_EQ(withUnread.error, "");
    ASSERT_EQ(withUnread.unread.size(), 2u);
    // The primary's and the backup's rows of two tables that disagree number their entries each.
    const PlanFileRows bothCopies = ReadPlanFile(R"({"rows": [{"first_lba": 1, "last_lba": 2, "entry": 4, "source": "primary_gpt"},
                                                             {"first_lba": 3, "last_lba": 4, "entry": 4, "source": "backup_gpt"}]})",
                                                 512);
    EXPECT_EQ(bothCopies.error, "");
    EXPECT_EQ(bothCopies.rows.size(), 2u);
    EXPECT_EQ(withUnread.unread[1].firstLba, 200000);
    EXPECT_EQ(withUnread.unread[1].lastLba, 200007);

    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"not json", "不是有效的JSON"},
        {R"({"row": []})", "rows"},
        {R"({"rows": [{"first_lba": "2048", "last_lba": "x"}]})", "第 1 行第 11 列，rows 的第 1 项：last_lba"},
        {R"({"rows": [{"first_lba": 1, "last_lba": 2}, {"first_lba": 3, "last_lba": 4, "type_guid": "nope"}]})", "rows 的第 2 项：type_guid"},
        {R"({"rows": [{"first_lba": 1, "last_lba": 2, "entry": 128}]})", "rows 的第 1 项：entry"},
        {R"({"rows": [{"first_lba": 1, "last_lba": 2, "entry": 4}, {"first_lba": 3, "last_lba": 4, "entry": null},
                       {"first_lba": 5, "last_lba": 6, "entry": 4}]})",
         "rows 的第 3 项：entry 4 与第 1 项的 entry 相同"},
        {R"({"rows": [{"first_lba": 1, "last_lba": 2, "entry": 4, "source": "backup_gpt"},
                       {"first_lba": 3, "last_lba": 4, "entry": 4, "source": "filesystem"}]})",
         "rows 的第 2 项：entry 4 与第 1 项的 entry 相同"},
        {R"({"sector_size": 4096, "rows": []})", "4096"},
        {R"({"rows": [{"first_lba": 22e02221, "last_lba": 2}]})", "不是有效的JSON"},  // no type holds it
        {R"({"rows": [], "unread": [{"first_lba": "5"}]})", "unread"},
    };
    for (const auto& b : bad) {
        const PlanFileRows r = ReadPlanFile(b.text, 512);
        EXPECT_NE(r.error.find(b.says), std::string::npos) << b.text << " -> " << r.error;
        EXPECT_TRUE(r.rows.empty());
    }
}

// The helper hands its search to the window as a plan file: every field of a row that the window
// shows or keeps must come back as the search found it, or the helper's rows differ from a direct
// search's.
TEST(PlanTest, EveryFieldOfARowReadsBackFromThePlanFile) {
    std::vector<FoundPartition> rows{Found(2048, 4095, "backup_gpt", 3), Found(4096, 8191, "filesystem"),
                                     Found(8192, 16383, "mbr"), Found(16384, 20479, "filesystem")};
    rows[0].name = EntryNameFromText("数据");
    rows[0].description = "数据";
    rows[0].attributes = 0x8000000000000001ull;
    rows[0].type = "Linux filesystem";
    rows[0].label = "数据";
    rows[0].writtenSectorSize = 4096;
    rows[0].pastEnd = true;
    rows[1].type = "vfat";
    rows[1].label = "EFI";
    rows[1].description = "vfat EFI";
    rows[1].name = EntryNameFromText("EFI system partition");
    rows[1].labelBytes = "EFI";
    rows[2].type = "vfat";
    rows[2].label = "ÄPFEL";               // decoded from code page 850
    rows[2].labelBytes = "\x8ePFEL";        // as stored
    rows[2].description = "vfat ÄPFEL";
    rows[3].type = "ext4";
    rows[3].label = std::string("bad\xff\xfe", 5);  // no UTF-8: kept as stored
    rows[3].description = "ext4";
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k].sizeBytes = 1000003 * (k + 1);
    const PlanFileRows back = ReadPlanFile(WritePlanFile(rows), 512);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.rows.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const FoundPartition &a = rows[k], &b = back.rows[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(b.firstLba, a.firstLba);
        EXPECT_EQ(b.lastLba, a.lastLba);
        EXPECT_EQ(b.attributes, a.attributes);
        EXPECT_EQ(b.source, a.source);
        EXPECT_EQ(b.type, a.type);
        EXPECT_EQ(b.label, a.label);
        EXPECT_EQ(b.labelBytes, a.labelBytes);
        EXPECT_EQ(b.sizeBytes, a.sizeBytes);
        EXPECT_EQ(b.description, a.description);
        EXPECT_EQ(b.typeGuid, a.typeGuid);
        EXPECT_EQ(b.uniqueGuid, a.uniqueGuid);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.entryIndex, a.entryIndex);
        EXPECT_EQ(b.sectorSize, a.sectorSize);
        EXPECT_EQ(b.writtenSectorSize, a.writtenSectorSize);
        EXPECT_EQ(b.pastEnd, a.pastEnd);
    }
    // A plan written by hand without them: the name column as a search would fill it, the size of
    // the row's sectors.
    const PlanFileRows bare = ReadPlanFile(R"({"rows": [{"first_lba": 2048, "last_lba": 4095, "type": "ext4", "label": "root"},
                                                        {"first_lba": 4096, "last_lba": 8191, "entry": 1, "partition_name": "swap"}]})",
                                           512);
    ASSERT_EQ(bare.error, "");
    EXPECT_EQ(bare.rows[0].description, "ext4 root");
    EXPECT_EQ(bare.rows[0].sizeBytes, 2048u * 512);
    EXPECT_EQ(bare.rows[1].description, "swap");
    for (const char* text : {R"({"rows": [{"first_lba": 1, "last_lba": 2, "name": 5}]})",
                             R"({"rows": [{"first_lba": 1, "last_lba": 2, "size_bytes": -1}]})",
                             R"({"rows": [{"first_lba": 1, "last_lba": 2, "label_hex": "4g"}]})",
                             R"({"rows": [{"first_lba": 1, "last_lba": 2, "past_end": "yes"}]})"}) {
        const PlanFileRows r = ReadPlanFile(text, 512);
        EXPECT_NE(r.error.find("rows 的第 1 项"), std::string::npos) << text << " -> " << r.error;
    }
}

// A plan refused says where, by line and column, and quotes what it read only where it may: a plan
// file that root read for a user who could not have read it is never echoed.
TEST(PlanFile, ErrorsSayWhereAndQuoteOnlyWhatMayBeShown) {
    const struct {
        std::string text;
        std::string at;
        std::string quoted;  // what the file holds that only a quoting error shows
    } cases[] = {
        {"\"SECRET line\nmore", "第 1 行第 13 列：不是有效的JSON", "SECRET"},
        {R"({"sector_size": 4096, "rows": []})", "第 1 行第 2 列：计划是按", "4096"},
        {"{\n  \"rows\": [\n    {\"first_lba\": 1, \"last_lba\": 2, \"type_guid\": \"SECRET\"}]}",
         "第 3 行第 5 列，rows 的第 1 项：type_guid", "SECRET"},
        {R"({"rows": [{"first_lba": 1, "last_lba": 2}, {"first_lba": 1, "last_lba": 2, "attributes": "SECRET"}]})",
         "第 1 行第 44 列，rows 的第 2 项：attributes", "SECRET"},
        {R"({"rows": [{"first_lba": 1, "last_lba": 2}, 7]})", "第 1 行第 44 列，rows 的第 2 项：不是对象", ""},
    };
    for (const auto& c : cases)
        for (const bool quote : {true, false}) {
            const PlanFileRows r = ReadPlanFile(c.text, 512, quote);
            EXPECT_NE(r.error.find(c.at), std::string::npos) << c.text << " -> " << r.error;
            if (!c.quoted.empty()) {
                EXPECT_EQ(r.error.find(c.quoted) != std::string::npos, quote) << r.error;
            }
        }
}

// Bounded input: a plan over 1 MiB, or nested deeper than any plan is, is refused before it is built in
// memory.
TEST(PlanFile, TooLargeOrTooDeepIsRefused) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_NE(ReadPlanFile(deep, 512).error.find("第 1 行第 17 列：嵌套超过 16 层"), std::string::npos);
    const PlanFileRows objects = ReadPlanFile(R"({"rows": [{"first_lba": 1, "last_lba": 2, "more": )" + std::string(100, '[') +
                                                  std::string(100, ']') + "}]}",
                                              512);
    EXPECT_NE(objects.error.find("嵌套超过 16 层"), std::string::npos) << objects.error;
    const std::string big = R"({"rows": [], "padding": ")" + std::string(MaxPlanFileSize, ' ') + "\"}";
    EXPECT_NE(ReadPlanFile(big, 512).error.find("超过计划文件的上限 1048576 字节"), std::string::npos);
    const std::string fits = R"({"rows": [], "padding": )" + std::string(MaxPlanDepth - 1, '[') + "\"x\"" +
                             std::string(MaxPlanDepth - 1, ']') + "}";
    EXPECT_EQ(ReadPlanFile(fits, 512).error, "") << "16 deep";
}

// The one table of types: a type listed twice would name a GUID two ways, and the types gptmend gives
// must each have a name for people and one for the entries it makes.
TEST(PartitionTypesTest, EachTypeOnceWithBothNames) {
    std::set<Guid> seen;
    for (const PartitionType& t : PartitionTypes()) {
        EXPECT_TRUE(seen.insert(t.guid).second) << GuidText(t.guid);
        EXPECT_NE(std::string(t.name), "");
        EXPECT_NE(std::string(t.entryName), "");
    }
    for (const Guid& g : {types::EfiSystem, types::BasicData, types::LinuxFilesystem, types::LinuxSwap, types::LinuxLvm,
                          types::LinuxRaid, types::LinuxLuks, types::AppleHfsPlus, types::AppleApfs, types::SolarisZfs})
        EXPECT_TRUE(FindPartitionType(g)) << GuidText(g);
    EXPECT_EQ(PartitionTypeName(types::BasicData), "Microsoft basic data");
    EXPECT_EQ(EntryNameOfType(types::BasicData), "Basic data partition");
    EXPECT_EQ(PartitionTypeName(Guid{}), "");
}

}  // namespace
}  // namespace gptmend
