#include "Unit1.h"

#include "Form1Design.h"
#include "Form1Shared.h"

#include <QTableWidget>

#include "WindowSink.h"
#include "DiskChooser.h"
#include "HelperRun.h"
#include "gpt/Layout.h"
#include "recover/Plan.h"
#include "workers/WorkerSink.h"
#include "workers/Thread.h"

namespace {

// The window's search: hands the stretches it could not read, and those where it found data that no
// row covers, to the window when it has ended.
class WindowFind : public gptmend::Tfind {
public:
    WindowFind(std::shared_ptr<FindSink> sink, std::shared_ptr<WindowSink> window, std::uint64_t generation,
               std::string path, bool deep, std::shared_ptr<std::atomic<bool>> cancelled)
        : Tfind(std::move(sink), std::move(path), deep, std::move(cancelled)), window_(std::move(window)),
          generation_(generation) {}
    void Execute() override {
        Tfind::Execute();
        window_->Post([generation = generation_, unread = Unread(), unclaimed = Unclaimed()](TForm1& form) {
            form.SetFindUnread(generation, unread, unclaimed);
        });
    }

private:
    const std::shared_ptr<WindowSink> window_;
    const std::uint64_t generation_;
};

}  // namespace

// The search control of the window: 搜索磁盘上的分区… and 停止搜索, and the rows a search lands in lv1.

using namespace form1;

void TForm1::AwaitPassword() {
    SetStatusText("等待管理员密码");
    SetGaugeMin(0);
    SetGaugeMax(1000);
    SetGaugeProgress(0);
}

bool TForm1::ReportPkexecAnswer(const HelperRun::Result& result, const char* failedCaption) {
    if (result.answer == PkexecAnswer::HelperRan) return false;
    // Nothing ran: the log says why in the words of the box, never in polkit's.
    const std::string text = S(PkexecAnswerText(result.answer, result.op));
    AppendLog(gptmend::LogLine(text));
    SetStatusText(result.answer == PkexecAnswer::Dismissed ? "已取消" : "就绪");
    // A cancelled dialog is the user's own choice, no failure.
    if (result.answer == PkexecAnswer::Dismissed)
        ShowBox(text, "已取消", gptmend::BoxIcon::Information);
    else
        ShowBox(text, failedCaption, gptmend::BoxIcon::Error);
    return true;
}

// --- searching a disk ---

void TForm1::MenuItem2Click() {
    DiskChooser chooser(DiskChooser::Purpose::Search, findDisk_, this);
    if (chooser.exec() != QDialog::Accepted || chooser.ChosenPath().isEmpty()) return;
    if (chooser.Chosen()->needsAdmin)
        StartHelperFind(chooser.ChosenPath(), chooser.Deep(), chooser.Chosen()->sectorSize);
    else
        StartFind(chooser.ChosenPath(), chooser.Deep());
}

void TForm1::MenuItem3Click() { StopFind(); }

bool TForm1::FindRunning() const { return find_.running->load(); }

void TForm1::StopFind() {
    find_.cancelled->store(true);
    if (findHelper_) {
        // While pkexec waits for the password it runs as the user: ending it closes the dialog. Once the
        // helper runs as root the user can't signal it, but the end of its standard input stops it.
        if (findHelper_->Waiting()) {
            findHelper_->EndWaiting();
            AppendLog(gptmend::LogLine("搜索已停止：不再等待管理员密码，磁盘没有被读取"));
            SetStatusText("就绪");
        }
        findHelper_->CloseInput();
    }
    ++findGeneration_;
}

void TForm1::StartHelperFind(const QString& diskPath, bool deep, std::uint32_t sectorSize) {
    StopFind();
    find_ = FindControl{};
    find_.running->store(true);
    findDisk_ = diskPath;
    lv1->setRowCount(0);
    findUnread_.clear();
    findUnclaimed_.clear();
    QStringList arguments{QStringLiteral("search"), diskPath};
    if (deep) arguments << QStringLiteral("--deep");
    AppendLog(gptmend::LogLine(S(QString::fromUtf8("通过 pkexec 以管理员身份搜索：") + diskPath)));
    auto* run = new HelperRun(arguments, {}, true, this);
    findHelper_ = run;
    AwaitPassword();
    run->onStarted = [this, generation = findGeneration_] {
        if (generation == findGeneration_) SetStatusText("正在搜索分区");
    };
    // The helper's log lines carry their time already.
    run->onLog = [this](const QString& text) { AppendLog(S(text)); };
    run->onProgress = [this](int done, int total) {
        SetGaugeMax(total);
        SetGaugeProgress(done);
    };
    run->onDone = [this, generation = findGeneration_, sectorSize, running = find_.running](const HelperRun::Result& result) {
        running->store(false);
        if (generation != findGeneration_) return;  // stopped or replaced: none of its rows lands
        SetStatusText("就绪");
        if (ReportPkexecAnswer(result, "搜索失败")) return;
        // The helper's JSON is the plan file that a direct search's rows would make: read back through
        // the engine, the rows land as a direct search's do.
        const gptmend::PlanFileRows rows = gptmend::ReadPlanFile(result.output.toStdString(), sectorSize);
        if (result.output.isEmpty() || !rows.error.empty()) {
            const QString text = HelperFailureText(result);
            AppendLog(gptmend::LogLine(S(QString::fromUtf8("搜索失败：") + text)));
            ShowBox(S(text), "搜索失败", gptmend::BoxIcon::Error);
            return;
        }
        findUnread_ = rows.unread;
        findUnclaimed_ = rows.unclaimed;
        int number = 0;
        for (const gptmend::FoundPartition& f : rows.rows)
            AppendFoundRow(generation,
                           {std::to_string(++number), gptmend::LbaText(f.firstLba), gptmend::LbaText(f.lastLba),
                            gptmend::AttributesText(f.attributes), f.description},
                           f);
    };
    run->Start();
}

void TForm1::StartFind(const QString& diskPath, bool deep) {
    StopFind();
    find_ = FindControl{};
    find_.running->store(true);
    findDisk_ = diskPath;
    lv1->setRowCount(0);
    auto sink = std::make_shared<FindSink>(sink_, findGeneration_);
    findUnread_.clear();
    findUnclaimed_.clear();
    auto worker = std::make_unique<WindowFind>(sink, sink_, findGeneration_, PathBytes(diskPath), deep, find_.cancelled);
    worker->OnFound = [sink](const gptmend::FoundPartition& found) { sink->Found(found); };
    // Ends on the worker's thread: only the flag is touched there, never the window.
    gptmend::TThread::Start(std::move(worker), [running = find_.running] { running->store(false); });
}

void TForm1::AppendFoundRow(std::uint64_t generation, const gptmend::PartitionRow& row,
                            const gptmend::FoundPartition& found) {
    if (generation != findGeneration_) return;
    // A table's row shows the name its entry holds, empty where it is empty, as the write confirmation
    // shows it and the write keeps it. A filesystem's row has no partition name yet: it keeps the
    // filesystem's type and label, by which the user knows it, until it is written.
    gptmend::PartitionRow shown = row;
    if (found.source != "filesystem") shown.name = gptmend::PartitionNameText(found.name.data());
    AppendRow(shown);
    lv1->item(lv1->rowCount() - 1, 0)->setData(EntryRole, QVariant::fromValue(found));
}

void TForm1::SetFindUnread(std::uint64_t generation, std::vector<gptmend::LbaRange> unread, std::vector<gptmend::LbaRange> unclaimed) {
    if (generation != findGeneration_) return;
    findUnread_ = std::move(unread);
    findUnclaimed_ = std::move(unclaimed);
}

std::optional<gptmend::FoundPartition> TForm1::RowEntry(int row) const {
    const QTableWidgetItem* item = lv1->item(row, 0);
    if (!item) return std::nullopt;
    const QVariant entry = item->data(EntryRole);
    if (!entry.canConvert<gptmend::FoundPartition>()) return std::nullopt;
    return entry.value<gptmend::FoundPartition>();
}

void TForm1::AttachDumpEntries(std::uint64_t generation, const std::vector<gptmend::FoundPartition>& entries) {
    if (generation != findGeneration_ || static_cast<std::size_t>(lv1->rowCount()) != entries.size()) return;
    for (int r = 0; r < lv1->rowCount(); ++r)
        if (QTableWidgetItem* number = lv1->item(r, 0)) number->setData(DumpRole, QVariant::fromValue(entries[r]));
}

std::optional<gptmend::FoundPartition> TForm1::DumpEntry(int row) const {
    const QTableWidgetItem* item = lv1->item(row, 0);
    if (!item) return std::nullopt;
    const QVariant entry = item->data(DumpRole);
    if (!entry.canConvert<gptmend::FoundPartition>()) return std::nullopt;
    return entry.value<gptmend::FoundPartition>();
}

