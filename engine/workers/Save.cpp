/*
 * Turns partition rows into a FixImage, and text into such rows. ParseRows splits text into rows,
 * with LoadRowsFile and LoadRowsStream as its two sources, and RebuildImage makes the bytes from
 * an image's head and the rows. Tsave::Execute ties the rebuild to the files: it opens the image,
 * creates the FixImage beside it, reads the head, asks the window for its rows, rebuilds, then
 * writes and commits. Until the commit an earlier FixImage stays as it was, so each failure on the
 * way can simply return.
 */
#include "workers/Save.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unistd.h>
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

// Expects a zeroed entry: just the name units the template holds are written, and what follows
// them stays as it was. A negative LBA is stored as its two's complement, so -1 becomes
// 0xFFFFFFFFFFFFFFFF.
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

// Strips the space character alone; tabs and carriage returns stay. The result is a view into text
// and must not outlive it.
std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

struct SplitOutcome {
    int fields = 0;       // of the first four, how many the line has
    int emptyColumn = 0;  // the first of them that is empty between tabs, or 0
};

// Splits one line into row (see ParseRows).
SplitOutcome SplitRow(std::string_view line, PartitionRow& row) {
    // The order of these pointers gives the column numbers reported in errors, 1 for number to 4
    // for attributes.
    std::string* const fields[] = {&row.number, &row.firstLba, &row.lastLba, &row.attributes};
    SplitOutcome out;
    std::size_t at = 0;
    // A single tab anywhere switches the whole line to tab splitting. "1 34 2048<tab>x" thus has
    // two fields, "1 34 2048" and "x", and is refused for its missing column 3.
    if (line.find('\t') != std::string_view::npos) {
        for (std::string* field : fields) {
            const std::size_t tab = line.find('\t', at);
            // After a trailing tab, at equals line.size(), where substr still gives an empty view
            // instead of throwing.
            const std::string_view piece = TrimSpaces(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
            ++out.fields;
            if (piece.empty()) {
                // The empty field has already been counted, so fields is its column:
                // "1<tab><tab>2048" stops with 2. A tab after the third field with nothing behind
                // it is likewise refused, at column 4.
                out.emptyColumn = out.fields;
                return out;
            }
            *field = std::string(piece);
            if (tab == std::string_view::npos) return out;
            at = tab + 1;
        }
        // Reached when each of the four fields was followed by a tab; the name may itself contain
        // tabs and may be empty.
        row.name = std::string(line.substr(at));
        return out;
    }
    for (std::string* field : fields) {
        while (at < line.size() && line[at] == ' ') ++at;
        // Runs of spaces can't show an empty field, so a name can't follow left-out attributes
        // here: in "1 34 2047 Data" the word Data becomes the attributes.
        if (at == line.size()) return out;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        *field = std::string(line.substr(at, end - at));
        ++out.fields;
        at = end;
    }
    row.name = std::string(TrimSpaces(line.substr(at)));
    return out;
}

}  // namespace

RowsOutcome ParseRows(std::string_view text) {
    RowsOutcome outcome;
    // Drops one final line break. A second one leaves an empty last line, which is refused with
    // column 1 missing; text that is empty or a lone "\n" is a valid list of no rows.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return outcome;
    std::size_t row = 0;
    // The <= lets an empty last line be seen: "a\n" has size 2, and the second pass starts at 2.
    // After the last line, start is size + 1, which ends the loop.
    for (std::size_t start = 0; start <= text.size(); ++row) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        PartitionRow parsed;
        const SplitOutcome split = SplitRow(line, parsed);
        // The empty column is tested first, because such a line may also have fewer than three
        // fields and would otherwise be reported as missing one.
        if (split.emptyColumn != 0 || split.fields < 3) {
            outcome.result = split.emptyColumn != 0 ? RowsResult::EmptyField : RowsResult::MissingField;
            outcome.row = row;
            outcome.column = split.emptyColumn != 0 ? split.emptyColumn : split.fields + 1;
            // The caller gets every row or none, never the rows before the bad one.
            outcome.rows.clear();
            return outcome;
        }
        outcome.rows.push_back(std::move(parsed));
    }
    return outcome;
}

RowsOutcome LoadRowsFile(const std::string& path) {
    RowsOutcome outcome;
    bool isPrivate = false;
    const auto text = ReadWholeFile(path, MaxRowsTextSize, outcome.error, &isPrivate);
    if (!text) {
        outcome.result = outcome.error == EFBIG ? RowsResult::TooLarge : RowsResult::Unreadable;
        return outcome;
    }
    outcome = ParseRows(*text);
    // Set after ParseRows, whose result replaces the whole outcome and would wipe the flag.
    outcome.isPrivate = isPrivate;
    return outcome;
}

RowsOutcome LoadRowsStream(int fd) {
    RowsOutcome outcome;
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            outcome.result = RowsResult::Unreadable;
            outcome.error = errno;
            return outcome;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after appending, so text may pass the limit by at most one buffer before reading
        // stops. Exactly MaxRowsTextSize bytes are accepted.
        if (text.size() > MaxRowsTextSize) {
            outcome.result = RowsResult::TooLarge;
            outcome.error = EFBIG;
            return outcome;
        }
    }
    return ParseRows(text);
}

RebuildOutcome RebuildImage(std::span<const std::uint8_t> head, const std::vector<PartitionRow>& rows) {
    RebuildOutcome outcome;
    outcome.rows = rows.size();
    if (rows.size() > EntryCount) {
        outcome.result = RebuildResult::TooManyRows;
        return outcome;
    }
    // Starting from zeros covers a short head and the unused entries, and gives FillEntry the
    // blank entries it expects.
    std::vector<std::uint8_t> image(ImageSize, 0);
    std::copy_n(head.begin(), std::min(head.size(), HeadSize), image.begin());
    // Cleared after the copy, since the head brings the image's old checksums with it.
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
            // When both LBAs are bad the first is reported, as column 2; column 3 means that the
            // first one was converted.
            outcome.column = first ? 3 : 2;
            outcome.value = first ? rows[k].lastLba : rows[k].firstLba;
            return outcome;
        }
        // The set holds the GUIDs given out so far; the loop draws again until insert accepts one,
        // so no two entries share a GUID.
        Guid unique = fresh[k];
        while (!used.insert(unique).second) unique = RandomGuidV4();
        FillEntry(image.data() + EntryArrayOffset + k * EntrySize, k == 0 ? ReservedEntryTemplate : BasicDataEntryTemplate,
                  unique, *first, *last);
    }
    // Handed over at the very end, so a refused row leaves outcome.image empty.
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
    // Taken only under its own name: the FixImage is made beside it from its bytes.
    File image = File::OpenRead(FilePath, LastLink::Refuse);
    // result_ still has its initial Unopenable here, and the sink has not been called.
    if (!image) {
        error_ = image.Error();
        return;
    }

    const std::string fixPath = FixImagePath(FilePath);
    sink_->AppendLog(LogLine(PathLine + fixPath));
    sink_->AppendLog(LogLine(WritingLine));

    // For failures that share the general error box; a failed read of the image shows its own box
    // with the reason instead. It returns void so that Execute can leave with "return fail(...)".
    const auto fail = [this](Outcome why, int error) {
        result_ = why;
        error_ = error;
        ReportRebuildFailure(*sink_);
    };

    // Held until the end of the run, closing boxes included: no other handle of the FixImage can be
    // had meanwhile.
    File fix = File::CreateWrite(fixPath, true, FixImageMode(image.Mode()));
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
    // No system error belongs to a refused row, hence the 0; step_ keeps the row, column and text.
    if (step_.result != RebuildResult::Built) return fail(Outcome::RowsRefused, 0);

    // Commit runs only if the write succeeded, so a partly written file is not put in place.
    if (!fix.Write(step_.image.data(), step_.image.size()) || !fix.Commit())
        return fail(Outcome::WriteFailed, fix.Error());

    result_ = Outcome::Written;
    sink_->ShowMessageBox(DoneText, DoneCaption, BoxIcon::Information);
    sink_->AppendLog(LogLine(DoneLine));
}

}  // namespace gptmend
