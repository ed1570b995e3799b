// The disk list and what uses a disk, on loop devices made here (as root): the list names them with
// their backing file, and a disk is in use while it backs a swap area, while a file system on it or on
// one of its partitions is mounted, while it or a partition backs a loop device, and while an image
// file backs a loop device.

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "Fixtures.h"
#include "disk/Disk.h"
#include "disk/DiskList.h"
#include "disk/WriteSession.h"

namespace gptmend {
namespace {

using test::Shell;

std::string Trimmed(std::string text) {
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string Joined(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& item : list) text += item + "; ";
    return text;
}

class DiskUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || Shell("command -v losetup") != 0) GTEST_SKIP() << "needs root and losetup";
        image = std::filesystem::canonical(dir.path()).string() + "/disk.raw";
        ASSERT_EQ(Shell("truncate -s 32M " + image), 0);
    }
    void TearDown() override {
        for (const auto& point : mounted) ::umount(point.c_str());
        if (swapped) Shell("swapoff " + loop);
        for (const auto& inner : inners) Shell("losetup -d " + inner + " 2>/dev/null");
        if (!loop.empty()) Shell("losetup -d " + loop);
    }
    // Attaches the image to a free loop device (with its partitions where partitions is set).
    void Attach(bool partitions = false) {
        std::string out;
        if (Shell(std::string("losetup -f --show ") + (partitions ? "-P " : "") + image, &out) != 0) GTEST_SKIP() << "no loop device: " << out;
        loop = Trimmed(out);
    }
    std::vector<std::string> UsersOfLoop() const { return Disk::Open(loop, false).Users(); }

    test::TempDir dir;
    std::string image;
    std::string loop;
    bool swapped = false;
    std::vector<std::string> mounted;
    std::vector<std::string> inners;  // loop devices over loop or its partitions
};

TEST_F(DiskUseTest, ListedWithItsBackingFileAndUsedByNothing) {
    Attach();
    const auto disks = ListDisks();
    const auto it = std::find_if(disks.begin(), disks.end(), [&](const DiskEntry& d) { return d.device == loop; });
    ASSERT_NE(it, disks.end()) << loop << " missing from the list";
    EXPECT_EQ(it->model, "loop: " + image);
    EXPECT_EQ(it->sizeBytes, 32u << 20);
    EXPECT_FALSE(it->isImage);
    EXPECT_TRUE(it->usedBy.empty()) << Joined(it->usedBy);
    EXPECT_EQ(it->unreadable, "");
    // The list is ordered by name, whatever bus each device hangs on.
    EXPECT_TRUE(std::is_sorted(disks.begin(), disks.end(), [](const DiskEntry& a, const DiskEntry& b) {
        return a.device.substr(a.device.rfind('/')) < b.device.substr(b.device.rfind('/'));
    }));
    EXPECT_EQ(Disk::Open(loop, false).Model(), "loop: " + image);
    // A loop device has no serial number: the undo file identifies it by size alone.
    EXPECT_EQ(Disk::Open(loop, false).Serial(), "");

    // The image file itself is in use while it backs the loop device.
    EXPECT_EQ(Disk::Open(image, false).Users(), std::vector<std::string>{loop});
    EXPECT_EQ(DescribeDisk(image).usedBy, std::vector<std::string>{loop});
}

TEST_F(DiskUseTest, SwapAreaOnTheDisk) {
    if (Shell("command -v mkswap && command -v swapon") != 0) GTEST_SKIP() << "no mkswap or swapon";
    Attach();
    ASSERT_EQ(Shell("mkswap " + loop), 0);
    std::string out;
    if (Shell("swapon " + loop, &out) != 0) GTEST_SKIP() << "swapon not permitted here: " << out;
    swapped = true;
    const std::string user = "交换空间 " + loop;
    EXPECT_TRUE(Has(UsersOfLoop(), user)) << Joined(UsersOfLoop());
    EXPECT_TRUE(Has(DescribeDisk(loop).usedBy, user));
    ASSERT_EQ(Shell("swapoff " + loop), 0);
    swapped = false;
    EXPECT_TRUE(UsersOfLoop().empty()) << Joined(UsersOfLoop());
}

// A file system on the whole disk, and one on a partition: either makes the disk in use.
TEST_F(DiskUseTest, MountedFileSystems) {
    if (Shell("command -v mkfs.ext4 && command -v sgdisk") != 0) GTEST_SKIP() << "no mkfs.ext4 or sgdisk";
    struct Case {
        const char* what;
        bool partitioned;
    };
    for (const Case c : {Case{"whole disk", false}, Case{"partition", true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Shell("truncate -s 0 " + image + " && truncate -s 32M " + image), 0);
        if (c.partitioned) {
            ASSERT_EQ(Shell("sgdisk -n 1:2048:+16M " + image), 0);
        }
        Attach(c.partitioned);
        const std::string device = c.partitioned ? loop + "p1" : loop;
        // The kernel's scan at attach time may find nothing yet; partx asks for the partitions again.
        if (c.partitioned && Shell("test -b " + device) != 0) Shell("partx -a " + loop);
        if (Shell("test -b " + device) != 0) GTEST_SKIP() << "no partition device " << device;
        ASSERT_EQ(Shell("mkfs.ext4 -q -F " + device), 0);
        const std::string point = (dir / (std::string("mnt-") + (c.partitioned ? "p" : "w"))).string();
        std::filesystem::create_directory(point);
        if (::mount(device.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr) != 0) GTEST_SKIP() << "ext4 can't be mounted here";
        mounted.push_back(point);
        EXPECT_TRUE(Has(UsersOfLoop(), point)) << Joined(UsersOfLoop());
        EXPECT_TRUE(Has(DescribeDisk(loop).usedBy, point));
        ASSERT_EQ(::umount(point.c_str()), 0);
        mounted.clear();
        EXPECT_TRUE(UsersOfLoop().empty()) << Joined(UsersOfLoop());
        Shell("losetup -d " + loop);
        loop.clear();
    }
}

// A loop device holds its backing file open without claiming it: nothing shows in the holders folders,
// and the kernel lets the disk be opened O_EXCL all the same. A loop over the whole disk, and one over a
// partition, make it in use; a write session refuses it.
TEST_F(DiskUseTest, ALoopDeviceOverTheDiskOrAPartition) {
    if (Shell("command -v sgdisk") != 0) GTEST_SKIP() << "no sgdisk";
    ASSERT_EQ(Shell("sgdisk -n 1:2048:+16M " + image), 0);
    Attach(true);
    const std::string partition = loop + "p1";
    if (Shell("test -b " + partition) != 0) Shell("partx -a " + loop);
    if (Shell("test -b " + partition) != 0) GTEST_SKIP() << "no partition device " << partition;
    for (const std::string& backing : {loop, partition}) {
        SCOPED_TRACE(backing);
        std::string out;
        ASSERT_EQ(Shell("losetup -f --show " + backing, &out), 0) << out;
        const std::string inner = Trimmed(out);
        inners.push_back(inner);
        const std::string user = "回环设备 " + inner;
        const auto users = UsersOfLoop();
        EXPECT_TRUE(Has(users, user)) << Joined(users);
        EXPECT_TRUE(Has(DescribeDisk(loop).usedBy, user));
        {
            const WriteSession session = WriteSession::Open(loop);
            EXPECT_EQ(session.Outcome(), WriteOutcome::Refused);
            ASSERT_FALSE(session.Refusals().empty());
            EXPECT_EQ(session.Refusals()[0].code, "in_use");
            EXPECT_NE(session.Refusals()[0].message.find(inner), std::string::npos) << session.Refusals()[0].message;
        }
        ASSERT_EQ(Shell("losetup -d " + inner), 0);
        EXPECT_TRUE(UsersOfLoop().empty()) << Joined(UsersOfLoop());
    }
}

}  // namespace
}  // namespace gptmend
