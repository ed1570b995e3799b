#include "Unit1.h"

#include "Form1Design.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QWebEngineView>

#include "workers/CRC32.h"
#include "DiskChooser.h"
#include "disk/FileAccess.h"
#include "workers/DiskWrite.h"
#include "disk/FileAccess.h"
#include "recover/Recovery.h"
#include "recover/Find.h"
#include "ForumPage.h"
#include "Ticker.h"
#include "workers/Save.h"
#include "workers/Scan.h"
#include "Skin.h"
#include "WindowSink.h"
#include "WriteDialogs.h"

#include <QPointer>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TForm1* Form1 = nullptr;

namespace {

const char* const PathErrorText = "请打开要生成的GPT分区0-34号扇区镜像";
const char* const PathErrorCaption = "路径错误";
const char* const EmptyCaption = "内容为空";
const char* const CannotAddText = "修改内容为空无法增加";
const char* const CannotModifyText = "修改内容为空无法修改";
const char* const NotFoundText = "末能找到条件符合的选项";
const char* const NotFoundCaption = "条件不符合";
const char* const ModifiedText = "修改成功，请保存!";
const char* const ModifiedCaption = "修改成功";


QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Paths go to the engine as the file system's bytes.
std::string PathBytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Where a row of lv1 keeps its entry: in its number cell. A row of 分析内容 keeps the dump's entry
// apart, so that it is never taken for a row that a search found.
constexpr int EntryRole = Qt::UserRole + 1;
constexpr int DumpRole = Qt::UserRole + 2;

// The entry of a row added by hand: a basic data partition, with a unique GUID of its own.
gptmend::FoundPartition BasicDataEntry() {
    gptmend::FoundPartition entry;
    entry.source = "manual";
    entry.type = "Basic data";
    entry.typeGuid = gptmend::types::BasicData;
    entry.uniqueGuid = gptmend::RandomGuidV4();
    entry.name = gptmend::EntryNameFromText(gptmend::EntryNameOfType(gptmend::types::BasicData));
    entry.description = gptmend::EntryNameOfType(gptmend::types::BasicData);
    return entry;
}

const char* const WriteCaption = "写入磁盘";
const char* const UndoCaption = "撤销写入";
const char* const RefusedCaption = "拒绝写入";

// Whether the user lacks the rights to open the disk at path for writing (root never does).
bool NeedsPrivileges(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

// The typed characters that the row boxes take: digits, the full stop and backspace.
bool IsRowBoxCharacter(QChar key) {
    return (key >= QLatin1Char('0') && key <= QLatin1Char('9')) || key == QLatin1Char('.') || key == QChar(8);
}

}  // namespace

void TForm1::FormCreate() {
    stat1Panel0->setText(QString::fromUtf8(form1::ReadyStatus));
    // The browser is docked and sent to the forum once the window has painted (paintEvent).

    StartTicker(stat1, stat1Panel0->width() + stat1Panel1->width() + 4);
}

void TForm1::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    // Starting the web engine takes a while: it starts once the window has painted itself.
    if (!browserStarted_) {
        browserStarted_ = true;
        QTimer::singleShot(0, this, &TForm1::StartBrowser);
    }
}

void TForm1::StartBrowser() {
    wb1 = MakeForumView(ts2, forumUrl_);
    DockControls();
    wb1->show();
    auto* page = static_cast<ForumPage*>(wb1->page());
    connect(page, &ForumPage::navigationStarting, this, &TForm1::wb1BeforeNavigate2);
    connect(page, &ForumPage::documentComplete, this, &TForm1::wb1DocumentComplete);
}

// --- the forum page and the ticker ---

void TForm1::wb1BeforeNavigate2(const QUrl& url) { LastNavigateURL = url.toString(); }

void TForm1::wb1DocumentComplete(const QUrl& url) {
    if (url.toString() != LastNavigateURL) return;
    Harvest();
}

void TForm1::Harvest() {
    HarvestPage(wb1->page(), this, [this] { emit harvestDone(); });
}

void TForm1::tmr1Timer() { TickerTick(); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && (watched == ts1 || watched == ts3 || watched == ts2)) DockControls();
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat() &&
            key->modifiers() == Qt::NoModifier) {
            button->animateClick();
            return true;
        }
    }
    if (watched == edt1 && event->type() == QEvent::MouseButtonDblClick) {
        edt1DblClick();
        return true;
    }
    if (event->type() == QEvent::KeyPress && (watched == edt2 || watched == edt3 || watched == edt4 || watched == edt5)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Keys that type no character (arrows, Delete, Home, End) and focus moves are not filtered.
        if (key->text().isEmpty() || key->key() == Qt::Key_Delete || key->key() == Qt::Key_Tab ||
            key->key() == Qt::Key_Backtab)
            return false;
        const QChar typed = key->text().at(0);
        const bool accepted = (watched == edt5 || watched == edt3) ? edt3KeyPress(typed) : edt4KeyPress(typed);
        return !accepted;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TForm1::edt3KeyPress(QChar key) { return IsRowBoxCharacter(key); }
bool TForm1::edt4KeyPress(QChar key) { return IsRowBoxCharacter(key); }

void TForm1::closeEvent(QCloseEvent* event) {
    // Closing would end a write halfway (pkexec's child gets SIGTERM): a disk could keep the new
    // backup GPT and the old primary.
    if (writesRunning_->load() > 0) {
        event->ignore();
        ShowBox("正在写入磁盘或撤销写入：中途关闭窗口可能使磁盘上只有一半新的分区表。请等它结束后再关闭窗口。", "无法关闭",
                gptmend::BoxIcon::Error);
        return;
    }
    // Workers waiting on the window return at once from here on, and open boxes go with the window;
    // a search stops within a block.
    StopFind();
    sink_->Close();
    QMainWindow::closeEvent(event);
    QCoreApplication::quit();
}

// --- choosing the image and starting the workers ---

void TForm1::edt1DblClick() {
    if (!dlgOpen1) {
        dlgOpen1 = new QFileDialog(this);
        dlgOpen1->setFileMode(QFileDialog::AnyFile);
        dlgOpen1->setAcceptMode(QFileDialog::AcceptOpen);
        dlgOpen1->setOption(QFileDialog::DontUseNativeDialog);
    }
    dlgOpen1->selectFile(dlgOpen1FileName_);
    if (dlgOpen1->exec() == QDialog::Accepted && !dlgOpen1->selectedFiles().isEmpty())
        dlgOpen1FileName_ = dlgOpen1->selectedFiles().constFirst();
    if (dlgOpen1FileName_.isEmpty()) {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(PathErrorCaption), QString::fromUtf8(PathErrorText),
                        QMessageBox::Ok);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
        return;
    }
    edt1->setText(dlgOpen1FileName_);
}

void TForm1::btn2Click() {
    StopFind();
    lv1->setRowCount(0);
    const std::string path = PathBytes(edt1->text());
    // After the analysis, on its thread: the dump's entries as stored, handed to the rows it listed,
    // so that 写入磁盘… writes them with their types, GUIDs and numbers.
    const auto entries = [path, sink = sink_, generation = findGeneration_] {
        std::vector<gptmend::FoundPartition> rows;
        gptmend::File file = gptmend::File::OpenRead(path);
        if (file && file.Size() == gptmend::ImageSize) {
            std::vector<std::uint8_t> bytes(gptmend::ImageSize);
            if (file.ReadAt(0, bytes.data(), bytes.size())) rows = gptmend::DumpRows(bytes);
        }
        sink->Post([generation, rows = std::move(rows)](TForm1& form) { form.AttachDumpEntries(generation, rows); });
    };
    gptmend::TThread::Start(std::make_unique<gptmend::Thsca>(sink_, path), entries);
    pgc1->setCurrentIndex(1);
}

void TForm1::btn3Click() {
    gptmend::TThread::Start(std::make_unique<gptmend::Tsave>(sink_, PathBytes(edt1->text())));
}

void TForm1::btn1Click() {
    gptmend::TThread::Start(
        std::make_unique<gptmend::TCRC>(sink_, gptmend::FixImagePath(PathBytes(edt1->text()))));
}

// --- searching a disk ---

void TForm1::MenuItem2Click() {
    DiskChooser chooser(DiskChooser::Purpose::Search, findDisk_, this);
    if (chooser.exec() != QDialog::Accepted || chooser.ChosenPath().isEmpty()) return;
    StartFind(chooser.ChosenPath(), chooser.Deep());
}

void TForm1::MenuItem3Click() { StopFind(); }

bool TForm1::FindRunning() const { return find_.running->load(); }

void TForm1::StopFind() {
    find_.cancelled->store(true);
    ++findGeneration_;
}

void TForm1::StartFind(const QString& diskPath, bool deep) {
    StopFind();
    find_ = FindControl{};
    find_.running->store(true);
    findDisk_ = diskPath;
    lv1->setRowCount(0);
    auto sink = std::make_shared<FindSink>(sink_, findGeneration_);
    auto worker = std::make_unique<gptmend::Tfind>(sink, PathBytes(diskPath), deep, find_.cancelled);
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

// --- row editing ---

void TForm1::MenuItem1Click() {
    const auto selected = lv1->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    int row = selected.constFirst().row();
    for (const QModelIndex& index : selected) row = std::min(row, index.row());
    const auto text = [this, row](int column) {
        const QTableWidgetItem* item = lv1->item(row, column);
        return item ? item->text() : QString();
    };
    edt5->setText(text(1));
    edt2->setText(text(2));
    edt3->setText(text(3));
    edt4->setText(text(0));
}

void TForm1::btn4Click() {
    if (edt3->text().isEmpty() || edt2->text().isEmpty() || edt5->text().isEmpty()) {
        ShowBox(CannotAddText, EmptyCaption, gptmend::BoxIcon::Error);
        return;
    }
    edt4->setText(QString::number(lv1->rowCount() + 1));
    AppendRow({S(edt4->text()), S(edt5->text()), S(edt2->text()), S(edt3->text()), std::string()});
    lv1->item(lv1->rowCount() - 1, 0)->setData(EntryRole, QVariant::fromValue(BasicDataEntry()));
}

void TForm1::MenuItem4Click() {
    QList<int> rows;
    for (const QModelIndex& index : lv1->selectionModel()->selectedRows()) rows << index.row();
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (int row : rows) lv1->removeRow(row);
    // The rows below take the numbers up.
    for (int row = 0; row < lv1->rowCount(); ++row)
        if (QTableWidgetItem* number = lv1->item(row, 0)) number->setText(QString::number(row + 1));
}

void TForm1::btn5Click() {
    if (edt4->text().isEmpty() || edt3->text().isEmpty() || edt2->text().isEmpty() || edt5->text().isEmpty()) {
        ShowBox(CannotModifyText, EmptyCaption, gptmend::BoxIcon::Error);
        return;
    }
    for (int row = 0; row < lv1->rowCount(); ++row) {
        const QTableWidgetItem* number = lv1->item(row, 0);
        if (!number || number->text() != edt4->text()) continue;
        lv1->item(row, 1)->setText(edt5->text());
        lv1->item(row, 2)->setText(edt2->text());
        lv1->item(row, 3)->setText(edt3->text());
        ShowBox(ModifiedText, ModifiedCaption, gptmend::BoxIcon::Information);
        return;
    }
    ShowBox(NotFoundText, NotFoundCaption, gptmend::BoxIcon::Error);
}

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
    bool privileged = false;                    // the user can't open the disk: pkexec writes it
    std::vector<gptmend::FoundPartition> rows;  // in the disk's own sectors when privileged
    gptmend::Plan plan;
    std::vector<std::string> notConverted;
    std::vector<gptmend::Refusal> refusals;     // the disk can't be opened, or the plan can't be written
    std::optional<std::vector<gptmend::TableChange>> changes;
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
    prepared->rows = std::move(*rows);
    const std::string diskPath = PathBytes(path);
    const std::optional<std::uint32_t> sectorSize = disk.isImage ? std::optional<std::uint32_t>(disk.sectorSize) : std::nullopt;
    const auto work = [prepared, diskPath, sectorSize] {
        WritePrepared& p = *prepared;
        p.recovery.emplace(gptmend::Recovery::Open(diskPath, {false, std::nullopt, false, sectorSize}));
        if (p.recovery->Outcome() != gptmend::WriteOutcome::Written) {
            p.privileged = NeedsPrivileges(diskPath);
            if (!p.privileged) p.refusals = p.recovery->Refusals();
            p.recovery.reset();
            return;
        }
        p.recovery->PlanFromRows(p.rows);
        p.plan = p.recovery->ThePlan();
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
        // gptmend-cli reads the plan in the disk's own sectors.
        gptmend::ConvertedRows converted = gptmend::ConvertRows(p.rows, sectorSize);
        p.notConverted = std::move(converted.notConverted);
        p.rows = std::move(converted.rows);
        p.plan = gptmend::PlanFromRows(p.rows, {{sectorSize, disk.sizeBytes / sectorSize}, std::nullopt, {}});
    } else if (p.notConverted.empty() && p.plan.outcome == gptmend::PlanOutcome::Ready && !p.refusals.empty()) {
        ShowBox(gptmend::RefusalsText(p.refusals), RefusedCaption, gptmend::BoxIcon::Error);
        return;
    }
    if (const auto refused = PlanRefusalText(p.plan, p.notConverted, sectorSize)) {
        ShowBox(*refused, RefusedCaption, gptmend::BoxIcon::Error);
        return;
    }
    WriteConfirm confirm(disk, p.plan, p.changes, p.privileged, this);
    if (confirm.exec() != QDialog::Accepted) return;
    pgc1->setCurrentIndex(0);
    if (p.privileged) {
        WriteThroughPkexec(path, p.rows, confirm.UndoPath());
        return;
    }
    auto worker = std::make_unique<gptmend::Twrite>(sink_, std::move(*p.recovery), PathBytes(confirm.UndoPath()),
                                                    confirm.ChangesConfirmed());
    ++*writesRunning_;
    worker->OnReleased = [running = writesRunning_] { --*running; };
    gptmend::TThread::Start(std::move(worker));
}

void TForm1::WriteThroughPkexec(const QString& diskPath, const std::vector<gptmend::FoundPartition>& rows,
                                const QString& undoPath) {
    // A folder only the user can enter, and a plan file only the user can read: pkexec's program
    // reads it as root.
    auto dir = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/gptmend-XXXXXX"));
    const QString planPath = dir->filePath(QStringLiteral("plan.json"));
    const std::string plan = gptmend::WritePlanFile(rows);
    const int fd = dir->isValid() ? ::open(PathBytes(planPath).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    const bool written = fd >= 0 && ::write(fd, plan.data(), plan.size()) == static_cast<ssize_t>(plan.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
        ShowBox("无法保存写入计划的临时文件，磁盘未改动", WriteCaption, gptmend::BoxIcon::Error);
        return;
    }
    const QStringList arguments{QCoreApplication::applicationDirPath() + QStringLiteral("/gptmend-cli"),
                                QStringLiteral("recover"), diskPath, QStringLiteral("--plan"), planPath,
                                QStringLiteral("--undo"), undoPath, QStringLiteral("--yes")};
    AppendLog(gptmend::LogLine(S(QString::fromUtf8("通过 pkexec 写入：pkexec ") + arguments.join(QLatin1Char(' ')))));
    QPointer<TForm1> self(this);
    ++*writesRunning_;
    RunPrivileged(QStringLiteral("pkexec"), arguments, [self, dir, undoPath, running = writesRunning_](int status, const QString& output) {
        --*running;
        if (!self) return;
        for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) self->AppendLog(gptmend::LogLine(S(line)));
        if (status == 0) {
            self->ShowBox(S(QString::fromUtf8("已通过 gptmend-cli 写入分区表。\n撤销文件：") + undoPath), "写入成功",
                          gptmend::BoxIcon::Information);
        } else if (status == 126 || status == 127) {
            self->ShowBox(S(QString::fromUtf8("未获授权，磁盘未改动（pkexec 退出状态 %1）\n").arg(status) + output.trimmed()),
                          "写入失败", gptmend::BoxIcon::Error);
        } else {
            self->ShowBox(S(QString::fromUtf8("gptmend-cli 没有写入（退出状态 %1）：\n").arg(status) + output.trimmed()),
                          "写入失败", gptmend::BoxIcon::Error);
        }
    });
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
    auto worker = std::make_unique<gptmend::Twrite>(sink_, PathBytes(chooser.ChosenPath()), *record, PathBytes(confirm.UndoPath()), false);
    ++*writesRunning_;
    worker->OnReleased = [running = writesRunning_] { --*running; };
    gptmend::TThread::Start(std::move(worker));
}

// --- what the workers do to the window ---

void TForm1::AppendLog(const std::string& text) {
    mmo1->appendPlainText(Q(text));
    mmo1->verticalScrollBar()->setValue(mmo1->verticalScrollBar()->maximum());
}

void TForm1::SetStatusText(const std::string& text) { stat1Panel0->setText(Q(text)); }
void TForm1::SetGaugeMax(int value) { g1->SetMax(value); }
void TForm1::SetGaugeMin(int value) { g1->SetMin(value); }
void TForm1::SetGaugeProgress(int value) { g1->SetProgress(value); }

void TForm1::AppendRow(const gptmend::PartitionRow& row) {
    // Rows can come in fast, one per call of a worker: the list is repainted at most every 40 ms
    // rather than after each of them.
    if (lv1->updatesEnabled()) {
        lv1->setUpdatesEnabled(false);
        QTimer::singleShot(40, lv1, [list = lv1] { list->setUpdatesEnabled(true); });
    }
    const int r = lv1->rowCount();
    lv1->insertRow(r);
    const std::string* texts[] = {&row.number, &row.firstLba, &row.lastLba, &row.attributes, &row.name};
    for (int c = 0; c < 5; ++c) {
        auto* item = new QTableWidgetItem(Q(*texts[c]));
        item->setTextAlignment(form1::ColumnAlignments[c] | Qt::AlignVCenter);
        // Only the number can be edited in place.
        if (c != 0) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        lv1->setItem(r, c, item);
    }
}

std::optional<std::vector<gptmend::PartitionRow>> TForm1::ReadRows() {
    std::vector<gptmend::PartitionRow> rows;
    for (int r = 0; r < lv1->rowCount(); ++r) {
        const auto text = [this, r](int c) {
            const QTableWidgetItem* item = lv1->item(r, c);
            return item ? S(item->text()) : std::string();
        };
        rows.push_back({text(0), text(1), text(2), text(3), text(4)});
    }
    return rows;
}

void TForm1::ShowMessageBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon) {
    ShowBox(text, caption, icon);
}

void TForm1::ShowBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon,
                     std::function<void()> done) {
    auto* box = new QMessageBox(icon == gptmend::BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                                Q(caption), Q(text), QMessageBox::Ok, nullptr);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("workerBox"));
    if (done) connect(box, &QObject::destroyed, box, [done = std::move(done)] { done(); });
    // Owned by no window, so it goes when the window does.
    connect(this, &QObject::destroyed, box, &QObject::deleteLater);
    box->show();
}
