// The GPT check on any header and entries, at 512 and 4096-byte sectors, as the primary or the
// backup, on a disk of known or unknown size, with the checksums as they come or sealed so that the
// checks behind them are reached: every problem is complete and known, the report is bounded, and
// the findings agree with what the reader saw.

#include <algorithm>
#include <map>
#include <set>

#include "workers/CRC32.h"
#include "FuzzSupport.h"
#include "gpt/Verify.h"

using namespace gptmend;

namespace {

// Input: one byte of flags, then the header sector (up to 512 bytes), then the entry bytes, which go
// at LBA 2 whatever the header says. The disk is as small as that allows, plus as many sectors as the
// flags' upper four bits say (four times as many at 512 bytes): room for a whole array of 128 entries.
constexpr std::uint8_t Sector4096 = 1, Backup = 2, SizeUnknown = 4, Sealed = 8;

const std::set<std::string> KnownCodes = {
    "header_signature", "header_size", "header_crc", "my_lba", "alternate_lba", "usable_range",
    "entries_range", "entries_crc", "entry_layout", "too_many_entries", "first_after_last",
    "outside_usable", "overlap", "duplicate_unique_guid", "zero_unique_guid", "backup_mismatch"};
const std::set<std::string> ListedCodes = {"first_after_last", "outside_usable", "overlap", "duplicate_unique_guid",
                                           "zero_unique_guid", "backup_mismatch"};

bool Has(const std::vector<GptProblem>& problems, const std::string& code) {
    return std::any_of(problems.begin(), problems.end(), [&](const GptProblem& p) { return p.code == code; });
}

void RequireComplete(const std::vector<GptProblem>& problems, GptCopy copy) {
    std::map<std::string, std::size_t> perCode;
    for (const auto& p : problems) {
        fuzz::Require(KnownCodes.count(p.code) == 1, "a known code");
        fuzz::Require(!p.message.empty() && !p.remedy.empty(), "a message and a remedy");
        fuzz::Require(p.copy == copy, "found in the copy that was checked");
        ++perCode[p.code];
    }
    for (const auto& [code, count] : perCode)
        fuzz::Require(ListedCodes.count(code) ? count <= MaxListedPerCode + 3 : count <= 3, "a bounded list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::uint32_t sectorSize = flags & Sector4096 ? 4096 : 512;
    const std::size_t headerBytes = std::min<std::size_t>(size - 1, SectorSize);
    const std::size_t entryBytes = size - 1 - headerBytes;
    // LBA 0, the header, the entries, the last LBA.
    const std::uint64_t sectors = 3 + (entryBytes + sectorSize - 1) / sectorSize + (flags >> 4) * (sectorSize == 512 ? 4 : 1);
    const GptCopy copy = flags & Backup ? GptCopy::Backup : GptCopy::Primary;
    const std::uint64_t lba = copy == GptCopy::Primary ? 1 : sectors - 1;

    // One buffer for every run: a fresh one of up to 100 KiB each time costs more than the check.
    static std::vector<std::uint8_t> disk;
    disk.assign(sectors * sectorSize, 0);
    std::copy_n(data + 1, headerBytes, disk.begin() + static_cast<std::ptrdiff_t>(lba * sectorSize));
    std::copy_n(data + 1 + headerBytes, entryBytes, disk.begin() + static_cast<std::ptrdiff_t>(2 * sectorSize));

    BytesSource source(disk);
    std::uint8_t* header = disk.data() + lba * sectorSize;
    if (flags & Sealed) {
        const GptHeader unsealed = ReadHeader(source, lba, nullptr, sectorSize);
        if (unsealed.entriesCrc.computed) Store32(header + PartitionEntryArrayCRC32Field, *unsealed.entriesCrc.computed);
        if (unsealed.headerSizeOk) {
            Store32(header + HeaderCRC32Field, 0);
            Store32(header + HeaderCRC32Field, CalcCRC32({header, unsealed.headerSize}));
        }
    }
    std::vector<std::uint8_t> entries;
    const GptHeader h = ReadHeader(source, lba, &entries, sectorSize);
    const GptPlace place{copy, lba, sectorSize, flags & SizeUnknown ? std::nullopt : std::optional(sectors)};
    const auto problems = CheckGpt(h, entries, place);

    RequireComplete(problems, copy);
    fuzz::Require(h.examinedEntries <= MaxExaminedEntries, "a bounded examination");
    fuzz::Require(entries.size() == std::uint64_t{h.examinedEntries} * h.entrySize || !h.entriesCrc.computed,
                  "the reader keeps the entries it examines");
    fuzz::Require(Has(problems, "header_signature") != h.signatureOk, "signature flag and finding agree");
    if (!h.signatureOk || !h.headerSizeOk) {
        fuzz::Require(problems.size() == 1, "no GPT header, nothing more to say");
        return 0;
    }
    fuzz::Require(Has(problems, "my_lba") != (h.myLba == (copy == GptCopy::Primary ? 1 : sectors - 1)),
                  "MyLBA flag and finding agree");
    if (flags & Sealed) {
        fuzz::Require(!Has(problems, "header_crc"), "a sealed header has a good checksum");
        // Sealing changes the header, so an array that covers it can't stay sealed.
        const bool arrayCoversHeader = h.entriesLba <= lba;
        if (h.entriesCrc.computed && !arrayCoversHeader) fuzz::Require(!Has(problems, "entries_crc"), "a sealed array");
    }
    // A copy compared with itself differs only in the two position fields, which should be swapped.
    const auto self = CompareGpt(h, entries, h, entries);
    fuzz::Require(self.size() == (h.myLba != h.alternateLba ? 2u : 0u), "a header mirrors itself but for its positions");
    return 0;
}
