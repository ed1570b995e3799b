// The superblock readers on any bytes: they never read past the window, every size they report is a
// whole number of 512-byte sectors, and only LUKS, which records none, reports no size.

#include "FuzzSupport.h"
#include "Superblocks.h"

using namespace gptmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input is one window exactly, so that ASan sees any read past it.
    const auto found = RecogniseSuperblock({data, size});
    if (!found) return 0;
    fuzz::Require(!found->type.empty(), "a recognised filesystem has a type");
    fuzz::Require(found->sizeBytes % 512 == 0, "sizes are whole sectors");
    fuzz::Require((found->sizeBytes == 0) == (found->type == "crypto_LUKS"), "only LUKS has no size");
    return 0;
}
