/*
 * Turns the main window's clicks, key presses and paint events into actions, and applies to its
 * controls what worker threads send back. A start button reads the path box on the UI thread and
 * launches a worker that holds sink_; calls made through that sink arrive here as AppendLog,
 * AppendRow, ReadRows, ShowBox and the like. The list lv1 is the state both sides share: workers
 * and the user add rows, and the row boxes edit them. findGeneration_ marks which contents of the
 * list a late result belongs to. Closing is refused during a disk write; otherwise the search is
 * stopped before the sink is closed.
 */
#include "Unit1.h"

#include "Form1Design.h"
#include "Form1Shared.h"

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



// The typed characters that the row boxes take: digits, the full stop and backspace.
bool IsRowBoxCharacter(QChar key) {
    // Judges one character at a time, not the finished text, so "1..2" can still be typed. Whoever
    // reads a cell as a number has to check it again.
    return (key >= QLatin1Char('0') && key <= QLatin1Char('9')) || key == QLatin1Char('.') || key == QChar(8);
}

}  // namespace

using namespace form1;

void TForm1::FormCreate() {
    stat1Panel0->setText(QString::fromUtf8(form1::ReadyStatus));
    // The browser is docked and sent to the forum once the window has painted (paintEvent).

    StartTicker(stat1, stat1Panel0->width() + stat1Panel1->width() + 4);
}

void TForm1::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    // Starting the web engine takes a while: it starts once the window has painted itself.
    if (!browserStarted_) {
        // Set before the timer is queued, so that further paints ahead of StartBrowser() do not
        // queue a second start.
        browserStarted_ = true;
        QTimer::singleShot(0, this, &TForm1::StartBrowser);
    }
}

void TForm1::StartBrowser() {
    wb1 = MakeForumView(ts2, forumUrl_);
    // Placed before it is shown, so that the view does not first appear at its default position.
    DockControls();
    wb1->show();
    // The cast is unchecked: MakeForumView has to give the view a ForumPage as its page, or the
    // two connections below act on the wrong type.
    auto* page = static_cast<ForumPage*>(wb1->page());
    connect(page, &ForumPage::navigationStarting, this, &TForm1::wb1BeforeNavigate2);
    connect(page, &ForumPage::documentComplete, this, &TForm1::wb1DocumentComplete);
}

// --- the forum page and the ticker ---

void TForm1::wb1BeforeNavigate2(const QUrl& url) { LastNavigateURL = url.toString(); }

void TForm1::wb1DocumentComplete(const QUrl& url) {
    // Harvests only the document whose address equals the one recorded by wb1BeforeNavigate2, so a
    // completion for a navigation that another has since replaced is ignored. Whole strings are
    // compared: a different fragment is enough to count as another page.
    if (url.toString() != LastNavigateURL) return;
    Harvest();
}

void TForm1::Harvest() {
    HarvestPage(wb1->page(), this, [this] { emit harvestDone(); });
}

void TForm1::tmr1Timer() { TickerTick(); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // The docked controls are placed by code rather than by a layout, so each resize of a page has
    // to place them again.
    if (event->type() == QEvent::Resize && (watched == ts1 || watched == ts3 || watched == ts2)) DockControls();
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QPushButton*>(watched);
        // Return and Enter press the focused button as a click would. Auto-repeat is left out so
        // that holding the key down clicks once.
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
        // The key filters say whether to keep the character, while an event filter returns true to
        // swallow the event, hence the negation below: "7" is accepted and reaches the box, "a" is
        // refused and never does.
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
    // Has to happen while the window still exists: it releases the workers blocked on a call and
    // makes queued calls do nothing when their turn comes.
    sink_->Close();
    QMainWindow::closeEvent(event);
    // Message boxes from ShowBox have no parent, so one left open could otherwise keep the event
    // loop running after the main window has closed.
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
    // Comes before the list is cleared and before findGeneration_ is captured below, so that no
    // row of the old search lands among the dump's rows and the captured number is the current
    // one.
    StopFind();
    lv1->setRowCount(0);
    findUnread_.clear();  // the dump's rows come from no search
    findUnclaimed_.clear();
    const std::string path = PathBytes(edt1->text());
    // After the analysis, on its thread: the dump's entries as stored, handed to the rows it listed,
    // so that 写入磁盘… writes them with their types, GUIDs and numbers.
    const auto entries = [path, sink = sink_, generation = findGeneration_] {
        // Runs on the worker's thread, so it uses only its captured copies and never the window.
        // The rows stay empty when the file does not open, is not exactly ImageSize bytes long or
        // cannot be read in full.
        std::vector<gptmend::FoundPartition> rows;
        gptmend::File file = gptmend::File::OpenRead(path);
        if (file && file.Size() == gptmend::ImageSize) {
            std::vector<std::uint8_t> bytes(gptmend::ImageSize);
            if (file.ReadAt(0, bytes.data(), bytes.size())) rows = gptmend::DumpRows(bytes);
        }
        // Posted without waiting. The generation goes along so that the window can drop the
        // entries if the list has been given other contents in the meantime.
        sink->Post([generation, rows = std::move(rows)](TForm1& form) { form.AttachDumpEntries(generation, rows); });
    };
    gptmend::TThread::Start(std::make_unique<gptmend::Thsca>(sink_, path), entries);
    pgc1->setCurrentIndex(1);
}

void TForm1::btn3Click() {
    // The path is read here because controls may be touched on the UI thread only; the worker gets
    // its own copy.
    gptmend::TThread::Start(std::make_unique<gptmend::Tsave>(sink_, PathBytes(edt1->text())));
}

void TForm1::btn1Click() {
    gptmend::TThread::Start(
        std::make_unique<gptmend::TCRC>(sink_, gptmend::FixImagePath(PathBytes(edt1->text()))));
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
    // Numbered before the row is added: with three rows in the list the new one becomes 4.
    edt4->setText(QString::number(lv1->rowCount() + 1));
    AppendRow({S(edt4->text()), S(edt5->text()), S(edt2->text()), S(edt3->text()), std::string()});
    // Has to follow AppendRow, which creates the cell. The entry stored on the number cell is what
    // makes the row count as a basic data partition when rows are written.
    lv1->item(lv1->rowCount() - 1, 0)->setData(EntryRole, QVariant::fromValue(BasicDataEntry()));
}

void TForm1::MenuItem4Click() {
    QList<int> rows;
    for (const QModelIndex& index : lv1->selectionModel()->selectedRows()) rows << index.row();
    // Removed from the bottom up, since each removal shifts the rows below it: taking out row 1
    // first would turn row 3 into row 2, and the wrong row would go next.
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
    // Changes the first row whose number cell has the same text as edt4. Text is compared, not
    // value, so "04" does not find row 4. Only the three cells change; an entry stored on the
    // number cell stays with the row.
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

// --- what the workers do to the window ---

void TForm1::AppendLog(const std::string& text) {
    mmo1->appendPlainText(Q(text));
    // Scrolls to the newest line even if the user had scrolled up.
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
    // Copies the cells as text, so a worker can use the result off the UI thread. A missing cell
    // reads as an empty string, and an empty list gives an empty vector, not nullopt.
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
    // Closing the box deletes it, and deletion emits destroyed, which runs done. So done runs
    // however the box ends, be it the button, the Escape key or the window going; a worker waiting
    // on it would stay blocked otherwise.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("workerBox"));
    if (done) connect(box, &QObject::destroyed, box, [done = std::move(done)] { done(); });
    // Owned by no window, so it goes when the window does.
    connect(this, &QObject::destroyed, box, &QObject::deleteLater);
    box->show();
}
