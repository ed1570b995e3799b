#pragma once
// The window's way to a disk the user may not open: `pkexec --disable-internal-agent gptmend-helper OP
// DEVICE`, run without a shell. The helper reports on standard error one line per event (started, log,
// progress, undo, refused, failed, done, usage; see helper/main.cpp) and hands its result on standard
// output (the search's rows, or the undo bytes of a write or an undo).
//
// pkexec never reads a terminal (its own text agent is off): the password is asked by the desktop's
// polkit authentication agent, or not at all. What pkexec answered is told apart here (PkexecAnswer),
// and said to people in Chinese only: polkit's own English is never shown.

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

// The helper's path: GPTMEND_HELPER from the environment where set (tests), else the installed path.
QString HelperPath();

// How pkexec answered.
enum class PkexecAnswer {
    HelperRan,      // authorised: the helper ran, and its own exit status and lines tell the rest
    Missing,        // pkexec could not be started (not installed)
    NoAgent,        // no polkit authentication agent runs, so nobody could be asked for the password
    Dismissed,      // the password dialog was cancelled, or the password was not accepted
    NotAuthorized,  // polkit's policy does not let this user do it, whatever the password
    Failed,         // pkexec failed otherwise (its exit status 127 with no known reason)
};

// What the user is told of an answer other than HelperRan, with what to do; op is the helper's
// operation ("search", "write", "undo"). Nothing was written in any of these cases.
QString PkexecAnswerText(PkexecAnswer answer, const QString& op);

class HelperRun : public QObject {
    Q_OBJECT

public:
    struct Result {
        QString op;             // the helper's operation: "search", "write" or "undo"
        PkexecAnswer answer = PkexecAnswer::Failed;
        int status = -1;        // the helper's exit status (pkexec's 126 or 127 before it ran); -1 not started or crashed
        QByteArray output;      // standard output, whole
        QStringList problems;   // the texts of the helper's refused, failed and usage lines
        QStringList pkexecLines;  // pkexec's own words on standard error (English): for the answer, never shown
        QString doneText;       // the text of the done line, "" when there was none
        QString startError;     // why pkexec could not be started, "" when it was
        bool undoSaved = false;  // the undo bytes were saved and the helper was told so
    };

    // arguments: after the helper's path (OP DEVICE [...]). input goes to standard input. A search
    // (keepInputOpen) gets it as it is and keeps the channel open until CloseInput() (its end of file
    // stops it). Otherwise, with onUndoBytes set (write, undo), input goes framed by its length, and
    // the channel stays open for the answer to the undo bytes; without, it is closed after input.
    HelperRun(const QStringList& arguments, QByteArray input, bool keepInputOpen, QObject* parent);
    // Going with its parent (the window) while the helper runs: nothing more is reported to anyone.
    ~HelperRun() override;

    // Called when the helper has begun (the password, if one was asked, was given).
    std::function<void()> onStarted;
    std::function<void(const QString& text)> onLog;
    std::function<void(int done, int total)> onProgress;
    // The undo bytes, whole, before the helper writes any sector: returns whether they are saved. The
    // helper writes only once told they are; otherwise it writes nothing.
    std::function<bool(const QByteArray& bytes)> onUndoBytes;
    // Called once, when the helper has ended; the object deletes itself afterwards.
    std::function<void(const Result& result)> onDone;

    void Start();
    // Closes the helper's standard input: a search stops and reports what it found.
    void CloseInput();
    // Whether pkexec still waits for its answer (the password dialog may be open): the helper has not
    // begun.
    bool Waiting() const { return !started_ && !finished_; }
    // Ends pkexec while it waits for the password, which closes the dialog; once the helper runs (as
    // root, out of the user's reach) only CloseInput stops it.
    void EndWaiting();

private:
    void ReadErrors(bool last);
    void HandUndo();
    void Finish();
    QProcess process_;
    QByteArray input_;
    bool keepInputOpen_;
    QByteArray errorBuffer_;
    Result result_;
    qsizetype undoBytes_ = -1;  // the length the helper announced, -1 before
    bool undoHanded_ = false;
    bool started_ = false;
    bool finished_ = false;
};

// What a helper's result says to people when it did not end as asked: pkexec's answer
// (PkexecAnswerText), or the helper's refusals and failures, or its exit status.
QString HelperFailureText(const HelperRun::Result& result);
