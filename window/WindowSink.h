#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "recover/Find.h"
#include "workers/WorkerSink.h"

class QThread;
class TForm1;

// The sink every worker of the window reports through. Each call is carried out on the UI thread
// by the window while the calling worker waits; a call made on the UI thread itself runs at once. A
// message box call waits until the user has closed the box. After Close(), and for every call still
// waiting at that moment, calls return at once: no worker can hold the program up once the window
// has gone.
class WindowSink : public gptmend::WorkerSink, public std::enable_shared_from_this<WindowSink> {
public:
    explicit WindowSink(TForm1* form);

    void AppendLog(const std::string& text) override;
    void SetStatusText(const std::string& text) override;
    void SetGaugeMax(int value) override;
    void SetGaugeMin(int value) override;
    void SetGaugeProgress(int value) override;
    void AppendRow(const gptmend::PartitionRow& row) override;
    std::optional<std::vector<gptmend::PartitionRow>> ReadRows() override;
    void ShowMessageBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon) override;

    // Appends row with the entry it stands for, unless the search of that generation is no longer the
    // window's current one.
    void AppendFoundRow(std::uint64_t generation, const gptmend::PartitionRow& row, const gptmend::FoundPartition& found);

    // Runs work on the UI thread later, without waiting for it: a worker's result handed to the
    // window. Dropped once the sink is closed. Returns false if it was closed already.
    bool Post(std::function<void(TForm1&)> work);

    // Must be called on the UI thread when the window closes, and before it is destroyed.
    void Close();

private:
    struct Waiter;
    // Runs work(form, done) on the UI thread and waits until done() has been called or the sink is
    // closed. Returns false if the sink was closed before work ran.
    bool Call(std::function<void(TForm1&, std::function<void()> done)> work);
    // The same for work that is done when it returns.
    bool CallAndReturn(std::function<void(TForm1&)> work);

    TForm1* const form_;     // touched on the UI thread only, and only while the sink is open
    QThread* const uiThread_;
    std::mutex mutex_;       // guards closed_ and waiting_; held while a call is posted to form_
    bool closed_ = false;
    std::set<std::shared_ptr<Waiter>> waiting_;
};

// The sink of one search. Rows reach the list through the window's sink with the search's generation,
// each together with the entry it stands for: a row waits here until the search hands over its entry
// (Tfind::OnFound, right after the row). The window drops the rows of a search that was stopped or
// replaced, even those already on their way. Used by the search's worker thread only.
class FindSink : public gptmend::WorkerSink {
public:
    FindSink(std::shared_ptr<WindowSink> window, std::uint64_t generation)
        : window_(std::move(window)), generation_(generation) {}

    void AppendLog(const std::string& text) override { window_->AppendLog(text); }
    void SetStatusText(const std::string& text) override { window_->SetStatusText(text); }
    void SetGaugeMax(int value) override { window_->SetGaugeMax(value); }
    void SetGaugeMin(int value) override { window_->SetGaugeMin(value); }
    void SetGaugeProgress(int value) override { window_->SetGaugeProgress(value); }
    void AppendRow(const gptmend::PartitionRow& row) override { pending_ = row; }
    std::optional<std::vector<gptmend::PartitionRow>> ReadRows() override { return window_->ReadRows(); }
    void ShowMessageBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon) override {
        window_->ShowMessageBox(text, caption, icon);
    }

    // The entry of the row handed over last.
    void Found(const gptmend::FoundPartition& found) {
        if (pending_) window_->AppendFoundRow(generation_, *std::exchange(pending_, std::nullopt), found);
    }

private:
    const std::shared_ptr<WindowSink> window_;
    const std::uint64_t generation_;
    std::optional<gptmend::PartitionRow> pending_;
};
