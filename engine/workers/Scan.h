#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "workers/Thread.h"
#include "workers/WorkerSink.h"

namespace gptmend {

enum class ScanResult {
    Listed,       // the bytes are an image: rows holds its used entries
    WrongLength,  // the bytes are not ImageSize long: nothing listed
};

// One used entry as the analysis lists it.
struct ScannedEntry {
    std::size_t index;  // the entry's place in the array, 0 to 127
    PartitionRow row;   // row.number is the running count of used entries, from 1
};

struct ScanOutcome {
    ScanResult result = ScanResult::WrongLength;
    std::vector<ScannedEntry> entries;  // in array order
    // Whether the checksums that the image's header stores match its bytes. A header whose
    // HeaderSize or entry layout the image can't hold matches nothing.
    bool headerCrcMatches = false;
    bool entriesCrcMatches = false;
};

// The analysis as a step over an image's bytes: lists every used entry of the 128 (an all-zero type
// GUID is a hole, not the end of the array; a type GUID with one all-zero half is no partition
// either), and checks the two stored checksums.
[[nodiscard]] ScanOutcome AnalyseImage(std::span<const std::uint8_t> image);

// The analysis worker: checks that the file at FilePath is exactly an image long, reads it, and hands
// the window one PartitionRow for each used entry, then says in the log when a stored checksum does
// not match.
class Thsca : public TThread {
public:
    enum class Outcome {
        Listed,       // rows handed over
        WrongLength,  // the length box shown
        Unopenable,   // nothing shown; Error() says why
        ReadFailed,   // the read error box shown; Error() says why
    };

    Thsca(std::shared_ptr<WorkerSink> sink, std::string filePath);
    void Execute() override;

    Outcome Result() const { return result_; }
    // The errno of an open or read that failed.
    int Error() const { return error_; }
    // The file's length, once opened.
    std::uint64_t Size() const { return size_; }

    const std::string FilePath;

private:
    std::shared_ptr<WorkerSink> sink_;
    std::int32_t RowCount = 0;  // entries listed so far; also the number of the row handed over
    Outcome result_ = Outcome::Unopenable;
    int error_ = 0;
    std::uint64_t size_ = 0;
};

// What the analysis shows for an image at path that the step has listed: its opening lines, the
// gauge and the rows, its closing line, the checksum note when one is due, and the ready status.
void ReportAnalysis(WorkerSink& sink, const std::string& path, const ScanOutcome& outcome);

}  // namespace gptmend
