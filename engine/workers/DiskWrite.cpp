/*
 * Runs one disk write on a worker thread, either a recovery plan or the putting back of an undo
 * record, and reports it through the sink. The constructor used decides which: one fills
 * recovery_, the other record_, and Execute branches on whether recovery_ holds a value. Both
 * branches end in result_, which WriteResultText turns into words for the log and the closing box.
 * The disk is let go first, then OnReleased is called, then the box is shown.
 */
#include "workers/DiskWrite.h"

#include <cstring>

namespace gptmend {

namespace {

constexpr const char* WriteStartLine = "开始写入分区表：";
constexpr const char* RestoreStartLine = "开始撤销写入：";
constexpr const char* UndoSavedLine = "已把将被覆盖的扇区保存到“%1”";
constexpr const char* WrittenText = "已写入主GPT和备份GPT，读回检查无误。\n撤销文件：%1";
constexpr const char* RestoredText = "已恢复原来的扇区，读回检查无误。\n撤销前的扇区保存在：%1";
constexpr const char* DoneCaption = "写入成功";
constexpr const char* RefusedCaption = "拒绝写入";
constexpr const char* FailedCaption = "写入失败";
constexpr const char* BusyStatus = "正在写入磁盘";
constexpr const char* ReadyStatus = "就绪";

}  // namespace

// The newline goes in front of each refusal but the first, so the text has no trailing line break;
// an empty list gives an empty string.
std::string RefusalsText(const std::vector<Refusal>& refusals) {
    std::string text;
    for (const Refusal& r : refusals) text += (text.empty() ? "" : "\n") + r.message + "（" + r.code + "）";
    return text;
}

// For Written the text is empty unless the kernel failed to reread the table; Execute relies on
// that to decide whether a note follows the success message.
std::string WriteResultText(const WriteResult& result, const std::string& undoPath) {
    switch (result.outcome) {
        case WriteOutcome::Written: {
            std::string text;
            if (result.rereadError)
                text = std::string("内核未能重新读取分区表（") + std::strerror(result.rereadError) +
                       "）：磁盘上的内容已写好，请在不再使用该磁盘后运行 partprobe，或重新启动";
            return text;
        }
        case WriteOutcome::Refused:
        case WriteOutcome::Unreadable:
            return RefusalsText(result.refusals);
        case WriteOutcome::Failed: {
            // An errno takes precedence as the reason. Without one, a failed Compare step is
            // explained as differing contents, and another step gets no reason beyond the problems
            // listed next.
            std::string why = result.error ? "：" + std::string(std::strerror(result.error))
                              : result.step == WriteStep::Compare ? "：读回的内容与写入的不同"
                                                                  : "";
            for (const GptProblem& p : result.problems) why += "\n" + p.message;
            // A failure while saving the undo file comes before the disk is touched, so the text
            // says so; a failure at another step points to the undo file instead.
            return std::string(WriteStepText(result.step)) + "失败" + why +
                   (result.step == WriteStep::UndoFile ? "，磁盘未改动"
                                                       : "\n可用撤销文件“" + undoPath + "”恢复原来的扇区（撤销写入…）");
        }
    }
    return {};
}

// Members are initialised in the order the class declares them: diskPath_ must stay declared
// before recovery_, or the path would be read from a recovery already moved from.
Twrite::Twrite(std::shared_ptr<WorkerSink> sink, Recovery recovery, std::string undoPath, bool changesConfirmed)
    : sink_(std::move(sink)),
      diskPath_(recovery.Session().TheDisk().Path()),
      recovery_(std::move(recovery)),
      undoPath_(std::move(undoPath)),
      force_(changesConfirmed) {}

// recovery_ stays empty here, which is what makes Execute restore record_.
Twrite::Twrite(std::shared_ptr<WorkerSink> sink, std::string diskPath, UndoRecord record, std::string undoPath, bool force)
    : sink_(std::move(sink)),
      diskPath_(std::move(diskPath)),
      record_(std::move(record)),
      undoPath_(std::move(undoPath)),
      force_(force) {}

void Twrite::Execute() {
    sink_->AppendLog(LogLine((recovery_ ? WriteStartLine : RestoreStartLine) + diskPath_));
    sink_->SetStatusText(BusyStatus);
    sink_->SetGaugeMin(0);
    sink_->SetGaugeMax(5);
    sink_->SetGaugeProgress(0);
    // Step 1 must remain the saving of the undo file, because its log line is tied to that number.
    const auto progress = [this](int done, int) {
        sink_->SetGaugeProgress(done);
        if (done == 1) sink_->AppendLog(LogLine(FillText(UndoSavedLine, {undoPath_})));
    };
    // Kept in a variable because recovery_ is reset below, while the choice of the closing text
    // still needs it.
    const bool writing = recovery_.has_value();
    if (writing) {
        // Every refusal is checked again now, on the disk held since the plan was made.
        result_ = recovery_->Write(undoPath_, force_, progress);
        // The disk is let go before the closing box: it may stay open for long.
        recovery_.reset();
    } else {
        // An undo file records the sector size of the disk it was saved from: an image is read with it.
        WriteSession session = WriteSession::Open(diskPath_, record_->disk.sectorSize);
        // The session is local to this block, so it is gone before OnReleased runs.
        result_ = session.Restore(*record_, undoPath_, force_, progress);
    }
    // Called whatever the outcome, refusals and failures included; calling an unset std::function
    // would throw, hence the test.
    if (OnReleased) OnReleased();
    const std::string text = WriteResultText(result_, undoPath_);
    if (result_.outcome == WriteOutcome::Written) {
        const std::string done = FillText(writing ? WrittenText : RestoredText, {undoPath_});
        sink_->AppendLog(LogLine(done));
        if (!text.empty()) sink_->AppendLog(LogLine(text));
        sink_->SetStatusText(ReadyStatus);
        sink_->ShowMessageBox(text.empty() ? done : done + "\n" + text, DoneCaption, BoxIcon::Information);
        return;
    }
    sink_->AppendLog(LogLine(text));
    sink_->SetStatusText(ReadyStatus);
    sink_->ShowMessageBox(text, result_.outcome == WriteOutcome::Failed ? FailedCaption : RefusedCaption, BoxIcon::Error);
}

}  // namespace gptmend
