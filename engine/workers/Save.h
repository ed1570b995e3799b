#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "workers/Thread.h"
#include "workers/WorkerSink.h"

namespace gptmend {

enum class RebuildResult {
    Built,        // image holds the FixImage
    TooManyRows,  // more rows than the array has entries
    BadLba,       // a row's first or last LBA is no signed 64-bit decimal number
};

struct RebuildOutcome {
    RebuildResult result = RebuildResult::Built;
    std::size_t rows = 0;    // how many rows were given
    std::size_t row = 0;     // BadLba: the row's place in the list, from 0
    int column = 0;          // BadLba: the field, counted from 1 as the list shows it: 2 first LBA, 3 last LBA
    std::string value;       // BadLba: the text that is no LBA
    std::vector<std::uint8_t> image;  // Built: ImageSize bytes
};

// The rebuild as a step over bytes: a FixImage made of head (the image's first HeadSize bytes; a
// shorter head counts as ending in zeros) with both CRC fields zero, and an entry array regenerated
// from the rows' first and last LBAs: the first row a Microsoft reserved entry, every later row a basic
// data entry, each with a fresh unique GUID. Every row is converted before anything is returned.
[[nodiscard]] RebuildOutcome RebuildImage(std::span<const std::uint8_t> head, const std::vector<PartitionRow>& rows);

// The rebuild worker: writes the FixImage of the image at FilePath from the rows of the partition
// list. A FixImage is either written whole or left as it was.
class Tsave : public TThread {
public:
    enum class Outcome {
        Written,       // the FixImage replaced
        Unopenable,    // the image can't be opened: nothing shown; Error() says why
        NoWindow,      // the window went away before its rows were read: nothing written
        CreateFailed,  // the FixImage can't be created: Error() says why
        ReadFailed,    // reading the image failed: Error() says why
        RowsRefused,   // Step() says which row
        WriteFailed,   // writing or putting the FixImage in place failed: Error() says why
    };

    Tsave(std::shared_ptr<WorkerSink> sink, std::string filePath);
    void Execute() override;

    Outcome Result() const { return result_; }
    int Error() const { return error_; }
    // The step's outcome, once the rows were converted.
    const RebuildOutcome& Step() const { return step_; }

    const std::string FilePath;

private:
    std::shared_ptr<WorkerSink> sink_;
    Outcome result_ = Outcome::Unopenable;
    int error_ = 0;
    RebuildOutcome step_;
};

// What the rebuild shows when it fails after its opening lines: the error box and the log line.
void ReportRebuildFailure(WorkerSink& sink);

}  // namespace gptmend
