// The window's route to a disk the user may not open: `pkexec gptmend-helper OP DEVICE`. pkexec is a
// stand-in first on PATH that records its arguments and runs the helper (this test runs as root, as
// pkexec's child would); the disk is a loop device over a sparse image partitioned by sgdisk.

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QSet>
#include <QStatusBar>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "TestApp.h"
#include "Unit1.h"
#include "DiskChooser.h"
#include "WindowSink.h"
#include "WriteDialogs.h"
#include "HelperRun.h"
#include "disk/FileAccess.h"
#include "recover/Plan.h"

namespace {

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs act on the visible top-level T as soon as there is one (a dialog that a later call opens).
template <class T>
void WhenShown(std::function<void(T*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* t = qobject_cast<T*>(w);
            if (!t || !t->isVisible()) continue;
            timer->stop();
            timer->deleteLater();
            act(t);
            return;
        }
    });
    timer->start();
}

// With GPTMEND_SHOTS set (a folder), the screen as it is now, for people to look at.
void Shot(const char* name) {
    const QByteArray folder = qgetenv("GPTMEND_SHOTS");
    if (folder.isEmpty()) return;
    QTest::qWait(400);
    QProcess::execute("import", {"-window", "root", QFile::decodeName(folder) + "/" + name});
}

// Picks disk in an open chooser (it must be choosable) and confirms.
void ChooseInChooser(DiskChooser* chooser, const QString& disk, const char* shot = nullptr) {
    for (int r = 0; r < chooser->list->rowCount(); ++r)
        if (chooser->list->item(r, 0)->text() == disk) chooser->list->selectRow(r);
    if (shot) Shot(shot);
    QTest::mouseClick(chooser->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

}  // namespace

class HelperRouteTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString loop;
    QString calls;  // the stand-in's record of its command lines
    std::unique_ptr<TForm1> form;

    void Run(const QString& program, const QStringList& arguments) {
        QProcess p;
        p.start(program, arguments);
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, qPrintable(program + ": " + p.readAllStandardError()));
    }

    // A loop device over image, or "" when none could be had.
    QString Attach(const QString& image) {
        QProcess losetup;
        losetup.start("losetup", {"-f", "--show", image});
        losetup.waitForFinished(10000);
        return QString::fromUtf8(losetup.readAllStandardOutput()).trimmed();
    }

    QByteArray Disk() {
        QFile device(loop);
        return device.open(QIODevice::ReadOnly) ? device.readAll() : QByteArray();
    }

private slots:
    void initTestCase() {
        form = std::make_unique<TForm1>(QUrl());
        if (::geteuid() != 0) return;
        if (std::system("command -v sgdisk losetup >/dev/null") != 0) QSKIP("sgdisk or losetup is missing");
        QVERIFY(dir.isValid());
        // A 64 MiB disk of two partitions whose primary GPT is lost: the search finds them in the
        // backup, the write puts the primary back.
        const QString image = dir.filePath("disk.img");
        Run("truncate", {"-s", "64M", image});
        Run("sgdisk", {"-n", "1:2048:+8M", "-c", "1:boot", "-n", "2:0:+16M", "-c", "2:data", "-t", "2:8300", image});
        Run("dd", {"if=/dev/zero", "of=" + image, "bs=512", "seek=1", "count=33", "conv=notrunc"});
        loop = Attach(image);
        QVERIFY(!loop.isEmpty());
        // The stand-in pkexec: records its command line, then runs it with this process's rights.
        calls = dir.filePath("calls");
        const QString bin = dir.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        QFile stand(bin + "/pkexec");
        QVERIFY(stand.open(QIODevice::WriteOnly));
        // GM_PRELOAD: a shim for the helper alone (a disk with bad sectors), never for this process.
        // A helper built with AddressSanitizer then has the shim ahead of the sanitizer's runtime.
        // GM_ANSWER_STATUS: answers as pkexec does when polkit says no (GM_ANSWER_TEXT on standard
        // error), without running anything. GM_WAIT: seconds of a password dialog left open first.
        stand.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n"
                                   "if [ -n \"$GM_WAIT\" ]; then echo $$ > '%1.waiting'; sleep \"$GM_WAIT\"; echo ran >> '%1'; fi\n"
                                   "if [ -n \"$GM_ANSWER_STATUS\" ]; then printf '%s\\n' \"$GM_ANSWER_TEXT\" >&2; exit \"$GM_ANSWER_STATUS\"; fi\n"
                                   "[ \"$1\" = --disable-internal-agent ] && shift\n"
                                   "if [ -n \"$GM_PRELOAD\" ]; then\n"
                                   "  export LD_PRELOAD=\"$GM_PRELOAD\" ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
                                   "fi\n"
                                   "exec \"$@\"\n").arg(calls).toUtf8());
        stand.close();
        QVERIFY(stand.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // pkcheck, which the window asks whether a "Not authorized" came from the policy: GM_PKCHECK
        // is its answer.
        QFile check(bin + "/pkcheck");
        QVERIFY(check.open(QIODevice::WriteOnly));
        check.write("#!/bin/sh\nexit \"${GM_PKCHECK:-4}\"\n");
        check.close();
        QVERIFY(check.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ":" + qgetenv("PATH"));
        qputenv("GPTMEND_HELPER", GPTMEND_HELPER_BUILT);
    }

    void cleanupTestCase() {
        form.reset();
        if (!loop.isEmpty()) QProcess::execute("losetup", {"-d", loop});
    }

    // The search through the helper lands the rows a direct search lands; the write through it
    // mends the disk and leaves the undo file private; the undo through it puts the disk back byte for
    // byte and saves what it overwrote.
    void searchWriteAndUndoThroughTheHelper() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        form->StartFind(loop);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        const QStringList direct = Rows(form->lv1);
        QCOMPARE(direct.size(), 2);
        CloseBoxes();

        QFile::remove(calls);
        form->mmo1->clear();
        form->StartHelperFind(loop, false, 512);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        QCOMPARE(Rows(form->lv1), direct);
        QCOMPARE(ReadFile(calls), ("--disable-internal-agent " + QString::fromUtf8(GPTMEND_HELPER_BUILT) + " search " + loop + "\n").toUtf8());
        // The helper's log lines reached the log, and its progress the gauge.
        QVERIFY2(form->mmo1->toPlainText().contains("boot"), qPrintable(form->mmo1->toPlainText()));
        QVERIFY(Boxes().isEmpty());

        const QByteArray before = Disk();
        const QString undo = dir.filePath("first.gptmend-undo");
        auto rows = form->RowsForWriting(512);
        QVERIFY(rows);
        form->WriteThroughHelper(loop, *rows, undo, std::nullopt);
        // While the helper writes the window does not close.
        QVERIFY(!form->close());
        QTRY_COMPARE_WITH_TIMEOUT(Boxes().size() >= 2 ? QString("two") : QString(), QString("two"), 30000);
        QStringList boxes{Boxes()[0]->text(), Boxes()[1]->text()};
        boxes.sort();
        QVERIFY2(boxes[0].startsWith(QString::fromUtf8("已写入主GPT和备份GPT")), qPrintable(boxes[0]));
        QVERIFY2(boxes[1].startsWith(QString::fromUtf8("正在写入磁盘")), qPrintable(boxes[1]));
        CloseBoxes();
        const QByteArray after = Disk();
        QVERIFY(after != before);
        QCOMPARE(after.mid(512, 8), QByteArray("EFI PART"));
        QCOMPARE(QFileInfo(undo).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        QVERIFY(ReadFile(undo).size() > 512);
        // Logged, and the status bar back, as after a direct write.
        QVERIFY2(form->mmo1->toPlainText().contains(QString::fromUtf8("已把将被覆盖的扇区保存到“%1”").arg(undo)), qPrintable(form->mmo1->toPlainText()));
        QVERIFY2(form->mmo1->toPlainText().contains(QString::fromUtf8("已写入主GPT和备份GPT，读回检查无误。")), qPrintable(form->mmo1->toPlainText()));
        QCOMPARE(form->stat1Panel0->text(), QString::fromUtf8("就绪"));

        const QString second = dir.filePath("second.gptmend-undo");
        form->UndoThroughHelper(loop, ReadFile(undo), second);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 30000);
        QVERIFY2(Boxes()[0]->text().startsWith(QString::fromUtf8("已恢复原来的扇区")), qPrintable(Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(Disk() == before);
        // The undo of the undo brings the mended disk back.
        form->UndoThroughHelper(loop, ReadFile(second), dir.filePath("third.gptmend-undo"));
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 30000);
        CloseBoxes();
        QVERIFY(Disk() == after);
    }

    // Two intact tables that disagree, through the helper: its search lists both copies' rows (the
    // JSON names one entry once per copy), and the copy kept goes to its write as --table.
    void twoTablesThatDisagreeThroughTheHelper() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        const QString image = dir.filePath("two.img");
        const QString other = dir.filePath("other.img");
        Run("truncate", {"-s", "64M", image});
        Run("sgdisk", {"-n", "1:2048:+8M", "-c", "1:boot", "-n", "2:0:+16M", "-c", "2:data", image});
        Run("cp", {image, other});
        Run("sgdisk", {"-d", "1", "-c", "2:moved", other});
        Run("dd", {"if=" + other, "of=" + image, "bs=512", "skip=131039", "seek=131039", "count=33", "conv=notrunc"});
        const QString two = Attach(image);
        QVERIFY(!two.isEmpty());
        const auto detach = qScopeGuard([&] { QProcess::execute("losetup", {"-d", two}); });

        QFile::remove(calls);
        form->StartHelperFind(two, false, 512);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        QVERIFY2(Boxes().isEmpty(), qPrintable(Boxes().isEmpty() ? QString() : Boxes()[0]->text()));
        QCOMPARE(form->lv1->rowCount(), 3);  // two of the primary, one of the backup
        auto rows = form->RowsForWriting(512);
        QVERIFY(rows);
        std::vector<std::string> left;
        const auto kept = gptmend::KeepTable(*rows, gptmend::BackupTable, left);
        form->WriteThroughHelper(two, kept, dir.filePath("two.gptmend-undo"), gptmend::BackupTable);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 30000);
        QVERIFY2(Boxes()[0]->text().startsWith(QString::fromUtf8("已写入主GPT和备份GPT")), qPrintable(Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(ReadFile(calls).endsWith((QString::fromUtf8(GPTMEND_HELPER_BUILT) + " write " + two + " --table backup\n").toUtf8()));
        QVERIFY(ReadFile(calls).contains("--disable-internal-agent "));
        QProcess sgdisk;
        sgdisk.start("sgdisk", {"-p", two});
        QVERIFY(sgdisk.waitForFinished(10000));
        const QString printed = QString::fromUtf8(sgdisk.readAllStandardOutput());
        QVERIFY2(printed.contains("moved") && !printed.contains("boot"), qPrintable(printed));
    }

    // 停止搜索 closes the helper's standard input: a deep search of a large disk ends at once, says it
    // was cancelled, and none of its rows lands.
    void stoppingASearchThroughTheHelper() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        const QString image = dir.filePath("large.img");
        Run("truncate", {"-s", "16G", image});
        const QString large = Attach(image);
        QVERIFY(!large.isEmpty());
        const auto detach = qScopeGuard([&] { QProcess::execute("losetup", {"-d", large}); });
        form->lv1->setRowCount(0);
        form->mmo1->clear();
        form->StartHelperFind(large, true, 512);
        QTest::qWait(500);
        QVERIFY(form->FindRunning());
        // As the list's menu offers it while a search runs.
        emit form->pm1->aboutToShow();
        QVERIFY(form->MenuItem3->isEnabled());
        form->MenuItem3->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 10000);
        QVERIFY2(form->mmo1->toPlainText().contains(QString::fromUtf8("搜索已取消")), qPrintable(form->mmo1->toPlainText()));
        QCOMPARE(form->lv1->rowCount(), 0);
        QVERIFY(Boxes().isEmpty());
    }

    // Each answer of polkit, through pkexec, in Chinese with what to do: in the box and the log, never
    // polkit's English; a cancelled dialog is no failure. While the answer is awaited, the status bar
    // and the gauge say so. Nothing runs and no undo file is left.
    void pkexecAnswersInChinese() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        const struct {
            const char* status;  // pkexec's exit status; nothing: pkexec is not installed
            const char* text;    // what pkexec says on standard error
            const char* pkcheck;  // what pkcheck answers then (1 not authorised, 2 a password would do)
            PkexecAnswer answer;
            bool failure;        // a failure box (else an information box)
        } cases[] = {
            {"127", "Error executing command as another user: No authentication agent found.", "2", PkexecAnswer::NoAgent, true},
            {"127", "Error creating textual authentication agent: Error opening current controlling terminal for the process (`/dev/tty'): No such device or address", "2", PkexecAnswer::NoAgent, true},
            {"126", "Error executing command as another user: Request dismissed", "2", PkexecAnswer::Dismissed, false},
            {"127", "Error executing command as another user: Not authorized\n\nThis incident has been reported.", "2", PkexecAnswer::Dismissed, false},
            {"127", "Error executing command as another user: Not authorized\n\nThis incident has been reported.", "1", PkexecAnswer::NotAuthorized, true},
            {"127", "Refusing to render service to dead parents.", "4", PkexecAnswer::Failed, true},
            {nullptr, "", "4", PkexecAnswer::Missing, true},
        };
        const QByteArray path = qgetenv("PATH");
        for (const auto& c : cases) {
            for (const char* op : {"search", "write", "undo"}) {
                const QString title = QString("%1 %2 %3").arg(c.status ? c.status : "missing", op, c.text);
                if (c.status) {
                    qputenv("GM_ANSWER_STATUS", c.status);
                    qputenv("GM_ANSWER_TEXT", c.text);
                } else {
                    qputenv("PATH", "/nonexistent");  // no pkexec anywhere
                }
                qputenv("GM_PKCHECK", c.pkcheck);
                form->mmo1->clear();
                const QString undo = dir.filePath("answer.gptmend-undo");
                if (QString(op) == "search")
                    form->StartHelperFind(loop, false, 512);
                else if (QString(op) == "write")
                    form->WriteThroughHelper(loop, {}, undo, std::nullopt);
                else
                    form->UndoThroughHelper(loop, "undo", undo);
                if (c.status) {
                    QCOMPARE(form->stat1Panel0->text(), QString::fromUtf8("等待管理员密码"));
                    QCOMPARE(form->g1->value(), 0);
                }
                QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 10000);
                qputenv("PATH", path);
                qunsetenv("GM_ANSWER_STATUS");
                const QString expected = PkexecAnswerText(c.answer, op);
                QVERIFY2(!expected.isEmpty(), qPrintable(title));
                QCOMPARE(Boxes()[0]->text(), expected);
                const QString caption = Boxes()[0]->windowTitle();
                const QString failed = QString::fromUtf8(QString(op) == "search" ? "搜索失败" : QString(op) == "write" ? "写入失败" : "撤销失败");
                QVERIFY2(c.failure ? caption == failed : caption == QString::fromUtf8("已取消"), qPrintable(title + ": " + caption));
                QCOMPARE(Boxes()[0]->icon(), c.failure ? QMessageBox::Critical : QMessageBox::Information);
                CloseBoxes();
                const QString log = form->mmo1->toPlainText();
                QVERIFY2(log.contains(expected), qPrintable(title + ": " + log));
                QVERIFY2(!log.contains("Error") && !log.contains("authorized") && !log.contains("dismissed"), qPrintable(title + ": " + log));
                QVERIFY2(form->stat1Panel0->text() != QString::fromUtf8("等待管理员密码"), qPrintable(title));
                QVERIFY(!QFile::exists(undo));
                QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 10000);
            }
        }
        // Each answer has its own words, each naming what to do.
        QSet<QString> texts;
        for (PkexecAnswer a : {PkexecAnswer::Missing, PkexecAnswer::NoAgent, PkexecAnswer::Dismissed, PkexecAnswer::NotAuthorized, PkexecAnswer::Failed})
            texts << PkexecAnswerText(a, "write");
        QCOMPARE(texts.size(), 5);
    }

    // 停止搜索 while pkexec waits for the password ends that pkexec (its dialog with it): the helper
    // never runs.
    void stoppingWhileThePasswordIsAsked() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        QFile::remove(calls);
        QFile::remove(calls + ".waiting");
        qputenv("GM_WAIT", "30");
        form->mmo1->clear();
        form->StartHelperFind(loop, false, 512);
        qunsetenv("GM_WAIT");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(calls + ".waiting") && ReadFile(calls + ".waiting").endsWith('\n'), 10000);
        const pid_t waiting = ReadFile(calls + ".waiting").trimmed().toInt();
        QVERIFY(waiting > 0);
        QCOMPARE(form->stat1Panel0->text(), QString::fromUtf8("等待管理员密码"));
        emit form->pm1->aboutToShow();
        QVERIFY(form->MenuItem3->isEnabled());
        form->MenuItem3->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(::kill(waiting, 0) != 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 10000);
        QVERIFY2(form->mmo1->toPlainText().contains(QString::fromUtf8("不再等待管理员密码")), qPrintable(form->mmo1->toPlainText()));
        QCOMPARE(form->stat1Panel0->text(), QString::fromUtf8("就绪"));
        QTest::qWait(500);
        QVERIFY(!ReadFile(calls).contains("ran"));
        QVERIFY(Boxes().isEmpty());
    }

    // The undo file is made, as this process's user and 0600, before pkexec is asked: a file of that
    // name is refused and kept as it was, a folder that is not there stops it too, and neither asks
    // for the password. When the undo bytes can't be saved, the helper writes nothing.
    void theUndoFileComesFirst() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        const QByteArray before = Disk();
        const QString undo = dir.filePath("existing.gptmend-undo");
        QFile existing(undo);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("kept");
        existing.close();
        QFile::remove(calls);
        for (const QString& path : {undo, dir.filePath("no-such-folder/x.gptmend-undo")}) {
            form->UndoThroughHelper(loop, "bytes", path);
            QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 10000);
            QVERIFY2(Boxes()[0]->text().startsWith(QString::fromUtf8("无法创建撤销文件")), qPrintable(Boxes()[0]->text()));
            CloseBoxes();
        }
        QCOMPARE(ReadFile(undo), QByteArray("kept"));
        QVERIFY(!QFile::exists(calls));

        // The save fails (the disk it goes to is full): the helper is told nothing, and writes nothing.
        form->StartFind(loop);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        CloseBoxes();
        auto rows = form->RowsForWriting(512);
        QVERIFY(rows);
        const QString full = dir.filePath("full.gptmend-undo");
        gptmend::SetFaultInjector([](gptmend::FileOp op, const std::string& path) {
            return op == gptmend::FileOp::Write && path.find("full.gptmend-undo") != std::string::npos ? ENOSPC : 0;
        });
        form->WriteThroughHelper(loop, *rows, full, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 30000);
        gptmend::SetFaultInjector({});
        QVERIFY2(Boxes()[0]->text().contains(QString::fromUtf8("无法保存")) && Boxes()[0]->text().contains(QString::fromUtf8("磁盘未改动")),
                 qPrintable(Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(Disk() == before);
        QVERIFY(!QFile::exists(full));
    }

    // A helper that refuses says why in a box, and nothing is saved as an undo file.
    void aRefusalIsShown() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        const QString undo = dir.filePath("refused.gptmend-undo");
        form->UndoThroughHelper(loop, QByteArray("not an undo file"), undo);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 30000);
        QVERIFY2(Boxes()[0]->text().contains(QString::fromUtf8("撤销数据已损坏")), qPrintable(Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(!QFile::exists(undo));
    }

    // A search through the helper that could not read a stretch of the disk (bad sectors, by a shim
    // preloaded into the helper): the confirmation of 写入磁盘… names the stretch, exactly the sectors
    // that fail, and writes only once the user has ticked that they know.
    void unreadStretchesAreAcknowledgedBeforeWriting() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        qputenv("GM_PRELOAD", GPTMEND_FAILSHIM);
        qputenv("FAILSHIM_OP", "read");
        qputenv("FAILSHIM_MATCH", QFile::encodeName(loop));
        qputenv("FAILSHIM_BAD", "1048576-1114112");
        qputenv("FAILSHIM_DELAY_MS", "0");
        form->StartHelperFind(loop, false, 512);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        for (const char* name : {"GM_PRELOAD", "FAILSHIM_OP", "FAILSHIM_MATCH", "FAILSHIM_BAD", "FAILSHIM_DELAY_MS"}) qunsetenv(name);
        QCOMPARE(form->lv1->rowCount(), 2);
        CloseBoxes();

        const QString undo = dir.filePath("unread.gptmend-undo");
        QString unreadText;
        bool heldBack = false;
        WhenShown<DiskChooser>([&](DiskChooser* chooser) { ChooseInChooser(chooser, loop); });
        WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
            confirm->undoEdit->setText(undo);
            unreadText = confirm->unreadLabel->isVisible() ? confirm->unreadLabel->text() : QString();
            heldBack = !confirm->writeButton->isEnabled();
            Shot("helper-unread.png");
            confirm->unreadBox->setChecked(true);
            QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
        });
        form->MenuItem5Click();
        // The confirmation comes once a worker has planned the rows on the disk.
        QTRY_VERIFY_WITH_TIMEOUT(!unreadText.isEmpty() || !Boxes().isEmpty(), 30000);
        QVERIFY2(unreadText.contains(QString::fromUtf8("搜索没能读取 LBA 2048–2175，")),
                 qPrintable(unreadText + (Boxes().isEmpty() ? QString() : Boxes()[0]->text())));
        QVERIFY(heldBack);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 30000);
        QVERIFY2(Boxes()[0]->windowTitle() == QString::fromUtf8("写入成功"), qPrintable(Boxes()[0]->windowTitle() + Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(QFileInfo(undo).size() > 512);
    }

    // Data that no row covers, found by the helper's search (its JSON's "unclaimed"): the confirmation
    // of 写入磁盘… names the stretch and writes only once the user has ticked that they know. The
    // helper's write refuses a plan that still carries the stretch.
    void unclaimedDataIsAcknowledgedBeforeWriting() {
        if (loop.isEmpty()) QSKIP("needs root for a loop device");
        const QString image = dir.filePath("unclaimed.img");
        Run("truncate", {"-s", "64M", image});
        Run("sgdisk", {"-n", "1:2048:+8M", "-c", "1:boot", "-n", "2:0:+16M", "-c", "2:data", image});
        Run("dd", {"if=/dev/urandom", "of=" + image, "bs=512", "seek=81920", "count=2048", "conv=notrunc"});
        Run("dd", {"if=/dev/zero", "of=" + image, "bs=512", "seek=1", "count=33", "conv=notrunc"});
        const QString disk = Attach(image);
        QVERIFY(!disk.isEmpty());
        const auto detach = qScopeGuard([&] { QProcess::execute("losetup", {"-d", disk}); });

        form->StartHelperFind(disk, false, 512);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        QVERIFY2(Boxes().isEmpty(), qPrintable(Boxes().isEmpty() ? QString() : Boxes()[0]->text()));
        QCOMPARE(form->lv1->rowCount(), 2);

        // The helper's own write of the search's plan, stretch and all: refused, nothing written.
        QProcess search, write;
        // Its standard input stays open: the end of it would stop the search.
        search.start(GPTMEND_HELPER_BUILT, {"search", disk});
        QVERIFY(search.waitForFinished(60000));
        const QByteArray plan = search.readAllStandardOutput();
        QVERIFY2(plan.contains("\"unclaimed\": [\n        {\n            \"first_lba\": \"81920\",\n            \"last_lba\": \"83967\""),
                 plan.constData());
        write.start(GPTMEND_HELPER_BUILT, {"write", disk});
        // Framed as the window sends it: its length, the plan, and "saved" once the undo bytes are safe.
        write.write(QByteArray::number(plan.size()) + "\n" + plan + "saved\n");
        write.closeWriteChannel();
        QVERIFY(write.waitForFinished(60000));
        const QString refused = QString::fromUtf8(write.readAllStandardError());
        QVERIFY2(write.exitCode() == 1 && refused.contains(QString::fromUtf8("refused unclaimed LBA 81920–83967（1.0 MiB）有数据")),
                 qPrintable(refused));

        const QString undo = dir.filePath("unclaimed.gptmend-undo");
        QString said;
        bool heldBack = false;
        WhenShown<DiskChooser>([&](DiskChooser* chooser) { ChooseInChooser(chooser, disk); });
        WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
            confirm->undoEdit->setText(undo);
            said = confirm->unclaimedLabel->isVisible() ? confirm->unclaimedLabel->text() : QString();
            heldBack = !confirm->writeButton->isEnabled();
            Shot("unclaimed.png");
            confirm->unclaimedBox->setChecked(true);
            QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
        });
        form->MenuItem5Click();
        QTRY_VERIFY_WITH_TIMEOUT(!said.isEmpty() || !Boxes().isEmpty(), 30000);
        QVERIFY2(said.contains(QString::fromUtf8("LBA 81920–83967（1.0 MiB）有数据，但不属于任何要写入的分区")),
                 qPrintable(said + (Boxes().isEmpty() ? QString() : Boxes()[0]->text())));
        QVERIFY(heldBack);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 30000);
        QVERIFY2(Boxes()[0]->windowTitle() == QString::fromUtf8("写入成功"), qPrintable(Boxes()[0]->windowTitle() + Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(QFileInfo(undo).size() > 512);
    }

    // As a desktop user would, through the menus: run as a user who may not open the disk given in
    // GPTMEND_USER_DISK (a loop device root made over a disk whose primary GPT is lost), with a pkexec
    // that reaches the helper first on PATH. The chooser lists the disk as needing the
    // administrator's password; the search lists its rows; the write saves the undo file as this
    // user, 0600; the undo puts the disk back (root compares the bytes afterwards).
    void asADesktopUser() {
        const QString disk = QFile::decodeName(qgetenv("GPTMEND_USER_DISK"));
        if (disk.isEmpty() || ::geteuid() == 0) QSKIP("run as an ordinary user with GPTMEND_USER_DISK set");
        form->show();
        form->resize(900, 640);
        bool listed = false;
        WhenShown<DiskChooser>([&](DiskChooser* chooser) {
            for (int r = 0; r < chooser->list->rowCount(); ++r)
                if (chooser->list->item(r, 0)->text() == disk)
                    listed = chooser->list->item(r, 5)->text().contains(QString::fromUtf8("需要管理员密码")) &&
                             !chooser->list->item(r, 1)->text().isEmpty() && chooser->list->item(r, 2)->text() == "64.0 MiB";
            ChooseInChooser(chooser, disk, "helper-chooser.png");
        });
        form->MenuItem2Click();
        QVERIFY(listed);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        QCOMPARE(form->lv1->rowCount(), 2);
        form->pgc1->setCurrentIndex(1);
        Shot("helper-found.png");

        const QString undo = QDir::home().filePath("demo.gptmend-undo");
        QFile::remove(undo);
        WhenShown<DiskChooser>([&](DiskChooser* chooser) { ChooseInChooser(chooser, disk); });
        WhenShown<WriteConfirm>([&](WriteConfirm* confirm) {
            confirm->undoEdit->setText(undo);
            Shot("helper-confirm.png");
            QTest::mouseClick(confirm->writeButton, Qt::LeftButton);
        });
        form->MenuItem5Click();
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 60000);
        QVERIFY2(Boxes()[0]->text().startsWith(QString::fromUtf8("已写入主GPT和备份GPT")), qPrintable(Boxes()[0]->text()));
        Shot("helper-written.png");
        CloseBoxes();
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(undo).constData(), &st), 0);
        QCOMPARE(st.st_uid, ::getuid());
        QCOMPARE(st.st_mode & 0777, 0600u);

        const QString second = QDir::home().filePath("demo-undo.gptmend-undo");
        QFile::remove(second);
        WhenShown<QFileDialog>([&](QFileDialog* dialog) {
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(undo);
            QTest::keyClick(name, Qt::Key_Return);
        });
        WhenShown<DiskChooser>([&](DiskChooser* chooser) { ChooseInChooser(chooser, disk); });
        WhenShown<UndoConfirm>([&](UndoConfirm* confirm) {
            confirm->undoEdit->setText(second);
            Shot("helper-undo.png");
            QTest::mouseClick(confirm->restoreButton, Qt::LeftButton);
        });
        form->MenuItem6Click();
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 60000);
        QVERIFY2(Boxes()[0]->text().startsWith(QString::fromUtf8("已恢复原来的扇区")), qPrintable(Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(QFileInfo(second).size() > 512);
    }
};

int main(int argc, char* argv[]) {
    HelperRouteTest test;
    return RunWindowTest(test, argc, argv);
}

#include "HelperRouteTest.moc"
