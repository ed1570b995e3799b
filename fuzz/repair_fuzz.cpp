// The checksum repair on any FixImage bytes, of any header size and length, in memory: only the two
// checksum fields change, a second run changes nothing, and what it stores passes verify's checksum
// checks.

#include "CRC32.h"
#include "FuzzSupport.h"
#include "Verify.h"

using namespace gptmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4 * ImageSize) return 0;
    const std::vector<std::uint8_t> before(data, data + size);
    std::vector<std::uint8_t> once = before;
    const ChecksumOutcome first = RepairChecksums(once);
    if (first.result != ChecksumResult::Stored) {
        fuzz::Require(once == before, "a run that stores nothing leaves every byte");
        return 0;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const bool crcField = (i >= HeaderCRC32Offset && i < HeaderCRC32Offset + 4) ||
                              (i >= PartitionEntryArrayCRC32Offset && i < PartitionEntryArrayCRC32Offset + 4);
        if (!crcField) fuzz::Require(once[i] == before[i], "only the two checksum fields change");
    }
    std::vector<std::uint8_t> twice = once;
    const ChecksumOutcome second = RepairChecksums(twice);
    fuzz::Require(second.result == ChecksumResult::Stored && twice == once, "a second run changes nothing");
    fuzz::Require(second.arrayCrc == first.arrayCrc && second.headerCrc == first.headerCrc, "and computes the same values");

    BytesSource source(once);
    const VerifyReport report = VerifyGpt(source);
    fuzz::Require(report.header.headerCrc.ok(), "verify accepts the header checksum");
    if (report.header.layoutIsRebuilds && size >= ImageSize)
        fuzz::Require(report.header.entriesCrc.ok(), "verify accepts the array checksum");
    return 0;
}
