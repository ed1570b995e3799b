/*
 * Carries calls from worker threads to the window on the UI thread and blocks the caller until
 * they are done. Call() registers a Waiter, queues the work and sleeps; the work's done callback
 * or Close() wakes it. The operations that return when finished go through CallAndReturn,
 * ShowMessageBox hands done to the box instead, and Post queues without waiting. closed_ and
 * waiting_ are shared by the threads under mutex_, which is never held while work runs.
 */
#include "WindowSink.h"

#include <QMetaObject>
#include <QThread>
#include <condition_variable>

#include "Unit1.h"

// One blocked call. released stays true once set, so a release that comes before Wait() is not
// lost, and a second one does no harm.
struct WindowSink::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;

    void Release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return released; });
    }
};

// Has to be constructed on the UI thread, because the current thread is recorded as that thread.
WindowSink::WindowSink(TForm1* form) : form_(form), uiThread_(QThread::currentThread()) {}

void WindowSink::Close() {
    std::set<std::shared_ptr<Waiter>> waiting;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap: a call has either registered already and is
        // released below, or it sees closed_ and gives up.
        closed_ = true;
        waiting.swap(waiting_);
    }
    for (const auto& w : waiting) w->Release();
}

bool WindowSink::Call(std::function<void(TForm1&, std::function<void()> done)> work) {
    // Waiting here would deadlock, as the UI thread would be waiting for itself. The empty done
    // also means that a message box shown from this thread does not hold up its caller.
    if (QThread::currentThread() == uiThread_) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
        }
        work(*form_, [] {});
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    // Shared rather than local: after Close() releases the worker, the queued work may still exist
    // when this function has returned.
    auto ran = std::make_shared<bool>(false);
    auto self = shared_from_this();
    {
        // Posting under the lock: Close() takes it too, and runs before the window is destroyed, so
        // the window is alive while the call is posted. Should it go before the call runs, Qt drops
        // the call, and Close() has released the waiter.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        waiting_.insert(waiter);
        QMetaObject::invokeMethod(
            form_,
            [self, waiter, ran, work = std::move(work)] {
                {
                    // Checked again because the sink may have closed while the call was queued.
                    // The lock is dropped before work runs, since work may come back to this sink
                    // and the mutex is not recursive.
                    std::lock_guard lock(self->mutex_);
                    if (self->closed_) return;
                }
                *ran = true;
                work(*self->form_, [waiter] { waiter->Release(); });
            },
            Qt::QueuedConnection);
    }
    // mutex_ has been released by now; the queued work and Close() both need it to get this thread
    // going again.
    waiter->Wait();
    std::lock_guard lock(mutex_);
    waiting_.erase(waiter);
    // False also when the work ran but the sink closed before this point, such as a box that was
    // still open when the window closed.
    return *ran && !closed_;
}

bool WindowSink::Post(std::function<void(TForm1&)> work) {
    auto self = shared_from_this();
    // Posted under the lock, as Call does: the window is alive while the call is posted.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    QMetaObject::invokeMethod(
        form_,
        [self, work = std::move(work)] {
            {
                std::lock_guard lock(self->mutex_);
                if (self->closed_) return;
            }
            work(*self->form_);
        },
        Qt::QueuedConnection);
    // True means queued, not carried out: the work is still skipped if the sink closes first.
    return true;
}

bool WindowSink::CallAndReturn(std::function<void(TForm1&)> work) {
    return Call([work = std::move(work)](TForm1& form, std::function<void()> done) {
        work(form);
        done();
    });
}

void WindowSink::AppendLog(const std::string& text) {
    // Arguments are captured by value, here and below, because a queued call can outlive the
    // caller's references once Close() has released the caller.
    CallAndReturn([text](TForm1& f) { f.AppendLog(text); });
}

void WindowSink::SetStatusText(const std::string& text) {
    CallAndReturn([text](TForm1& f) { f.SetStatusText(text); });
}

void WindowSink::SetGaugeMax(int value) {
    CallAndReturn([value](TForm1& f) { f.SetGaugeMax(value); });
}

void WindowSink::SetGaugeMin(int value) {
    CallAndReturn([value](TForm1& f) { f.SetGaugeMin(value); });
}

void WindowSink::SetGaugeProgress(int value) {
    CallAndReturn([value](TForm1& f) { f.SetGaugeProgress(value); });
}

void WindowSink::AppendRow(const gptmend::PartitionRow& row) {
    CallAndReturn([row](TForm1& f) { f.AppendRow(row); });
}

std::optional<std::vector<gptmend::PartitionRow>> WindowSink::ReadRows() {
    // Written on the UI thread before done(), read here after the wait: the waiter's mutex orders both.
    auto rows = std::make_shared<std::optional<std::vector<gptmend::PartitionRow>>>();
    const bool ran = CallAndReturn([rows](TForm1& f) { *rows = f.ReadRows(); });
    if (!ran) return std::nullopt;
    return *rows;
}

void WindowSink::ShowMessageBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon) {
    Call([text, caption, icon](TForm1& f, std::function<void()> done) {
        f.ShowBox(text, caption, icon, std::move(done));
    });
}

void WindowSink::AppendFoundRow(std::uint64_t generation, const gptmend::PartitionRow& row,
                                const gptmend::FoundPartition& found) {
    // The window compares the generation when the call runs, so a row already queued when its
    // search is stopped is still dropped.
    CallAndReturn([generation, row, found](TForm1& f) { f.AppendFoundRow(generation, row, found); });
}
