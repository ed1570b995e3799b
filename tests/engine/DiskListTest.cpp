// How the disk chooser describes an image file: the table it holds now, as libblkid and the GPT reader
// see it, on images made by sgdisk and sfdisk and then damaged with dd; and the texts of its columns.

#include <gtest/gtest.h>
#include <string>

#include "Fixtures.h"
#include "disk/DiskList.h"

namespace gptmend {
namespace {

TEST(DescribeDisk, TheTableAnImageHolds) {
    struct Case {
        const char* what;
        const char* make;  // a command on the image file "$d" (8 MiB of zeros)
        TableKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"nothing", "true", TableKind::None, "无"},
        {"GPT", "sgdisk -n 1:2048:+1M \"$d\"", TableKind::Gpt, "GPT"},
        {"GPT without its backup header", "sgdisk -n 1:2048:+1M \"$d\" && dd if=/dev/zero of=\"$d\" bs=512 seek=16383 count=1 conv=notrunc",
         TableKind::GptPrimaryOnly, "GPT（仅主GPT完好）"},
        {"GPT without its primary header", "sgdisk -n 1:2048:+1M \"$d\" && dd if=/dev/zero of=\"$d\" bs=512 seek=1 count=1 conv=notrunc",
         TableKind::GptBackupOnly, "GPT（仅备份GPT完好）"},
        {"a protective MBR alone", "sgdisk -o \"$d\" && dd if=/dev/zero of=\"$d\" bs=512 seek=1 count=33 conv=notrunc && "
                                   "dd if=/dev/zero of=\"$d\" bs=512 seek=16351 count=33 conv=notrunc",
         TableKind::GptDamaged, "GPT（已损坏）"},
        {"MBR", "echo ',,' | sfdisk -q --label dos \"$d\"", TableKind::Mbr, "MBR"},
        {"a Sun label", "echo ',,' | sfdisk -q --label sun \"$d\"", TableKind::Other, "SUN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string image = (dir / "d.raw").string();
        std::string out;
        ASSERT_EQ(test::Shell("d='" + image + "'; truncate -s 8M \"$d\" && { " + c.make + "; } >/dev/null 2>&1", &out), 0) << out;
        const DiskEntry disk = DescribeDisk(image);
        EXPECT_EQ(disk.table, c.kind) << disk.tableName;
        EXPECT_EQ(TableText(disk), c.text);
        EXPECT_TRUE(disk.isImage);
        EXPECT_EQ(disk.sizeBytes, 8u << 20);
        EXPECT_EQ(disk.unreadable, "");
        EXPECT_TRUE(disk.usedBy.empty());
    }
}

TEST(DescribeDisk, WhatCanNotBeReadSaysWhy) {
    test::TempDir dir;
    const DiskEntry folder = DescribeDisk(dir.path().string());
    EXPECT_EQ(folder.unreadable.rfind("无法读取：", 0), 0u) << folder.unreadable;
    EXPECT_EQ(TableText(folder), "未知");
}

TEST(SizeText, BinaryUnitsWithOneDecimal) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {8u << 20, "8.0 MiB"},
        {std::uint64_t{3} << 29, "1.5 GiB"}, {std::uint64_t{2} << 50, "2.0 PiB"}, {std::uint64_t{1} << 62, "4096.0 PiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace gptmend
