// The analysis on any bytes of any length: it lists exactly the used entries of the 128, holes or not,
// and a file of another length gets the length box and nothing else.

#include <memory>

#include "FuzzSupport.h"
#include "Scan.h"

using namespace gptmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::ScratchDir() + "/image";
    fuzz::WriteFile(path, data, size);
    auto sink = std::make_shared<fuzz::KeepingSink>();
    Thsca(sink, path).Execute();

    if (size != ImageSize) {
        fuzz::Require(sink->boxes.size() == 1 && sink->logs.empty() && sink->rows.empty(), "wrong length: one box only");
        return 0;
    }
    // Four lines, and two more when a stored checksum does not match.
    fuzz::Require(sink->boxes.empty() && (sink->logs.size() == 4 || sink->logs.size() == 6),
                  "an image: four or six log lines, no box");
    std::size_t expected = 0;
    for (std::size_t i = 0; i < EntryCount; ++i) {
        const std::uint8_t* e = data + EntryArrayOffset + i * EntrySize;
        const bool low = Load64(e) != 0, high = Load64(e + 8) != 0;
        if (!low || !high) continue;
        fuzz::Require(expected < sink->rows.size(), "a used entry is missing");
        const PartitionRow& row = sink->rows[expected];
        ++expected;
        fuzz::Require(row.number == std::to_string(expected), "numbers run without gaps");
        fuzz::Require(TextToInt64(row.firstLba) == static_cast<std::int64_t>(Load64(e + StartingLBAField)), "first LBA");
        fuzz::Require(TextToInt64(row.lastLba) == static_cast<std::int64_t>(Load64(e + EndingLBAField)), "last LBA");
        fuzz::Require(row.attributes == AttributesText(Load64(e + AttributesField)), "attributes");
    }
    fuzz::Require(sink->rows.size() == expected, "no row beyond the used entries");
    return 0;
}
