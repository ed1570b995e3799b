#include "workers/Save.h"

#include <algorithm>
#include <set>
#include <vector>

#include "disk/FileAccess.h"

namespace gptmend {

namespace {

constexpr const char* PathLine = "文件路径为：";
constexpr const char* WritingLine = "准备写入......";
constexpr const char* DoneText = "写入文件成功！";
constexpr const char* DoneCaption = "写入成功";
constexpr const char* DoneLine = "写入成功:-)";
constexpr const char* FailedText = "写入文件错误";
constexpr const char* FailedCaption = "写入错误";
constexpr const char* FailedLine = "写入失败:-(";
constexpr const char* ReadFailedText = "读取文件错误：%1";
constexpr const char* ReadFailedCaption = "读取错误";

void FillEntry(std::uint8_t* entry, const EntryTemplate& kind, const Guid& unique, std::int64_t first,
               std::int64_t last) {
    std::copy(kind.partitionTypeGUID.begin(), kind.partitionTypeGUID.end(), entry + PartitionTypeGUIDField);
    std::copy(unique.begin(), unique.end(), entry + UniquePartitionGUIDField);
    Store64(entry + StartingLBAField, static_cast<std::uint64_t>(first));
    Store64(entry + EndingLBAField, static_cast<std::uint64_t>(last));
    Store64(entry + AttributesField, 0);
    for (std::size_t i = 0; i < kind.partitionName.size(); ++i)
        Store16(entry + PartitionNameField + 2 * i, kind.partitionName[i]);
}

}  // namespace

RebuildOutcome RebuildImage(std::span<const std::uint8_t> head, const std::vector<PartitionRow>& rows) {
    RebuildOutcome outcome;
    outcome.rows = rows.size();
    if (rows.size() > EntryCount) {
        outcome.result = RebuildResult::TooManyRows;
        return outcome;
    }
    std::vector<std::uint8_t> image(ImageSize, 0);
    std::copy_n(head.begin(), std::min(head.size(), HeadSize), image.begin());
    Store32(image.data() + HeaderCRC32Offset, 0);
    Store32(image.data() + PartitionEntryArrayCRC32Offset, 0);

    std::set<Guid> used;
    const std::vector<Guid> fresh = RandomGuidsV4(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto first = TextToInt64(rows[k].firstLba);
        const auto last = TextToInt64(rows[k].lastLba);
        if (!first || !last) {
            outcome.result = RebuildResult::BadLba;
            outcome.row = k;
            outcome.column = first ? 3 : 2;
            outcome.value = first ? rows[k].lastLba : rows[k].firstLba;
            return outcome;
        }
        Guid unique = fresh[k];
        while (!used.insert(unique).second) unique = RandomGuidV4();
        FillEntry(image.data() + EntryArrayOffset + k * EntrySize, k == 0 ? ReservedEntryTemplate : BasicDataEntryTemplate,
                  unique, *first, *last);
    }
    outcome.image = std::move(image);
    return outcome;
}

void ReportRebuildFailure(WorkerSink& sink) {
    sink.ShowMessageBox(FailedText, FailedCaption, BoxIcon::Error);
    sink.AppendLog(LogLine(FailedLine));
}

Tsave::Tsave(std::shared_ptr<WorkerSink> sink, std::string filePath)
    : FilePath(std::move(filePath)), sink_(std::move(sink)) {}

void Tsave::Execute() {
    File image = File::OpenRead(FilePath);
    if (!image) {
        error_ = image.Error();
        return;
    }

    const std::string fixPath = FixImagePath(FilePath);
    sink_->AppendLog(LogLine(PathLine + fixPath));
    sink_->AppendLog(LogLine(WritingLine));

    const auto fail = [this](Outcome why, int error) {
        result_ = why;
        error_ = error;
        ReportRebuildFailure(*sink_);
    };

    // Held until the end of the run, closing boxes included: no other handle of the FixImage can be
    // had meanwhile.
    File fix = File::CreateWrite(fixPath);
    if (!fix) return fail(Outcome::CreateFailed, fix.Error());

    // A short image is no error: its missing bytes count as zero.
    std::vector<std::uint8_t> head(HeadSize, 0);
    if (!image.ReadAt(0, head.data(), head.size())) {
        result_ = Outcome::ReadFailed;
        error_ = image.Error();
        sink_->ShowMessageBox(FillText(ReadFailedText, {FileErrorText(error_)}), ReadFailedCaption, BoxIcon::Error);
        sink_->AppendLog(LogLine(FailedLine));
        return;
    }

    const auto rows = sink_->ReadRows();
    if (!rows) {  // the window is gone: nothing to rebuild from
        result_ = Outcome::NoWindow;
        return;
    }
    step_ = RebuildImage(head, *rows);
    if (step_.result != RebuildResult::Built) return fail(Outcome::RowsRefused, 0);

    if (!fix.Write(step_.image.data(), step_.image.size()) || !fix.Commit())
        return fail(Outcome::WriteFailed, fix.Error());

    result_ = Outcome::Written;
    sink_->ShowMessageBox(DoneText, DoneCaption, BoxIcon::Information);
    sink_->AppendLog(LogLine(DoneLine));
}

}  // namespace gptmend
