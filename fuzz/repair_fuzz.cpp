// The checksum repair on any FixImage bytes, of any header size and length, in memory: only the two
// checksum fields change, a second run changes nothing, and what it stores passes verify's checksum
// checks.

#include <cstring>

#include "workers/CRC32.h"
#include "FuzzSupport.h"
#include "gpt/Verify.h"

using namespace gptmend;

// Input: the FixImage with its runs of zeros written short (fuzz::Expand), up to four images long.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> before = fuzz::Expand(data, size, 4 * ImageSize);
    std::vector<std::uint8_t> once = before;
    const ChecksumOutcome first = RepairChecksums(once);
    if (first.result != ChecksumResult::Stored) {
        fuzz::Require(once == before, "a run that stores nothing leaves every byte");
        return 0;
    }
    // Only the two checksum fields change: with them put back, the bytes are the ones given.
    std::vector<std::uint8_t> restored = once;
    for (const std::size_t field : {HeaderCRC32Offset, PartitionEntryArrayCRC32Offset})
        if (field + 4 <= before.size()) std::memcpy(restored.data() + field, before.data() + field, 4);
    fuzz::Require(restored == before, "only the two checksum fields change");
    std::vector<std::uint8_t> twice = once;
    const ChecksumOutcome second = RepairChecksums(twice);
    fuzz::Require(second.result == ChecksumResult::Stored && twice == once, "a second run changes nothing");
    fuzz::Require(second.arrayCrc == first.arrayCrc && second.headerCrc == first.headerCrc, "and computes the same values");

    // What verify's reader makes of the stored checksums.
    BytesSource source(once);
    const GptHeader header = ReadHeader(source, 1, nullptr);
    fuzz::Require(header.headerCrc.ok(), "verify accepts the header checksum");
    if (header.layoutIsRebuilds && once.size() >= ImageSize)
        fuzz::Require(header.entriesCrc.ok(), "verify accepts the array checksum");
    return 0;
}
