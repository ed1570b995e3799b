#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpt/Layout.h"

namespace gptmend {

enum class BoxIcon { Error, Information };

// What a worker may do to the window. Every call is carried out on the UI thread while the calling
// worker waits, so the calls of one worker take effect in the order it makes them. Once the window
// has closed, every call returns at once.
class WorkerSink {
public:
    virtual ~WorkerSink() = default;

    // Appends a line at the end of the log.
    virtual void AppendLog(const std::string& text) = 0;
    // Sets the status text.
    virtual void SetStatusText(const std::string& text) = 0;
    // Gauge range and position; the position is held between minimum and maximum.
    virtual void SetGaugeMax(int value) = 0;
    virtual void SetGaugeMin(int value) = 0;
    virtual void SetGaugeProgress(int value) = 0;
    // Appends a row at the end of the partition list.
    virtual void AppendRow(const PartitionRow& row) = 0;
    // Returns a copy of every row of the partition list, top to bottom; nothing once the window is
    // gone, so that no worker mistakes a closed window for an empty list.
    virtual std::optional<std::vector<PartitionRow>> ReadRows() = 0;
    // Shows a box with one OK button, owned by no window; returns when the user has closed it.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
};

// Returns text behind a time stamp: "[" short date " " long time "]" text, in the user's locale
// (LC_TIME). The date and the time are two readings of the clock, the date first.
std::string LogLine(std::string_view text);

}  // namespace gptmend
