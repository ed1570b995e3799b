// The superblock readers on windows built byte by byte: what each format's own tools check before
// they believe a superblock, and the FAT root directory's label and EFI folder.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "recover/Superblocks.h"
#include "gpt/Verify.h"

namespace gptmend {
namespace {

using Window = std::vector<std::uint8_t>;

void Put16(Window& w, std::size_t at, std::uint16_t v) { Store16(&w[at], v); }
void Put32(Window& w, std::size_t at, std::uint32_t v) { Store32(&w[at], v); }
void PutBe32(Window& w, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void PutText(Window& w, std::size_t at, std::string_view text) { std::memcpy(&w[at], text.data(), text.size()); }

// A 1 KiB-block ext2 of 12000 blocks, 8192 a group, as its primary superblock.
Window Ext2() {
    Window w(SuperblockWindow);
    Put32(w, 1024 + 0x00, 3008);   // inodes
    Put32(w, 1024 + 0x04, 12000);  // blocks
    Put32(w, 1024 + 0x14, 1);      // first data block
    Put32(w, 1024 + 0x20, 8192);   // blocks per group
    Put32(w, 1024 + 0x28, 1504);   // inodes per group
    Put16(w, 1024 + 0x38, 0xEF53);
    Put16(w, 1024 + 0x3A, 1);      // clean
    Put32(w, 1024 + 0x4C, 1);      // dynamic revision
    return w;
}

// A FAT16 boot sector: 512-byte sectors, 4 per cluster, 4 reserved, 2 FATs of 32 sectors, 512 root
// entries, 40960 sectors.
Window Fat16() {
    Window w(SuperblockWindow);
    w[0] = 0xEB;
    Put16(w, 11, 512);
    w[13] = 4;
    Put16(w, 14, 4);
    w[16] = 2;
    Put16(w, 17, 512);
    Put16(w, 19, 40960);
    w[21] = 0xF8;
    Put16(w, 22, 32);
    PutText(w, 43, "BOOTLABEL  FAT16   ");
    w[510] = 0x55;
    w[511] = 0xAA;
    return w;
}

// A swap area of pageSize pages, its header in the given byte order.
Window Swap(std::uint32_t pageSize, bool bigEndian, std::uint32_t lastPage) {
    Window w(SuperblockWindow);
    PutText(w, pageSize - 10, "SWAPSPACE2");
    if (bigEndian) {
        PutBe32(w, 1024, 1);
        PutBe32(w, 1028, lastPage);
    } else {
        Put32(w, 1024, 1);
        Put32(w, 1028, lastPage);
    }
    PutText(w, 1024 + 28, "sw");
    return w;
}

struct ReaderCase {
    const char* what;
    std::function<Window()> make;
    const char* type;  // nullptr: not recognised
    std::uint64_t sizeBytes;
    std::uint64_t startBack;
    std::string label;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

const ReaderCase ReaderCases[] = {
    {"ext2 primary", Ext2, "ext2", 12000 * 1024, 0, ""},
    {"ext2 backup of group 1 names the start 8 MiB back",
     [] {
         Window w = Ext2();
         Put16(w, 1024 + 0x5A, 1);
         return w;
     },
     "ext2", 12000 * 1024, 8192 * 1024, ""},
    {"a first-revision backup, marked not clean, taken for group 1's",
     [] {
         Window w = Ext2();
         Put32(w, 1024 + 0x4C, 0);
         Put16(w, 1024 + 0x3A, 0);
         return w;
     },
     "ext2", 12000 * 1024, 8192 * 1024, ""},
    {"ext backup of a group past the end",
     [] {
         Window w = Ext2();
         Put16(w, 1024 + 0x5A, 2);
         return w;
     },
     nullptr, 0, 0, ""},
    {"ext with a journal is ext3",
     [] {
         Window w = Ext2();
         Put32(w, 1024 + 0x5C, 0x4);
         return w;
     },
     "ext3", 12000 * 1024, 0, ""},
    {"ext with no blocks per group",
     [] {
         Window w = Ext2();
         Put32(w, 1024 + 0x20, 0);
         return w;
     },
     nullptr, 0, 0, ""},
    {"FAT16; its label is the root directory's, not the boot sector's", Fat16, "vfat", 40960 * 512, 0, ""},
    {"FAT16 with a blank type text and a sound BPB",
     [] {
         Window w = Fat16();
         PutText(w, 54, "        ");
         return w;
     },
     "vfat", 40960 * 512, 0, ""},
    {"FAT16 with no root directory entries",
     [] {
         Window w = Fat16();
         Put16(w, 17, 0);
         return w;
     },
     nullptr, 0, 0, ""},
    {"FAT16 with three FATs",
     [] {
         Window w = Fat16();
         w[16] = 3;
         return w;
     },
     nullptr, 0, 0, ""},
    {"a boot sector with neither jump nor type text",
     [] {
         Window w = Fat16();
         w[0] = 0;
         PutText(w, 54, "        ");
         return w;
     },
     nullptr, 0, 0, ""},
    {"swap, 4 KiB pages, little-endian", [] { return Swap(4096, false, 63); }, "swap", 64 * 4096, 0, "sw"},
    {"swap, 8 KiB pages, big-endian", [] { return Swap(8192, true, 128); }, "swap", 129 * 8192, 0, "sw"},
    {"swap, 64 KiB pages", [] { return Swap(65536, false, 15); }, "swap", 16 * 65536, 0, "sw"},
    {"swap with an unknown version",
     [] {
         Window w = Swap(4096, false, 63);
         Put32(w, 1024, 2);
         return w;
     },
     nullptr, 0, 0, ""},
    {"NTFS with a FAT's reserved sectors",
     [] {
         Window w(SuperblockWindow);
         PutText(w, 3, "NTFS    ");
         Put16(w, 11, 512);
         w[13] = 8;
         Put16(w, 14, 4);
         Store64(&w[40], 20479);
         Store64(&w[48], 4);
         w[64] = 0xF6;
         return w;
     },
     nullptr, 0, 0, ""},
};

class SuperblockReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SuperblockReaders, BelieveOnlyWhatTheirToolsWould) {
    const ReaderCase& c = GetParam();
    const Window w = c.make();
    const auto sb = RecogniseSuperblock(w);
    if (!c.type) {
        EXPECT_FALSE(sb) << sb->type;
        return;
    }
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->type, c.type);
    EXPECT_EQ(sb->sizeBytes, c.sizeBytes);
    EXPECT_EQ(sb->startBack, c.startBack);
    EXPECT_EQ(sb->label, c.label);
}

INSTANTIATE_TEST_SUITE_P(Windows, SuperblockReaders, ::testing::ValuesIn(ReaderCases));

// A root directory of 32-byte entries with the given names (11 bytes) and attributes.
Window Root(std::initializer_list<std::pair<std::string_view, std::uint8_t>> entries) {
    Window w(16 * 32);
    std::size_t at = 0;
    for (const auto& [name, attributes] : entries) {
        PutText(w, at, name);
        w[at + 11] = attributes;
        at += 32;
    }
    return w;
}

TEST(FatRoot, LabelEntryAndEfiFolder) {
    Superblock sb = *RecogniseSuperblock(Fat16());
    EXPECT_EQ(GuidText(sb.typeGuid), GuidText(types::BasicData));
    EXPECT_EQ(sb.rootOffset, (4 + 2 * 32) * 512u);
    EXPECT_EQ(sb.rootBytes, 512 * 32u);

    // Deleted entries and long-name pieces are passed over; the label entry is the label.
    ReadFatRoot(sb, Root({{"\xE5OLD       ", 0x08}, {"A\0b\0c\0d\0e\0f\0", 0x0F}, {"MYDISK     ", 0x08}, {"EFI        ", 0x10}}));
    EXPECT_EQ(sb.label, "MYDISK");
    EXPECT_TRUE(sb.labelKnown);
    EXPECT_EQ(GuidText(sb.typeGuid), GuidText(types::EfiSystem));
    EXPECT_EQ(sb.entryName, "EFI system partition");

    // No label entry: no label. A first byte 0x05 stands for 0xE5, which code page 850 reads as Õ; the
    // bytes are kept. The end of the directory ends it.
    sb = *RecogniseSuperblock(Fat16());
    ReadFatRoot(sb, Root({{"FILE    TXT", 0x20}}));
    EXPECT_EQ(sb.label, "");
    EXPECT_EQ(GuidText(sb.typeGuid), GuidText(types::BasicData));
    ReadFatRoot(sb, Root({{"\x05X         ", 0x08}}));
    EXPECT_EQ(sb.label, "ÕX");
    EXPECT_EQ(sb.labelBytes, "\xE5X");
    ReadFatRoot(sb, Root({{"", 0}, {"LATE       ", 0x08}}));
    EXPECT_EQ(sb.label, "");
    EXPECT_EQ(sb.labelBytes, "");
}

}  // namespace
}  // namespace gptmend
