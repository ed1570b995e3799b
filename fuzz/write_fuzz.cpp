// The write session on any disk, in memory (a memfd that the session takes as it takes an image
// file): a write that is refused or fails leaves every byte, a write that succeeds
// leaves the table it was given where the reader finds it whole, and its undo file puts every byte
// back.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "disk/Disk.h"
#include "disk/FileAccess.h"
#include "disk/WriteSession.h"

using namespace gptmend;

namespace {

std::vector<std::uint8_t> Contents(int fd) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && ::pread(fd, bytes.data(), bytes.size(), 0) != size) std::abort();
    return bytes;
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder for the undo files, in memory where the system has one. A plain array: the exit handler
// that empties it runs after the destructors of static objects.
const char* UndoFolder() {
    static char folder[64] = "";
    if (!folder[0]) {
        std::snprintf(folder, sizeof folder, "%s/gptmend-write-fuzz-XXXXXX", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        if (!::mkdtemp(folder)) std::abort();
        std::atexit([] {
            for (const char* name : {"/write.undo", "/again.undo"}) ::unlink((std::string(UndoFolder()) + name).c_str());
            ::rmdir(UndoFolder());
        });
    }
    return folder;
}

}  // namespace

// Input: one byte of flags (1, 2: force 512- or 4096-byte sectors; 4: write a table of its own rather
// than the disk's intact table; 8: drop the intact table's last entry; 16: undo with force), then the
// disk with its runs of zeros written short (fuzz::Expand), up to 96 KiB.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::uint8_t>& disk = fuzz::Expand(data + 1, size - 1, 96 << 10);
    static const int fd = ::memfd_create("disk", MFD_CLOEXEC);
    if (fd < 0) return 0;  // no memfd on this system: nothing to fuzz through
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, disk.data(), disk.size(), 0) != static_cast<ssize_t>(disk.size()))
        std::abort();
    // The session takes the memfd itself: a /proc/self/fd name is a link, which opening a disk by
    // name never follows.
    const auto open = [](std::optional<std::uint32_t> sectorSize) {
        return WriteSession::Take(Disk::Reopen(Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), "disk", true, sectorSize));
    };
    const std::string undo = std::string(UndoFolder()) + "/write.undo", again = std::string(UndoFolder()) + "/again.undo";
    ::unlink(undo.c_str());
    ::unlink(again.c_str());

    std::optional<std::uint32_t> sectorSize;
    if ((flags & 3) == 1) sectorSize = 512;
    if ((flags & 3) == 2) sectorSize = 4096;
    std::optional<WriteResult> result;
    GptTable table;
    {
        WriteSession session = open(sectorSize);
        if (session.Outcome() != WriteOutcome::Written) {
            fuzz::Require(!session.Refusals().empty(), "a session not ready says why");
            fuzz::Require(Contents(fd) == disk, "a refused disk keeps every byte");
            return 0;
        }
        const GptGeometry g = session.Geometry();
        const auto intact = session.IntactTable();
        if (intact && !(flags & 4)) {
            table = *intact;
            if ((flags & 8) && !table.entries.empty()) table.entries.pop_back();
        } else {
            table.geometry = g;
            table.diskGuid = {1, 2, 3, 4, 5, 6, 7, 0x48, 9, 10, 11, 12, 13, 14, 15, 16};
            if (g.Fits())
                table.entries = {{static_cast<std::uint32_t>(flags >> 5), types::LinuxFilesystem, {0x11, 0x22, 0, 0, 0, 0, 0, 0x40, 0x80}, static_cast<std::int64_t>(g.FirstUsable()),
                                  static_cast<std::int64_t>(g.LastUsable()), 0, EntryNameFromText("数据")}};
        }
        // Whatever the user could confirm is confirmed: what is still refused is the session's own rule.
        WritePolicy policy;
        policy.changeIntactTable = true;
        policy.replaceMbr = true;
        result = session.Write(table, undo, policy);
    }
    // The check after writing may find fault with a table taken from the disk as it stood (it was
    // written whole all the same): the undo file must still put every byte back.
    const bool written = result->outcome == WriteOutcome::Written;
    const bool faulted = result->outcome == WriteOutcome::Failed && result->step == WriteStep::Verify;
    if (!written && !faulted) {
        fuzz::Require(result->outcome != WriteOutcome::Failed || result->step == WriteStep::UndoFile,
                      "an image in memory fails at no step past the undo file but the check");
        fuzz::Require(Contents(fd) == disk, "a write that did not happen keeps every byte");
        return 0;
    }
    // What was written is what the reader finds, whole, at the disk's sector size.
    if (written) {
        WriteSession session = open(table.geometry.sectorSize);
        const auto written = session.IntactTable();
        fuzz::Require(written && written->diskGuid == table.diskGuid && written->entries == table.entries,
                      "the table written reads back whole");
    }
    // And the undo file puts every byte back.
    const auto record = DecodeUndo(FileBytes(undo));
    fuzz::Require(record.has_value(), "the undo file reads");
    WriteSession session = open(record->disk.sectorSize);
    const WriteResult restored = session.Restore(*record, again, flags & 16);
    fuzz::Require(restored.outcome == WriteOutcome::Written, "the undo file is taken");
    const auto after = Contents(fd);
    // A disk whose size is no whole number of sectors keeps its odd end as it was too.
    fuzz::Require(after == disk, "undone, the disk is as it was");
    return 0;
}
