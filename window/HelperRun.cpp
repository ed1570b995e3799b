#include "HelperRun.h"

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

HelperRun::HelperRun(const QStringList& arguments, QByteArray input, bool keepInputOpen, QObject* parent)
    : QObject(parent), input_(std::move(input)), keepInputOpen_(keepInputOpen) {
    // pkexec is looked up on PATH (QProcess does that for a bare name), never through a shell.
    process_.setProgram(QStringLiteral("pkexec"));
    process_.setArguments(QStringList{HelperPath()} + arguments);
    connect(&process_, &QProcess::readyReadStandardOutput, this,
            [this] { result_.output += process_.readAllStandardOutput(); });
    connect(&process_, &QProcess::readyReadStandardError, this, [this] { ReadErrors(false); });
    connect(&process_, &QProcess::started, this, [this] {
        if (!input_.isEmpty()) process_.write(input_);
        if (!keepInputOpen_) process_.closeWriteChannel();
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
        if (kind == QLatin1String("log")) {
            // The engine's lines carry their time; the helper's own few get it here, as all lines of
            // the log have one.
            if (onLog) onLog(text.startsWith(QLatin1Char('[')) ? text : QString::fromStdString(gptmend::LogLine(text.toStdString())));
        } else if (kind == QLatin1String("progress")) {
            const QStringList numbers = text.split(QLatin1Char(' '));
            if (numbers.size() == 2 && onProgress) onProgress(numbers[0].toInt(), numbers[1].toInt());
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
            // pkexec's own words (a refused authorisation), or anything else: shown as they came.
            result_.problems << line;
        }
    }
}

void HelperRun::Finish() {
    if (finished_) return;
    finished_ = true;
    result_.output += process_.readAllStandardOutput();
    ReadErrors(true);
    if (onDone) onDone(result_);
    // Not from inside QProcess's own signal.
    QTimer::singleShot(0, this, &QObject::deleteLater);
}

QString HelperFailureText(const HelperRun::Result& result) {
    if (!result.startError.isEmpty())
        return QString::fromUtf8("无法启动 pkexec（%1）：请安装 polkit（pkexec），磁盘未改动").arg(result.startError);
    QString text;
    if (result.status == 126 || result.status == 127)
        text = QString::fromUtf8("未获管理员授权（pkexec 退出状态 %1），磁盘未改动").arg(result.status);
    else
        text = QString::fromUtf8("gptmend-helper 没有完成（退出状态 %1）").arg(result.status);
    if (!result.problems.isEmpty()) text += QString::fromUtf8("：\n") + result.problems.join(QLatin1Char('\n'));
    return text;
}
