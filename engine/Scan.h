#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Thread.h"
#include "WorkerSink.h"

namespace gptmend {

// The analysis: checks that the file at FilePath is exactly an image long, then hands the window one
// PartitionRow for each used entry of its entry array, up to the first empty entry.
class Thsca : public TThread {
public:
    Thsca(std::shared_ptr<WorkerSink> sink, std::string filePath);
    void Execute() override;

    const std::string FilePath;

private:
    std::shared_ptr<WorkerSink> sink_;
    std::int32_t RowCount = 0;  // entries listed so far; also the number of the row handed over
};

}  // namespace gptmend
