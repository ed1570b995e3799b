#include "HelperRun.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include "workers/WorkerSink.h"

#ifndef GPTMEND_HELPER_PATH
#define GPTMEND_HELPER_PATH "/usr/libexec/gptmend/gptmend-helper"
#endif

QString HelperPath() {
    const QByteArray overridden = qgetenv("GPTMEND_HELPER");
    return overridden.isEmpty() ? QStringLiteral(GPTMEND_HELPER_PATH) : QFile::decodeName(overridden);
}

namespace {

// The operation for people, as a verb after 以管理员身份.
QString OpText(const QString& op) {
    if (op == QLatin1String("search")) return QString::fromUtf8("搜索磁盘");
    if (op == QLatin1String("undo")) return QString::fromUtf8("撤销写入");
    return QString::fromUtf8("写入磁盘");
}

// Whether polkit's policy itself refuses op to this process (no password would do), as opposed to a
// password dialog that was cancelled or not answered rightly: pkexec says "Not authorized" for both.
// pkcheck, asked without interaction about the same subject (this process, pkexec's parent), says
// "not authorised" (1) only for the first; where a password could authorise it, it answers 2.
bool PolicyRefuses(const QString& op) {
    QProcess check;
    check.setProgram(QStringLiteral("pkcheck"));
    check.setArguments({QStringLiteral("--action-id"), QStringLiteral("org.gptmend.gptmend.") + op, QStringLiteral("--process"),
                        QString::number(QCoreApplication::applicationPid())});
    check.start();
    if (!check.waitForFinished(5000)) {
        check.kill();
        check.waitForFinished(1000);
        return false;
    }
    return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 1;
}

}  // namespace

QString PkexecAnswerText(PkexecAnswer answer, const QString& op) {
    const QString what = OpText(op);
    switch (answer) {
        case PkexecAnswer::Missing:
            return QString::fromUtf8("无法以管理员身份%1：没有找到 pkexec。请安装软件包 pkexec 和 polkitd"
                                     "（sudo apt install pkexec polkitd）后再试。磁盘未改动。")
                .arg(what);
        case PkexecAnswer::NoAgent:
            return QString::fromUtf8("无法以管理员身份%1：没有可以询问管理员密码的身份验证代理。"
                                     "请在运行着 polkit 身份验证代理的桌面会话中启动 gptmend（GNOME、KDE、Xfce 等桌面自带；"
                                     "其他桌面请安装并启动一个，例如 lxpolkit），然后再试。磁盘未改动。")
                .arg(what);
        case PkexecAnswer::Dismissed:
            return QString::fromUtf8("没有以管理员身份%1：密码对话框已取消，或密码未被接受。磁盘未改动。"
                                     "要继续，请再试一次并输入管理员的密码。")
                .arg(what);
        case PkexecAnswer::NotAuthorized:
            return QString::fromUtf8("系统的 polkit 策略不允许您以管理员身份%1（动作 org.gptmend.gptmend.%2），"
                                     "输入密码也不行。磁盘未改动。请让本机管理员允许此操作，或由管理员来做。")
                .arg(what, op);
        case PkexecAnswer::Failed:
            return QString::fromUtf8("pkexec 没能以管理员身份%1，原因不明。磁盘未改动。"
                                     "请确认 polkitd 正在运行（软件包 polkitd）后再试。")
                .arg(what);
        case PkexecAnswer::HelperRan: break;
    }
    return {};
}

HelperRun::HelperRun(const QStringList& arguments, QByteArray input, bool keepInputOpen, QObject* parent)
    : QObject(parent), input_(std::move(input)), keepInputOpen_(keepInputOpen) {
    result_.op = arguments.value(0);
    // pkexec is looked up on PATH (QProcess does that for a bare name), never through a shell. Its own
    // text agent would read the terminal the window was started from, and stop it there.
    process_.setProgram(QStringLiteral("pkexec"));
    process_.setArguments(QStringList{QStringLiteral("--disable-internal-agent"), HelperPath()} + arguments);
    connect(&process_, &QProcess::readyReadStandardOutput, this, [this] {
        result_.output += process_.readAllStandardOutput();
        HandUndo();
    });
    connect(&process_, &QProcess::readyReadStandardError, this, [this] { ReadErrors(false); });
    connect(&process_, &QProcess::started, this, [this] {
        if (keepInputOpen_ || !onUndoBytes) {
            if (!input_.isEmpty()) process_.write(input_);
            if (!keepInputOpen_) process_.closeWriteChannel();
            return;
        }
        // Its length first: the channel stays open for the answer to the undo bytes.
        process_.write(QByteArray::number(input_.size()) + '\n' + input_);
    });
    connect(&process_, &QProcess::finished, this, [this](int status, QProcess::ExitStatus how) {
        result_.status = how == QProcess::NormalExit ? status : -1;
        Finish();
    });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        result_.startError = process_.errorString();
        Finish();
    });
}

HelperRun::~HelperRun() {
    // The process ends with this object; its last signals must not reach a window being destroyed.
    process_.disconnect(this);
}

void HelperRun::Start() { process_.start(); }

void HelperRun::CloseInput() {
    if (process_.state() != QProcess::NotRunning) process_.closeWriteChannel();
}

void HelperRun::EndWaiting() {
    // pkexec runs as the user until it is authorised; once it runs the helper it is out of reach, and
    // the signal does nothing. SIGKILL: a termination signal that pkexec inherited blocked would wait.
    // Still Starting counts too: pkexec may be asking already before the window has heard it started.
    if (Waiting() && process_.state() != QProcess::NotRunning) process_.kill();
}

void HelperRun::HandUndo() {
    if (undoHanded_ || undoBytes_ < 0 || result_.output.size() < undoBytes_) return;
    undoHanded_ = true;
    result_.undoSaved = onUndoBytes && onUndoBytes(result_.output.left(undoBytes_));
    // "saved" lets the helper write; the end of its input makes it write nothing.
    if (result_.undoSaved) process_.write("saved\n");
    CloseInput();
}

void HelperRun::ReadErrors(bool last) {
    errorBuffer_ += process_.readAllStandardError();
    for (;;) {
        qsizetype end = errorBuffer_.indexOf('\n');
        if (end < 0 && (!last || errorBuffer_.isEmpty())) return;
        if (end < 0) end = errorBuffer_.size();
        const QString line = QString::fromUtf8(errorBuffer_.left(end));
        errorBuffer_.remove(0, end + 1);
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        const QString kind = space < 0 ? line : line.left(space);
        const QString text = space < 0 ? QString() : line.mid(space + 1);
        if (!started_) {
            // Before the helper's first line, standard error is pkexec's.
            if (kind != QLatin1String("started")) {
                if (!line.trimmed().isEmpty()) result_.pkexecLines << line;
                continue;
            }
            started_ = true;
            if (onStarted) onStarted();
        } else if (kind == QLatin1String("log")) {
            // The engine's lines carry their time; the helper's own few get it here, as all lines of
            // the log have one.
            if (onLog) onLog(text.startsWith(QLatin1Char('[')) ? text : QString::fromStdString(gptmend::LogLine(text.toStdString())));
        } else if (kind == QLatin1String("progress")) {
            const QStringList numbers = text.split(QLatin1Char(' '));
            if (numbers.size() == 2 && onProgress) onProgress(numbers[0].toInt(), numbers[1].toInt());
        } else if (kind == QLatin1String("undo")) {
            bool ok = false;
            const qsizetype length = text.toLongLong(&ok);
            if (ok && length >= 0) undoBytes_ = length;
            HandUndo();
        } else if (kind == QLatin1String("refused") || kind == QLatin1String("usage")) {
            // refused CODE TEXT: the code is for programs, the text for people.
            const qsizetype at = text.indexOf(QLatin1Char(' '));
            result_.problems << (kind == QLatin1String("usage") || at < 0 ? text : text.mid(at + 1));
        } else if (kind == QLatin1String("failed")) {
            // failed STEP ERRNO TEXT
            result_.problems << text.section(QLatin1Char(' '), 2);
        } else if (kind == QLatin1String("done")) {
            result_.doneText = text;
        } else if (!line.trimmed().isEmpty()) {
            result_.problems << line;
        }
    }
}

void HelperRun::Finish() {
    if (finished_) return;
    finished_ = true;
    result_.output += process_.readAllStandardOutput();
    ReadErrors(true);
    const QString said = result_.pkexecLines.join(QLatin1Char('\n'));
    if (!result_.startError.isEmpty())
        result_.answer = PkexecAnswer::Missing;
    else if (started_)
        result_.answer = PkexecAnswer::HelperRan;
    else if (said.contains(QLatin1String("No authentication agent found")) || said.contains(QLatin1String("authentication agent")))
        result_.answer = PkexecAnswer::NoAgent;
    else if (result_.status == 126 || said.contains(QLatin1String("Request dismissed")))
        result_.answer = PkexecAnswer::Dismissed;
    else if (said.contains(QLatin1String("Not authorized")))
        // A dialog that was cancelled or not answered rightly says this too, with some agents.
        result_.answer = PolicyRefuses(result_.op) ? PkexecAnswer::NotAuthorized : PkexecAnswer::Dismissed;
    else
        result_.answer = PkexecAnswer::Failed;
    if (onDone) onDone(result_);
    // Not from inside QProcess's own signal.
    QTimer::singleShot(0, this, &QObject::deleteLater);
}

QString HelperFailureText(const HelperRun::Result& result) {
    if (result.answer != PkexecAnswer::HelperRan) return PkexecAnswerText(result.answer, result.op);
    QString text = QString::fromUtf8("gptmend-helper 没有完成（退出状态 %1）").arg(result.status);
    if (!result.problems.isEmpty()) text += QString::fromUtf8("：\n") + result.problems.join(QLatin1Char('\n'));
    return text;
}
