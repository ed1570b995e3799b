// The rebuild on any image head and any row texts (invalid ones and more than 128 rows included):
// either the FixImage reads back with the rows' LBAs, or nothing is built, in memory.

#include <algorithm>

#include "FuzzSupport.h"
#include "workers/Save.h"
#include "workers/Scan.h"

using namespace gptmend;

namespace {

// Input: one length byte n, then n * 8 bytes of image head (at most 1024), then rows as text: lines
// split by '\n', first and last LBA split by '\t'.
std::vector<PartitionRow> ParseRows(const std::uint8_t* data, std::size_t size) {
    std::vector<PartitionRow> rows;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const std::size_t tab = line.find('\t');
        rows.push_back({std::to_string(rows.size() + 1), line.substr(0, tab),
                        tab == std::string::npos ? std::string() : line.substr(tab + 1), "", ""});
        start = end + 1;
    }
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t headSize = std::min<std::size_t>({std::size_t{data[0]} * 8, HeadSize, size - 1});
    const std::vector<PartitionRow> rows = ParseRows(data + 1 + headSize, size - 1 - headSize);
    const RebuildOutcome out = RebuildImage({data + 1, headSize}, rows);

    bool convertible = rows.size() <= EntryCount;
    for (const auto& row : rows) convertible = convertible && TextToInt64(row.firstLba) && TextToInt64(row.lastLba);
    if (!convertible) {
        fuzz::Require(out.result != RebuildResult::Built && out.image.empty(), "a refused rebuild builds nothing");
        if (out.result == RebuildResult::BadLba)
            fuzz::Require(out.row < rows.size() && (out.column == 2 || out.column == 3), "the row and column named");
        return 0;
    }
    fuzz::Require(out.result == RebuildResult::Built && out.image.size() == ImageSize, "a complete FixImage");
    for (std::size_t i = 0; i < HeadSize; ++i) {
        const bool crcField = (i >= HeaderCRC32Offset && i < HeaderCRC32Offset + 4) ||
                              (i >= PartitionEntryArrayCRC32Offset && i < PartitionEntryArrayCRC32Offset + 4);
        fuzz::Require(out.image[i] == (i < headSize && !crcField ? data[1 + i] : 0), "the head is the image's");
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::uint8_t* e = out.image.data() + EntryArrayOffset + k * EntrySize;
        fuzz::Require(static_cast<std::int64_t>(Load64(e + StartingLBAField)) == *TextToInt64(rows[k].firstLba),
                      "first LBA reads back");
        fuzz::Require(static_cast<std::int64_t>(Load64(e + EndingLBAField)) == *TextToInt64(rows[k].lastLba),
                      "last LBA reads back");
    }
    // What the rebuild writes, the analysis reads back: one row per row handed over.
    fuzz::Require(AnalyseImage(out.image).entries.size() == rows.size(), "the analysis lists every row back");
    return 0;
}
