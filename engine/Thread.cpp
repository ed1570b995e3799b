#include "Thread.h"

#include <thread>

namespace gptmend {

void TThread::Start(std::unique_ptr<TThread> worker, std::function<void()> onDone) {
    std::thread([worker = std::move(worker), onDone = std::move(onDone)]() mutable {
        try {
            worker->Execute();
        } catch (...) {
            // A worker reports its failures through its sink; anything thrown past it (out of
            // memory) must not take the whole program down with std::terminate.
        }
        worker.reset();
        if (onDone) onDone();
    }).detach();
}

}  // namespace gptmend
