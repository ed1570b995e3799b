// The analysis on any bytes of any length, in memory: it lists exactly the used entries of the 128,
// holes or not, and bytes of another length are no image.

#include "FuzzSupport.h"
#include "workers/Scan.h"

using namespace gptmend;

// Input: one byte of flags, then the image with its runs of zeros written short (fuzz::Expand). With
// flag 1 the bytes are taken at the length they expand to; without it they are cut or padded with
// zeros to an image's length, so that most inputs are images whatever their mutations did to the runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
    if (inputSize == 0) return 0;
    std::vector<std::uint8_t>& bytes = fuzz::Expand(input + 1, inputSize - 1, 2 * ImageSize);
    if (!(input[0] & 1)) bytes.resize(ImageSize, 0);
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    const ScanOutcome out = AnalyseImage({data, size});
    if (size != ImageSize) {
        fuzz::Require(out.result == ScanResult::WrongLength && out.entries.empty(), "wrong length: nothing listed");
        return 0;
    }
    fuzz::Require(out.result == ScanResult::Listed, "an image is listed");
    std::size_t expected = 0;
    for (std::size_t i = 0; i < EntryCount; ++i) {
        const std::uint8_t* e = data + EntryArrayOffset + i * EntrySize;
        const bool low = Load64(e) != 0, high = Load64(e + 8) != 0;
        if (!low || !high) continue;
        fuzz::Require(expected < out.entries.size(), "a used entry is missing");
        const ScannedEntry& entry = out.entries[expected];
        ++expected;
        fuzz::Require(entry.index == i, "entries in array order");
        fuzz::Require(entry.row.number == std::to_string(expected), "numbers run without gaps");
        fuzz::Require(TextToInt64(entry.row.firstLba) == static_cast<std::int64_t>(Load64(e + StartingLBAField)), "first LBA");
        fuzz::Require(TextToInt64(entry.row.lastLba) == static_cast<std::int64_t>(Load64(e + EndingLBAField)), "last LBA");
        fuzz::Require(entry.row.attributes == AttributesText(Load64(e + AttributesField)), "attributes");
    }
    fuzz::Require(out.entries.size() == expected, "no row beyond the used entries");
    return 0;
}
