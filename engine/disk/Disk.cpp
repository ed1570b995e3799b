#include "disk/Disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libmount.h>
#include <memory>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "gpt/Checksum.h"
#include "gpt/DiskTables.h"
#include "disk/FileAccess.h"
#include "disk/Udev.h"

namespace gptmend {

namespace {

// A block device and each of its partitions, the device first: their numbers and sysfs folders.
struct BlockNode {
    dev_t number;
    std::string sysPath;
};
std::vector<BlockNode> DeviceAndPartitions(const Udev& udev, dev_t device) {
    const UdevDevicePtr self = udev.BlockDevice(device);
    std::vector<BlockNode> nodes{{device, self ? SysPath(self.get()) : SysfsDir(device)}};
    if (self)
        for (const auto& part : udev.BlockDevices("partition", self.get())) nodes.push_back({DevNum(part.get()), SysPath(part.get())});
    return nodes;
}

// How often a failed read is tried again: once, for an error that passes (a cable, a bus reset). A
// sector that fails twice is bad, and every further try of it costs seconds on a dying disk.
constexpr int ReadRetries = 1;
// Signals that may interrupt one read before it counts as failed.
constexpr int MaxInterruptions = 100;

}  // namespace

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    return line;
}

std::string SysfsDir(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::vector<std::string> DirNames(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}


std::string TrustedDiskPath(const std::string& path) {
    std::string current = path;
    // As many hops as the kernel itself follows before it gives up with ELOOP.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link{};
        if (current.rfind("/dev/", 0) != 0 || ::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return current;
        const std::size_t slash = current.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : current.substr(0, slash + 1);
        struct stat held{};
        if (::stat(folder.c_str(), &held) != 0 || held.st_uid != 0 || (held.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            link.st_uid != 0)
            return current;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return current;
        target.resize(static_cast<std::size_t>(n));
        current = std::filesystem::path(target.front() == '/' ? target : folder + target).lexically_normal().string();
    }
    return current;
}

Disk Disk::Open(const std::string& path, bool forWriting, std::optional<std::uint32_t> sectorSize) {
    // An O_PATH descriptor opens nothing (a tape is not rewound, a FIFO not waited on) and pins what
    // the name meant at this instant; the name is never looked at again. O_NOFOLLOW: a symlink put in
    // the disk's place (between a dialog and the open) is refused, never written through. The folders
    // on the way are looked up as the file layer does (root follows no link a user could have put).
    int error = 0;
    gptmend::Fd pinned = OpenPinned(path, error);
    if (!pinned) {
        Disk disk;
        disk.path_ = path;
        disk.error_ = error == ELOOP ? IsSymlink : error;
        return disk;
    }
    return Reopen(std::move(pinned), path, forWriting, sectorSize);
}

Disk Disk::Reopen(gptmend::Fd pinned, const std::string& path, bool forWriting, std::optional<std::uint32_t> sectorSize) {
    Disk disk;
    disk.path_ = path;
    struct stat pinnedSt {};
    if (::fstat(pinned.Get(), &pinnedSt) != 0) {
        disk.error_ = errno;
        return disk;
    }
    if (S_ISLNK(pinnedSt.st_mode)) {
        disk.error_ = IsSymlink;
        return disk;
    }
    if (!S_ISREG(pinnedSt.st_mode) && !S_ISBLK(pinnedSt.st_mode)) {
        disk.error_ = S_ISDIR(pinnedSt.st_mode) ? EISDIR : NotRegularFile;
        return disk;
    }
    // Writing always asks for O_EXCL: on a block device the kernel then refuses while a partition of
    // it is mounted or held; Linux ignores it on a regular file opened without O_CREAT.
    int flags = (forWriting ? O_RDWR | O_EXCL : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    gptmend::Fd owned(::open(("/proc/self/fd/" + std::to_string(pinned.Get())).c_str(), flags));
    const int fd = owned.Get();
    if (fd < 0) {
        disk.error_ = errno;
        return disk;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != pinnedSt.st_dev || st.st_ino != pinnedSt.st_ino ||
        !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        disk.error_ = NotRegularFile;
        return disk;
    }
    ::fcntl(fd, F_SETFL, 0);
    disk.fd_ = std::move(owned);
    disk.blockDevice_ = S_ISBLK(st.st_mode);
    disk.device_ = disk.blockDevice_ ? st.st_rdev : 0;
    if (disk.blockDevice_) {
        std::uint64_t bytes = 0;
        int logical = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0) {
            disk.error_ = errno ? errno : EIO;
            disk.fd_.Reset();
            return disk;
        }
        disk.size_ = bytes;
        disk.sectorSize_ = static_cast<std::uint32_t>(logical);
    } else {
        disk.size_ = static_cast<std::uint64_t>(st.st_size);
        disk.sectorSize_ = sectorSize ? *sectorSize : ImageSectorSize(fd, disk.size_);
    }
    return disk;
}

Disk Disk::InMemory(std::vector<std::uint8_t>& bytes, const std::string& name, std::optional<std::uint32_t> sectorSize) {
    Disk disk;
    disk.path_ = name;
    disk.memory_ = &bytes;
    disk.size_ = bytes.size();
    if (sectorSize) {
        disk.sectorSize_ = *sectorSize;
    } else {
        BytesSource source(bytes);
        disk.sectorSize_ = FindSectorSize(source).value_or(512);
    }
    return disk;
}

std::uint32_t ImageSectorSize(int fd, std::uint64_t size) {
    // The GPT reader over the descriptor itself: the disk is not complete yet.
    class FdSource : public GptSource {
    public:
        FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
        std::uint64_t Size() const override { return size_; }
        std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t count) override {
            if (offset > size_ || count > size_ - offset) return std::nullopt;
            std::vector<std::uint8_t> bytes(count);
            for (std::size_t done = 0; done < count;) {
                const ssize_t n = ::pread(fd_, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
                if (n <= 0) return std::nullopt;
                done += static_cast<std::size_t>(n);
            }
            return bytes;
        }

    private:
        int fd_;
        std::uint64_t size_;
    } source(fd, size);
    return FindSectorSize(source).value_or(512);
}

std::string Disk::Model() const {
    if (!blockDevice_) return {};
    const UdevDevicePtr device = Udev().BlockDevice(device_);
    std::string model = SysAttr(device.get(), "device/model");
    if (model.empty()) {
        const std::string backing = SysAttr(device.get(), "loop/backing_file");
        if (!backing.empty()) model = "loop: " + backing;
    }
    return model;
}

std::string Disk::Serial() const {
    if (!blockDevice_) return {};
    // The order and the texts are what undo files recorded: the kernel's own identifiers first, then
    // udev's, which name what sysfs does not (USB disks among them) where the udev daemon runs.
    const UdevDevicePtr device = Udev().BlockDevice(device_);
    for (const char* field : {"wwid", "device/wwid", "device/serial"}) {
        std::string value = SysAttr(device.get(), field);
        if (!value.empty()) return value;
    }
    std::string wwn = Property(device.get(), "ID_WWN");
    return !wwn.empty() ? wwn : Property(device.get(), "ID_SERIAL");
}

bool Disk::Lock() { return memory_ || ::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0; }

std::optional<std::vector<std::uint8_t>> Disk::ReadFromDevice(std::uint64_t offset, std::size_t count) const {
    if (!blockDevice_) return ReadBytes(offset, count);
    // O_DIRECT wants the buffer, the offset and the length aligned to the logical sector size.
    const gptmend::Fd direct(::open(("/proc/self/fd/" + std::to_string(fd_.Get())).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    const int fd = direct.Get();
    if (fd < 0) return std::nullopt;
    const std::size_t align = std::max<std::size_t>(sectorSize_, 4096);
    void* raw = nullptr;
    if (offset % sectorSize_ != 0 || count % sectorSize_ != 0 || ::posix_memalign(&raw, align, count) != 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    const bool ok = Whole(count, [&](std::size_t done) {
        return ::pread(fd, static_cast<char*>(raw) + done, count - done, static_cast<off_t>(offset + done));
    });
    const int error = errno;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (ok) bytes.emplace(static_cast<std::uint8_t*>(raw), static_cast<std::uint8_t*>(raw) + count);
    std::free(raw);
    errno = error;
    return bytes;
}

bool Disk::ReadAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t* done) const {
    if (memory_) {
        const std::size_t have = offset < memory_->size() ? std::min<std::uint64_t>(count, memory_->size() - offset) : 0;
        if (have) std::memcpy(buffer, memory_->data() + offset, have);
        if (done) *done = have;
        if (have < count) errno = EIO;  // the end of the disk
        return have == count;
    }
    std::size_t read = 0;
    int retries = ReadRetries;
    int interruptions = MaxInterruptions;
    while (read < count) {
        const ssize_t n = ::pread(fd_.Get(), static_cast<char*>(buffer) + read, count - read, static_cast<off_t>(offset + read));
        if (n > 0) {
            read += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && interruptions-- > 0) continue;
        if (n < 0 && errno == EIO && retries-- > 0) continue;
        if (n == 0) errno = EIO;  // the end of the disk
        if (done) *done = read;
        return false;
    }
    if (done) *done = read;
    return true;
}

std::optional<std::vector<std::uint8_t>> Disk::ReadBytes(std::uint64_t offset, std::size_t count) const {
    std::vector<std::uint8_t> bytes(count);
    if (!ReadAt(offset, bytes.data(), count)) return std::nullopt;
    return bytes;
}

bool Disk::WriteAt(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (memory_) {
        if (offset > memory_->size() || count > memory_->size() - offset) {
            errno = ENOSPC;
            return false;
        }
        if (count) std::memcpy(memory_->data() + offset, buffer, count);
        return true;
    }
    return Whole(count, [&](std::size_t done) {
        return ::pwrite(fd_.Get(), static_cast<const char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
    });
}

bool Disk::Sync() { return memory_ || ::fsync(fd_.Get()) == 0; }

int Disk::RereadPartitionTable() {
    if (!blockDevice_) return 0;
    return ::ioctl(fd_.Get(), BLKRRPART) == 0 ? 0 : errno;
}

namespace {

bool AnyOf(const std::vector<BlockNode>& nodes, dev_t number) {
    return number != 0 && std::any_of(nodes.begin(), nodes.end(), [number](const BlockNode& node) { return node.number == number; });
}

// The number of the block device at path, 0 when path is none.
dev_t BlockDeviceAt(const char* path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

struct TableUnref {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};

// The kernel's table of mounts or of swap areas, as libmount parses it; null when it can't be read.
std::unique_ptr<libmnt_table, TableUnref> MountTable(bool swaps) {
    std::unique_ptr<libmnt_table, TableUnref> table(mnt_new_table());
    if (!table) return nullptr;
    const int rc = swaps ? mnt_table_parse_swaps(table.get(), nullptr) : mnt_table_parse_file(table.get(), "/proc/self/mountinfo");
    return rc == 0 ? std::move(table) : nullptr;
}

// Where the block devices of nodes are mounted, and which of them are swap areas.
std::vector<std::string> MountsOf(const std::vector<BlockNode>& nodes) {
    std::vector<std::string> users;
    for (const bool swaps : {false, true}) {
        const auto table = MountTable(swaps);
        if (!table) continue;
        libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
        if (!it) continue;
        libmnt_fs* fs = nullptr;
        while (mnt_table_next_fs(table.get(), it, &fs) == 0) {
            const char* source = mnt_fs_get_srcpath(fs);
            if (swaps) {
                // A swap file lies in a file system whose mount already counts.
                if (AnyOf(nodes, BlockDeviceAt(source))) users.push_back(std::string("交换空间 ") + source);
                continue;
            }
            // A mount names its device by number; btrfs's anonymous numbers are matched by the source.
            if (AnyOf(nodes, mnt_fs_get_devno(fs)) || AnyOf(nodes, BlockDeviceAt(source)))
                if (const char* target = mnt_fs_get_target(fs)) users.emplace_back(target);
        }
        mnt_free_iter(it);
    }
    return users;
}

// The kernel's device number from the encoding that loop's status uses (huge_encode_dev).
dev_t KernelDevNum(std::uint64_t encoded) {
    return makedev(static_cast<unsigned>((encoded & 0xfff00) >> 8), static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

// The loop devices that a block device of nodes backs, or a file on one of them: a loop device holds its
// backing file open without claiming it, so it shows in no holders folder and the kernel lets the disk
// be opened O_EXCL all the same. The loop's status names the backing file's device and, for a device,
// its number; where the loop can't be opened (an ordinary user), sysfs names the backing file's path.
std::vector<std::string> LoopsOn(const Udev& udev, const std::vector<BlockNode>& nodes) {
    std::vector<std::string> users;
    for (const auto& loop : udev.BlockDevices("disk")) {
        const std::string backing = SysAttr(loop.get(), "loop/backing_file");
        if (backing.empty()) continue;
        const std::string name = "/dev/" + SysName(loop.get());
        bool on = false;
        const gptmend::Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        loop_info64 info {};
        if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == DevNum(loop.get()) &&
            ::ioctl(fd.Get(), LOOP_GET_STATUS64, &info) == 0) {
            on = AnyOf(nodes, KernelDevNum(info.lo_rdevice)) || AnyOf(nodes, KernelDevNum(info.lo_device));
        } else if (::stat(backing.c_str(), &st) == 0) {
            on = AnyOf(nodes, S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
        }
        if (on) users.push_back("回环设备 " + name);
    }
    return users;
}

}  // namespace

std::vector<std::string> UsersOfBlockDevice(dev_t device) {
    std::vector<std::string> users;
    const Udev udev;
    const auto nodes = DeviceAndPartitions(udev, device);
    // Devices built on the disk or a partition: LVM, RAID, dm-crypt.
    for (const auto& node : nodes)
        for (const auto& holder : DirNames(node.sysPath + "/holders")) users.push_back("/dev/" + holder);
    for (auto& user : MountsOf(nodes)) users.push_back(std::move(user));
    for (auto& user : LoopsOn(udev, nodes)) users.push_back(std::move(user));
    return users;
}

std::vector<std::string> Disk::Users() const {
    if (blockDevice_) return UsersOfBlockDevice(device_);
    if (memory_) return {};
    // Loop devices backed by this image file.
    std::vector<std::string> users;
    char real[PATH_MAX];
    const std::string self = ::realpath(path_.c_str(), real) ? std::string(real) : path_;
    const Udev udev;
    for (const auto& device : udev.BlockDevices("disk"))
        if (SysAttr(device.get(), "loop/backing_file") == self) users.push_back("/dev/" + SysName(device.get()));
    return users;
}

std::optional<std::vector<std::uint8_t>> DiskSource::Read(std::uint64_t offset, std::uint64_t count) {
    if (offset > disk_.Size() || count > disk_.Size() - offset) return std::nullopt;
    return disk_.ReadBytes(offset, count);
}

}  // namespace gptmend
