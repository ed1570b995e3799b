#include "disk/Disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "gpt/Checksum.h"
#include "gpt/DiskTables.h"
#include "disk/FileAccess.h"

namespace gptmend {

namespace {

// "maj:min" of each partition of a block device (from sysfs), the device itself first.
std::vector<std::string> DeviceAndPartitions(dev_t device) {
    const std::string self = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::vector<std::string> numbers{self};
    const std::string dir = SysfsDir(device);
    for (const auto& name : DirNames(dir)) {
        const std::string number = FirstLine(dir + "/" + name + "/dev");
        if (!number.empty() && FirstLine(dir + "/" + name + "/partition") != "") numbers.push_back(number);
    }
    return numbers;
}

// Repeats step(bytes done so far) until count bytes are done: a short transfer goes on, an interrupted
// one is retried. Returns false with errno set when a step fails or gets nowhere (the disk's end).
template <class Step>
bool Whole(std::size_t count, Step step) {
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// How often a failed read is tried again: once, for an error that passes (a cable, a bus reset). A
// sector that fails twice is bad, and every further try of it costs seconds on a dying disk.
constexpr int ReadRetries = 1;
// Signals that may interrupt one read before it counts as failed.
constexpr int MaxInterruptions = 100;

// Undoes the octal escapes (\040 for a blank) of a path in /proc/self/mountinfo.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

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


Disk Disk::Open(const std::string& path, bool forWriting, std::optional<std::uint32_t> sectorSize) {
    // An O_PATH descriptor opens nothing (a tape is not rewound, a FIFO not waited on) and pins what
    // the name meant at this instant; the name is never looked at again. O_NOFOLLOW: a symlink put in
    // the disk's place (between a dialog and the open) is refused, never written through.
    gptmend::Fd pinned(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned) {
        Disk disk;
        disk.path_ = path;
        disk.error_ = errno == ELOOP ? IsSymlink : errno;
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
    std::string model = FirstLine(SysfsDir(device_) + "/device/model");
    if (model.empty()) {
        const std::string backing = FirstLine(SysfsDir(device_) + "/loop/backing_file");
        if (!backing.empty()) model = "loop: " + backing;
    }
    return model;
}

std::string Disk::Serial() const {
    if (!blockDevice_) return {};
    const std::string sys = SysfsDir(device_);
    for (const char* field : {"/wwid", "/device/wwid", "/device/serial"}) {
        const std::string value = FirstLine(sys + field);
        if (!value.empty()) return value;
    }
    // udev's database names what sysfs does not (USB disks among them).
    std::ifstream udev("/run/udev/data/b" + std::to_string(major(device_)) + ":" + std::to_string(minor(device_)));
    std::string wwn, serial;
    for (std::string line; std::getline(udev, line);) {
        if (line.rfind("E:ID_WWN=", 0) == 0) wwn = line.substr(9);
        if (line.rfind("E:ID_SERIAL=", 0) == 0) serial = line.substr(12);
    }
    return !wwn.empty() ? wwn : serial;
}

bool Disk::Lock() { return ::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0; }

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
    return Whole(count, [&](std::size_t done) {
        return ::pwrite(fd_.Get(), static_cast<const char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
    });
}

bool Disk::Sync() { return ::fsync(fd_.Get()) == 0; }

int Disk::RereadPartitionTable() {
    if (!blockDevice_) return 0;
    return ::ioctl(fd_.Get(), BLKRRPART) == 0 ? 0 : errno;
}

namespace {

// The mount points of the block devices numbered ("maj:min") in numbers.
std::vector<std::string> MountPointsOf(const std::vector<std::string>& numbers) {
    std::vector<std::string> points;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        // id parent maj:min root mount-point ...
        std::size_t at = 0;
        std::string fields[5];
        for (auto& field : fields) {
            const std::size_t end = line.find(' ', at);
            field = line.substr(at, end - at);
            at = end == std::string::npos ? line.size() : end + 1;
        }
        for (const auto& number : numbers)
            if (fields[2] == number) points.push_back(Unescape(fields[4]));
    }
    return points;
}

}  // namespace

std::vector<std::string> UsersOfBlockDevice(dev_t device) {
    std::vector<std::string> users;
    const auto numbers = DeviceAndPartitions(device);
    // Devices built on the disk or a partition: LVM, RAID, dm-crypt.
    for (const auto& number : numbers)
        for (const auto& holder : DirNames("/sys/dev/block/" + number + "/holders")) users.push_back("/dev/" + holder);
    for (auto& point : MountPointsOf(numbers)) users.push_back(std::move(point));
    return users;
}

std::vector<std::string> Disk::Users() const {
    if (blockDevice_) return UsersOfBlockDevice(device_);
    // Loop devices backed by this image file, and where they are mounted.
    std::vector<std::string> users;
    char real[PATH_MAX];
    const std::string self = ::realpath(path_.c_str(), real) ? std::string(real) : path_;
    for (const auto& name : DirNames("/sys/block")) {
        if (name.rfind("loop", 0) != 0) continue;
        if (FirstLine("/sys/block/" + name + "/loop/backing_file") == self) users.push_back("/dev/" + name);
    }
    return users;
}

std::optional<std::vector<std::uint8_t>> DiskSource::Read(std::uint64_t offset, std::uint64_t count) {
    if (offset > disk_.Size() || count > disk_.Size() - offset) return std::nullopt;
    return disk_.ReadBytes(offset, count);
}

}  // namespace gptmend
