// How the disk chooser describes an image file: the table it holds now, as libblkid and the GPT reader
// see it, on images made by sgdisk and sfdisk and then damaged with dd; and the texts of its columns.

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A disk device this user may not open (no root, not in the disk group): listed with what sysfs
// says of it, for the window to reach through the helper. A child process that has dropped to
// nobody describes a loop device that root made; root describes it too.
TEST(DescribeDisk, ADeviceTheUserMayNotOpenIsListedForTheHelper) {
    if (::geteuid() != 0 || std::system("command -v losetup >/dev/null") != 0) GTEST_SKIP() << "needs root and losetup";
    test::TempDir dir;
    const std::string image = (dir.path() / "disk.img").string();
    ASSERT_EQ(std::system(("truncate -s 16M " + image).c_str()), 0);
    std::string loop;
    if (FILE* out = ::popen(("losetup -f --show " + image).c_str(), "r")) {
        char line[64]{};
        if (std::fgets(line, sizeof line, out)) loop = line;
        ::pclose(out);
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    if (loop.empty()) GTEST_SKIP() << "no loop device";
    ::chmod(loop.c_str(), 0600);
    // In use as swap: the chooser says so of a disk behind the password too.
    const bool swapped = std::system(("mkswap " + loop + " >/dev/null 2>&1 && swapon " + loop + " 2>/dev/null").c_str()) == 0;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        // A root folder closed to others (a bare chroot made in a private folder) hides /dev itself.
        struct stat st {};
        if (::stat(loop.c_str(), &st) != 0) ::_exit(4);
        const DiskEntry d = DescribeDisk(loop);
        const std::string text = std::to_string(d.needsAdmin) + " " + std::to_string(d.sizeBytes) + " " + d.model + "|" + d.unreadable +
                                 "|" + UseText(d);
        if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string seen;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const DiskEntry asRoot = DescribeDisk(loop);
    if (swapped) std::system(("swapoff " + loop).c_str());
    std::system(("losetup -d " + loop).c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4) GTEST_SKIP() << "an ordinary user can't reach " << loop << " here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen, "1 16777216 loop: " + image + "|没有读取权限（需要 root 或 disk 组）|需要管理员密码（通过 pkexec 读写）；" +
                        (swapped ? "使用中：交换空间 " + loop : std::string("未使用")));
    EXPECT_FALSE(asRoot.needsAdmin);
    EXPECT_EQ(asRoot.unreadable, "");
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
