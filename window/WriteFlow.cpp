#include "Unit1.h"

#include "Form1Design.h"
#include "Form1Shared.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>

#include "DiskChooser.h"
#include "HelperRun.h"
#include "WindowSink.h"
#include "WriteDialogs.h"
#include "disk/FileAccess.h"
#include "recover/Recovery.h"
#include "workers/DiskWrite.h"

// The write and undo flows of the window: 写入磁盘… and 撤销写入….

using namespace form1;

// --- writing the list to a disk, and undoing it ---

std::optional<std::vector<gptmend::FoundPartition>> TForm1::RowsForWriting(std::uint32_t sectorSize) {
    std::vector<gptmend::FoundPartition> rows;
    for (int r = 0; r < lv1->rowCount(); ++r) {
        const auto text = [this, r](int c) { return lv1->item(r, c) ? lv1->item(r, c)->text().trimmed() : QString(); };
        gptmend::FoundPartition row;
        if (const auto entry = RowEntry(r)) {
            row = *entry;
            // A row added by hand counts in the sectors of the disk it is written to.
            if (row.source == "manual") row.sectorSize = sectorSize;
        } else if (const auto dumped = DumpEntry(r)) {
            row = *dumped;
        } else {
            // A row of a dump whose entries could not be read again: a basic data partition with its
            // name, in the dump's 512-byte sectors.
            row = BasicDataEntry();
            row.source = "dump";
            row.name = gptmend::EntryNameFromText(S(text(4)));
            row.description = S(text(4));
            row.sectorSize = gptmend::SectorSize;
        }
        bool firstOk = false, lastOk = false, attributesOk = true;
        row.firstLba = text(1).toLongLong(&firstOk);
        row.lastLba = text(2).toLongLong(&lastOk);
        row.attributes = text(3).isEmpty() ? 0 : text(3).toULongLong(&attributesOk, 16);
        const char* column = !firstOk ? "起始LBA" : !lastOk ? "结束LBA" : !attributesOk ? "属性Bits" : nullptr;
        if (column) {
            const int c = !firstOk ? 1 : !lastOk ? 2 : 3;
            ShowBox(S(QString::fromUtf8("第 %1 行的%2“%3”不是一个数，没有写入").arg(r + 1).arg(QString::fromUtf8(column), text(c))),
                    WriteCaption, gptmend::BoxIcon::Error);
            return std::nullopt;
        }
        row.sizeBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.lastLba - row.firstLba + 1)) * row.sectorSize;
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// The box for rows that make no table to write on this disk; nothing when they make one.
std::optional<std::string> PlanRefusalText(const gptmend::Plan& plan, const std::vector<std::string>& notConverted,
                                           std::uint32_t sectorSize) {
    if (!notConverted.empty()) {
        std::string text = "有些行的位置换算不到磁盘的 " + std::to_string(sectorSize) + " 字节扇区，没有写入：";
        for (const auto& line : notConverted) text += "\n" + line;
        return text;
    }
    if (plan.outcome == gptmend::PlanOutcome::Nothing) return std::string("没有可写入的分区");
    if (plan.outcome == gptmend::PlanOutcome::Refused) {
        std::string text = "这些行不能组成一个分区表，没有写入：";
        for (const auto& problem : plan.problems) text += "\n" + problem.message;
        return text;
    }
    return std::nullopt;
}

}  // namespace

// What the worker of 写入磁盘… found out on the disk, for the UI thread to show and ask about.
struct TForm1::WritePrepared {
    std::optional<gptmend::Recovery> recovery;  // holds the disk from the plan to the write
    bool privileged = false;                    // the user can't open the disk: the helper writes it
    std::vector<gptmend::FoundPartition> rows;  // in the disk's own sectors when privileged
    gptmend::Plan plan;
    std::vector<std::string> notConverted;
    std::vector<gptmend::Refusal> refusals;     // the disk can't be opened, or the plan can't be written
    std::optional<std::vector<gptmend::TableChange>> changes;
    std::vector<gptmend::LbaRange> unread;      // what the search of the rows could not read
    std::vector<gptmend::LbaRange> unclaimed;   // data that none of the rows covers
    std::optional<gptmend::TableChoice> table;  // which of the tables that disagree the user kept
    QString others;                             // the tables left, for people
};

namespace {

// Runs one function on a worker's thread: the disk work of 写入磁盘…, which never runs on the UI thread.
class DiskWork : public gptmend::TThread {
public:
    explicit DiskWork(std::function<void()> work) : work_(std::move(work)) {}
    void Execute() override { work_(); }

private:
    std::function<void()> work_;
};

}  // namespace

void TForm1::MenuItem5Click() {
    if (lv1->rowCount() == 0) {
        ShowBox("列表中没有分区，没有可写入的内容", WriteCaption, gptmend::BoxIcon::Error);
        return;
    }
    if (FindRunning()) {
        ShowBox("搜索还在进行：请等它结束，或先停止搜索", WriteCaption, gptmend::BoxIcon::Error);
        return;
    }
    DiskChooser chooser(DiskChooser::Purpose::Write, findDisk_, this);
    if (chooser.exec() != QDialog::Accepted || !chooser.Chosen()) return;
    const DiskEntry disk = *chooser.Chosen();
    const QString path = chooser.ChosenPath();
    // The chooser read the disk's sector size as the write session will: the kernel's for a device,
    // the one rule of where its GPT header is for an image.
    auto rows = RowsForWriting(disk.sectorSize);
    if (!rows) return;
    auto prepared = std::make_shared<WritePrepared>();
    // A search lists the rows of both tables only where the two disagree: never merged, one is kept
    // whole, as the user chooses.
    if (const auto differences = gptmend::RowsDisagreement(*rows); !differences.empty()) {
        TableChoiceDialog choose(differences, *rows, this);
        if (choose.exec() != QDialog::Accepted || !choose.Choice()) return;
        prepared->table = choose.Choice();
        const auto kept = gptmend::ChosenPlace(*rows, *prepared->table);
        QStringList others;
        for (const std::uint64_t place : gptmend::TablePlaces(*rows))
            if (place != kept) others << TableChoiceDialog::ChoiceName(gptmend::ChoiceOfPlace(*rows, place));
        prepared->others = others.join(QString::fromUtf8("、"));
        AppendLog(gptmend::LogLine((QString::fromUtf8("写入时保留") + TableChoiceDialog::ChoiceName(*prepared->table) + QString::fromUtf8("，不采用") +
                                    prepared->others + QString::fromUtf8("的分区项"))
                                       .toStdString()));
        std::vector<std::string> left;
        *rows = gptmend::KeepTable(*rows, *prepared->table, left);
        for (const std::string& line : left) AppendLog(gptmend::LogLine(line));
    }
    prepared->rows = std::move(*rows);
    // The rows of a search that could not read all of that disk: the write asks about it.
    // So does data that the search found outside its rows, where the rows still leave it out.
    if (path == findDisk_) {
        prepared->unread = findUnread_;
        prepared->unclaimed = findUnclaimed_;
    }
    const std::string diskPath = PathBytes(path);
    const std::optional<std::uint32_t> sectorSize = disk.isImage ? std::optional<std::uint32_t>(disk.sectorSize) : std::nullopt;
    const std::optional<gptmend::TableChoice> table = prepared->table;
    const auto work = [prepared, diskPath, sectorSize, table] {
        WritePrepared& p = *prepared;
        p.recovery.emplace(gptmend::Recovery::Open(diskPath, {false, table, false, sectorSize}));
        if (p.recovery->Outcome() != gptmend::WriteOutcome::Written) {
            p.privileged = NeedsPrivileges(diskPath);
            if (!p.privileged) p.refusals = p.recovery->Refusals();
            p.recovery.reset();
            return;
        }
        p.recovery->PlanFromRows(p.rows, p.unread, p.unclaimed);
        p.plan = p.recovery->ThePlan();
        p.unclaimed = p.recovery->Unclaimed();
        // The stretches left unread, and the data no row claims, are asked about in the
        // confirmation, not refused here.
        p.recovery->AcceptUnread();
        p.recovery->AcceptUnclaimed();
        p.refusals = p.recovery->RefusalsBeforeWriting({}, true);
        for (const auto& r : p.refusals)
            if (r.code == "sector_size") p.notConverted.push_back(r.message);
        p.changes = p.recovery->Changes();
    };
    const auto done = [sink = sink_, disk, path, prepared] {
        sink->Post([disk, path, prepared](TForm1& form) { form.ConfirmAndWrite(disk, path, prepared); });
    };
    gptmend::TThread::Start(std::make_unique<DiskWork>(work), done);
}

void TForm1::ConfirmAndWrite(const DiskEntry& disk, const QString& path, const std::shared_ptr<WritePrepared>& prepared) {
    WritePrepared& p = *prepared;
    if (!p.recovery && !p.privileged) {
        ShowBox(gptmend::RefusalsText(p.refusals), RefusedCaption, gptmend::BoxIcon::Error);
        return;
    }
    const std::uint32_t sectorSize = p.recovery ? p.recovery->Session().Geometry().sectorSize : disk.sectorSize;
    if (p.privileged) {
        // The helper reads the plan in the disk's own sectors.
        gptmend::ConvertedRows converted = gptmend::ConvertRows(p.rows, sectorSize);
        p.notConverted = std::move(converted.notConverted);
        p.rows = std::move(converted.rows);
        p.unclaimed = gptmend::StillUnclaimed(p.unclaimed, p.rows, sectorSize);
        p.plan = gptmend::PlanFromRows(p.rows, {{sectorSize, disk.sizeBytes / sectorSize}, std::nullopt});
    } else if (p.notConverted.empty() && p.plan.outcome == gptmend::PlanOutcome::Ready && !p.refusals.empty()) {
        ShowBox(gptmend::RefusalsText(p.refusals), RefusedCaption, gptmend::BoxIcon::Error);
        return;
    }
    if (const auto refused = PlanRefusalText(p.plan, p.notConverted, sectorSize)) {
        ShowBox(*refused, RefusedCaption, gptmend::BoxIcon::Error);
        return;
    }
    WriteConfirm confirm(disk, p.plan, p.changes, p.privileged, this);
    if (p.table) {
        confirm.ShowTableChoice(QString::fromUtf8("按您的选择保留%1：它的全部分区项照原样写入，%2中与之不同的分区项被替换%3。")
                                    .arg(TableChoiceDialog::ChoiceName(*p.table), p.others,
                                         QString::fromUtf8(p.privileged ? "（gptmend-helper 只在这些行照原样保留它的全部分区项时这样做，"
                                                                          "否则拒绝改动，磁盘不变）"
                                                                        : "")));
    }
    if (!p.unread.empty()) {
        QStringList stretches;
        for (const gptmend::LbaRange& r : p.unread) stretches << QString::fromUtf8("LBA %1–%2").arg(r.firstLba).arg(r.lastLba);
        confirm.ShowUnread(QString::fromUtf8("注意：搜索没能读取 %1，那里的分区可能没有找到，写入后就不在分区表里了。"
                                             "稳妥的做法是先用 ddrescue 把磁盘复制成镜像，从镜像恢复。")
                               .arg(stretches.join(QString::fromUtf8("、"))));
    }
    if (!p.unclaimed.empty()) {
        confirm.ShowUnclaimed(QString::fromUtf8("注意：%1有数据，但不属于任何要写入的分区。那里可能是搜索没有认出的分区："
                                                "写入后它会显示为空闲空间，下一个分区工具可能把它当作空闲空间分配出去。")
                                  .arg(QString::fromStdString(gptmend::UnclaimedText(p.unclaimed, sectorSize))));
    }
    if (confirm.exec() != QDialog::Accepted) return;
    // Only with the user's ticks: the recovery was told to accept the stretches above for the plan's
    // sake, and the confirmation holds the write back until then.
    if (!p.unread.empty() && !confirm.UnreadAccepted()) return;
    if (!p.unclaimed.empty() && !confirm.UnclaimedAccepted()) return;
    pgc1->setCurrentIndex(0);
    if (p.privileged) {
        WriteThroughHelper(path, p.rows, confirm.UndoPath(), p.table);
        return;
    }
    auto worker = std::make_unique<gptmend::Twrite>(sink_, std::move(*p.recovery), PathBytes(confirm.UndoPath()),
                                                    confirm.ChangesConfirmed());
    ++*writesRunning_;
    worker->OnReleased = [running = writesRunning_] { --*running; };
    gptmend::TThread::Start(std::move(worker));
}

// Runs the helper's write or undo (arguments: OP DISK ...) with input. The undo file is made at undoPath
// as the user before pkexec is started: a folder that is not there, or a file of that name that is
// (never replaced), stops it here. The helper hands the undo bytes over before its first sector, and
// writes only once they are saved there and it has been told so; when they can't be saved, it writes
// nothing.
static void RunHelperWrite(TForm1* form, const QStringList& arguments, const QByteArray& input, const QString& undoPath,
                           const std::shared_ptr<std::atomic<int>>& running) {
    const QString& op = arguments.at(0);
    const QString& diskPath = arguments.at(1);
    const bool undo = op == QLatin1String("undo");
    const char* failedCaption = undo ? "撤销失败" : "写入失败";
    auto file = std::make_shared<gptmend::File>(gptmend::File::CreateWrite(PathBytes(undoPath), false, 0600));
    if (!*file) {
        const int error = file->Error();
        const QString text = QString::fromUtf8("无法创建撤销文件“%1”：%2。没有请求管理员密码，磁盘未改动。")
                                 .arg(undoPath, error == EEXIST ? QString::fromUtf8("已有同名的文件（不会替换它，请换一个文件名）")
                                                                : Q(gptmend::FileErrorText(error)));
        form->AppendLog(gptmend::LogLine(S(text)));
        form->ShowBox(S(text), failedCaption, gptmend::BoxIcon::Error);
        return;
    }
    form->AppendLog(gptmend::LogLine(S(QString::fromUtf8("通过 pkexec 以管理员身份%1：").arg(QString::fromUtf8(undo ? "撤销写入" : "写入")) + diskPath)));
    auto* run = new HelperRun(arguments, input, false, form);
    QPointer<TForm1> self(form);
    form->AwaitPassword();
    run->onStarted = [self] {
        if (!self) return;
        self->SetStatusText("正在写入磁盘");
        self->SetGaugeMax(5);
        self->SetGaugeProgress(0);
    };
    run->onLog = [self](const QString& text) { if (self) self->AppendLog(S(text)); };
    run->onProgress = [self](int done, int total) {
        if (!self) return;
        self->SetGaugeMax(total);
        self->SetGaugeProgress(done);
    };
    auto saveError = std::make_shared<int>(0);
    run->onUndoBytes = [self, file, saveError, undoPath](const QByteArray& bytes) {
        if (!file->Write(bytes.constData(), static_cast<std::size_t>(bytes.size())) || !file->Commit())
            *saveError = file->Error() ? file->Error() : EIO;
        file->Close();
        if (self)
            self->AppendLog(gptmend::LogLine(
                S(*saveError ? QString::fromUtf8("无法保存撤销文件“%1”：%2").arg(undoPath, Q(gptmend::FileErrorText(*saveError)))
                             : QString::fromUtf8("已把将被覆盖的扇区保存到“%1”").arg(undoPath))));
        return *saveError == 0;
    };
    ++*running;
    run->onDone = [self, undo, undoPath, running, file, saveError, failedCaption](const HelperRun::Result& result) {
        --*running;
        // A file never given its bytes is not left behind.
        file->Close();
        if (!self) return;
        self->SetStatusText("就绪");
        if (self->ReportPkexecAnswer(result, failedCaption)) return;
        QString text;
        gptmend::BoxIcon icon = gptmend::BoxIcon::Error;
        const char* caption = failedCaption;
        if (*saveError) {
            text = QString::fromUtf8("撤销文件“%1”无法保存：%2。磁盘未改动。").arg(undoPath, Q(gptmend::FileErrorText(*saveError)));
        } else if (result.status != 0) {
            text = HelperFailureText(result);
            if (result.undoSaved)
                text += QString::fromUtf8("\n可用撤销文件“%1”恢复原来的扇区（撤销写入…）").arg(undoPath);
        } else {
            text = QString::fromUtf8(undo ? "已恢复原来的扇区，读回检查无误。\n撤销前的扇区保存在：%1" : "已写入主GPT和备份GPT，读回检查无误。\n撤销文件：%1")
                       .arg(undoPath);
            icon = gptmend::BoxIcon::Information;
            caption = undo ? "撤销成功" : "写入成功";
        }
        self->AppendLog(gptmend::LogLine(S(text)));
        self->ShowBox(S(text), caption, icon);
    };
    run->Start();
}

void TForm1::WriteThroughHelper(const QString& diskPath, const std::vector<gptmend::FoundPartition>& rows,
                                const QString& undoPath, std::optional<gptmend::TableChoice> table) {
    QStringList arguments{QStringLiteral("write"), diskPath};
    if (table) arguments << QStringLiteral("--table") << QString::fromStdString(gptmend::TableChoiceText(*table));
    // The helper reads the plan in the disk's own sectors, as the rows are here.
    RunHelperWrite(this, arguments, QByteArray::fromStdString(gptmend::WritePlanFile(rows)), undoPath, writesRunning_);
}

void TForm1::UndoThroughHelper(const QString& diskPath, const QByteArray& undoBytes, const QString& undoPath) {
    RunHelperWrite(this, {QStringLiteral("undo"), diskPath}, undoBytes, undoPath, writesRunning_);
}

void TForm1::MenuItem6Click() {
    QFileDialog dialog(this, QString::fromUtf8("选择撤销文件"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(QDir::homePath());
    dialog.setNameFilters({QString::fromUtf8("gptmend 撤销文件 (*.gptmend-undo)"), QString::fromUtf8("所有文件 (*)")});
    dialog.resize(900, 520);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString undoFile = dialog.selectedFiles().constFirst();
    // Through the file layer: a FIFO or a device chosen here is refused without waiting on it, and
    // nothing past the cap is read. An undo file is 136 header bytes, the head and tail sectors of one
    // GPT and a CRC: about 34 KiB on a disk of 512-byte sectors, 44 KiB on 4096-byte ones. A mebibyte
    // is ample, and the limit the CLI's undo keeps too.
    constexpr std::size_t MaxUndoFileSize = std::size_t{1} << 20;
    int error = 0;
    const auto bytes = gptmend::ReadWholeFile(PathBytes(undoFile), MaxUndoFileSize, error);
    if (!bytes) {
        ShowBox(S(QString::fromUtf8("撤销文件“%1”无法读取：%2，没有写入")
                      .arg(undoFile, error == EFBIG ? QString::fromUtf8("大于 1 MiB，不是 gptmend 的撤销文件")
                                                    : Q(gptmend::FileErrorText(error)))),
                UndoCaption, gptmend::BoxIcon::Error);
        return;
    }
    const auto record = gptmend::DecodeUndo(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    if (!record) {
        ShowBox(S(QString::fromUtf8("撤销文件“%1”无法读取、已损坏或不是 gptmend 的撤销文件，没有写入").arg(undoFile)), UndoCaption,
                gptmend::BoxIcon::Error);
        return;
    }
    DiskChooser chooser(DiskChooser::Purpose::Undo, findDisk_, this);
    if (chooser.exec() != QDialog::Accepted || !chooser.Chosen()) return;
    UndoConfirm confirm(*chooser.Chosen(), undoFile, *record, this);
    if (confirm.exec() != QDialog::Accepted) return;
    pgc1->setCurrentIndex(0);
    if (chooser.Chosen()->needsAdmin) {
        UndoThroughHelper(chooser.ChosenPath(), QByteArray::fromStdString(*bytes),
                          confirm.UndoPath());
        return;
    }
    auto worker = std::make_unique<gptmend::Twrite>(sink_, PathBytes(chooser.ChosenPath()), *record, PathBytes(confirm.UndoPath()), false);
    ++*writesRunning_;
    worker->OnReleased = [running = writesRunning_] { --*running; };
    gptmend::TThread::Start(std::move(worker));
}

