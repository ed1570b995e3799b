// Drives the real main window as a user would: the path box, the buttons, the popup menu, typed keys,
// and the boxes that the workers open.

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QHeaderView>
#include <QContextMenuEvent>
#include <QWebEngineView>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

#include "workers/CRC32.h"
#include "DiskChooser.h"
#include "recover/Plan.h"
#include "WriteDialogs.h"
#include "TestApp.h"
#include "gpt/Layout.h"
#include "workers/Thread.h"
#include "gpt/Table.h"
#include "Unit1.h"
#include "gpt/Verify.h"
#include "WindowSink.h"

using namespace gptmend;

namespace {

// Builds a zero-filled dump in which entry i covers LBA 2048*(i+1) to 2048*(i+2)-1, so tests can
// work out each row from its number: i = 1 gives 4096 to 6143. A size other than ImageSize gives a
// dump without stored checksums, and below 1024 bytes nothing is written into it at all, so
// Image(1, 5) is five zero bytes.
QByteArray Image(int entries, int size = static_cast<int>(ImageSize)) {
    QByteArray image(size, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(image.data());
    if (size >= 1024) {
        std::copy_n("EFI PART", 8, bytes + 512);
        Store32(bytes + HeaderSizeOffset, 92);
    }
    // Entry i ends at byte 1024 + 128*(i+1), so the size test stops before an entry that would run
    // past a short buffer. At 17407 bytes entry 127 no longer fits, because it would end at 17408.
    for (int i = 0; i < entries && size >= 1024 + 128 * (i + 1); ++i) {
        std::uint8_t* e = bytes + EntryArrayOffset + i * EntrySize;
        const auto& type = (i == 0 ? ReservedEntryTemplate : BasicDataEntryTemplate).partitionTypeGUID;
        std::copy(type.begin(), type.end(), e);
        Store64(e + StartingLBAField, 2048u * (i + 1));
        Store64(e + EndingLBAField, 2048u * (i + 2) - 1);
        // The second name holds markup and Chinese text, so a test on that row also shows that
        // names reach the list literally and that UTF-16 units survive the trip.
        const std::u16string name = i == 1 ? u"<b>数据</b>" : u"part";
        for (std::size_t u = 0; u < name.size(); ++u) Store16(e + PartitionNameField + 2 * u, name[u]);
    }
    if (size == static_cast<int>(ImageSize)) {
        // An intact table: its stored checksums match, so the analysis has nothing to point out.
        Store64(bytes + HeaderOffset + EntriesLbaField, 2);
        Store32(bytes + HeaderOffset + EntryCountField, 128);
        Store32(bytes + HeaderOffset + EntrySizeField, 128);
        // The array checksum has to be stored before the header checksum is computed, because it
        // lies inside the 92 header bytes that the next line covers. Changing an entry after this
        // point would make both stored values wrong.
        Store32(bytes + PartitionEntryArrayCRC32Offset, CalcCRC32({bytes + EntryArrayOffset, EntryArraySize}));
        // The checksum is computed while its own field is still zero from the buffer's fill, which
        // is how the GPT header checksum is defined. Storing it twice would give a different,
        // wrong value.
        Store32(bytes + HeaderCRC32Offset, CalcCRC32({bytes + HeaderOffset, 92}));
    }
    return image;
}

// QVERIFY returns from this helper alone: a file that can't be opened marks the test as failed,
// but the caller runs on. The file is flushed and closed when the QFile goes out of scope, so a
// worker started afterwards reads the whole content.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that can't be opened and an empty one both come back as an empty array, so a test that
// needs the file to exist has to check its size or its content.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty lines are dropped, so an empty log gives an empty list and not one empty string. Callers
// that take the last line must check the size first.
QStringList LogLines(TForm1& form) {
    return form.mmo1->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Log lines with the time stamp shown as "[T]".
QStringList Unstamped(TForm1& form) {
    // Matches a bracket at the line's start that holds a word, a blank and more text. A line
    // without such a stamp is left as it is, and "[T]" itself has no blank and would not match
    // again.
    static const QRegularExpression stamp(QStringLiteral(R"(^\[[^ \]]+ [^\]]+\])"));
    QStringList lines = LogLines(form);
    for (QString& line : lines) line.replace(stamp, QStringLiteral("[T]"));
    return lines;
}

// Takes any visible message box, whatever its object name, unlike Boxes() in TestApp.h, which asks
// for "workerBox". Boxes opened directly by a button's handler are therefore counted too.
QList<QMessageBox*> WorkerBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes << box;
    return boxes;
}

// The visible top-level widget of type T, if any.
template <class T>
T* Shown() {
    // Walks the application's top-level widgets, so it also finds a dialog that was opened inside
    // a blocking call, as long as the caller runs from that call's event loop. Hidden dialogs that
    // still exist are passed over.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

// Puts icon, title and text in one string so a single comparison checks the three, for example
// "error 内容为空: 修改内容为空无法增加". Any icon other than Critical reads as "info".
QString BoxSummary(QMessageBox* box) {
    return (box->icon() == QMessageBox::Critical ? QStringLiteral("error ") : QStringLiteral("info ")) +
           box->windowTitle() + QStringLiteral(": ") + box->text();
}

// Makes a 64 MiB disk image at path with a GPT of three partitions: Linux (boot), basic data
// (DATA) and Linux swap, each with the unique GUID given here.
const char* const DiskGuids[] = {"0B7E9A2C-3F61-4C55-9A1D-1E0C5E1B2A01", "5D2C1B9E-6A70-4F3B-8C2D-2F1E0D3C4B02",
                                 "9E8D7C6B-5A49-4837-A625-3F2E1D0C9B03"};
// The sizes follow from the sectors: 2048 to 18431 is 16384 sectors or 8 MiB, 18432 to 92159 is 36
// MiB and 92160 to 100351 is 4 MiB. The image has 131072 sectors, so the backup header lies in
// sector 131071. The third partition gets no name, which several tests rely on. The commands are
// chained with &&, so false means that some step failed.
bool MakeGptDisk(const QString& path) {
    const QString command = QStringLiteral(
        "rm -f '%1' && truncate -s 64M '%1' && sgdisk -n 1:2048:18431 -t 1:8300 -u 1:%2 -c 1:boot "
        "-n 2:18432:92159 -t 2:0700 -u 2:%3 -c 2:DATA -n 3:92160:100351 -t 3:8200 -u 3:%4 '%1' >/dev/null")
                                .arg(path, DiskGuids[0], DiskGuids[1], DiskGuids[2]);
    return std::system(command.toLocal8Bit().constData()) == 0;
}

// Runs act on the visible top-level T as soon as there is one (a dialog that a later call opens).
template <class T>
void WhenShown(std::function<void(T*)> act) {
    // Polls every 50 ms. It has to be set up before the call that opens the dialog: a modal dialog
    // keeps that call from returning, and the timer then fires from the dialog's own event loop.
    // It stays armed until such a widget appears, so callers set it only where they expect one.
    auto* timer = new QTimer;
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* t = qobject_cast<T*>(w);
            if (!t || !t->isVisible()) continue;
            // Stopped before act runs, because act may click a button that runs another event
            // loop, and a live timer would then call act a second time on the same dialog.
            timer->stop();
            timer->deleteLater();
            act(t);
            return;
        }
    });
    timer->start();
}

// Returns standard output alone; the exit code and standard error are not passed on. A command
// that fails or can't start usually shows as missing text, so callers look for a phrase that
// success prints.
QString Run(const QString& command) {
    QProcess shell;
    shell.start("sh", {"-c", command});
    shell.waitForFinished(30000);
    return QString::fromUtf8(shell.readAllStandardOutput());
}

// A cell without an item counts as empty, so each row has as many fields as the list has columns:
// a row added by hand reads "1|100|200|0|", with the empty name after the last bar. It is also
// used on the tables inside the confirmation dialogs.
QStringList RowTexts(QTableWidget* list) {
    QStringList rows;
    for (int r = 0; r < list->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < list->columnCount(); ++c) cells << (list->item(r, c) ? list->item(r, c)->text() : "");
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

}  // namespace

// Each test function, and each of its data rows, gets a new window from init() and gives it back
// in cleanup(). The window's work runs on worker threads that report to the UI thread, so a test
// starts something with a click, lets the event loop run in a QTRY macro or in Settle(), and then
// compares the list, the log and the boxes. Dialogs that block their caller are answered by timers
// armed beforehand, through WhenShown or ChooseImage.
class Unit1Test : public QObject {
    Q_OBJECT

private:
    // Shared by all the test functions and removed with the test object. Files made by one test
    // are still there for the next, which is why tests remove the undo files and images whose
    // presence would change their result.
    QTemporaryDir dir;
    // Held by pointer because a widget can't be built before QApplication exists, and this object
    // is made earlier, in main().
    std::unique_ptr<TForm1> form;
    QString path;

    // Closes every open box, then waits until no worker runs.
    void Settle() {
        // Loops because closing a box can let its worker go on and open another one. A round
        // closes what is open, runs the event loop for 10 ms, and ends the wait when no worker and
        // no box is left. After 50 rounds, about half a second of waiting, the test is marked as
        // failed.
        for (int round = 0; round < 50; ++round) {
            for (QMessageBox* box : WorkerBoxes()) box->close();
            QTest::qWait(10);
            if (TThread::Running() == 0 && WorkerBoxes().isEmpty()) return;
        }
        QFAIL("workers did not finish");
    }
    // Returns null when no box came within five seconds, so callers check the pointer with QVERIFY
    // before they use it. The box is left open, and a worker waiting on it stays blocked until the
    // caller closes it.
    QMessageBox* WaitForBox() {
        QMessageBox* found = nullptr;
        // QTRY_VERIFY_WITH_TIMEOUT contains a bare return on failure, which does not compile in a
        // function that returns a pointer. The lambda gives it a void function to return from.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!WorkerBoxes().isEmpty(), 5000); }();
        if (!WorkerBoxes().isEmpty()) found = WorkerBoxes().constFirst();
        return found;
    }
    // Waits for a worker's box, checks what it says, closes it, and waits for the workers to end.
    void CloseBoxSaying(const QString& summary) {
        // When the text differs, QCOMPARE returns with the box still open; the Settle() in
        // cleanup() then closes it, so the waiting worker does not reach into the next test.
        // Waiting for Running() to reach 0 also means a box that a worker opens afterwards would
        // make this time out.
        QMessageBox* box = WaitForBox();
        QVERIFY(box);
        QCOMPARE(BoxSummary(box), summary);
        box->close();
        QTRY_COMPARE(TThread::Running(), 0);
    }
    // Drives a whole analysis: writes the image to path, puts that path in the box, clicks btn2
    // and waits for the end. It suits only images that analyse without a box, since nothing here
    // would close one.
    void Analyse(const QByteArray& image) {
        WriteFile(path, image);
        form->edt1->setText(path);
        QTest::mouseClick(form->btn2, Qt::LeftButton);
        // The size is tested first because constLast() needs a list that is not empty. In a second
        // analysis of one test the log may still end with the earlier run's line, and then the
        // wait for Running() below is the one that holds the test back.
        QTRY_COMPARE(LogLines(*form).size() > 0 && LogLines(*form).constLast().endsWith("分析完毕!"), true);
        QTRY_COMPARE(TThread::Running(), 0);
    }
    // Answers the disk chooser that action opens: the image typed into its file dialog, then look
    // (if given) at the chooser, then its OK button (or Cancel when accept is false).
    void ChooseImage(const QString& image, const std::function<void()>& action,
                     const std::function<void(DiskChooser*)>& look = {}, bool accept = true) {
        // Stays false when the chooser never opened or a check inside the timer failed, since
        // QVERIFY there leaves the lambda and not this method. The timers hold references to this
        // call's variables, so action must not return before the chooser has been answered.
        bool answered = false;
        QTimer::singleShot(100, [&] {
            auto* chooser = Shown<DiskChooser>();
            QVERIFY(chooser);
            if (!image.isEmpty()) {
                // Armed before the click on imageButton, because that click opens the file dialog
                // and does not return until the dialog is closed. The check of ChosenPath() after
                // the click therefore already sees the typed file.
                QTimer::singleShot(100, [&] {
                    auto* dialog = Shown<QFileDialog>();
                    QVERIFY(dialog);
                    QCOMPARE(dialog->windowTitle(), QString("选择磁盘镜像文件"));
                    // "fileNameEdit" is the object name of the line edit in Qt's own file dialog.
                    // The native dialog of a desktop has no such child, and the check below would
                    // fail there.
                    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                    QVERIFY(name);
                    name->setText(image);
                    QTest::keyClick(name, Qt::Key_Return);
                });
                QTest::mouseClick(chooser->imageButton, Qt::LeftButton);
                QCOMPARE(chooser->ChosenPath(), image);
            }
            // Called after the image was chosen and before the button is pressed, so a caller can
            // read the chooser's rows or tick its boxes while it is still open.
            if (look) look(chooser);
            QTest::mouseClick(chooser->buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel),
                              Qt::LeftButton);
            answered = true;
        });
        action();
        QVERIFY(answered);
    }
    // The arguments go in the order start, end, attributes, while the boxes are edt5, edt2 and
    // edt3. setText passes by the key filters, so values that can't be typed, such as "A", can be
    // set here. The number box edt4 is left to the caller.
    void TypeRow(const QString& first, const QString& last, const QString& attributes) {
        form->edt5->setText(first);
        form->edt2->setText(last);
        form->edt3->setText(attributes);
    }

private slots:
    // Runs before each test function and again before each data row. The old image and its "-Fix"
    // neighbour are removed, since some tests check that the second one was not written.
    void init() {
        form = std::make_unique<TForm1>(QUrl());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        path = dir.filePath(QStringLiteral("disk.img"));
        QFile::remove(path);
        QFile::remove(path + "-Fix");
    }
    void cleanup() {
        // The workers have to end before the window is destroyed. cleanup() also runs after a
        // failed check, so this is where boxes left open by an early return are closed and their
        // workers released.
        Settle();
        form.reset();
    }

    // Looks at the window as init() leaves it, before any click, so the values here are the
    // starting state that the other tests build on: an empty list, an empty log, page 0 and a
    // gauge from 0 to 100.
    void startsAsDesigned() {
        QCOMPARE(form->windowTitle(), QString("GPT分区表修复工具"));
        QCOMPARE(form->pgc1->currentIndex(), 0);
        QCOMPARE(form->edt1->text(), QString("双击打开GPT0-33号扇区镜像"));
        QVERIFY(form->edt1->isReadOnly());
        QCOMPARE(form->stat1Panel0->text(), QString("就绪"));
        QVERIFY(form->stat1Panel1->text().startsWith("gptmend "));
        QCOMPARE(form->g1->minimum(), 0);
        QCOMPARE(form->g1->maximum(), 100);
        QCOMPARE(form->g1->text(), QString("0%"));
        QVERIFY(form->mmo1->toPlainText().isEmpty());
        QCOMPARE(form->lv1->rowCount(), 0);
        QVERIFY(form->tmr1->isActive());
        QCOMPARE(form->tmr1->interval(), 3000);
        QCOMPARE(form->MenuItem1->text(), QString("显示所选内容"));
        QStringList tabs;
        for (int i = 0; i < form->pgc1->count(); ++i) tabs << form->pgc1->tabText(i);
        QCOMPARE(tabs, (QStringList{"程序部分", "GPT分区表", "论坛"}));
        QStringList headers;
        QList<int> widths;
        for (int c = 0; c < form->lv1->columnCount(); ++c) {
            headers << form->lv1->horizontalHeaderItem(c)->text();
            widths << form->lv1->columnWidth(c);
        }
        QCOMPARE(headers, (QStringList{"分区编号", "起始LBA", "结束LBA", "属性Bits", "分区名称"}));
        QCOMPARE(widths, (QList<int>{60, 90, 90, 180, 200}));
        // The window can be minimised but not maximised, which goes with the exact size checked
        // below and the fixed places of the controls.
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
        QCOMPARE(form->size(), QSize(875, 647));
        for (QLineEdit* box : {form->edt2, form->edt3, form->edt4, form->edt5}) QVERIFY(box->text().isEmpty());
        QVERIFY(form->edt4->isReadOnly());
    }

    // Each row names a control with its position and size in its parent, and the text it shows at
    // the start. Controls that show no text of the kinds checked, such as the log, the gauge and
    // the list, have an empty string.
    void controlsArePlacedAsDesigned_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QRect>("placement");
        QTest::addColumn<QString>("text");
        // Docked controls: their width is the page's (w), their height or bottom edge the page's (h);
        // see dockedControlsFollowTheirPage.
        QTest::newRow("grp1") << "grp1" << QRect(0, 0, -1, 113) << "设置区";
        QTest::newRow("lbl1") << "lbl1" << QRect(16, 32, 82, 13) << "GPT文件路径：";
        QTest::newRow("edt1") << "edt1" << QRect(96, 22, 745, 28) << "双击打开GPT0-33号扇区镜像";
        QTest::newRow("btn2") << "btn2" << QRect(160, 56, 193, 43) << "分析内容";
        QTest::newRow("btn1") << "btn1" << QRect(530, 56, 193, 43) << "生成CRC32校验";
        QTest::newRow("grp2") << "grp2" << QRect(0, 113, -1, -1) << "日志";
        QTest::newRow("mmo1") << "mmo1" << QRect(2, 15, -1, -1) << "";
        QTest::newRow("g1") << "g1" << QRect(0, -1, -1, 32) << "";
        QTest::newRow("grp3") << "grp3" << QRect(0, 0, -1, -1) << "分析结果";
        QTest::newRow("lv1") << "lv1" << QRect(2, 15, -1, -1) << "";
        QTest::newRow("grp4") << "grp4" << QRect(0, -1, -1, 76) << "修改或增加";
        QTest::newRow("lbl4") << "lbl4" << QRect(8, 20, 60, 13) << "分区编号：";
        QTest::newRow("edt4") << "edt4" << QRect(72, 16, 121, 21) << "";
        QTest::newRow("lbl3") << "lbl3" << QRect(208, 20, 53, 13) << "属性Bits：";
        QTest::newRow("edt3") << "edt3" << QRect(272, 16, 121, 21) << "";
        QTest::newRow("lbl5") << "lbl5" << QRect(8, 44, 56, 13) << "起始LBA：";
        QTest::newRow("edt5") << "edt5" << QRect(72, 40, 121, 21) << "";
        QTest::newRow("lbl2") << "lbl2" << QRect(208, 44, 56, 13) << "结束LBA：";
        QTest::newRow("edt2") << "edt2" << QRect(272, 40, 121, 21) << "";
        QTest::newRow("btn4") << "btn4" << QRect(424, 24, 89, 25) << "增加";
        QTest::newRow("btn5") << "btn5" << QRect(536, 24, 89, 25) << "修改";
        QTest::newRow("btn3") << "btn3" << QRect(648, 24, 89, 25) << "保存";
    }
    void controlsArePlacedAsDesigned() {
        QFETCH(QString, control);
        QFETCH(QRect, placement);
        QFETCH(QString, text);
        // The data rows hold names and not pointers because Qt Test calls the _data function
        // before init(), when no window exists. A name missing from this map makes at() throw, so
        // a new data row needs an entry here too.
        const std::map<QString, QWidget*> controls{
            {"grp1", form->grp1}, {"lbl1", form->lbl1}, {"edt1", form->edt1}, {"btn2", form->btn2},
            {"btn1", form->btn1}, {"grp2", form->grp2}, {"mmo1", form->mmo1}, {"g1", form->g1},
            {"grp3", form->grp3}, {"lv1", form->lv1},   {"grp4", form->grp4}, {"lbl4", form->lbl4},
            {"edt4", form->edt4}, {"lbl3", form->lbl3}, {"edt3", form->edt3}, {"lbl5", form->lbl5},
            {"edt5", form->edt5}, {"lbl2", form->lbl2}, {"edt2", form->edt2}, {"btn4", form->btn4},
            {"btn5", form->btn5}, {"btn3", form->btn3}};
        QWidget* w = controls.at(control);
        // -1 stands for what the page decides: checked in dockedControlsFollowTheirPage.
        if (placement.x() >= 0) QCOMPARE(w->x(), placement.x());
        if (placement.y() >= 0) QCOMPARE(w->y(), placement.y());
        if (placement.width() >= 0) QCOMPARE(w->width(), placement.width());
        if (placement.height() >= 0) QCOMPARE(w->height(), placement.height());
        // Stays empty for a widget that is none of the four kinds below, which is what the rows
        // for mmo1, g1 and lv1 expect.
        QString shown;
        if (auto* g = qobject_cast<QGroupBox*>(w)) shown = g->title();
        if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) shown = e->text();
        if (auto* b = qobject_cast<QPushButton*>(w)) shown = b->text();
        QCOMPARE(shown, text);
    }

    // A control docked to an edge fills its page's width and touches that edge; one that fills the
    // rest of its page or group touches every edge left to it.
    void dockedControlsFollowTheirPage() {
        // Two sizes are tried because one alone could be met by fixed coordinates. The expected
        // places are worked out from the page's real size after each change and not from the size
        // set here, since the tab bar and the frame take some of it.
        for (const QSize size : {QSize(873, 617), QSize(1000, 700)}) {
            form->pgc1->setFixedSize(size);
            QTest::qWait(20);
            const QSize p0 = form->ts1->size();
            QVERIFY(p0.width() > 865);
            QCOMPARE(form->grp1->geometry(), QRect(0, 0, p0.width(), 113));
            QCOMPARE(form->g1->geometry(), QRect(0, p0.height() - 32, p0.width(), 32));
            // 145 is the 113 of grp1 above plus the 32 of the gauge below. On a page 600 high grp2
            // would be 455 high.
            QCOMPARE(form->grp2->geometry(), QRect(0, 113, p0.width(), p0.height() - 145));
            // The log keeps 2 pixels at the left, right and bottom and 15 at the top, where the
            // group's caption stands: 4 off the width and 17 off the height.
            QCOMPARE(form->mmo1->geometry(), QRect(2, 15, p0.width() - 4, p0.height() - 145 - 17));
            const QSize p1 = form->ts3->size();
            QCOMPARE(form->grp3->geometry(), QRect(0, 0, p1.width(), p1.height() - 76));
            QCOMPARE(form->grp4->geometry(), QRect(0, p1.height() - 76, p1.width(), 76));
            QCOMPARE(form->lv1->geometry(), QRect(2, 15, p1.width() - 4, p1.height() - 76 - 17));
            // Waited for because wb1 need not exist as soon as the window is shown. Its width
            // follows the page while its height is 589 at both sizes.
            QTRY_VERIFY(form->wb1);
            QCOMPARE(form->wb1->geometry(), QRect(0, 0, form->ts2->width(), 589));
        }
    }

    // Tab leaves the list for the editing boxes, and the log; Return and Enter press the focused
    // button; a right click on the list's captions opens the list's menu.
    void keyboardAndMouseReachEveryControl() {
        // The analysis gives the list rows, so there is a current cell from which Tab could move
        // to the next one. That is the table widget's usual behaviour, and the test shows that it
        // does not happen here.
        Analyse(Image(3));
        form->activateWindow();
        // Focus belongs to the active window: until the window system has activated this one,
        // QApplication::focusWidget() may be null and the comparisons below would fail.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->lv1->setFocus();
        form->lv1->setCurrentCell(0, 1);
        QTest::keyClick(form->lv1, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->edt5);
        QTest::keyClick(form->edt5, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), form->lv1);

        form->pgc1->setCurrentIndex(0);
        form->mmo1->setFocus();
        // The text is compared before and after because a plain text edit normally inserts a tab
        // character; the key has to move the focus and leave the log unchanged.
        const QString log = form->mmo1->toPlainText();
        QTest::keyClick(form->mmo1, Qt::Key_Tab);
        QCOMPARE(form->mmo1->toPlainText(), log);
        QVERIFY(QApplication::focusWidget() != form->mmo1);

        form->pgc1->setCurrentIndex(1);
        // The editing boxes are empty, so a press of btn4 shows its refusal box. That box proves
        // that the key reached the button's handler, and it is closed before the second key is
        // tried.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            form->btn4->setFocus();
            QTest::keyClick(form->btn4, key);
            QMessageBox* box = WaitForBox();
            QVERIFY(box);
            QCOMPARE(BoxSummary(box), QString("error 内容为空: 修改内容为空无法增加"));
            box->close();
        }

        // The cells and the captions are drawn by two different viewports, each receiving its own
        // events, so a menu connected for one does not by itself open on the other.
        for (QWidget* where : {form->lv1->viewport(), form->lv1->horizontalHeader()->viewport()}) {
            QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(10, 5), where->mapToGlobal(QPoint(10, 5)));
            QApplication::sendEvent(where, &menu);
            QTRY_VERIFY(form->pm1->isVisible());
            form->pm1->close();
        }
    }

    // What the window system is asked to show as each caption (X11's _NET_WM_NAME): exactly the
    // text given. Runs where the window is on X11 (the test registered to run under Xvfb).
    void captionsAsTheWindowSystemShowsThem() {
        // The property is read from outside by xprop, which works only with an X11 window. On
        // another platform, or without the tool, the test is skipped and does not count as failed.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs X11 (xcb)");
        if (std::system("command -v xprop >/dev/null") != 0) QSKIP("xprop (package x11-utils) is not installed");
        const auto shownName = [](QWidget* w) {
            QProcess xprop;
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w->winId()), QStringLiteral("_NET_WM_NAME")});
            xprop.waitForFinished(5000);
            return QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        };
        // Retried because the title travels to the X server and back through another process, so
        // the first answer may come before the property is set.
        QTRY_COMPARE(shownName(form.get()), QString("_NET_WM_NAME(UTF8_STRING) = \"GPT分区表修复工具\""));
        form->ShowBox("请打开要生成的GPT分区0-34号扇区镜像", "路径错误", BoxIcon::Error);
        QMessageBox* box = WaitForBox();
        QVERIFY(box);
        QTRY_COMPARE(shownName(box), QString("_NET_WM_NAME(UTF8_STRING) = \"路径错误\""));
        box->close();
        QString dialogName;
        // Armed before the menu item is triggered, since the chooser holds up that call until it
        // is closed. The name is read while the dialog is open and compared after reject() has let
        // the call return.
        QTimer::singleShot(300, [&] {
            auto* dialog = Shown<DiskChooser>();
            QVERIFY(dialog);
            dialogName = shownName(dialog) + " / " + dialog->windowTitle();
            dialog->reject();
        });
        form->MenuItem2->trigger();
        QCOMPARE(dialogName, QString("_NET_WM_NAME(UTF8_STRING) = \"选择要搜索的磁盘\" / 选择要搜索的磁盘"));
    }

    // Follows the focus chain and not real key presses, so it checks the order without needing an
    // active window. Widgets that Tab can't reach, such as labels, are stepped over and don't
    // count as a step.
    void focusMovesInTheDesignedOrder() {
        const auto order = [](QWidget* from, int steps) {
            QList<QWidget*> seen;
            for (QWidget* w = from; steps-- > 0;) {
                do w = w->nextInFocusChain();
                while (!(w->focusPolicy() & Qt::TabFocus));
                seen << w;
            }
            return seen;
        };
        QCOMPARE(order(form->edt1, 2), (QList<QWidget*>{form->btn2, form->btn1}));
        // edt4 comes last although it stands first on the page: it is read-only, so the order
        // starts with the boxes the user fills in.
        QCOMPARE(order(form->edt5, 6),
                 (QList<QWidget*>{form->edt2, form->edt3, form->btn4, form->btn5, form->btn3, form->edt4}));
    }

    // Each panel starts where the one before ends: 0 + 100 gives 100, and 100 + 200 gives 300. A
    // gap or a margin between them would shift the later positions.
    void statusPanelsSitSideBySide() {
        QCOMPARE(form->stat1Panel0->geometry().x(), 0);
        QCOMPARE(form->stat1Panel0->width(), 100);
        QCOMPARE(form->stat1Panel1->geometry().x(), 100);
        QCOMPARE(form->stat1Panel1->width(), 200);
        QCOMPARE(form->stat1Panel2->geometry().x(), 300);
        QCOMPARE(form->stat1Panel2->width(), 50);
        QCOMPARE(form->stat1->height(), 28);
    }

    // The text is the share of the range, rounded down: 64 of 127 is 50.4 and shows "50%", 1 of
    // 127 is 0.8 and shows "0%". A position outside the range is held at its nearer end, so 50 in
    // 0 to 10 becomes 10. A range from 7 to 7 has no share to compute and shows "0%".
    void gaugeShowsTheShareDone_data() {
        QTest::addColumn<int>("minimum");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("held");
        QTest::newRow("start") << 0 << 127 << 0 << "0%" << 0;
        QTest::newRow("end") << 0 << 127 << 127 << "100%" << 127;
        QTest::newRow("rounded down") << 0 << 127 << 1 << "0%" << 1;
        QTest::newRow("middle") << 0 << 127 << 64 << "50%" << 64;
        QTest::newRow("above the maximum") << 0 << 10 << 50 << "100%" << 10;
        QTest::newRow("below the minimum") << 5 << 10 << 1 << "0%" << 5;
        QTest::newRow("empty range") << 7 << 7 << 7 << "0%" << 7;
    }
    void gaugeShowsTheShareDone() {
        QFETCH(int, minimum);
        QFETCH(int, maximum);
        QFETCH(int, position);
        QFETCH(QString, text);
        QFETCH(int, held);
        form->SetGaugeMax(maximum);
        form->SetGaugeMin(minimum);
        // Set after both ends, because the position is held within the range known at that moment.
        // Set before them, it would be judged against the window's starting range of 0 to 100.
        form->SetGaugeProgress(position);
        QCOMPARE(form->g1->text(), text);
        QCOMPARE(form->g1->value(), held);
    }

    // A position already set must follow a range that shrinks: 90 in 0 to 100 becomes 40 when the
    // maximum drops to 40, and the text is worked out anew as 40 of 40.
    void gaugeMaximumLowersThePosition() {
        form->SetGaugeProgress(90);
        form->SetGaugeMax(40);
        QCOMPARE(form->g1->value(), 40);
        QCOMPARE(form->g1->text(), QString("100%"));
    }

    void analysisListsTheRowsAndReportsEveryStep() {
        Analyse(Image(3));
        QCOMPARE(form->pgc1->currentIndex(), 1);
        // The log is compared whole, so an extra line, a missing one or a changed order fails the
        // test. 17408 is the full length of 34 sectors of 512 bytes.
        QCOMPARE(Unstamped(*form), (QStringList{"[T]文件路径：" + path, "[T]文件长度：17408", "[T]开始分析......",
                                                "[T]分析完毕!"}));
        QCOMPARE(RowTexts(form->lv1),
                 (QStringList{"1|2048|4095|0000000000000000|part", "2|4096|6143|0000000000000000|<b>数据</b>",
                              "3|6144|8191|0000000000000000|part"}));
        QCOMPARE(form->stat1Panel0->text(), QString("就绪"));
        QCOMPARE(form->g1->minimum(), 0);
        // The gauge runs over entry indexes, 0 to 127 for 128 entries, so its end is 127 although
        // the image holds three partitions.
        QCOMPARE(form->g1->maximum(), 127);
        QCOMPARE(form->g1->value(), 127);  // every entry examined, holes or not
        QCOMPARE(form->g1->text(), QString("100%"));
        // A new analysis empties the list first.
        Analyse(Image(1));
        // One row and not four: the three rows of the first image are gone before the new one is
        // added.
        QCOMPARE(form->lv1->rowCount(), 1);
    }

    void analysisOfTheWrongLengthShowsAnOpenBox() {
        // One byte short of 17408. It shows that the length has to match exactly and that a nearly
        // complete dump is not analysed.
        WriteFile(path, Image(1, 17407));
        form->edt1->setText(path);
        QTest::mouseClick(form->btn2, Qt::LeftButton);
        QMessageBox* box = WaitForBox();
        QVERIFY(box);
        QCOMPARE(BoxSummary(box), QString("error 长度错误: 请打开要生成的GPT分区0-34号扇区镜像"));
        // Plain text, so a path or a name that looks like markup is shown as it is and not
        // interpreted.
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QVERIFY(!box->parentWidget());
        QVERIFY(!box->isModal());
        // The window stays usable while the worker waits on the box.
        QVERIFY(form->isEnabled());
        // Three of the four editing boxes stay empty, so the click on btn4 is refused with a box
        // of its own while the worker's box is still open. Two boxes at once show that the first
        // does not block the window.
        form->edt5->setText("12");
        QTest::mouseClick(form->btn4, Qt::LeftButton);
        QVERIFY(WorkerBoxes().size() == 2);  // the add's own empty-field box
        // The worker counts as running until its box is closed: it waits for the user's answer
        // before it ends. After close() the count falls to 0, and the log is still empty because
        // the length is checked before anything is reported.
        QCOMPARE(TThread::Running(), 1);
        box->close();
        QTRY_COMPARE(TThread::Running(), 0);
        QVERIFY(form->mmo1->toPlainText().isEmpty());
    }

    void unopenablePathGivesNoOutput() {
        QTest::mouseClick(form->btn2, Qt::LeftButton);  // the prompt text as a path
        // The page changes on the click itself, before the worker has found out whether the path
        // can be opened.
        QCOMPARE(form->pgc1->currentIndex(), 1);
        QTRY_COMPARE(TThread::Running(), 0);
        QTest::mouseClick(form->btn1, Qt::LeftButton);  // no FixImage yet
        QTRY_COMPARE(TThread::Running(), 0);
        QVERIFY(form->mmo1->toPlainText().isEmpty());
        // A path that can't be opened ends both workers silently: no log line, no box, and the
        // status text is "就绪" again. This differs from a file of the wrong length, which does get
        // a box.
        QVERIFY(WorkerBoxes().isEmpty());
        QCOMPARE(form->stat1Panel0->text(), QString("就绪"));
    }

    // Rows with an empty box text expect the worker to end without output, except the last one,
    // whose name is unusual but whose image is good. The test tells that row apart by the blank in
    // its name.
    void badPathsEndAsTheyShould_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("box");  // the analysis's box, or empty for no output at all
        QTest::newRow("folder") << "folder" << "";
        QTest::newRow("fifo") << "fifo" << "";
        QTest::newRow("device") << "/dev/zero" << "";
        QTest::newRow("link loop") << "loop" << "";
        QTest::newRow("empty file") << "empty.img" << "error 长度错误: 请打开要生成的GPT分区0-34号扇区镜像";
        QTest::newRow("blanks and a line break") << "my\ndisk 1.img" << "";
    }
    void badPathsEndAsTheyShould() {
        QFETCH(QString, name);
        QFETCH(QString, box);
        // The special files are made again for each data row in the shared folder. From the second
        // row on they already exist, these calls fail, and their results are not looked at.
        QDir(dir.path()).mkdir("folder");
        ::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600);
        // A symbolic link to itself, so resolving it never reaches a file and opening it fails
        // with an error.
        QFile::link(dir.filePath("loop"), dir.filePath("loop"));
        WriteFile(dir.filePath("empty.img"), {});
        WriteFile(dir.filePath("my\ndisk 1.img"), Image(2));
        form->edt1->setText(name.startsWith('/') ? name : dir.filePath(name));
        QTest::mouseClick(form->btn2, Qt::LeftButton);
        if (!box.isEmpty()) CloseBoxSaying(box);
        // Also guards against blocking: opening a FIFO without a writer for plain reading would
        // hang, and /dev/zero has no end. A worker caught in either would still be counted here
        // when the wait runs out.
        QTRY_COMPARE(TThread::Running(), 0);
        QVERIFY(WorkerBoxes().isEmpty());
        if (name.contains(' ')) {
            QCOMPARE(form->lv1->rowCount(), 2);  // a name like any other
        } else {
            QVERIFY(form->mmo1->toPlainText().isEmpty());
        }
    }

    // Two steps share one file. btn3 writes the list's rows to path + "-Fix", then btn1 computes
    // the checksums of that file and stores them in it. Pressing btn1 first would find no file to
    // work on, as unopenablePathGivesNoOutput shows.
    void saveAndChecksumsWriteAValidFixImage() {
        Analyse(Image(2));
        form->mmo1->clear();
        // Changes the cell directly, as editing in place would. The value is looked for in the
        // written image below, which proves that the save reads the list and does not copy the
        // analysed dump.
        form->lv1->item(1, 2)->setText("99999");  // as after a correction
        QTest::mouseClick(form->btn3, Qt::LeftButton);
        CloseBoxSaying("info 写入成功: 写入文件成功！");
        QCOMPARE(Unstamped(*form), (QStringList{"[T]文件路径为：" + path + "-Fix", "[T]准备写入......",
                                                "[T]写入成功:-)"}));

        form->mmo1->clear();
        QTest::mouseClick(form->btn1, Qt::LeftButton);
        QTRY_COMPARE(TThread::Running(), 0);
        const QByteArray fix = ReadFile(path + "-Fix");
        QCOMPARE(fix.size(), static_cast<int>(ImageSize));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(fix.constData());
        // Computed here from the entries found in the file, and then compared with the value
        // stored in its header and with the one logged. The three agree only when btn1 worked on
        // the content that btn3 had written.
        const std::uint32_t arrayCrc = CalcCRC32({bytes + EntryArrayOffset, EntryArraySize});
        QCOMPARE(Load32(bytes + PartitionEntryArrayCRC32Offset), arrayCrc);
        // The second entry starts one EntrySize after the array's start, so this reads the ending
        // LBA of list row 1, the one changed above.
        QCOMPARE(static_cast<std::int64_t>(Load64(bytes + EntryArrayOffset + EntrySize + EndingLBAField)), 99999);
        const QStringList lines = LogLines(*form);
        QCOMPARE(lines.size(), 6);
        // These lines are compared without removing a stamp: the checksum step writes them bare
        // and with an ASCII colon, while the save's lines above carry a stamp and a full-width
        // colon.
        QCOMPARE(lines[0], "文件路径:" + path + "-Fix");
        QCOMPARE(lines[2], "分区表CRC32值:" + QString::fromStdString(Crc32Text(arrayCrc)));
        QVERIFY(lines[3].startsWith("表头CRC32值:"));
        QCOMPARE(lines[5], QString("写入成功！"));
    }

    void badRowGivesTheWriteErrorBox() {
        Analyse(Image(1));
        form->mmo1->clear();
        // "1.5" passes the key filters and the add, which ask only that the boxes are not empty.
        // The number is checked when the list is saved, and there it is refused.
        TypeRow("1.5", "20", "0");
        QTest::mouseClick(form->btn4, Qt::LeftButton);
        QTest::mouseClick(form->btn3, Qt::LeftButton);
        CloseBoxSaying("error 写入错误: 写入文件错误");
        QCOMPARE(Unstamped(*form).constLast(), QString("[T]写入失败:-("));
        // A single bad row stops the whole save. The good first row is not written on its own, and
        // no partly written file is left beside the image.
        QVERIFY(!QFile::exists(path + "-Fix"));
    }

    void showSelectedCopiesTheUppermostSelectedRow() {
        Analyse(Image(5));
        form->MenuItem1->trigger();  // nothing selected
        QVERIFY(form->edt5->text().isEmpty() && form->edt4->text().isEmpty());
        // The lower row is selected first and the upper one second, without the mouse, so the
        // result depends on the row's place in the list. Index 1 is the partition 4096 to 6143
        // with number 2.
        form->lv1->selectionModel()->select(form->lv1->model()->index(4, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        form->lv1->selectionModel()->select(form->lv1->model()->index(1, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        form->MenuItem1->trigger();
        QCOMPARE(form->edt5->text(), QString("4096"));
        QCOMPARE(form->edt2->text(), QString("6143"));
        QCOMPARE(form->edt3->text(), QString("0000000000000000"));
        QCOMPARE(form->edt4->text(), QString("2"));
    }

    void popupMenuOpensOnTheList() {
        form->pgc1->setCurrentIndex(1);
        // Armed first so that it fires whether opening the menu blocks until it is closed or
        // returns at once; in the second case the wait of 100 ms below gives it the time to run.
        QTimer::singleShot(50, [this] {
            QVERIFY(form->pm1->isVisible());
            form->pm1->close();
        });
        emit form->lv1->customContextMenuRequested(QPoint(10, 10));
        QTest::qWait(100);
    }

    void addAppendsNumberedRows() {
        TypeRow("100", "200", "0");
        // A number already standing in edt4 is ignored by the add: the rows get 1 and 2 from their
        // place in the list, and edt4 then shows the number given last. The attribute "0" is kept
        // as typed, not padded to 16 digits as an analysed row's is.
        form->edt4->setText("9");
        QTest::mouseClick(form->btn4, Qt::LeftButton);
        QTest::mouseClick(form->btn4, Qt::LeftButton);
        QCOMPARE(RowTexts(form->lv1), (QStringList{"1|100|200|0|", "2|100|200|0|"}));
        QCOMPARE(form->edt4->text(), QString("2"));
        QVERIFY(WorkerBoxes().isEmpty());
    }

    // The add needs three boxes and the modification four, because only the modification looks up
    // a row by the number in edt4. Each row empties one box, and the refusal's text tells the two
    // buttons apart.
    void emptyBoxesAreRefused_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("emptied");
        QTest::addColumn<QString>("box");
        for (const char* box : {"edt3", "edt2", "edt5"})
            QTest::newRow(qPrintable(QString("add without ") + box)) << "btn4" << box << "error 内容为空: 修改内容为空无法增加";
        for (const char* box : {"edt4", "edt3", "edt2", "edt5"})
            QTest::newRow(qPrintable(QString("modify without ") + box)) << "btn5" << box << "error 内容为空: 修改内容为空无法修改";
    }
    void emptyBoxesAreRefused() {
        QFETCH(QString, button);
        QFETCH(QString, emptied);
        QFETCH(QString, box);
        // All four boxes are filled before the one named in the data row is cleared, so the
        // refusal can be due to that box alone.
        TypeRow("1", "2", "3");
        form->edt4->setText("1");
        const std::map<QString, QLineEdit*> boxes{{"edt2", form->edt2}, {"edt3", form->edt3}, {"edt4", form->edt4},
                                                  {"edt5", form->edt5}};
        boxes.at(emptied)->clear();
        QTest::mouseClick(button == "btn4" ? form->btn4 : form->btn5, Qt::LeftButton);
        // Counted right after the click, without waiting: this box is opened by the button's
        // handler itself and not by a worker.
        QCOMPARE(WorkerBoxes().size(), 1);
        QCOMPARE(BoxSummary(WorkerBoxes().constFirst()), box);
        QCOMPARE(form->lv1->rowCount(), 0);
    }

    void modifyChangesTheUpperRowWithThatNumber() {
        TypeRow("10", "20", "A");
        QTest::mouseClick(form->btn4, Qt::LeftButton);
        QTest::mouseClick(form->btn4, Qt::LeftButton);
        // Both rows now carry the number 1. The change must reach the upper one alone, and the
        // name set in the lower row shows that the lower one was left whole.
        form->lv1->item(1, 0)->setText("1");  // the user edits the second row's number in place
        form->lv1->item(1, 4)->setText("name");
        TypeRow("30", "40", "B");
        form->edt4->setText("1");
        QTest::mouseClick(form->btn5, Qt::LeftButton);
        QCOMPARE(RowTexts(form->lv1), (QStringList{"1|30|40|B|", "1|10|20|A|name"}));
        QCOMPARE(BoxSummary(WorkerBoxes().constFirst()), QString("info 修改成功: 修改成功，请保存!"));
        // Closes the success box first; otherwise the next look at the first open box could find
        // this one and not the refusal.
        Settle();

        // "01" and "1" are the same number but different texts, so no row matches and the list
        // stays as it was.
        form->edt4->setText("01");  // compared as text
        QTest::mouseClick(form->btn5, Qt::LeftButton);
        QCOMPARE(BoxSummary(WorkerBoxes().constFirst()), QString("error 条件不符合: 末能找到条件符合的选项"));
        QCOMPARE(RowTexts(form->lv1), (QStringList{"1|30|40|B|", "1|10|20|A|name"}));
    }

    // The filter works on single characters and not on the number as a whole, so "1.2.3" passes
    // with both full stops. Hex letters are refused even in the attributes box: "ABCDEFabcdef0"
    // leaves just "0".
    void keyFiltersTakeDigitsFullStopAndBackspaceOnly_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("digits and full stops") << "1.2.3" << "1.2.3";
        QTest::newRow("minus") << "-5" << "5";
        QTest::newRow("blank") << "1 2" << "12";
        QTest::newRow("hex letters") << "ABCDEFabcdef0" << "0";
        QTest::newRow("other letters") << "xyz9" << "9";
        QTest::newRow("outside ASCII") << "一2" << "2";
        QTest::newRow("plus and comma") << "+1,5" << "15";
    }
    void keyFiltersTakeDigitsFullStopAndBackspaceOnly() {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        // The three boxes share one rule, and each sample is typed into each of them. They are
        // cleared in between because the text is compared whole.
        for (QLineEdit* box : {form->edt5, form->edt2, form->edt3}) {
            box->clear();
            box->setFocus();
            for (QChar c : typed) {
                // QTest::keyClick takes a Latin-1 character and looks up its key code, which works
                // for ASCII. Other characters are sent with their text and no known key.
                if (c.unicode() < 128)
                    QTest::keyClick(box, c.toLatin1());
                else  // no key of the keyboard map: the character alone, as an input method would send it
                    QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
            QCOMPARE(box->text(), shown);
        }
    }

    void keyFiltersLetEditingKeysThrough() {
        QLineEdit* box = form->edt5;
        box->setFocus();
        QTest::keyClicks(box, "1234");
        QTest::keyClick(box, Qt::Key_Backspace);
        QCOMPARE(box->text(), QString("123"));
        QTest::keyClick(box, Qt::Key_Home);
        // Home followed by Delete removes the first digit, so "123" becomes "23". This shows that
        // movement and deletion keys, which carry no digit, still reach the line edit.
        QTest::keyClick(box, Qt::Key_Delete);
        QCOMPARE(box->text(), QString("23"));
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);  // a control character
        QTest::keyClick(box, Qt::Key_Escape);
        QCOMPARE(box->text(), QString("23"));
        // Texts put in by the program are not filtered.
        form->edt3->setText("FFFF");
        QCOMPARE(form->edt3->text(), QString("FFFF"));
    }

    void pathBoxDoubleClickChoosesTheImage() {
        // Cancelled before any choice: the application-modal path box.
        QString seen;
        QTimer::singleShot(100, [&] {
            auto* dialog = Shown<QFileDialog>();
            QVERIFY(dialog);
            dialog->reject();
            // The second timer is set inside the first one's handler: the message box opens after
            // the file dialog has returned, so a timer armed from there finds it. The double click
            // itself returns when both are closed.
            QTimer::singleShot(100, [&] {
                auto* box = Shown<QMessageBox>();
                QVERIFY(box);
                // Read before the box is closed. Unlike the workers' boxes, this one is
                // application-modal, because it is opened by the double click's own handler and no
                // worker waits on it.
                seen = BoxSummary(box) + (box->windowModality() == Qt::ApplicationModal ? " modal" : "");
                box->close();
            });
        });
        QTest::mouseDClick(form->edt1, Qt::LeftButton);
        QCOMPARE(seen, QString("error 路径错误: 请打开要生成的GPT分区0-34号扇区镜像 modal"));
        QCOMPARE(form->edt1->text(), QString("双击打开GPT0-33号扇区镜像"));

        // Confirmed.
        WriteFile(path, Image(1));
        // The double click blocks while the file dialog is open, so the name is typed from a
        // timer. Afterwards the box shows exactly the path typed.
        QTimer::singleShot(100, [&] {
            auto* dialog = Shown<QFileDialog>();
            QVERIFY(dialog);
            // Typed into the file name box, then Enter, as a user would.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(path);
            QTest::keyClick(name, Qt::Key_Return);
        });
        QTest::mouseDClick(form->edt1, Qt::LeftButton);
        QCOMPARE(form->edt1->text(), path);

        // Cancelled after a choice: no box, the choice stays.
        form->edt1->setText("changed");
        QTimer::singleShot(100, [&] {
            auto* dialog = Shown<QFileDialog>();
            QVERIFY(dialog);
            dialog->reject();
        });
        QTest::mouseDClick(form->edt1, Qt::LeftButton);
        // The box held "changed", yet the path comes back: after an earlier choice, a cancelled
        // dialog puts that choice into the box again and does not keep what was standing there.
        QCOMPARE(form->edt1->text(), path);
        QVERIFY(WorkerBoxes().isEmpty());
    }

    void twoAnalysesAtOnceAppendWholeRows() {
        WriteFile(path, Image(20));
        form->edt1->setText(path);
        QTest::mouseClick(form->btn2, Qt::LeftButton);
        QTest::mouseClick(form->btn2, Qt::LeftButton);
        QTRY_COMPARE(TThread::Running(), 0);
        const QStringList rows = RowTexts(form->lv1);
        // The second analysis empties the list at some point while the first is adding to it, so
        // how many of the first one's rows survive depends on timing. The second adds its 20
        // afterwards, which gives at least 20 and at most 40.
        QVERIFY(rows.size() >= 20 && rows.size() <= 40);
        for (const QString& row : rows) {
            const QStringList cells = row.split('|');
            QCOMPARE(cells.size(), 5);
            const int n = cells[0].toInt();
            // Entry n of the image starts at 2048*n, so a row in which the cells of two workers
            // were mixed would break this relation. The order and the repetition of the numbers
            // are left open.
            QCOMPARE(cells[1], QString::number(2048 * n));  // every row whole
        }
        // Both runs must reach their end and report it; the first is not cut off by the second.
        QCOMPARE(Unstamped(*form).count("[T]分析完毕!"), 2);
    }

    void saveDuringAnAnalysisTakesTheRowsThatAreThere() {
        WriteFile(path, Image(40));
        form->edt1->setText(path);
        QTest::mouseClick(form->btn2, Qt::LeftButton);
        // Clicked without waiting for the analysis, so the save meets a list with anything from no
        // rows to all 40. The outcome checked below must hold for each of these cases.
        QTest::mouseClick(form->btn3, Qt::LeftButton);
        CloseBoxSaying("info 写入成功: 写入文件成功！");
        const QByteArray fix = ReadFile(path + "-Fix");
        QCOMPARE(fix.size(), static_cast<int>(ImageSize));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(fix.constData());
        // The entries written are a prefix of the rows, each with its own LBAs.
        for (int k = 0; k < 40; ++k) {
            const std::int64_t first = static_cast<std::int64_t>(Load64(bytes + EntryArrayOffset + k * EntrySize + StartingLBAField));
            // A start of 0 marks the first unused entry and ends the check. Up to there entry k
            // has to start at 2048*(k+1), which a skipped or half-read row would break.
            if (first == 0) break;
            QCOMPARE(first, 2048 * (k + 1));
        }
    }

    // The list's second popup item: a disk chosen in its file dialog is searched, and the partitions
    // found replace the list's rows, numbered in disk order, ready to be saved.
    void searchingADiskFillsTheList() {
        if (std::system("command -v sgdisk mkfs.ext4 mkfs.vfat >/dev/null") != 0) QSKIP("sgdisk or mkfs is missing");
        const QString disk = dir.filePath("disk.raw");
        // The disk gets two file systems and no partition table, so the rows can come from the
        // file systems alone. An 8 MiB ext4 at sector 2048 ends at 2048 + 16384 - 1 = 18431, and a
        // 36 MiB FAT at 18432 ends at 92159.
        const QString made = QStringLiteral(
            "cd '%1' && rm -f disk.raw && truncate -s 64M disk.raw && truncate -s 8M a && mkfs.ext4 -q -L boot a && "
            "truncate -s 36M b && mkfs.vfat -F 32 -n DATA b >/dev/null && "
            "dd if=a of=disk.raw bs=512 seek=2048 conv=notrunc status=none && "
            "dd if=b of=disk.raw bs=512 seek=18432 conv=notrunc status=none").arg(dir.path());
        QCOMPARE(std::system(made.toLocal8Bit().constData()), 0);
        // Serves two purposes: it fills the list with three rows that the search has to replace,
        // and it sets the path next to which the later save writes its file.
        Analyse(Image(3));
        QCOMPARE(form->lv1->rowCount(), 3);

        QCOMPARE(form->MenuItem2->text(), QString("搜索磁盘上的分区…"));
        ChooseImage(disk, [&] { form->MenuItem2->trigger(); });
        // Both waits are needed before the list is read: the search has its own running state, and
        // its worker has to have ended as well.
        QTRY_VERIFY(!form->FindRunning());
        QTRY_COMPARE(TThread::Running(), 0);
        QCOMPARE(RowTexts(form->lv1), QStringList({"1|2048|18431|0000000000000000|ext4 boot",
                                                   "2|18432|92159|0000000000000000|vfat DATA"}));
        QVERIFY(Unstamped(*form).contains("[T]找到分区 2：LBA 18432–92159，vfat DATA（文件系统）"));
        QCOMPARE(form->stat1Panel0->text(), QString("就绪"));

        QTest::mouseClick(form->btn3, Qt::LeftButton);
        CloseBoxSaying("info 写入成功: 写入文件成功！");
        const QByteArray fix = ReadFile(path + "-Fix");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(fix.constData());
        // Reads the second entry from the saved image, so the rows a search found go through the
        // same save as rows from a dump.
        QCOMPARE(Load64(bytes + EntryArrayOffset + EntrySize + StartingLBAField), 18432u);
        QCOMPARE(Load64(bytes + EntryArrayOffset + EntrySize + EndingLBAField), 92159u);
    }

    // A search stopped, or replaced by another search or by 分析内容, while its first row is on its way
    // to the list: that row never arrives.
    void aStoppedOrReplacedSearchAddsNoRow_data() {
        // The third column of outcomes differs for one case: an analysis that replaces the search
        // still adds its own row, while a stopped search, or one replaced by a search of a missing
        // disk, leaves the list empty.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("stopped") << "stop" << QStringList{};
        QTest::newRow("replaced by a search") << "search" << QStringList{};
        QTest::newRow("replaced by 分析内容") << "analyse" << QStringList{"1|2048|4095|0000000000000000|part"};
    }
    void aStoppedOrReplacedSearchAddsNoRow() {
        QFETCH(QString, how);
        QFETCH(QStringList, rows);
        if (std::system("command -v sgdisk >/dev/null") != 0) QSKIP("sgdisk is missing");
        const QString disk = dir.filePath("gpt.raw");
        QVERIFY(MakeGptDisk(disk));
        WriteFile(path, Image(1));
        form->edt1->setText(path);
        // textChanged fires for each change of the log, also for lines written by the actions
        // taken inside the handler. The flag makes the action happen once and keeps the handler
        // from calling itself again.
        bool done = false;
        // Runs on the UI thread while the search logs its first find; the row follows that line.
        connect(form->mmo1, &QPlainTextEdit::textChanged, form.get(), [&] {
            if (done || !form->mmo1->toPlainText().contains("找到分区 1")) return;
            done = true;
            if (how == "stop") form->MenuItem3Click();  // 停止搜索
            if (how == "search") form->StartFind(dir.filePath("no-such-disk"));
            if (how == "analyse") form->btn2Click();
        });
        form->StartFind(disk);
        QTRY_VERIFY(done);
        // Not a plain wait for Running(): the search of a missing disk opens an error box, and its
        // worker does not end until that box is closed. At most 100 rounds of 20 ms are spent on
        // it.
        for (int round = 0; round < 100 && (TThread::Running() > 0 || !WorkerBoxes().isEmpty()); ++round) {
            for (QMessageBox* box : WorkerBoxes()) box->close();
            QTest::qWait(20);
        }
        QCOMPARE(TThread::Running(), 0);
        QVERIFY(!form->FindRunning());
        QCOMPARE(RowTexts(form->lv1), rows);
    }

    // Each row keeps the entry it stands for: found rows the table's own types and GUIDs, through a
    // correction and a deletion; rows added by hand are basic data partitions; the dump's rows none.
    void rowsKeepWhatWasFound() {
        if (std::system("command -v sgdisk >/dev/null") != 0) QSKIP("sgdisk is missing");
        const QString disk = dir.filePath("gpt.raw");
        QVERIFY(MakeGptDisk(disk));
        form->StartFind(disk);
        QTRY_VERIFY(!form->FindRunning());
        QTRY_COMPARE(TThread::Running(), 0);
        QCOMPARE(form->lv1->rowCount(), 3);
        // In the order in which MakeGptDisk creates them: its type codes 8300, 0700 and 8200 stand
        // for these three GUIDs, so the index serves for the types, the DiskGuids and the list's
        // rows alike.
        const Guid types[] = {types::LinuxFilesystem, types::BasicData, types::LinuxSwap};
        for (int r = 0; r < 3; ++r) {
            const auto entry = form->RowEntry(r);
            QVERIFY(entry);
            QCOMPARE(GuidText(entry->typeGuid), GuidText(types[r]));
            QCOMPARE(QString::fromStdString(GuidText(entry->uniqueGuid)), QString(DiskGuids[r]));
            // The entry index counts from 0 while the list's number column counts from 1, so row 0
            // with the number 1 holds index 0.
            QCOMPARE(entry->entryIndex, std::optional<std::uint32_t>(r));
        }
        QCOMPARE(QString::fromStdString(PartitionNameText(form->RowEntry(1)->name.data())), QString("DATA"));
        // The name column holds each entry's own name, the swap partition's empty one included (not its
        // type's name, which the write would not put there).
        QCOMPARE(RowTexts(form->lv1), (QStringList{"1|2048|18431|0000000000000000|boot", "2|18432|92159|0000000000000000|DATA",
                                                   "3|92160|100351|0000000000000000|"}));

        // 修改 on the second row.
        form->lv1->selectRow(1);
        // Copies the selected row into the editing boxes, including its number in edt4. The
        // modification below finds the row by that number, so this step has to come first.
        form->MenuItem1->trigger();
        form->edt2->setText("90000");
        QTest::mouseClick(form->btn5, Qt::LeftButton);
        Settle();
        QCOMPARE(form->lv1->item(1, 2)->text(), QString("90000"));
        // The new end is in the list, while the entry behind the row keeps the GUID found on the
        // disk: a correction changes a partition's limits and not its identity.
        QCOMPARE(QString::fromStdString(GuidText(form->RowEntry(1)->uniqueGuid)), QString(DiskGuids[1]));

        // 增加: a basic data partition with a GUID of its own.
        TypeRow("100352", "110000", "0");
        QTest::mouseClick(form->btn4, Qt::LeftButton);
        const auto added = form->RowEntry(3);
        QVERIFY(added);
        QCOMPARE(GuidText(added->typeGuid), GuidText(types::BasicData));
        // The new GUID only has to be other than zero, as it differs from run to run. It is
        // compared with itself after the deletion below.
        QVERIFY(added->uniqueGuid != Guid{});
        QCOMPARE(QString::fromStdString(PartitionNameText(added->name.data())), QString("Basic data partition"));

        // 删除所选行: the first and the third go, the numbers follow, the entries go with their rows.
        form->lv1->clearSelection();
        // Rows 0 and 2 are not neighbours. Removing one shifts the index of the other, so the
        // deletion has to cope with that, and the row between them has to stay.
        form->lv1->selectionModel()->select(form->lv1->model()->index(0, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        form->lv1->selectionModel()->select(form->lv1->model()->index(2, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(form->MenuItem4->text(), QString("删除所选行"));
        form->MenuItem4->trigger();
        QCOMPARE(RowTexts(form->lv1),
                 (QStringList{"1|18432|90000|0000000000000000|DATA", "2|100352|110000|0|"}));
        // The remaining rows move up to 0 and 1 and must bring their entries with them. An entry
        // kept by the old row index would show the GUID of a deleted partition here.
        QCOMPARE(QString::fromStdString(GuidText(form->RowEntry(0)->uniqueGuid)), QString(DiskGuids[1]));
        QCOMPARE(GuidText(form->RowEntry(1)->uniqueGuid), GuidText(added->uniqueGuid));

        Analyse(Image(2));
        QCOMPARE(form->lv1->rowCount(), 2);
        // After an analysis the entries of the earlier search must be gone too, or the dump's rows
        // would be taken for the partitions found on another disk.
        QVERIFY(!form->RowEntry(0) && !form->RowEntry(1));
    }

    // The chooser lists the machine's disks (a loop device made here, as root) and an image chosen
    // in its file dialog, each with its size, sector size, table and use; the deep search is passed on.
    void diskChooserListsDisksAndImages() {
        if (std::system("command -v sgdisk >/dev/null") != 0) QSKIP("sgdisk is missing");
        const QString image = dir.filePath("chooser image.raw");
        QVERIFY(MakeGptDisk(image));
        QString loop;
        // Making a loop device needs root. For an ordinary user the name stays empty and the test
        // goes on with the image alone.
        if (::geteuid() == 0) {
            const QString plain = dir.filePath("loop.raw");
            QVERIFY(std::system(QStringLiteral("truncate -s 32M '%1'").arg(plain).toLocal8Bit().constData()) == 0);
            QProcess losetup;
            // The device gets sectors of 4096 bytes, so its row differs from the image's 512 in
            // the sector size column. losetup prints the name of the device it picked, which is
            // read below.
            losetup.start("losetup", {"-f", "--show", "-b", "4096", plain});
            QVERIFY(losetup.waitForFinished(10000));
            loop = QString::fromUtf8(losetup.readAllStandardOutput()).trimmed();
        }
        // Detaches the device on each way out of the test, also when a failed check returns early.
        // A device left attached would keep the backing file in use and stay on the machine.
        const auto detach = qScopeGuard([&] {
            if (!loop.isEmpty()) QProcess::execute("losetup", {"-d", loop});
        });
        // Looks a row up by its first column, since the machine running the test may have other
        // disks in the list. A device that is not listed gives an empty string, which then fails
        // the comparison.
        const auto rowOf = [](DiskChooser* chooser, const QString& device) {
            QStringList cells;
            for (int r = 0; r < chooser->list->rowCount(); ++r) {
                if (chooser->list->item(r, 0)->text() != device) continue;
                for (int c = 0; c < chooser->list->columnCount(); ++c) cells << chooser->list->item(r, c)->text();
            }
            return cells.join('|');
        };
        QStringList seen;
        ChooseImage(image, [&] { form->MenuItem2->trigger(); }, [&](DiskChooser* chooser) {
            if (!loop.isEmpty()) seen << rowOf(chooser, loop);
            seen << rowOf(chooser, image);
            // Ticked while the chooser is open. The setting is seen to arrive through the log line
            // of the deep search checked below.
            chooser->deepBox->setChecked(true);
        });
        QTRY_VERIFY(!form->FindRunning());
        QTRY_COMPARE(TThread::Running(), 0);
        QStringList expected;
        if (!loop.isEmpty()) expected << loop + "|loop: " + dir.filePath("loop.raw") + "|32.0 MiB|4096|无|未使用";
        expected << image + "|磁盘镜像文件|64.0 MiB|512|GPT|未使用";
        QCOMPARE(seen, expected);
        QVERIFY(Unstamped(*form).contains("[T]开始深度搜索文件系统（每 4 KiB 及传统的 63 扇区对齐处）......"));
        // The partitions hold no file systems, so these three rows come from the GPT in the image
        // even though the deep search was asked for.
        QCOMPARE(form->lv1->rowCount(), 3);
    }

    // What the chooser tells apart, without a display: the table a disk holds now, and why a disk
    // can't be read.
    void diskDescriptionsTellTablesApart_data() {
        // The image has 131072 sectors: the primary header is in sector 1 and the backup header in
        // sector 131071, the last one. Each row zeroes one or both of them after sgdisk made an
        // intact table. Where both are lost, sector 0 with its protective MBR is left, and the
        // disk is still described as a damaged GPT and not as one without a table.
        QTest::addColumn<QString>("make");  // shell commands run on the image "d"
        QTest::addColumn<QString>("table");
        QTest::newRow("GPT") << "sgdisk -n 1:2048:4095 d" << "GPT";
        QTest::newRow("backup GPT lost") << "sgdisk -n 1:2048:4095 d && dd if=/dev/zero of=d bs=512 seek=131071 count=1 conv=notrunc"
                                         << "GPT（仅主GPT完好）";
        // Nothing left at the start at all, not even the protective MBR: the backup is still a GPT.
        QTest::newRow("primary GPT and MBR lost") << "sgdisk -n 1:2048:4095 d && dd if=/dev/zero of=d bs=512 count=2 conv=notrunc"
                                                  << "GPT（仅备份GPT完好）";
        QTest::newRow("primary GPT lost") << "sgdisk -n 1:2048:4095 d && dd if=/dev/zero of=d bs=512 seek=1 count=1 conv=notrunc"
                                          << "GPT（仅备份GPT完好）";
        QTest::newRow("both GPTs lost") << "sgdisk -n 1:2048:4095 d && dd if=/dev/zero of=d bs=512 seek=1 count=1 conv=notrunc && "
                                           "dd if=/dev/zero of=d bs=512 seek=131071 count=1 conv=notrunc"
                                        << "GPT（已损坏）";
        QTest::newRow("MBR") << "printf 'label: dos\\n2048,2048,83\\n' | sfdisk -q d" << "MBR";
        QTest::newRow("nothing") << "true" << "无";
    }
    void diskDescriptionsTellTablesApart() {
        QFETCH(QString, make);
        QFETCH(QString, table);
        if (std::system("command -v sgdisk sfdisk >/dev/null") != 0) QSKIP("sgdisk or sfdisk is missing");
        // A new empty image for each row, so nothing of the table made for the row before is left.
        // The row's commands run in a subshell whose output is dropped, and a failure among them
        // shows in the exit code.
        const QString command = QStringLiteral("cd '%1' && rm -f d && truncate -s 64M d && (%2) >/dev/null").arg(dir.path(), make);
        QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
        const DiskEntry disk = DescribeDisk(QFile::encodeName(dir.filePath("d")).toStdString());
        QCOMPARE(QString::fromStdString(TableText(disk)), table);
        QCOMPARE(disk.sizeBytes, std::uint64_t{64} << 20);
        QVERIFY(disk.unreadable.empty());

        // A path that does not exist still gives an entry, with the reason in unreadable, where a
        // readable disk leaves that field empty.
        const DiskEntry missing = DescribeDisk(QFile::encodeName(dir.filePath("none")).toStdString());
        QVERIFY(QString::fromStdString(missing.unreadable).startsWith("无法读取："));
    }

    // Found, corrected, written, checked by GPT fdisk, undone byte for byte: all in the window.
    void writingTheListToADiskAndUndoingIt() {
        // The write and its undo run as one sequence on one image, because the undo needs the file
        // the write made. Each dialog is answered by a WhenShown set up before the menu item is
        // triggered, and what it showed is copied out, since the dialog is gone when the
        // comparisons run.
        if (std::system("command -v sgdisk >/dev/null") != 0) QSKIP("sgdisk is missing");
        const QString disk = dir.filePath("write.raw");
        QVERIFY(MakeGptDisk(disk));
        form->StartFind(disk);
        QTRY_VERIFY(!form->FindRunning());
        QTRY_COMPARE(TThread::Running(), 0);
        QCOMPARE(form->lv1->rowCount(), 3);
        // The table is lost after the search: both headers zeroed.
        QCOMPARE(std::system(QStringLiteral("dd if=/dev/zero of='%1' bs=512 seek=1 count=1 conv=notrunc status=none && "
                                            "dd if=/dev/zero of='%1' bs=512 seek=131071 count=1 conv=notrunc status=none")
                                 .arg(disk).toLocal8Bit().constData()), 0);
        // Taken after both headers were zeroed, so this is the damaged state. The undo at the end
        // has to bring back exactly these bytes and not the intact table.
        const QByteArray before = ReadFile(disk);
        // The first row goes, the second ends earlier.
        form->lv1->selectRow(0);
        form->MenuItem4->trigger();
        form->lv1->item(0, 2)->setText("90000");

        const QString undo = dir.filePath("write.gptmend-undo");
        QFile::remove(undo);
        QStringList shown;
        // The chooser already has the searched disk selected, so OK is enough here; the check of
        // ChosenPath() makes sure of it before anything is written.
        WhenShown<DiskChooser>([&](DiskChooser* chooser) {
            QCOMPARE(chooser->windowTitle(), QString("选择要写入的磁盘"));
            QCOMPARE(chooser->ChosenPath(), disk);
            QTest::mouseClick(chooser->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
            shown = RowTexts(confirm->rows);
            shown << confirm->diskLabel->text() << confirm->overwriteLabel->text() << confirm->changesLabel->text();
            // The proposed name lies in the home folder and starts with the disk's file name. It
            // is replaced by a path in the test's own folder, so that nothing is left in the home
            // folder.
            QVERIFY(confirm->undoEdit->text().startsWith(QDir::homePath() + "/write.raw-"));
            QVERIFY(confirm->changesBox->isHidden());
            confirm->undoEdit->setText(undo);
            QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
        });
        form->MenuItem5->trigger();
        // The disk is opened and planned on a worker's thread; the confirmation follows.
        QTRY_COMPARE(shown.size(), 5);
        // The first field is the number the partition had in its old table: 2 and 3, although the
        // list renumbered its rows to 1 and 2 after the deletion. 18432 to 90000 is 71569 sectors,
        // which is 34.9 MiB. The backup part starts at 131072 - 33 = 131039.
        QCOMPARE(shown, (QStringList{"2|18432|90000|34.9 MiB|Microsoft basic data|DATA",
                                     "3|92160|100351|4.0 MiB|Linux swap|",
                                     "磁盘：" + disk + "（磁盘镜像文件，64.0 MiB（67108864 字节），扇区 512 字节）",
                                     "将覆盖：LBA 0–33（保护性MBR、主GPT表头和分区表），LBA 131039–131071（备份GPT分区表和表头）。分区里的数据不会被改动。",
                                     "磁盘上没有会被改动的完好分区表。"}));
        CloseBoxSaying("info 写入成功: 已写入主GPT和备份GPT，读回检查无误。\n撤销文件：" + undo);
        QCOMPARE(form->pgc1->currentIndex(), 0);
        QVERIFY(Run("sgdisk -v '" + disk + "'").contains("No problems found"));
        const QString second = Run("sgdisk -i 2 '" + disk + "'");
        // The type, the unique GUID and the name come from the entries that the search kept with
        // the rows; the list itself has no column for the first two.
        QVERIFY2(second.contains("Partition GUID code: EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), qPrintable(second));
        QVERIFY(second.contains(QString("Partition unique GUID: ") + DiskGuids[1]));
        QVERIFY(second.contains("First sector: 18432") && second.contains("Last sector: 90000"));
        QVERIFY(second.contains("Partition name: 'DATA'"));
        const QString third = Run("sgdisk -i 3 '" + disk + "'");
        QVERIFY(third.contains("Partition GUID code: 0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"));
        QVERIFY(third.contains(QString("Partition unique GUID: ") + DiskGuids[2]));
        // The deleted row leaves its place in the table empty, and the partitions after it are not
        // moved up.
        QVERIFY(Run("sgdisk -i 1 '" + disk + "'").contains("does not exist"));

        // 撤销写入…: the undo file, the disk, then what comes back.
        const QString undo2 = dir.filePath("undo-of-undo.gptmend-undo");
        QFile::remove(undo2);
        QString restoring;
        // Three dialogs follow one another here, each with its own timer armed before the trigger:
        // the undo file, the disk, then the confirmation. The timers wait for different types, so
        // they can't answer each other's dialog.
        WhenShown<QFileDialog>([&](QFileDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("选择撤销文件"));
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(undo);
            QTest::keyClick(name, Qt::Key_Return);
        });
        WhenShown<DiskChooser>([&](DiskChooser* chooser) {
            QCOMPARE(chooser->windowTitle(), QString("选择要恢复的磁盘"));
            QTest::mouseClick(chooser->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        WhenShown<UndoConfirm>([&](UndoConfirm* confirm) {
            restoring = confirm->text->text();
            // The undo saves the sectors it is about to replace in a file of its own, so it can
            // itself be undone. That file must not exist yet, which is why it was removed above.
            confirm->undoEdit->setText(undo2);
            QTest::mouseClick(confirm->restoreButton, Qt::LeftButton);
        });
        form->MenuItem6->trigger();
        QVERIFY2(restoring.contains("将恢复：LBA 0–33 和 LBA 131039–131071 原来的内容。"), qPrintable(restoring));
        CloseBoxSaying("info 写入成功: 已恢复原来的扇区，读回检查无误。\n撤销前的扇区保存在：" + undo2);
        QVERIFY(ReadFile(disk) == before);
    }

    // Another tool changed the backup (partition 3 deleted, 2 renamed): both copies intact, and they
    // disagree. 写入磁盘… asks which to keep, shows what differs and what the choice replaces, and
    // writes that copy whole; cancelling the question writes nothing.
    void writingAsksWhichOfTwoTablesThatDisagreeToKeep() {
        if (std::system("command -v sgdisk >/dev/null") != 0) QSKIP("sgdisk is missing");
        const QString disk = dir.filePath("two.raw");
        const QString other = dir.filePath("other.raw");
        QVERIFY(MakeGptDisk(disk));
        // The changed table is made on a copy, and the copy's last 33 sectors, 131039 to 131071,
        // are then laid over the disk's own. Both headers keep matching checksums this way;
        // editing the disk with sgdisk would have changed both tables together.
        QCOMPARE(std::system(QStringLiteral("cp '%1' '%2' && sgdisk -d 3 -c 2:moved '%2' >/dev/null && "
                                            "dd if='%2' of='%1' bs=512 skip=131039 seek=131039 count=33 conv=notrunc status=none")
                                 .arg(disk, other).toLocal8Bit().constData()),
                 0);
        // Reduces sgdisk's listing to number, start, end and name for each partition, so that two
        // disks can be compared without sizes, type codes and headings.
        const QString layout = "sgdisk -p '%1' 2>/dev/null | awk '/^ +[0-9]+ /{print $1, $2, $3, $7}'";
        const QString backupLayout = Run(layout.arg(other));
        form->StartFind(disk);
        QTRY_VERIFY(!form->FindRunning());
        QTRY_COMPARE(TThread::Running(), 0);
        QCOMPARE(form->lv1->rowCount(), 5);  // three of the primary, two of the backup
        const QByteArray before = ReadFile(disk);

        // The cancelled round comes first, because it must leave the disk unchanged and the second
        // round needs the two tables still to disagree.
        for (const bool keep : {false, true}) {
            QString asked;
            WhenShown<DiskChooser>([&](DiskChooser* chooser) { QTest::mouseClick(chooser->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton); });
            WhenShown<TableChoiceDialog>([&](TableChoiceDialog* choose) {
                asked = choose->text->text();
                QTest::mouseClick(keep ? choose->backupButton : choose->cancelButton, Qt::LeftButton);
            });
            QStringList shown;
            const QString undo = dir.filePath("two.gptmend-undo");
            QFile::remove(undo);
            // Armed only in the round in which a confirmation is due. Set in the cancelled round
            // too, the timer would stay alive and answer the next round's dialog.
            if (keep)
                WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
                    shown = RowTexts(confirm->rows);
                    shown << confirm->tableLabel->text() << confirm->changesLabel->text();
                    QVERIFY(!confirm->changesBox->isHidden());
                    // The button waits for the box because the choice replaces entries of an
                    // intact table. It has to be ticked before the click, since a click on a
                    // disabled button does nothing.
                    QVERIFY(!confirm->writeButton->isEnabled());
                    confirm->changesBox->setChecked(true);
                    confirm->undoEdit->setText(undo);
                    QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
                });
            form->MenuItem5->trigger();
            QTRY_VERIFY(!asked.isEmpty());
            QVERIFY2(asked.contains("第 2 项不同（名称）") && asked.contains("第 3 项只在主GPT中"), qPrintable(asked));
            if (!keep) {
                // That something does not happen gives no signal to wait for, so the test allows
                // 300 ms in which a confirmation would have shown up.
                QTest::qWait(300);
                QVERIFY(Shown<WriteConfirm>() == nullptr);
                QCOMPARE(ReadFile(disk), before);
                continue;
            }
            // Two rows and two labels make four. They are added in one go on the UI thread, so the
            // size reaches 4 once the confirmation has been read.
            QTRY_COMPARE(shown.size(), 4);
            QCOMPARE(shown[0], QString("1|2048|18431|8.0 MiB|Linux filesystem|boot"));
            QCOMPARE(shown[1], QString("2|18432|92159|36.0 MiB|Microsoft basic data|moved"));
            QVERIFY2(shown[2].startsWith("按您的选择保留备份GPT：它的全部分区项照原样写入，主GPT中与之不同的分区项被替换"), qPrintable(shown[2]));
            QVERIFY2(shown[3].contains("分区 2：LBA 18432–92159 “DATA” → 分区 2：LBA 18432–92159 “moved”") &&
                         shown[3].contains("分区 3：LBA 92160–100351 “” → 删除"),
                     qPrintable(shown[3]));
            CloseBoxSaying("info 写入成功: 已写入主GPT和备份GPT，读回检查无误。\n撤销文件：" + undo);
            QVERIFY(Run("sgdisk -v '" + disk + "'").contains("No problems found"));
            // The layout written is that of the copy from which the backup was taken: the
            // partition 3 known to the primary alone is gone, and the name of partition 2 is the
            // backup's.
            QCOMPARE(Run(layout.arg(disk)), backupLayout);
        }
    }

    // A FAT whose boot sector was wiped lies between two found ext4s: its data is in no row. The
    // confirmation of 写入磁盘… names that stretch, and 写入 waits until the user ticks that they know;
    // then the two rows are written and the FAT's sectors stay as they were.
    void writingNamesDataThatNoRowClaims() {
        if (std::system("command -v sgdisk mkfs.ext4 mkfs.vfat >/dev/null") != 0) QSKIP("sgdisk or mkfs is missing");
        const QString disk = dir.filePath("unclaimed.raw");
        // The first ext4 covers sectors 2048 to 18431, the 16 MiB FAT 20480 to 53247 and the
        // second ext4 81920 to 98303. Zeroing sector 20480 afterwards removes the FAT's boot
        // sector while its other sectors stay, so there is data but no file system to recognise.
        const QString made = QStringLiteral(
            "cd '%1' && rm -f unclaimed.raw && truncate -s 64M unclaimed.raw && truncate -s 8M a && mkfs.ext4 -q -F -L one a && "
            "rm -f b && truncate -s 16M b && mkfs.vfat -F 16 -n LOST b >/dev/null && "
            "dd if=a of=unclaimed.raw bs=512 seek=2048 conv=notrunc status=none && "
            "dd if=b of=unclaimed.raw bs=512 seek=20480 conv=notrunc status=none && "
            "dd if=a of=unclaimed.raw bs=512 seek=81920 conv=notrunc status=none && "
            "dd if=/dev/zero of=unclaimed.raw bs=512 seek=20480 count=1 conv=notrunc status=none && rm a b").arg(dir.path());
        QCOMPARE(std::system(made.toLocal8Bit().constData()), 0);
        form->StartFind(disk);
        QTRY_VERIFY(!form->FindRunning());
        QTRY_COMPARE(TThread::Running(), 0);
        QCOMPARE(RowTexts(form->lv1), QStringList({"1|2048|18431|0000000000000000|ext4 one",
                                                   "2|81920|98303|0000000000000000|ext4 one"}));
        // The stretch named is 2048 sectors, 1.0 MiB, and not the FAT's full 16 MiB: the rest of
        // that file system was never filled.
        QVERIFY(Unstamped(*form).join(QLatin1Char('\n')).contains("LBA 20480–22527（1.0 MiB）有数据，但不属于找到的任何分区"));
        const QByteArray before = ReadFile(disk);

        const QString undo = dir.filePath("unclaimed.gptmend-undo");
        QFile::remove(undo);
        QString said;
        // Both states of the button are noted inside the dialog's handler and checked afterwards:
        // disabled before the tick, enabled after it. The undo path is set first, so the tick is
        // the last thing missing.
        bool waited = false, enabled = false;
        WhenShown<DiskChooser>([&](DiskChooser* chooser) { QTest::mouseClick(chooser->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton); });
        WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
            // The label's text counts only when the label is visible; otherwise the string stays
            // empty and the check after the wait fails.
            said = confirm->unclaimedLabel->isVisible() ? confirm->unclaimedLabel->text() : QString();
            QVERIFY(confirm->unreadBox->isHidden());
            QCOMPARE(confirm->unclaimedBox->text(), QString("我知道有数据不属于任何分区，仍要写入"));
            confirm->undoEdit->setText(undo);
            waited = !confirm->writeButton->isEnabled();
            confirm->unclaimedBox->setChecked(true);
            enabled = confirm->writeButton->isEnabled();
            QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
        });
        form->MenuItem5->trigger();
        // Ends also when a message box turns up, so a refused write is reported at once through
        // the check of the text below and not by a wait that runs out.
        QTRY_VERIFY(!said.isEmpty() || !WorkerBoxes().isEmpty());
        QVERIFY2(said.startsWith("注意：LBA 20480–22527（1.0 MiB）有数据，但不属于任何要写入的分区。"), qPrintable(said));
        QVERIFY(waited);
        QVERIFY(enabled);
        CloseBoxSaying("info 写入成功: 已写入主GPT和备份GPT，读回检查无误。\n撤销文件：" + undo);
        QVERIFY(Run("sgdisk -v '" + disk + "'").contains("No problems found"));
        const QByteArray after = ReadFile(disk);
        // Compares the FAT's whole 16 MiB from byte 20480*512. The write touches the tables at
        // both ends of the disk and must leave these sectors alone.
        QCOMPARE(after.mid(20480 * 512, 16 << 20), before.mid(20480 * 512, 16 << 20));
    }

    // 分析内容's rows written to a disk of 4096-byte sectors (a loop device, as root): each keeps the
    // dump's type, unique GUID, name and number, its LBAs converted by byte offset; a row that is no
    // whole 4096-byte sectors is refused and the disk is left as it was.
    void dumpRowsWrittenToA4096ByteDisk_data() {
        // A 4096-byte sector holds eight of 512 bytes. 2048 divides by 8 and becomes 256, while
        // 2049 does not and must be refused.
        QTest::addColumn<QString>("firstOfRow1");  // the first row's start, in the dump's 512-byte sectors
        QTest::newRow("converted") << "2048";
        QTest::newRow("not converted") << "2049";
    }
    void dumpRowsWrittenToA4096ByteDisk() {
        QFETCH(QString, firstOfRow1);
        if (::geteuid() != 0) QSKIP("needs root for a loop device of 4096-byte sectors");
        if (std::system("command -v sgdisk losetup >/dev/null") != 0) QSKIP("sgdisk or losetup is missing");
        const QString source = dir.filePath("dumped.raw");
        QVERIFY(MakeGptDisk(source));
        // The first 34 sectors of the disk: protective MBR, primary header and the 128 entries.
        // This is the length the analysis accepts.
        QByteArray dump = ReadFile(source).left(17408);
        Analyse(dump);
        QCOMPARE(form->lv1->rowCount(), 3);
        // The rows may be in the list before the dump's entries are available, so this waits for
        // the third one. The write needs them for the types and the GUIDs that the list does not
        // show.
        QTRY_VERIFY(form->DumpEntry(2).has_value());
        form->lv1->item(0, 1)->setText(firstOfRow1);

        const QString backing = dir.filePath("target4096.raw");
        QFile::remove(backing);
        QVERIFY(std::system(QStringLiteral("truncate -s 64M '%1'").arg(backing).toLocal8Bit().constData()) == 0);
        QProcess losetup;
        losetup.start("losetup", {"-f", "--show", "-b", "4096", backing});
        QVERIFY(losetup.waitForFinished(10000));
        const QString loop = QString::fromUtf8(losetup.readAllStandardOutput()).trimmed();
        QVERIFY(!loop.isEmpty());
        // Stands directly after the check of the device name, so each return below, the refused
        // case included, detaches the device.
        const auto detach = qScopeGuard([&] { QProcess::execute("losetup", {"-d", loop}); });
        const QByteArray before = ReadFile(backing);

        const QString undo = dir.filePath("dump4096.gptmend-undo");
        QFile::remove(undo);
        WhenShown<DiskChooser>([&](DiskChooser* chooser) {
            // The chooser lists the machine's other disks as well. The row is picked by the
            // device's name, and the check below stops the test before OK if a different disk is
            // selected.
            for (int r = 0; r < chooser->list->rowCount(); ++r)
                if (chooser->list->item(r, 0)->text() == loop) chooser->list->selectRow(r);
            QCOMPARE(chooser->ChosenPath(), loop);
            QTest::mouseClick(chooser->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        QStringList shown;
        // In the refused case no confirmation opens. A timer armed for it would stay behind with
        // references to this function's variables.
        if (firstOfRow1 == "2048")
            WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
                shown = RowTexts(confirm->rows);
                confirm->undoEdit->setText(undo);
                QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
            });
        form->MenuItem5->trigger();
        if (firstOfRow1 != "2048") {
            QMessageBox* box = WaitForBox();
            QVERIFY(box);
            // The box names the row in the dump's own unit, LBA 2049 to 18431 in sectors of 512
            // bytes, so the user can find it in the list.
            QCOMPARE(BoxSummary(box), QString("error 拒绝写入: 有些行的位置换算不到磁盘的 4096 字节扇区，没有写入：\n"
                                              "分区 1（512 字节扇区的 LBA 2049–18431）的起止位置不是 4096 字节扇区的整数倍，无法换算，不会取整"));
            box->close();
            Settle();
            QVERIFY(Shown<WriteConfirm>() == nullptr);
            QVERIFY(!QFile::exists(undo));
            QVERIFY(ReadFile(backing) == before);
            return;
        }
        // A loop device made without partition scanning turns down the kernel's re-read, which the box
        // adds after this.
        QMessageBox* box = WaitForBox();
        // The text is compared by its beginning, because a note about the kernel's re-read may
        // follow. The dialog's rows are looked at once the workers have ended.
        QVERIFY(box);
        QVERIFY2(BoxSummary(box).startsWith("info 写入成功: 已写入主GPT和备份GPT，读回检查无误。\n撤销文件：" + undo), qPrintable(BoxSummary(box)));
        box->close();
        QTRY_COMPARE(TThread::Running(), 0);
        QCOMPARE(shown.size(), 3);
        // The start is 2048 / 8 = 256. The end is converted as a limit, (18431 + 1) / 8 - 1 =
        // 2303; dividing 18431 itself would not give a whole number.
        QVERIFY2(shown[0].startsWith("1|256|2303|"), qPrintable(shown[0]));
        QVERIFY(Run("sgdisk -v '" + loop + "'").contains("No problems found"));
        // Numbers, types, unique GUIDs and names as the dump stores them; LBAs an eighth.
        const struct {
            int number;
            const char* type;
            const char* name;
            int first, last;
        } expected[] = {{1, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "boot", 256, 2303},
                        {2, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "DATA", 2304, 11519},
                        {3, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "", 11520, 12543}};
        // The backing file is read back through the loop device, so that sgdisk sees sectors of
        // 4096 bytes as well and prints its numbers in that unit.
        for (const auto& e : expected) {
            const QString info = Run("sgdisk -i " + QString::number(e.number) + " '" + loop + "'");
            QVERIFY2(info.contains(QString("Partition GUID code: ") + e.type), qPrintable(info));
            QVERIFY2(info.contains(QString("Partition unique GUID: ") + DiskGuids[e.number - 1]), qPrintable(info));
            // The blank after the number keeps a longer number with the same first digits from
            // matching, such as 2563 for 256.
            QVERIFY2(info.contains(QString("First sector: %1 ").arg(e.first)) && info.contains(QString("Last sector: %1 ").arg(e.last)),
                     qPrintable(info));
            QVERIFY2(info.contains(QString("Partition name: '%1'").arg(e.name)), qPrintable(info));
        }
    }

    // A write that is refused says why in a box and leaves the disk as it was.
    // 撤销写入… with a file that is no undo file: a device, a FIFO (no writer), an oversized file and a
    // short one each give a box at once, and no disk is chosen.
    void theUndoPickerRefusesWhatIsNoUndoFile_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("says");
        // The file dialog itself refuses /dev/zero by its own name, not through a link.
        QTest::newRow("device") << "zero.gptmend-undo" << "无法读取：不是普通文件，没有写入";
        QTest::newRow("fifo") << "fifo" << "无法读取：不是普通文件，没有写入";
        QTest::newRow("over a mebibyte") << "large.gptmend-undo" << "无法读取：大于 1 MiB，不是 gptmend 的撤销文件，没有写入";
        QTest::newRow("no undo file") << "short.gptmend-undo" << "无法读取、已损坏或不是 gptmend 的撤销文件，没有写入";
    }
    // Each kind of file is made just before it is picked. A FIFO without a writer would block a
    // plain open for reading, so the box has to come from a look at the file's kind; a hang would
    // show as WaitForBox running out of time.
    void theUndoPickerRefusesWhatIsNoUndoFile() {
        QFETCH(QString, file);
        QFETCH(QString, says);
        file = dir.filePath(file);
        QFile::remove(file);
        if (file.endsWith("zero.gptmend-undo")) QVERIFY(QFile::link("/dev/zero", file));
        if (file.endsWith("fifo")) QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        if (file.endsWith("large.gptmend-undo")) {
            WriteFile(file, "GPTMUNDO");
            // One byte over the limit of 1048576. The file begins with the same eight characters
            // as the short one, so the two refusals differ by size and not by how the files start.
            QVERIFY(QFile::resize(file, (1 << 20) + 1));
        }
        if (file.endsWith("short.gptmend-undo")) WriteFile(file, "GPTMUNDO");
        WhenShown<QFileDialog>([&](QFileDialog* dialog) {
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(file);
            QTest::keyClick(name, Qt::Key_Return);
        });
        // Only the file dialog has a handler. A disk chooser opened after the refused file would
        // find nobody to answer it, so the test would not get as far as the box checked next.
        form->MenuItem6->trigger();
        CloseBoxSaying("error 撤销写入: 撤销文件“" + file + "”" + says);
    }

    // The undo confirmation puts its lines one under another, with no gap wider than the layout's
    // spacing, whether a table comes back (its rows shown) or none does.
    void theUndoConfirmationIsLaidOutTightly_data() {
        QTest::addColumn<bool>("table");
        QTest::newRow("a table comes back") << true;
        QTest::newRow("no table comes back") << false;
    }
    // Builds the dialog directly from a record made here, without a write before it, and measures
    // it on screen. Widgets have their final places only once the window is shown, so the
    // measuring starts after the wait for exposure.
    void theUndoConfirmationIsLaidOutTightly() {
        QFETCH(bool, table);
        if (std::system("command -v sgdisk >/dev/null") != 0) QSKIP("sgdisk is missing");
        const QString disk = dir.filePath("confirm.raw");
        QVERIFY(MakeGptDisk(disk));
        const QByteArray bytes = ReadFile(disk);
        // 64 MiB in sectors of 512 bytes gives 131072 sectors. The geometry then says where the
        // saved head ends and where the backup's array begins.
        const GptGeometry g{512, static_cast<std::uint64_t>(bytes.size()) / 512};
        UndoRecord record;
        record.disk.sizeBytes = static_cast<std::uint64_t>(bytes.size());
        record.head.assign(bytes.begin(), bytes.begin() + static_cast<qsizetype>(g.HeadSectors() * 512));
        // Zeroes the saved head, and with it the primary table, while the tail still holds the
        // backup. The dialog is expected to show no rows in this case.
        if (!table) std::fill(record.head.begin(), record.head.end(), 0);
        record.tailLba = g.BackupArrayLba();
        // From the backup's entry array to the end of the disk, so the array and the header in the
        // last sector are both in the record.
        record.tail.assign(bytes.begin() + static_cast<qsizetype>(g.BackupArrayLba() * 512), bytes.end());
        UndoConfirm confirm(DescribeDisk(QFile::encodeName(disk).toStdString()), disk + ".gptmend-undo", record, form.get());
        confirm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&confirm));
        QCOMPARE(confirm.rows->isVisible(), table);
        if (table) QCOMPARE(confirm.rows->rowCount(), 3);

        QList<QWidget*> shown;
        for (QWidget* w : confirm.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->isVisible()) shown << w;
        // Sorted from top to bottom, because the order of the children is that of their creation,
        // and the gap is measured from one widget to the next below it.
        std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        QVERIFY(shown.size() >= 5);
        int top, left, right, bottomMargin;
        confirm.layout()->getContentsMargins(&left, &top, &right, &bottomMargin);
        // A layout can report a negative spacing when it has no single value of its own, which is
        // taken as 0. The 2 pixels on top allow for rounding.
        const int allowed = std::max(confirm.layout()->spacing(), 0) + 2;
        int bottom = top - 1;  // the lowest edge so far; widgets of one row overlap it
        for (QWidget* w : shown) {
            // QRect's bottom is the last pixel row inside, hence the extra 1: with the lowest edge
            // at 40 and the next top at 47, six empty rows lie between them. Widgets standing side
            // by side give a negative value and are not checked.
            const int gap = w->geometry().top() - bottom - 1;
            if (gap > 0) QVERIFY2(gap <= allowed, qPrintable(QString("%1 px above %2").arg(gap).arg(w->metaObject()->className())));
            bottom = std::max(bottom, w->geometry().bottom());
        }
        // What remains below the lowest widget may be the layout's own margin and the 2 pixels of
        // tolerance, so spare height can't gather at the bottom unnoticed.
        QVERIFY2(confirm.height() - 1 - bottom <= bottomMargin + 2, qPrintable(QString("%1 px below").arg(confirm.height() - 1 - bottom)));
        // Nor inside a line: each label on a line of its own is as tall as its text at its width.
        for (int i = 0; i < confirm.layout()->count(); ++i) {
            // An item that is a nested layout has no widget; the cast of null gives null, and the
            // item is skipped together with those that are no labels.
            auto* label = qobject_cast<QLabel*>(confirm.layout()->itemAt(i)->widget());
            if (!label) continue;
            const int needs = label->heightForWidth(label->width());
            QVERIFY2(label->height() <= needs + 2, qPrintable(QString("%1 px for %2 px of “%3”").arg(label->height()).arg(needs).arg(label->text())));
        }
        if (table) {
            // The table is as tall as its rows, not a box with empty space under them.
            int rowsHeight = confirm.rows->horizontalHeader()->height() + 2 * confirm.rows->frameWidth();
            // The expected height is the header, the frame above and below, and the sum of the
            // rows. Four pixels more are allowed.
            for (int r = 0; r < confirm.rows->rowCount(); ++r) rowsHeight += confirm.rows->rowHeight(r);
            QVERIFY2(confirm.rows->height() <= rowsHeight + 4, qPrintable(QString("%1 for %2").arg(confirm.rows->height()).arg(rowsHeight)));
        }
    }

    // Each case is stopped at a different point: "text" when the list's cells are read, "row" when
    // a table is planned from them, and "undo" after the confirmation, when the undo file is to be
    // made.
    void aRefusedWriteLeavesTheDiskAlone_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("box");
        QTest::newRow("undo file exists") << "undo" << "error 拒绝写入: 撤销文件";
        QTest::newRow("row past the end") << "row" << "error 拒绝写入: 这些行不能组成一个分区表，没有写入：";
        QTest::newRow("not a number") << "text" << "error 写入磁盘: 第 1 行的结束LBA“9x”不是一个数，没有写入";
    }
    void aRefusedWriteLeavesTheDiskAlone() {
        QFETCH(QString, change);
        QFETCH(QString, box);
        if (std::system("command -v sgdisk >/dev/null") != 0) QSKIP("sgdisk is missing");
        const QString disk = dir.filePath("refuse.raw");
        QVERIFY(MakeGptDisk(disk));
        form->StartFind(disk);
        QTRY_VERIFY(!form->FindRunning());
        QTRY_COMPARE(TThread::Running(), 0);
        // Zeroes the primary header alone, so the write would have something to repair and a
        // refusal can't be mistaken for a disk that needed no change.
        QCOMPARE(std::system(QStringLiteral("dd if=/dev/zero of='%1' bs=512 seek=1 count=1 conv=notrunc status=none")
                                 .arg(disk).toLocal8Bit().constData()), 0);
        const QByteArray before = ReadFile(disk);
        const QString undo = dir.filePath("taken.gptmend-undo");
        // Already standing where the undo file should go. Its content is compared at the end,
        // because an existing file must be neither overwritten nor added to.
        WriteFile(undo, "mine");
        // The disk's last sector is 131071, so 999999 is a valid number but lies beyond the end.
        // "9x" in the next case is no number at all and is refused by naming the row, the column
        // and the text.
        if (change == "row") form->lv1->item(2, 2)->setText("999999");
        if (change == "text") form->lv1->item(0, 2)->setText("9x");
        WhenShown<DiskChooser>([&](DiskChooser* chooser) {
            QTest::mouseClick(chooser->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        // The other two cases are refused before a confirmation opens, and a timer armed for them
        // would be left waiting.
        if (change == "undo")
            WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
                confirm->undoEdit->setText(undo);
                QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
            });
        form->MenuItem5->trigger();
        QMessageBox* shown = WaitForBox();
        QVERIFY(shown);
        QVERIFY2(BoxSummary(shown).startsWith(box), qPrintable(BoxSummary(shown)));
        Settle();
        // Looked at after Settle() has run the event loop, so a confirmation that opened behind
        // the refusal would have had the time to show.
        QVERIFY(Shown<WriteConfirm>() == nullptr);
        QVERIFY(ReadFile(disk) == before);
        QCOMPARE(ReadFile(undo), QByteArray("mine"));
    }

    void searchingADiskThatCannotBeReadSaysWhy() {
        form->StartFind(dir.filePath("no-such-disk"));
        QMessageBox* box = WaitForBox();
        QVERIFY(box);
        // Compared by its beginning, because the reason after the colon is not fixed by the test.
        QVERIFY2(BoxSummary(box).startsWith(QStringLiteral("error 无法读取磁盘: 无法读取“%1”：").arg(dir.filePath("no-such-disk"))),
                 qPrintable(BoxSummary(box)));
        box->close();
        QTRY_COMPARE(TThread::Running(), 0);
        QCOMPARE(form->lv1->rowCount(), 0);
        // The search has to leave its running state after a failure too; if it did not, a later
        // search could not be told from this one.
        QTRY_VERIFY(!form->FindRunning());
    }

    void closingWhileAWorkerWaitsOnABoxReleasesIt() {
        // Five bytes are far from the right length, so the worker stops at the length box and
        // waits there, which is the state this test needs.
        WriteFile(path, Image(1, 5));
        form->edt1->setText(path);
        QTest::mouseClick(form->btn2, Qt::LeftButton);
        QVERIFY(WaitForBox());
        QCOMPARE(TThread::Running(), 1);
        // Nobody closes the box here: closing the window has to release the waiting worker by
        // itself. Without that the count would stay at 1 and the program could not end.
        form->close();
        QTRY_COMPARE(TThread::Running(), 0);
        // Once closed, reports return at once and reach nothing.
        form->Sink()->AppendLog("late");
        // A worker that asks for the rows after the window was closed gets an empty optional and
        // not an empty list, so it can tell "no window" from "no rows" and does not wait for an
        // answer.
        QVERIFY(!form->Sink()->ReadRows().has_value());
        QVERIFY(form->mmo1->toPlainText().isEmpty());
    }
};

int main(int argc, char* argv[]) {
    // Made before RunWindowTest creates the QApplication, which is allowed because the object
    // holds no widget yet; the window is built later, in init().
    Unit1Test test;
    return RunWindowTest(test, argc, argv);
}
#include "Unit1Test.moc"
