#pragma once

#include <memory>
#include <string>

#include "Thread.h"
#include "WorkerSink.h"

namespace gptmend {

// The rebuild: writes the FixImage of the image at FilePath, made of the image's first two sectors
// with both CRC fields zero and an entry array regenerated from the rows of the partition list.
// Every row is converted before anything is put in place; a FixImage is either written whole or left
// as it was.
class Tsave : public TThread {
public:
    Tsave(std::shared_ptr<WorkerSink> sink, std::string filePath);
    void Execute() override;

    const std::string FilePath;

private:
    std::shared_ptr<WorkerSink> sink_;
};

}  // namespace gptmend
