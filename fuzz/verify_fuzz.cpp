// The verify report on any disk, at the sector size that its bytes show (512 when none): it never
// reads outside them, its findings agree with its flags, and every finding is complete.

#include <algorithm>

#include "FuzzSupport.h"
#include "gpt/DiskTables.h"
#include "gpt/Verify.h"

using namespace gptmend;

namespace {

bool Has(const VerifyReport& r, const std::string& code) {
    return std::any_of(r.problems.begin(), r.problems.end(), [&](const GptProblem& p) { return p.code == code; });
}

// Input: the disk's bytes with its runs of zeros written short (fuzz::Expand). Disks stop at 256 KiB.
constexpr std::size_t MaxDisk = 256 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t>& bytes = fuzz::Expand(data, size, MaxDisk);
    if (bytes.size() < HeadSize) return 0;
    BytesSource source(bytes);
    const VerifyReport r = VerifyGpt(source, FindSectorSize(source).value_or(512));
    fuzz::Require(Has(r, "header_signature") != (r.header.signatureOk && (!r.backup.header || r.backup.header->signatureOk)),
                  "signature flags and finding agree");
    const auto primaryHas = [&r](const std::string& code) {
        return std::any_of(r.problems.begin(), r.problems.end(),
                           [&](const GptProblem& p) { return p.code == code && p.copy == GptCopy::Primary; });
    };
    if (r.header.signatureOk) {
        fuzz::Require(primaryHas("header_size") != r.header.headerSizeOk, "header size flag and finding agree");
        if (r.header.headerSizeOk)
            fuzz::Require(primaryHas("entry_layout") != r.header.layoutIsRebuilds, "layout flag and finding agree");
    }
    fuzz::Require(Has(r, "backup_mismatch") <= r.backup.present, "no backup finding without a backup");
    for (const auto& p : r.partitions) fuzz::Require(p.index < r.header.entryCount, "partitions lie in the array");
    for (const auto& p : r.problems)
        fuzz::Require(!p.code.empty() && !p.message.empty() && !p.remedy.empty(), "findings are complete");
    fuzz::Require(r.backup.present == r.diskSectors.has_value(), "a backup is looked for on a whole disk");
    fuzz::Require(r.partitions.size() <= MaxExaminedEntries, "a bounded list of partitions");
    return 0;
}
