// The checksum repair on any FixImage, of any header size and length: a second run changes nothing,
// and what it writes passes the verify report's checksum checks.

#include <memory>

#include "CRC32.h"
#include "FuzzSupport.h"
#include "Verify.h"

using namespace gptmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4 * ImageSize) return 0;
    const std::string fix = fuzz::ScratchDir() + "/image-Fix";
    fuzz::WriteFile(fix, data, size);
    const std::vector<std::uint8_t> before(data, data + size);

    auto first = std::make_shared<fuzz::KeepingSink>();
    TCRC(first, fix).Execute();
    const auto once = fuzz::ReadFile(fix);
    fuzz::Require(once && once->size() == size, "the length never changes");
    const bool wrote = !first->logs.empty() && first->logs.back() == "写入成功！";
    if (!wrote) {
        fuzz::Require(*once == before, "a run that does not write leaves every byte");
        return 0;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const bool crcField = (i >= HeaderCRC32Offset && i < HeaderCRC32Offset + 4) ||
                              (i >= PartitionEntryArrayCRC32Offset && i < PartitionEntryArrayCRC32Offset + 4);
        if (!crcField) fuzz::Require((*once)[i] == before[i], "only the two checksum fields change");
    }

    auto second = std::make_shared<fuzz::KeepingSink>();
    TCRC(second, fix).Execute();
    const auto twice = fuzz::ReadFile(fix);
    fuzz::Require(twice && *twice == *once, "a second run changes nothing");
    fuzz::Require(second->logs == first->logs, "and logs the same lines");

    BytesSource source(*once);
    const VerifyReport report = VerifyGpt(source);
    fuzz::Require(report.header.headerCrc.ok(), "verify accepts the header checksum");
    if (report.header.layoutIsRebuilds && size >= ImageSize)
        fuzz::Require(report.header.entriesCrc.ok(), "verify accepts the array checksum");
    return 0;
}
