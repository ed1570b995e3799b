/*
 * Runs the analysis of an image on a worker thread and reports what it finds through the sink.
 * Execute refuses a file of the wrong length, reads the entry array in one go and walks it entry
 * by entry. Classify decides whether an entry ends the walk, is passed over or is turned into a
 * row by RowOf.
 */
#include "Scan.h"

#include <vector>

#include "FileAccess.h"

namespace gptmend {

namespace {

constexpr const char* LengthErrorText = "请打开要生成的GPT分区0-34号扇区镜像";
constexpr const char* LengthErrorCaption = "长度错误";
constexpr const char* PathLine = "文件路径：";
constexpr const char* LengthLine = "文件长度：";
constexpr const char* StartLine = "开始分析......";
constexpr const char* DoneLine = "分析完毕!";
constexpr const char* BusyStatus = "开始分析";
constexpr const char* ReadyStatus = "就绪";

enum class EntryKind { End, Skipped, Used };

// An all-zero type GUID ends the array; a type GUID with one all-zero half is no partition either,
// but the scan goes on past it.
EntryKind Classify(const std::uint8_t* entry) {
    const bool lowZero = Load64(entry + PartitionTypeGUIDField) == 0;
    const bool highZero = Load64(entry + PartitionTypeGUIDField + 8) == 0;
    // This test must come first, because an all-zero GUID also satisfies the one below and would
    // then be skipped instead of ending the scan.
    if (lowZero && highZero) return EntryKind::End;
    if (lowZero || highZero) return EntryKind::Skipped;
    return EntryKind::Used;
}

PartitionRow RowOf(const std::uint8_t* entry, std::int32_t number) {
    return PartitionRow{
        std::to_string(number),
        LbaText(static_cast<std::int64_t>(Load64(entry + StartingLBAField))),
        LbaText(static_cast<std::int64_t>(Load64(entry + EndingLBAField))),
        AttributesText(Load64(entry + AttributesField)),
        PartitionNameText(entry + PartitionNameField),
    };
}

}  // namespace

Thsca::Thsca(std::shared_ptr<WorkerSink> sink, std::string filePath)
    : FilePath(std::move(filePath)), sink_(std::move(sink)) {}

void Thsca::Execute() {
    File file = File::OpenRead(FilePath);
    if (!file) return;

    const std::uint64_t size = file.Size();
    if (size != ImageSize) {
        sink_->ShowMessageBox(LengthErrorText, LengthErrorCaption, BoxIcon::Error);
        return;
    }

    sink_->AppendLog(LogLine(PathLine + FilePath));
    sink_->AppendLog(LogLine(LengthLine + std::to_string(size)));
    sink_->AppendLog(LogLine(StartLine));
    sink_->SetStatusText(BusyStatus);
    // Progress is reported as the entry index, so the top of the range is one below the count.
    sink_->SetGaugeMax(static_cast<int>(EntryCount - 1));
    sink_->SetGaugeMin(0);

    // Zero-filled, so if the seek fails the first entry classifies as End and no rows are listed.
    std::vector<std::uint8_t> entries(EntryArraySize, 0);
    if (file.Seek(EntryArrayOffset)) file.Read(entries.data(), entries.size());

    RowCount = 0;
    for (std::size_t i = 0; i < EntryCount; ++i) {
        const std::uint8_t* entry = entries.data() + i * EntrySize;
        sink_->SetGaugeProgress(static_cast<int>(i));
        const EntryKind kind = Classify(entry);
        if (kind == EntryKind::End) break;
        if (kind == EntryKind::Skipped) continue;
        // Counted before the row is built, so numbers start at 1. Skipped entries take none: used
        // entries at indexes 0 and 2 become rows 1 and 2.
        ++RowCount;
        sink_->AppendRow(RowOf(entry, RowCount));
    }

    sink_->AppendLog(LogLine(DoneLine));
    sink_->SetStatusText(ReadyStatus);
}

}  // namespace gptmend
