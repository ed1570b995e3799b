#pragma once
// A whole disk: an image file or a block device. Opened read-only for reading; for writing O_RDWR and
// O_EXCL, so that the kernel refuses a block device while a partition of it is mounted or held. The
// name is looked up once, never through a symbolic link at its end, and the type is checked on the
// descriptor opened. Reads and writes are whole or fail; nothing here ever blocks on a FIFO or a
// terminal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "disk/FileAccess.h"
#include "gpt/Verify.h"

namespace gptmend {

// The path a user named for a disk, with the symbolic links at its last part followed only where the
// link is root's and lies under /dev in a folder that root owns and nobody else may write
// (/dev/disk/by-id and the other names udev keeps for disks): no other user can have put such a link
// there or changed it. Any other link is returned as it is, for Disk::Open to refuse. A link's target
// is joined to the link's folder, never checked for existence here.
std::string TrustedDiskPath(const std::string& path);

class Disk {
public:
    // Opens path as a disk. Check the result with operator bool; Error() says why it failed: an errno,
    // NotRegularFile for something that is neither a regular file nor a block device, or IsSymlink. A block
    // device's logical sector size comes from the kernel; an image file's is sectorSize where given,
    // else ImageSectorSize's guess.
    // The last part of path is never followed: a symlink gives IsSymlink. The rest of the path is
    // looked up under the file layer's rule for links (UntrustedLink, as root). Writing opens with O_EXCL.
    static Disk Open(const std::string& path, bool forWriting, std::optional<std::uint32_t> sectorSize = std::nullopt);
    // Opens, as Open does, what pinned (an O_PATH descriptor the caller opened and checked) refers to,
    // through /proc/self/fd, so that no name is looked up again. path is only the disk's name for
    // people and messages.
    static Disk Reopen(gptmend::Fd pinned, const std::string& path, bool forWriting,
                       std::optional<std::uint32_t> sectorSize = std::nullopt);

    // A disk held in memory, for the write session's fuzzing: bytes is the whole disk, read and written
    // in place (never grown), an image file that nothing else uses, of sectorSize-byte sectors where
    // given, else of ImageSectorSize's guess. bytes must outlive the disk.
    static Disk InMemory(std::vector<std::uint8_t>& bytes, const std::string& name,
                         std::optional<std::uint32_t> sectorSize = std::nullopt);

    Disk() = default;
    Disk(Disk&& other) noexcept = default;
    Disk& operator=(Disk&& other) noexcept = default;
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    ~Disk() = default;

    explicit operator bool() const { return static_cast<bool>(fd_) || memory_ != nullptr; }
    int Error() const { return error_; }
    // The open descriptor, for libraries that read the disk themselves (libblkid); -1 in memory.
    int Fd() const { return fd_.Get(); }
    const std::string& Path() const { return path_; }
    bool IsBlockDevice() const { return blockDevice_; }
    std::uint64_t Size() const { return size_; }
    // The logical sector size: read from a block device, found or given for an image file.
    std::uint32_t SectorSize() const { return sectorSize_; }
    // The device's model as the kernel names it, or "" (image files, or unknown).
    std::string Model() const;
    // What tells this device apart from another of the same size: its WWN or serial number where the
    // kernel or udev knows one; "" for image files and devices without one.
    std::string Serial() const;

    // Takes flock(LOCK_EX) on the disk without waiting; false (errno set) when another process holds
    // it. Released when the disk is closed.
    [[nodiscard]] bool Lock();
    // Reads count bytes at offset past the page cache (O_DIRECT on a block device), so that what
    // comes back is what the device holds. Image files are read as ReadBytes does.
    std::optional<std::vector<std::uint8_t>> ReadFromDevice(std::uint64_t offset, std::size_t count) const;

    // Reads exactly count bytes at offset; false (errno set) on an error or the end of the disk. A read
    // that fails is tried once more, never again: on a dying disk every failure costs the kernel's own
    // retries. done, where given, gets how many bytes from offset on were read before the failure.
    [[nodiscard]] bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t* done = nullptr) const;
    // Reads count bytes at offset into a new buffer; nothing on an error.
    std::optional<std::vector<std::uint8_t>> ReadBytes(std::uint64_t offset, std::size_t count) const;
    // Writes exactly count bytes at offset; false (errno set) on any error.
    [[nodiscard]] bool WriteAt(std::uint64_t offset, const void* buffer, std::size_t count);
    // Makes what was written durable; false (errno set) on an error.
    [[nodiscard]] bool Sync();
    // Block devices: asks the kernel to read the partition table again. Returns 0 or the errno of
    // the kernel's refusal; image files: 0.
    int RereadPartitionTable();

    // What uses the disk, for people: the mount points of the disk and its partitions, those of them
    // that are swap areas in use ("交换空间 /dev/sdb2"), the devices built on them (LVM, RAID,
    // dm-crypt), the loop devices that the disk or a partition backs ("回环设备 /dev/loop3"), and for
    // an image file the loop devices it backs. Empty when nothing does.
    std::vector<std::string> Users() const;

private:
    gptmend::Fd fd_;
    std::vector<std::uint8_t>* memory_ = nullptr;  // the disk's bytes, for a disk in memory
    int error_ = 0;
    bool blockDevice_ = false;
    dev_t device_ = 0;  // a block device's number
    std::uint64_t size_ = 0;
    std::uint32_t sectorSize_ = 512;
    std::string path_;
};

// What uses the block device with number device, for people: the mount points of it and its
// partitions, those that are swap areas in use, the devices built on them (LVM, RAID, dm-crypt), and
// the loop devices backed by them or by a file on them. Empty when nothing does.
std::vector<std::string> UsersOfBlockDevice(dev_t device);

// Reading sysfs directly, where libudev has no call for it (a device's holders): the first line of a
// file without its trailing spaces (empty when it can't be read), the folder of the block device with
// number device, and the names in a folder (no dot entries), sorted.
std::string FirstLine(const std::string& path);
std::string SysfsDir(dev_t device);
std::vector<std::string> DirNames(const std::string& path);

// An image file's logical sector size by the one rule of FindSectorSize (gpt/DiskTables.h): where its
// GPT header is; 512 when there is none.
std::uint32_t ImageSectorSize(int fd, std::uint64_t size);

// A GPT source over a disk, for the reader.
class DiskSource : public GptSource {
public:
    explicit DiskSource(const Disk& disk) : disk_(disk) {}
    std::uint64_t Size() const override { return disk_.Size(); }
    std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t count) override;

private:
    const Disk& disk_;
};

}  // namespace gptmend
