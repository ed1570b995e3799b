// The verify report on any bytes: it never reads outside them, and its findings agree with its flags.

#include <algorithm>

#include "FuzzSupport.h"
#include "Verify.h"

using namespace gptmend;

namespace {

bool Has(const VerifyReport& r, const std::string& code) {
    return std::any_of(r.problems.begin(), r.problems.end(), [&](const GptProblem& p) { return p.code == code; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HeadSize) return 0;
    const std::vector<std::uint8_t> bytes(data, data + size);
    BytesSource source(bytes);
    const VerifyReport r = VerifyGpt(source);
    fuzz::Require(Has(r, "header_signature") != r.header.signatureOk, "signature flag and finding agree");
    fuzz::Require(Has(r, "header_size") != r.header.headerSizeOk, "header size flag and finding agree");
    fuzz::Require(Has(r, "entry_layout") != r.header.layoutIsRebuilds, "layout flag and finding agree");
    fuzz::Require(Has(r, "backup_mismatch") <= r.backup.present, "no backup finding without a backup");
    for (const auto& p : r.partitions) fuzz::Require(p.index < r.header.entryCount, "partitions lie in the array");
    for (const auto& p : r.problems) fuzz::Require(!p.code.empty() && !p.message.empty(), "findings are complete");
    return 0;
}
