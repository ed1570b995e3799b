// Many workers on one image at once, reporting to a sink that carries out every call on a thread of
// its own while the worker waits, as the window does.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "workers/CRC32.h"
#include "Fixtures.h"
#include "workers/Save.h"
#include "workers/Scan.h"

namespace gptmend {
namespace {

using namespace std::chrono_literals;

// Runs every call on its own "UI" thread, one whole call at a time; a box is closed by the "user" a
// moment after it opened, and the worker that showed it waits until then.
class ThreadedSink : public WorkerSink {
public:
    ThreadedSink() : ui_([this] { Loop(); }) {}
    ~ThreadedSink() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        ui_.join();
    }

    void AppendLog(const std::string& text) override { Run([=, this] { log_.push_back(text); }); }
    void SetStatusText(const std::string&) override { Run([] {}); }
    void SetGaugeMax(int) override { Run([] {}); }
    void SetGaugeMin(int) override { Run([] {}); }
    void SetGaugeProgress(int) override { Run([] {}); }
    void AppendRow(const PartitionRow& row) override { Run([=, this] { rows_.push_back(row); }); }
    std::optional<std::vector<PartitionRow>> ReadRows() override {
        std::vector<PartitionRow> copy;
        Run([&] { copy = rowsToHand; });
        return copy;
    }
    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        std::promise<void> closed;
        auto done = closed.get_future();
        Post([&, this] {
            boxes_.push_back(caption + ": " + text);
            closeLater_.push_back(&closed);
        });
        done.wait();
    }

    // Only once every worker has finished.
    std::vector<std::string> log_, boxes_;
    std::vector<PartitionRow> rows_;
    std::vector<PartitionRow> rowsToHand;

private:
    void Post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }
    void Run(std::function<void()> task) {
        std::promise<void> ran;
        auto done = ran.get_future();
        Post([&] {
            task();
            ran.set_value();
        });
        done.wait();
    }
    void Loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait_for(lock, 1ms, [this] { return stop_ || !tasks_.empty(); });
            if (stop_) return;
            // Boxes opened in the last round are closed now, after the user has had a look.
            for (auto* box : std::exchange(closeLater_, {})) box->set_value();
            while (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::promise<void>*> closeLater_;
    bool stop_ = false;
    std::thread ui_;
};

TEST(Concurrency, SixtyFourWorkersOnOneImage) {
    test::TempDir dir;
    const std::string path = dir / "disk.img";
    auto image = test::EmptyImage();
    constexpr int Entries = 40;
    for (int i = 0; i < Entries; ++i)
        test::SetEntry(image, static_cast<std::size_t>(i), {BasicDataEntryTemplate.partitionTypeGUID, 1000 * (i + 1), 1000 * (i + 1) + 999});
    test::WriteBytes(path, image);

    auto sink = std::make_shared<ThreadedSink>();
    for (int i = 0; i < Entries; ++i)
        sink->rowsToHand.push_back({std::to_string(i + 1), std::to_string(1000 * (i + 1)), std::to_string(1000 * (i + 1) + 999), "", ""});

    constexpr int Workers = 64;
    std::mutex mutex;
    std::condition_variable allDone;
    int finished = 0;
    const auto onDone = [&] {
        std::lock_guard lock(mutex);
        if (++finished == Workers) allDone.notify_all();
    };
    for (int w = 0; w < Workers; ++w) {
        std::unique_ptr<TThread> worker;
        switch (w % 3) {
            case 0: worker = std::make_unique<Thsca>(sink, path); break;
            case 1: worker = std::make_unique<Tsave>(sink, path); break;
            default: worker = std::make_unique<TCRC>(sink, path + "-Fix"); break;
        }
        TThread::Start(std::move(worker), onDone);
    }
    {
        std::unique_lock lock(mutex);
        if (!allDone.wait_for(lock, 120s, [&] { return finished == Workers; })) {
            ADD_FAILURE() << "deadlock: only " << finished << " of " << Workers << " workers finished";
            std::_Exit(1);  // the stuck workers would hang the test's exit
        }
    }
    while (TThread::Running() > 0) std::this_thread::sleep_for(1ms);

    // Every row arrived whole, from one of the analyses.
    const int analyses = (Workers + 2) / 3;
    EXPECT_EQ(sink->rows_.size(), static_cast<std::size_t>(analyses * Entries));
    for (const auto& row : sink->rows_) {
        const auto n = TextToInt64(row.number);
        ASSERT_TRUE(n && *n >= 1 && *n <= Entries) << row.number;
        EXPECT_EQ(row.firstLba, std::to_string(1000 * *n));
        EXPECT_EQ(row.lastLba, std::to_string(1000 * *n + 999));
    }
    // Each rebuild either wrote the FixImage or found it held by another and said so.
    const int rebuilds = (Workers + 1) / 3;
    int succeeded = 0, failed = 0;
    for (const auto& box : sink->boxes_) {
        succeeded += box == "写入成功: 写入文件成功！";
        failed += box == "写入错误: 写入文件错误";
    }
    EXPECT_GE(succeeded, 1);
    EXPECT_EQ(succeeded + failed, rebuilds);

    // Whatever order they ran in, the FixImage is whole, and one more repair gives valid checksums.
    auto last = std::make_shared<test::RecordingSink>();
    TCRC(last, path + "-Fix").Execute();
    ASSERT_EQ(last->Calls().back(), "log 写入成功！");
    const auto fix = test::ReadBytes(path + "-Fix");
    ASSERT_EQ(fix.size(), ImageSize);
    EXPECT_EQ(Load32(fix.data() + PartitionEntryArrayCRC32Offset), CalcCRC32({fix.data() + EntryArrayOffset, EntryArraySize}));
    for (int i = 0; i < Entries; ++i)
        EXPECT_EQ(Load64(fix.data() + EntryArrayOffset + i * EntrySize + StartingLBAField), 1000u * (i + 1));
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"disk.img", "disk.img-Fix"})) << "no temporary file left";
}

}  // namespace
}  // namespace gptmend
