#pragma once
// The header and entry reader beneath the one reader of a disk's tables (gpt/DiskTables.h), and the
// read-only check of a GPT as a UEFI firmware would read it: the header at LBA 1, the entry array where the header says it is, and, on a
// whole disk, the backup header at the last LBA and its array. Unlike the rebuild, it trusts the
// header's own layout fields. Any logical sector size the GPT check knows (512 and 4096) is read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpt/GptCheck.h"
#include "gpt/Layout.h"
#include "gpt/Table.h"

namespace gptmend {

struct CrcCheck {
    std::uint32_t stored = 0;
    std::optional<std::uint32_t> computed;  // nothing when the covered bytes can't be had
    bool ok() const { return computed && *computed == stored; }
};

struct GptHeader {
    std::string signature;  // the eight signature bytes, as they stand
    bool signatureOk = false;
    std::uint32_t revision = 0;
    std::uint32_t headerSize = 0;
    bool headerSizeOk = false;  // from 92 bytes to one sector
    CrcCheck headerCrc;
    // Where the signature is wrong: the header checksum over the header with "EFI PART" put back, so
    // that a header whose signature alone was erased (wipefs) can be told from one that is gone.
    CrcCheck headerCrcSigned;
    std::uint64_t myLba = 0;
    std::uint64_t alternateLba = 0;
    std::uint64_t firstUsableLba = 0;
    std::uint64_t lastUsableLba = 0;
    Guid diskGuid{};
    std::uint64_t entriesLba = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
    CrcCheck entriesCrc;  // over the whole array, examined or not
    bool layoutIsRebuilds = false;  // 128 entries of 128 bytes at LBA 2
    std::uint32_t examinedEntries = 0;  // entries the reader kept: all of them, up to MaxExaminedEntries
    std::uint32_t sectorSize = 512;     // the sector size it was read with
};

struct GptPartition {
    std::uint32_t index = 0;  // entry index, from 0
    Guid typeGuid{};
    std::string typeName;  // empty when the type is not a well-known one
    Guid uniqueGuid{};
    std::int64_t firstLba = 0;
    std::int64_t lastLba = 0;
    std::uint64_t attributes = 0;
    std::string name;
    EntryName nameBytes{};  // the name as stored

    // The entry as a table holds it.
    GptEntry Entry() const { return {index, typeGuid, uniqueGuid, firstLba, lastLba, attributes, nameBytes}; }
};

struct GptBackup {
    bool present = false;  // a whole disk, so a backup was looked for
    std::uint64_t lba = 0;  // where it was read
    std::optional<GptHeader> header;
};

struct VerifyReport {
    std::uint64_t size = 0;
    std::uint32_t sectorSize = 512;
    std::optional<std::uint64_t> diskSectors;  // nothing for a dump of the disk's first sectors
    GptHeader header;
    std::vector<GptPartition> partitions;
    std::vector<GptProblem> problems;
    GptBackup backup;
};

// Reads a GPT from bytes read through read(offset, buffer, count) -> bytes delivered, from a file of
// size bytes (at least 1024).
class GptSource {
public:
    virtual ~GptSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Returns the bytes [offset, offset + count), or nothing if the file does not hold them all.
    virtual std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t count) = 0;
};

// The largest entry array that is read (and its checksum computed); no real table comes near it.
inline constexpr std::uint64_t MaxEntryArrayBytes = 64ull << 20;

// Reads the header sector at lba (sectors of sectorSize bytes) and, when entries is given, the first
// examinedEntries entries of the array the header names into it (left empty when the array can't be
// had). The checksum covers the whole array, read a piece at a time, so memory stays bounded whatever
// the header claims. Fields that can't be read stay zero.
GptHeader ReadHeader(GptSource& source, std::uint64_t lba, std::vector<std::uint8_t>* entries,
                     std::uint32_t sectorSize = 512);

// Whether h, read at lba, is a sound GPT header but for its signature: with "EFI PART" put back its
// checksum holds, it says it is at lba, and its entry array's checksum holds. What wipefs leaves of a
// table; anything weaker is no table.
bool OnlySignatureErased(const GptHeader& h, std::uint64_t lba);

// The used entries (type GUID not zero) of an entry array read with header h, every one examined
// that the reader kept.
std::vector<GptPartition> ListPartitions(const GptHeader& h, const std::vector<std::uint8_t>& entries);
// One entry of EntrySize bytes at e, as it is stored, with index as its entry index.
GptPartition DecodeEntry(const std::uint8_t* e, std::uint32_t index);

// A source over bytes held in memory: a FixImage, or a test's disk.
class BytesSource : public GptSource {
public:
    explicit BytesSource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t count) override;

private:
    const std::vector<std::uint8_t>& bytes_;
};

// Checks the GPT of source, read with sectorSize-byte sectors. A source no longer than the GPT's head
// (34 sectors of 512 bytes, 6 of 4096) is a dump of the disk's first sectors, whose size is unknown;
// anything longer is the whole disk, whose backup GPT is at its last LBA. Reads at most the header
// sectors and the two entry arrays.
VerifyReport VerifyGpt(GptSource& source, std::uint32_t sectorSize = 512);

// Returns a GUID in its canonical upper-case text form.
std::string GuidText(const Guid& guid);

}  // namespace gptmend
