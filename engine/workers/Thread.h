#pragma once

#include <functional>
#include <memory>

namespace gptmend {

// Base of every worker: one run of Execute on a thread of its own. A worker is started only once it
// is fully constructed (see Start); nothing joins its thread and it deletes itself when Execute returns.
class TThread {
public:
    virtual ~TThread() = default;

    // The run. Called once, on the worker's own thread when started through Start.
    virtual void Execute() = 0;

    // Runs worker->Execute() on a new detached thread, deletes the worker, then calls onDone (if
    // given) on that thread. Throws std::system_error if no thread can be made; the worker is then
    // deleted without running.
    static void Start(std::unique_ptr<TThread> worker, std::function<void()> onDone = {});

    // Returns how many started workers have not finished yet.
    static int Running();
};

}  // namespace gptmend
