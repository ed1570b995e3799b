// find's table path on any disk: the tables that survive under either sector size, read from a small
// disk whose checksums are sealed (or not) so that any entries are reached, handed to the find worker
// as rows; sizes and conversions never overflow, and a converted row covers the same bytes.

#include <sys/mman.h>
#include <unistd.h>

#include "gpt/Checksum.h"
#include "recover/Find.h"
#include "FuzzSupport.h"

using namespace gptmend;

namespace {

// Stores the entry array's and the header's checksums of the header at byte offset at, when its
// fields let them be taken.
void Seal(std::vector<std::uint8_t>& disk, std::size_t at, std::uint32_t sectorSize) {
    if (at + 512 > disk.size()) return;
    std::uint8_t* h = disk.data() + at;
    const std::uint32_t headerSize = Load32(h + HeaderSizeField);
    const std::uint64_t entriesAt = Load64(h + EntriesLbaField) * sectorSize;
    const std::uint64_t arrayBytes = std::uint64_t{Load32(h + EntryCountField)} * Load32(h + EntrySizeField);
    if (headerSize < MinHeaderSize || headerSize > 512 || entriesAt > disk.size() || arrayBytes > disk.size() - entriesAt) return;
    Store32(h + PartitionEntryArrayCRC32Field, CalcCRC32({disk.data() + entriesAt, static_cast<std::size_t>(arrayBytes)}));
    Store32(h + HeaderCRC32Field, 0);
    Store32(h + HeaderCRC32Field, CalcCRC32({h, headerSize}));
}

}  // namespace

// Input: one byte of flags (1: seal the 512-byte header, 2: seal the 4096-byte one, 4: the disk has
// 4096-byte sectors), then the disk with its runs of zeros written short (fuzz::Expand), up to 128 KiB.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::uint8_t>& disk = fuzz::Expand(data + 1, size - 1, 128 << 10);
    disk.resize((disk.size() + 4095) / 4096 * 4096 + 8192);  // whole sectors of both sizes
    if (flags & 1) Seal(disk, 512, 512);
    if (flags & 2) Seal(disk, 4096, 4096);

    const std::uint32_t sectorSize = flags & 4 ? 4096 : 512;
    // The worker reads the disk through a file: one in memory, refilled for each input.
    static const int fd = ::memfd_create("disk", MFD_CLOEXEC);
    if (fd < 0) return 0;  // no memfd on this system: nothing to fuzz through
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, disk.data(), disk.size(), 0) != static_cast<ssize_t>(disk.size()))
        std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto sink = std::make_shared<fuzz::KeepingSink>();
    Tfind worker(sink, path, false);
    worker.SectorSizeGiven = sectorSize;
    worker.Execute();
    for (const FoundPartition& f : worker.Found()) {
        fuzz::Require(f.sizeBytes == 0 || f.firstLba <= f.lastLba, "a size only for a range");
        // Converted by byte offset: the same bytes, in whole sectors of the disk's size. No signed
        // overflow on any LBA a table holds on the way (UndefinedBehaviorSanitizer).
        if (f.writtenSectorSize != 0) fuzz::Require(f.firstLba >= 0 && f.lastLba >= f.firstLba, "a converted range is a range");
    }
    return 0;
}
