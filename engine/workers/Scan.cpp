/*
 * Lists the used partition entries of a GPT image and warns when a stored checksum does not match.
 * Thsca::Execute checks the length, reads the file and passes the bytes to AnalyseImage, which
 * works on memory alone; ReportAnalysis then plays the finished outcome to the sink. The entries
 * must stay in array order between the two, because the report walks them alongside the gauge. A
 * checksum mismatch adds a note but holds back no row.
 */
#include "workers/Scan.h"

#include <algorithm>
#include <vector>

#include "gpt/Checksum.h"
#include "disk/FileAccess.h"

namespace gptmend {

namespace {

constexpr const char* LengthErrorText = "请打开要生成的GPT分区0-34号扇区镜像";
constexpr const char* LengthErrorCaption = "长度错误";
constexpr const char* ReadErrorText = "读取文件错误：%1";
constexpr const char* ReadErrorCaption = "读取错误";
constexpr const char* PathLine = "文件路径：";
constexpr const char* LengthLine = "文件长度：";
constexpr const char* StartLine = "开始分析......";
constexpr const char* DoneLine = "分析完毕!";
// After DoneLine, when a stored checksum does not match: which one, then where to compare.
constexpr const char* CrcMismatchLine = "注意：镜像中存储的%1校验值与内容不符，上面列出的分区项可能已损坏";
constexpr const char* HeaderCrcName = "GPT表头CRC32";
constexpr const char* EntriesCrcName = "分区表CRC32";
constexpr const char* BothCrcNames = "GPT表头CRC32和分区表CRC32";
constexpr const char* CompareLine = "请在磁盘上用“搜索磁盘上的分区…”对照：磁盘末尾的备份GPT可能完好";
constexpr const char* BusyStatus = "开始分析";
constexpr const char* ReadyStatus = "就绪";

enum class EntryKind { Empty, Skipped, Used };

// An all-zero type GUID is an unused entry; a type GUID with one all-zero half is no partition either.
EntryKind Classify(const std::uint8_t* entry) {
    // Both halves are compared with zero only, so byte order plays no part in the test.
    const bool lowZero = Load64(entry + PartitionTypeGUIDField) == 0;
    const bool highZero = Load64(entry + PartitionTypeGUIDField + 8) == 0;
    if (lowZero && highZero) return EntryKind::Empty;
    if (lowZero || highZero) return EntryKind::Skipped;
    return EntryKind::Used;
}

// The number is the running count given by the caller, not the entry's place in the array. LBAs
// are passed on as signed, so a stored 0xFFFFFFFFFFFFFFFF reaches LbaText as -1.
PartitionRow RowOf(const std::uint8_t* entry, std::size_t number) {
    return PartitionRow{
        std::to_string(number),
        LbaText(static_cast<std::int64_t>(Load64(entry + StartingLBAField))),
        LbaText(static_cast<std::int64_t>(Load64(entry + EndingLBAField))),
        AttributesText(Load64(entry + AttributesField)),
        PartitionNameText(entry + PartitionNameField),
    };
}

bool HeaderCrcMatches(const std::uint8_t* header) {
    const std::uint32_t size = Load32(header + HeaderSizeField);
    // Must come before the copy: the size is read from the image, and a larger one would overrun
    // the buffer of MaxHeaderSize bytes.
    if (size < MinHeaderSize || size > MaxHeaderSize) return false;
    std::uint8_t copy[MaxHeaderSize];
    // The header checksum is computed with its own field zero; a copy is changed because the image
    // is read-only here.
    std::copy(header, header + size, copy);
    Store32(copy + HeaderCRC32Field, 0);
    return CalcCRC32({copy, size}) == Load32(header + HeaderCRC32Field);
}

// The array checksum covers the entries the header describes, which must lie in the image's array.
bool EntriesCrcMatches(const std::uint8_t* header, const std::uint8_t* entries) {
    // Widened before multiplying: 65536 entries of 65536 bytes would wrap to 0 in 32 bits, but
    // here give 4294967296 and fail the size test.
    const std::uint64_t bytes = std::uint64_t{Load32(header + EntryCountField)} * Load32(header + EntrySizeField);
    // The header gives a sector number, so the array's byte offset is divided by the sector size
    // to compare them. A header that places its entries elsewhere counts as a mismatch.
    if (Load64(header + EntriesLbaField) != EntryArrayOffset / SectorSize || bytes == 0 || bytes > EntryArraySize)
        return false;
    return CalcCRC32({entries, static_cast<std::size_t>(bytes)}) == Load32(header + PartitionEntryArrayCRC32Field);
}

}  // namespace

ScanOutcome AnalyseImage(std::span<const std::uint8_t> image) {
    ScanOutcome outcome;
    // Returns the defaults: WrongLength, no entries, neither checksum matching.
    if (image.size() != ImageSize) return outcome;
    outcome.result = ScanResult::Listed;
    const std::uint8_t* entries = image.data() + EntryArrayOffset;
    outcome.entries.reserve(EntryCount);  // no regrowth: the pages past the used entries stay untouched
    for (std::size_t i = 0; i < EntryCount; ++i) {
        const std::uint8_t* entry = entries + i * EntrySize;
        // The row is built before push_back adds it, hence the + 1. Used entries at places 0 and 3
        // get the numbers 1 and 2 but keep 0 and 3 as index.
        if (Classify(entry) == EntryKind::Used) outcome.entries.push_back({i, RowOf(entry, outcome.entries.size() + 1)});
    }
    const std::uint8_t* header = image.data() + HeaderOffset;
    outcome.headerCrcMatches = HeaderCrcMatches(header);
    outcome.entriesCrcMatches = EntriesCrcMatches(header, entries);
    return outcome;
}

void ReportAnalysis(WorkerSink& sink, const std::string& path, const ScanOutcome& outcome) {
    sink.AppendLog(LogLine(PathLine + path));
    // The constant serves as the file's length, since AnalyseImage lists nothing for another size.
    sink.AppendLog(LogLine(LengthLine + std::to_string(ImageSize)));
    sink.AppendLog(LogLine(StartLine));
    sink.SetStatusText(BusyStatus);
    // The progress below runs from 0 to EntryCount - 1, so the last entry fills the gauge.
    sink.SetGaugeMax(static_cast<int>(EntryCount - 1));
    sink.SetGaugeMin(0);

    auto next = outcome.entries.begin();
    for (std::size_t i = 0; i < EntryCount; ++i) {
        sink.SetGaugeProgress(static_cast<int>(i));
        // next moves on only when its index comes up, so the gauge advances over holes without a
        // row. An entry out of order would never match again and would hold back those after it.
        if (next == outcome.entries.end() || next->index != i) continue;
        sink.AppendRow(next->row);
        ++next;
    }

    sink.AppendLog(LogLine(DoneLine));
    if (!outcome.headerCrcMatches || !outcome.entriesCrcMatches) {
        // At least one checksum failed here, so a matching header means that the entries are at
        // fault.
        const char* which = outcome.headerCrcMatches ? EntriesCrcName
                            : outcome.entriesCrcMatches ? HeaderCrcName
                                                        : BothCrcNames;
        sink.AppendLog(LogLine(FillText(CrcMismatchLine, {which})));
        sink.AppendLog(LogLine(CompareLine));
    }
    sink.SetStatusText(ReadyStatus);
}

Thsca::Thsca(std::shared_ptr<WorkerSink> sink, std::string filePath)
    : FilePath(std::move(filePath)), sink_(std::move(sink)) {}

void Thsca::Execute() {
    File file = File::OpenRead(FilePath);
    if (!file) {
        error_ = file.Error();
        return;
    }

    size_ = file.Size();
    // Compared before the buffer is made, so a file of another length is refused without being
    // read.
    if (size_ != ImageSize) {
        result_ = Outcome::WrongLength;
        sink_->ShowMessageBox(LengthErrorText, LengthErrorCaption, BoxIcon::Error);
        return;
    }
    std::vector<std::uint8_t> image(ImageSize, 0);
    if (!file.ReadAt(0, image.data(), image.size())) {
        result_ = Outcome::ReadFailed;
        error_ = file.Error();
        sink_->ShowMessageBox(FillText(ReadErrorText, {FileErrorText(error_)}), ReadErrorCaption, BoxIcon::Error);
        return;
    }
    const ScanOutcome outcome = AnalyseImage(image);
    ReportAnalysis(*sink_, FilePath, outcome);
    RowCount = static_cast<std::int32_t>(outcome.entries.size());
    // Set after the report, once each row has been handed over.
    result_ = Outcome::Listed;
}

}  // namespace gptmend
