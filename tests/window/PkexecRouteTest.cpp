// The window's route to a disk through the real pkexec and polkitd, as an ordinary user (not in the disk
// group) runs it. The test (as root) starts a system bus and polkitd where none runs, installs the
// policy and the helper where the package puts them, and adds a rules file: one user it makes may run
// the helper's three actions without a password; another needs an administrator's password, and no
// authentication agent runs to ask for it. Everything it made or started is undone at the end, on
// every path. pkexec is run as those users by a wrapper first on PATH: runuser -u USER -- pkexec.

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "HelperRun.h"
#include "TestApp.h"
#include "Unit1.h"

namespace {

constexpr const char* PolkitdPath = "/usr/lib/polkit-1/polkitd";
constexpr const char* PkexecPath = "/usr/bin/pkexec";
constexpr const char* ActionsDir = "/usr/share/polkit-1/actions";
constexpr const char* RulesDir = "/etc/polkit-1/rules.d";

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& bytes, QFile::Permissions mode) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const bool ok = file.write(bytes) == bytes.size();
    file.close();
    return ok && file.setPermissions(mode);
}

// Runs a program to its end (at most timeout ms); its exit code, -1 when it did not end normally.
int Run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr, int timeout = 30000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(timeout)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    if (output) *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool BusAnswers() {
    return Run("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.GetId"}, nullptr, 5000) == 0;
}

bool PolkitAnswers() {
    QByteArray names;
    if (Run("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.ListNames"}, &names, 5000) != 0)
        return false;
    return names.contains("org.freedesktop.PolicyKit1");
}

// What the test changed on the machine, put back by Undo() (also from the destructor: every path).
struct MachineChanges {
    QList<pid_t> started;                        // processes to end (polkitd, the bus)
    QStringList users;                           // users to remove
    QList<QPair<QString, QByteArray>> restore;   // files to put back as they were
    QStringList remove;                          // files to remove
    QStringList removeDirs;                      // folders made, removed if empty (deepest first)
    QString loop;                                // a loop device to detach
    bool leftByBus = false;                      // the bus was started here: its pid file and socket go too

    // Replaces path by bytes, keeping what was there to put back.
    bool Place(const QString& path, const QByteArray& bytes, QFile::Permissions mode) {
        if (QFile::exists(path)) restore.append({path, ReadFile(path)});
        else remove << path;
        return WriteFile(path, bytes, mode);
    }
    bool MakeDirs(const QString& path) {
        QStringList made;
        for (QString dir = path; !QFileInfo::exists(dir); dir = QFileInfo(dir).path()) made << dir;
        removeDirs << made;
        return QDir().mkpath(path);
    }
    void Undo() {
        if (!loop.isEmpty()) Run("losetup", {"-d", loop});
        loop.clear();
        for (const QString& path : remove) QFile::remove(path);
        for (const auto& [path, bytes] : restore) WriteFile(path, bytes, QFileInfo(path).permissions());
        for (const QString& dir : removeDirs) QDir().rmdir(dir);
        for (const QString& user : users) Run("userdel", {"-r", user});
        // Last started, first ended: polkitd before its bus.
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            ::kill(*it, SIGTERM);
            for (int i = 0; i < 50 && ::kill(*it, 0) == 0; ++i) QThread::msleep(100);
        }
        if (leftByBus)
            for (const char* left : {"/run/dbus/pid", "/run/dbus/system_bus_socket"}) QFile::remove(left);
        leftByBus = false;
        remove.clear();
        restore.clear();
        removeDirs.clear();
        users.clear();
        started.clear();
    }
    ~MachineChanges() { Undo(); }
};

}  // namespace

class PkexecRouteTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    MachineChanges machine;
    QString allowed;  // a user the rules let run the three actions without a password
    QString asked;    // a user who must give an administrator's password, with no agent to ask
    QString denied;   // a user the rules refuse outright
    QString loop;
    std::unique_ptr<TForm1> form;
    QString skipped;  // why the route can't be tried here

    QByteArray Disk() {
        QFile device(loop);
        return device.open(QIODevice::ReadOnly) ? device.readAll() : QByteArray();
    }

    // Starts what is missing of the system bus and polkitd; "" or why not.
    QString StartPolkit() {
        if (!BusAnswers()) {
            QDir().mkpath("/run/dbus");
            // A bus that ended leaves its pid file and socket, and a new one would not start.
            for (const char* left : {"/run/dbus/pid", "/run/dbus/system_bus_socket"}) QFile::remove(left);
            machine.leftByBus = true;
            QByteArray pid;
            if (Run("dbus-daemon", {"--system", "--fork", "--print-pid"}, &pid) != 0) return "the system bus can't start: " + pid;
            machine.started << static_cast<pid_t>(pid.trimmed().toLongLong());
            for (int i = 0; i < 50 && !BusAnswers(); ++i) QThread::msleep(100);
            if (!BusAnswers()) return "the system bus does not answer";
        }
        if (!PolkitAnswers()) {
            QProcess polkitd;
            polkitd.setProgram(PolkitdPath);
            polkitd.setArguments({"--no-debug"});
            polkitd.setStandardOutputFile(dir.filePath("polkitd.log"));
            polkitd.setStandardErrorFile(dir.filePath("polkitd.log"), QIODevice::Append);
            qint64 pid = 0;
            if (!polkitd.startDetached(&pid)) return "polkitd can't start";
            machine.started << static_cast<pid_t>(pid);
            for (int i = 0; i < 300 && !PolkitAnswers(); ++i) QThread::msleep(100);
            if (!PolkitAnswers()) return "polkitd does not answer: " + QString::fromUtf8(ReadFile(dir.filePath("polkitd.log")));
        }
        return {};
    }

    // Waits until polkit has read the actions and the rules: the allowed user's own process is
    // authorised for search.
    bool PolkitReady() {
        for (int i = 0; i < 100; ++i) {
            if (Run("runuser", {"-u", allowed, "--", "sh", "-c", "exec pkcheck --action-id org.gptmend.gptmend.search --process $$"},
                    nullptr, 5000) == 0)
                return true;
            QThread::msleep(100);
        }
        return false;
    }

private slots:
    void initTestCase() {
        form = std::make_unique<TForm1>(QUrl());
        if (::geteuid() != 0) QSKIP("needs root: it makes users, a loop device and polkit rules");
        for (const char* program : {PkexecPath, PolkitdPath})
            if (::access(program, X_OK) != 0) QSKIP(qPrintable(QString("%1 is missing (packages pkexec, polkitd)").arg(program)));
        if (std::system("command -v dbus-daemon dbus-send runuser useradd userdel sgdisk losetup >/dev/null") != 0)
            QSKIP("dbus-daemon, dbus-send, runuser, useradd, sgdisk or losetup is missing");
        QVERIFY(dir.isValid());
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        if (const QString why = StartPolkit(); !why.isEmpty()) QSKIP(qPrintable("polkitd can't run here: " + why));

        // Two users, in no group that opens disks.
        const QString tag = QString::number(::getpid());
        allowed = "gmok" + tag;
        asked = "gmask" + tag;
        denied = "gmno" + tag;
        for (const QString& user : {allowed, asked, denied}) {
            QByteArray out;
            QVERIFY2(Run("useradd", {"-M", "-N", "-s", "/bin/sh", user}, &out) == 0, out.constData());
            machine.users << user;
        }

        // The helper where the policy's exec.path names it, and the policy as the package installs it.
        const QString helper = HelperPath();
        QVERIFY(machine.MakeDirs(QFileInfo(helper).path()));
        QVERIFY(machine.Place(helper, ReadFile(GPTMEND_HELPER_BUILT),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                  QFile::ReadOther | QFile::ExeOther));
        const QByteArray policy = ReadFile(GPTMEND_POLICY_BUILT);
        QVERIFY(policy.contains(QFile::encodeName(helper)));
        QVERIFY(machine.MakeDirs(ActionsDir));
        QVERIFY(machine.Place(QString(ActionsDir) + "/org.gptmend.gptmend.policy", policy,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(machine.MakeDirs(RulesDir));
        const QByteArray rules = QStringLiteral(
                                     "polkit.addRule(function(action, subject) {\n"
                                     "    if (action.id.indexOf(\"org.gptmend.gptmend.\") != 0) return polkit.Result.NOT_HANDLED;\n"
                                     "    if (subject.user == \"%1\") return polkit.Result.YES;\n"
                                     "    if (subject.user == \"%2\") return polkit.Result.AUTH_ADMIN;\n"
                                     "    if (subject.user == \"%3\") return polkit.Result.NO;\n"
                                     "    return polkit.Result.NOT_HANDLED;\n"
                                     "});\n")
                                     .arg(allowed, asked, denied)
                                     .toUtf8();
        QVERIFY(machine.Place(QString(RulesDir) + "/10-gptmend-test-" + tag + ".rules", rules,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY2(PolkitReady(), "polkit did not take the policy");

        // pkexec as the user named in GM_PKEXEC_USER: the window runs "pkexec" from PATH.
        const QString bin = dir.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(WriteFile(bin + "/pkexec", "#!/bin/sh\nexec runuser -u \"$GM_PKEXEC_USER\" -- /usr/bin/pkexec \"$@\"\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // pkcheck, which the window asks about itself (its own process) after "Not authorized": asked
        // about a process of that user, as the window would be.
        QVERIFY(WriteFile(bin + "/pkcheck",
                          "#!/bin/sh\nexec runuser -u \"$GM_PKEXEC_USER\" -- sh -c 'exec /usr/bin/pkcheck --action-id \"$1\" --process $$' sh \"$2\"\n",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ":" + qgetenv("PATH"));

        // A 64 MiB disk of two partitions whose primary GPT is lost.
        const QString image = dir.filePath("disk.img");
        QCOMPARE(Run("truncate", {"-s", "64M", image}), 0);
        QCOMPARE(Run("sgdisk", {"-n", "1:2048:+8M", "-c", "1:boot", "-n", "2:0:+16M", "-c", "2:data", "-t", "2:8300", image}), 0);
        QCOMPARE(Run("dd", {"if=/dev/zero", "of=" + image, "bs=512", "seek=1", "count=33", "conv=notrunc"}), 0);
        QByteArray device;
        QCOMPARE(Run("losetup", {"-f", "--show", image}, &device), 0);
        loop = machine.loop = QString::fromUtf8(device).trimmed();
        QVERIFY(!loop.isEmpty());
        // Not the test users' to open.
        QCOMPARE(Run("runuser", {"-u", allowed, "--", "sh", "-c", "exec 3<" + loop}) != 0, true);
    }

    void cleanupTestCase() {
        form.reset();
        machine.Undo();
    }

    // Search, write and undo through the real pkexec, as the user the rules allow: the search lands the
    // rows a direct search lands, the write mends the disk, the undo puts it back byte for byte.
    void searchWriteAndUndo() {
        qputenv("GM_PKEXEC_USER", allowed.toUtf8());
        form->StartFind(loop);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        const QStringList direct = Rows(form->lv1);
        QCOMPARE(direct.size(), 2);
        CloseBoxes();

        form->mmo1->clear();
        form->StartHelperFind(loop, false, 512);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 120000);
        QVERIFY2(Boxes().isEmpty(), qPrintable(Boxes().isEmpty() ? QString() : Boxes()[0]->text()));
        QCOMPARE(Rows(form->lv1), direct);

        const QByteArray before = Disk();
        const QString undo = dir.filePath("write.gptmend-undo");
        auto rows = form->RowsForWriting(512);
        QVERIFY(rows);
        form->WriteThroughHelper(loop, *rows, undo, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 120000);
        QVERIFY2(Boxes()[0]->text().startsWith(QString::fromUtf8("已写入主GPT和备份GPT")), qPrintable(Boxes()[0]->text()));
        CloseBoxes();
        const QByteArray after = Disk();
        QVERIFY(after != before);
        QCOMPARE(after.mid(512, 8), QByteArray("EFI PART"));
        QByteArray verify;
        Run("sgdisk", {"-v", loop}, &verify);
        QVERIFY2(verify.contains("No problems found"), verify.constData());

        form->UndoThroughHelper(loop, ReadFile(undo), dir.filePath("undo.gptmend-undo"));
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 120000);
        QVERIFY2(Boxes()[0]->text().startsWith(QString::fromUtf8("已恢复原来的扇区")), qPrintable(Boxes()[0]->text()));
        CloseBoxes();
        QVERIFY(Disk() == before);
    }

    // A user who would need an administrator's password, with no authentication agent to ask it: the
    // box and the log say so in Chinese, with what to do; polkit's English never shows; nothing is
    // written and no undo file is left.
    void noAgentIsSaidInChinese() {
        qputenv("GM_PKEXEC_USER", asked.toUtf8());
        form->mmo1->clear();
        form->lv1->setRowCount(0);
        form->StartHelperFind(loop, false, 512);
        QTRY_VERIFY_WITH_TIMEOUT(!form->FindRunning(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 10000);
        const QString expected = PkexecAnswerText(PkexecAnswer::NoAgent, "search");
        QCOMPARE(Boxes()[0]->text(), expected);
        QCOMPARE(Boxes()[0]->windowTitle(), QString::fromUtf8("搜索失败"));
        CloseBoxes();
        QCOMPARE(form->lv1->rowCount(), 0);
        const QString log = form->mmo1->toPlainText();
        QVERIFY2(log.contains(expected), qPrintable(log));
        QVERIFY2(!log.contains("Error") && !log.contains("agent") && !log.contains("authorized"), qPrintable(log));

        const QByteArray before = Disk();
        const QString undo = dir.filePath("refused.gptmend-undo");
        form->UndoThroughHelper(loop, ReadFile(dir.filePath("write.gptmend-undo")), undo);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 60000);
        QCOMPARE(Boxes()[0]->text(), PkexecAnswerText(PkexecAnswer::NoAgent, "undo"));
        CloseBoxes();
        QVERIFY(!QFile::exists(undo));
        QVERIFY(Disk() == before);
    }

    // A user whom the policy refuses outright: pkexec says "Not authorized", as it does for a cancelled
    // dialog with some agents; the window tells the policy's refusal apart and says so.
    void thePolicysRefusalIsSaidInChinese() {
        qputenv("GM_PKEXEC_USER", denied.toUtf8());
        form->mmo1->clear();
        const QByteArray before = Disk();
        const QString undo = dir.filePath("denied.gptmend-undo");
        form->WriteThroughHelper(loop, *form->RowsForWriting(512), undo, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!Boxes().isEmpty(), 60000);
        const QString expected = PkexecAnswerText(PkexecAnswer::NotAuthorized, "write");
        QCOMPARE(Boxes()[0]->text(), expected);
        QCOMPARE(Boxes()[0]->windowTitle(), QString::fromUtf8("写入失败"));
        CloseBoxes();
        QVERIFY2(form->mmo1->toPlainText().contains(expected), qPrintable(form->mmo1->toPlainText()));
        QVERIFY2(!form->mmo1->toPlainText().contains("incident"), qPrintable(form->mmo1->toPlainText()));
        QVERIFY(!QFile::exists(undo));
        QVERIFY(Disk() == before);
    }
};

int main(int argc, char* argv[]) {
    PkexecRouteTest test;
    return RunWindowTest(test, argc, argv);
}

#include "PkexecRouteTest.moc"
