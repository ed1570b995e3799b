// The undo file reader on any bytes: it never reads past what it is given, and a record it accepts is
// one that the writer writes again byte for byte.

#include "FuzzSupport.h"
#include "disk/WriteSession.h"

using namespace gptmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto record = DecodeUndo(bytes);
    if (!record) return 0;
    const GptGeometry g{record->disk.sectorSize, record->disk.sizeBytes / record->disk.sectorSize};
    fuzz::Require(g.Fits(), "a disk that holds a GPT");
    fuzz::Require(record->head.size() == g.HeadSectors() * g.sectorSize && record->tail.size() == g.TailSectors() * g.sectorSize,
                  "the sectors a table occupies");
    fuzz::Require(record->tailLba == g.BackupArrayLba(), "the tail where the backup lies");
    // A file of the first version is written as the second; the second writes itself again.
    const auto again = DecodeUndo(EncodeUndo(*record));
    fuzz::Require(again && again->head == record->head && again->tail == record->tail && again->disk.sizeBytes == record->disk.sizeBytes &&
                      again->writtenHeadCrc == record->writtenHeadCrc && again->diskGuidWritten == record->diskGuidWritten,
                  "a record reads back as written");
    if (bytes.size() >= 12 && Load32(bytes.data() + 8) == 2) fuzz::Require(EncodeUndo(*record) == bytes, "byte for byte");
    return 0;
}
