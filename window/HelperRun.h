#pragma once
// The window's way to a disk the user may not open: `pkexec gptmend-helper OP DEVICE`, run without a
// shell. The helper reports on standard error one line per event (log, progress, refused, failed,
// done, usage; see helper/main.cpp) and hands its result on standard output (the search's rows, or
// the undo bytes of a write or an undo).

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

// The helper's path: GPTMEND_HELPER from the environment where set (tests), else the installed path.
QString HelperPath();

class HelperRun : public QObject {
    Q_OBJECT

public:
    struct Result {
        int status = -1;        // the helper's exit status; pkexec's 126 (not authorised) or 127; -1 not started or crashed
        QByteArray output;      // standard output, whole
        QStringList problems;   // the texts of refused, failed and usage lines
        QString doneText;       // the text of the done line, "" when there was none
        QString startError;     // why pkexec could not be started, "" when it was
    };

    // arguments: after the helper's path (OP DEVICE [...]). input goes to standard input; it is closed
    // after input unless keepInputOpen (the search, which stops at its end of file: CloseInput()).
    HelperRun(const QStringList& arguments, QByteArray input, bool keepInputOpen, QObject* parent);
    // Going with its parent (the window) while the helper runs: nothing more is reported to anyone.
    ~HelperRun() override;

    std::function<void(const QString& text)> onLog;
    std::function<void(int done, int total)> onProgress;
    // Called once, when the helper has ended; the object deletes itself afterwards.
    std::function<void(const Result& result)> onDone;

    void Start();
    // Closes the helper's standard input: a search stops and reports what it found.
    void CloseInput();

private:
    void ReadErrors(bool last);
    void Finish();
    QProcess process_;
    QByteArray input_;
    bool keepInputOpen_;
    QByteArray errorBuffer_;
    Result result_;
    bool finished_ = false;
};

// What a helper's result says to people when it did not end as asked: pkexec's refusal, the helper's
// refusals and failures, or its exit status.
QString HelperFailureText(const HelperRun::Result& result);
