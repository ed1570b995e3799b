#pragma once
// The GPT reader that verify, find and apply share, and the read-only check of a GPT as a UEFI
// firmware would read it: the header at LBA 1, the entry array
// where the header says it is, and, in a whole-disk image, the backup header and array. Unlike the
// rebuild, it trusts the header's own layout fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Layout.h"
#include "Table.h"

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
    bool headerSizeOk = false;
    CrcCheck headerCrc;
    std::uint64_t myLba = 0;
    std::uint64_t alternateLba = 0;
    std::uint64_t firstUsableLba = 0;
    std::uint64_t lastUsableLba = 0;
    Guid diskGuid{};
    std::uint64_t entriesLba = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
    CrcCheck entriesCrc;
    bool layoutIsRebuilds = false;  // 128 entries of 128 bytes at LBA 2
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
};

struct GptProblem {
    std::string code;     // stable: header_signature, header_size, header_crc, entries_crc, ...
    std::string message;  // for people, in Chinese
};

struct GptBackup {
    bool present = false;  // the file reaches the header's alternate LBA
    std::optional<GptHeader> header;
};

struct VerifyReport {
    std::uint64_t size = 0;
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

// Reads the header sector at lba and, when entries is given, the entry array the header names into it
// (left empty when the array can't be had). Fields that can't be read stay zero.
// sectorSize is the disk's logical sector size, in which LBAs count.
GptHeader ReadHeader(GptSource& source, std::uint64_t lba, std::vector<std::uint8_t>* entries,
                     std::uint32_t sectorSize = SectorSize);

// The used entries (type GUID not zero) of an entry array read with header h, every one examined.
std::vector<GptPartition> ListPartitions(const GptHeader& h, const std::vector<std::uint8_t>& entries);

// A source over bytes held in memory: a FixImage, or a test's disk.
class BytesSource : public GptSource {
public:
    explicit BytesSource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t count) override;

private:
    const std::vector<std::uint8_t>& bytes_;
};

// Checks the GPT of source. Reads at most the header sectors and the two entry arrays.
VerifyReport VerifyGpt(GptSource& source);

// Returns a GUID in its canonical upper-case text form.
std::string GuidText(const Guid& guid);

}  // namespace gptmend
