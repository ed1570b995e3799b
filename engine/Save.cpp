#include "Save.h"

#include <algorithm>
#include <set>
#include <vector>

#include "FileAccess.h"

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

// Fills an entry array from rows. Returns false, with the array partly filled, if there
// are more rows than entries or a row's LBA text is not a whole decimal number.
bool BuildEntryArray(std::uint8_t* entryArray, const std::vector<PartitionRow>& rows) {
    if (rows.size() > EntryCount) return false;
    std::set<Guid> used;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto first = TextToInt64(rows[k].firstLba);
        const auto last = TextToInt64(rows[k].lastLba);
        if (!first || !last) return false;
        Guid unique;
        do unique = RandomGuidV4();
        while (!used.insert(unique).second);
        FillEntry(entryArray + k * EntrySize, k == 0 ? ReservedEntryTemplate : BasicDataEntryTemplate, unique,
                  *first, *last);
    }
    return true;
}

}  // namespace

Tsave::Tsave(std::shared_ptr<WorkerSink> sink, std::string filePath)
    : FilePath(std::move(filePath)), sink_(std::move(sink)) {}

void Tsave::Execute() {
    File image = File::OpenRead(FilePath);
    if (!image) return;

    const std::string fixPath = FixImagePath(FilePath);
    sink_->AppendLog(LogLine(PathLine + fixPath));
    sink_->AppendLog(LogLine(WritingLine));

    const auto fail = [this] {
        sink_->ShowMessageBox(FailedText, FailedCaption, BoxIcon::Error);
        sink_->AppendLog(LogLine(FailedLine));
    };

    // Held until the end of the run, closing boxes included: no other handle of the FixImage can be
    // had meanwhile.
    File fix = File::CreateWrite(fixPath);
    if (!fix) return fail();

    std::vector<std::uint8_t> out(ImageSize, 0);
    if (image.Seek(0)) image.Read(out.data(), HeadSize);
    Store32(out.data() + HeaderCRC32Offset, 0);
    Store32(out.data() + PartitionEntryArrayCRC32Offset, 0);

    const auto rows = sink_->ReadRows();
    if (!rows) return;  // the window is gone: nothing to rebuild from
    if (!BuildEntryArray(out.data() + EntryArrayOffset, *rows)) return fail();

    if (!fix.Write(out.data(), out.size()) || !fix.Commit()) return fail();

    sink_->ShowMessageBox(DoneText, DoneCaption, BoxIcon::Information);
    sink_->AppendLog(LogLine(DoneLine));
}

}  // namespace gptmend
