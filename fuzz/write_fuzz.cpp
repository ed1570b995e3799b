// The write session on any disk, in memory (the disk's bytes, and the undo bytes handed to a sink
// rather than saved to a file): a write that is refused or fails leaves every byte, a write that
// succeeds leaves the table it was given where the reader finds it whole, and its undo record puts
// every byte back.

#include <cstdlib>
#include <malloc.h>

#include "FuzzSupport.h"
#include "disk/Disk.h"
#include "disk/WriteSession.h"

using namespace gptmend;

// A run allocates and frees a disk's sectors many times over: kept in the heap rather than mapped and
// unmapped each time (glibc maps blocks from 128 KiB and gives the heap's top back as it shrinks), they
// cost no page faults.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return 0;
}

// Input: one byte of flags (1, 2: force 512- or 4096-byte sectors; 4: write a table of its own rather
// than the disk's intact table; 8: drop the intact table's last entry; 16: undo with force), then the
// disk with its runs of zeros written short (fuzz::Expand), up to 96 KiB.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::vector<std::uint8_t>& disk = fuzz::Expand(data + 1, size - 1, 96 << 10);
    static std::vector<std::uint8_t> bytes;
    bytes = disk;
    std::vector<std::uint8_t> undo;
    const auto open = [&undo](std::optional<std::uint32_t> sectorSize) {
        WriteSession session = WriteSession::Take(Disk::InMemory(bytes, "disk", sectorSize));
        session.SendUndoTo([&undo](const std::vector<std::uint8_t>& saved) {
            undo = saved;
            return 0;
        });
        return session;
    };

    std::optional<std::uint32_t> sectorSize;
    if ((flags & 3) == 1) sectorSize = 512;
    if ((flags & 3) == 2) sectorSize = 4096;
    std::optional<WriteResult> result;
    GptTable table;
    {
        WriteSession session = open(sectorSize);
        if (session.Outcome() != WriteOutcome::Written) {
            fuzz::Require(!session.Refusals().empty(), "a session not ready says why");
            fuzz::Require(bytes == disk, "a refused disk keeps every byte");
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
        result = session.Write(table, "write.undo", policy);
    }
    // The check after writing may find fault with a table taken from the disk as it stood (it was
    // written whole all the same): the undo record must still put every byte back.
    const bool written = result->outcome == WriteOutcome::Written;
    const bool faulted = result->outcome == WriteOutcome::Failed && result->step == WriteStep::Verify;
    if (!written && !faulted) {
        fuzz::Require(result->outcome != WriteOutcome::Failed,
                      "a disk in memory fails at no step but the check");
        fuzz::Require(bytes == disk, "a write that did not happen keeps every byte");
        return 0;
    }
    // What was written is what the reader finds, whole, at the disk's sector size.
    if (written) {
        WriteSession session = open(table.geometry.sectorSize);
        const auto written = session.IntactTable();
        fuzz::Require(written && written->diskGuid == table.diskGuid && written->entries == table.entries,
                      "the table written reads back whole");
    }
    // And the undo record puts every byte back.
    const auto record = DecodeUndo(undo);
    fuzz::Require(record.has_value(), "the undo record reads");
    WriteSession session = open(record->disk.sectorSize);
    const WriteResult restored = session.Restore(*record, "again.undo", flags & 16);
    fuzz::Require(restored.outcome == WriteOutcome::Written, "the undo record is taken");
    // A disk whose size is no whole number of sectors keeps its odd end as it was too.
    fuzz::Require(bytes == disk, "undone, the disk is as it was");
    return 0;
}
