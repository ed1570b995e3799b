#pragma once
// The window's workers for writing a table to a disk and for undoing such a write: the first ends the
// recovery use-case (Recovery::Write, on the disk the window planned on), the second runs a write
// session's Restore; each reports through the sink (log lines, the gauge from 0 to the
// number of steps, and one box at the end saying how it went).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "workers/Thread.h"
#include "workers/WorkerSink.h"
#include "disk/WriteSession.h"
#include "recover/Recovery.h"

namespace gptmend {

class Twrite : public TThread {
public:
    // Writes recovery's plan, saving what it overwrites to undoPath. The user has seen and confirmed
    // the plan; changesConfirmed: the user also confirmed that an intact table changes. The disk
    // stays held from the plan to the write.
    Twrite(std::shared_ptr<WorkerSink> sink, Recovery recovery, std::string undoPath, bool changesConfirmed);
    // Puts back what record saved, first saving what it overwrites to undoPath.
    Twrite(std::shared_ptr<WorkerSink> sink, std::string diskPath, UndoRecord record, std::string undoPath, bool force);
    void Execute() override;

    // Called on the worker's thread once the disk is released, before the box that ends the write:
    // from then on nothing is halfway. Set before the worker starts.
    std::function<void()> OnReleased;

    // After Execute: how it went.
    const WriteResult& Result() const { return result_; }

private:
    std::shared_ptr<WorkerSink> sink_;
    std::string diskPath_;
    std::optional<Recovery> recovery_;
    std::optional<UndoRecord> record_;
    std::string undoPath_;
    bool force_ = false;
    WriteResult result_;
};

// Texts for people: a refusal list, a failed step.
std::string RefusalsText(const std::vector<Refusal>& refusals);
std::string WriteResultText(const WriteResult& result, const std::string& undoPath);

}  // namespace gptmend
