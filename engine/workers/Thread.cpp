#include "workers/Thread.h"

#include <atomic>
#include <thread>

namespace gptmend {

namespace {
std::atomic<int> running{0};
}  // namespace

int TThread::Running() { return running.load(); }

void TThread::Start(std::unique_ptr<TThread> worker, std::function<void()> onDone) {
    ++running;
    try {
        std::thread([worker = std::move(worker), onDone = std::move(onDone)]() mutable {
            try {
                worker->Execute();
            } catch (...) {
                // A worker reports its failures through its sink; anything thrown past it (out of
                // memory) must not take the whole program down with std::terminate.
            }
            worker.reset();
            if (onDone) onDone();
            --running;
        }).detach();
    } catch (...) {
        --running;
        throw;
    }
}

}  // namespace gptmend
