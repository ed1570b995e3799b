#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "gpt/Checksum.h"  // CalcCRC32 and its table, for the files that include this header for them
#include "workers/Thread.h"
#include "workers/WorkerSink.h"

namespace gptmend {

// The largest file the checksum repair reads whole. A FixImage is ImageSize bytes; a longer one keeps
// its bytes past that, but a file of more than a mebibyte is no FixImage and is refused before it is
// read.
inline constexpr std::uint64_t MaxFixImageSize = std::uint64_t{1} << 20;

enum class ChecksumResult {
    Stored,         // both values stored in the bytes
    ArrayCrcZero,   // the array's CRC came out 0: nothing stored
    TooShort,       // fewer than HeadSize bytes, so no whole header sector: nothing stored
    BadHeaderSize,  // HeaderSize outside MinHeaderSize..MaxHeaderSize: nothing stored
};

struct ChecksumOutcome {
    ChecksumResult result = ChecksumResult::TooShort;
    std::uint32_t arrayCrc = 0;    // computed in every case
    std::uint32_t headerSize = 0;  // as the header gives it; 0 when the bytes end before the field
    std::uint32_t headerCrc = 0;   // Stored only
};

// The checksum repair as a step over a FixImage's bytes, of any length: computes the CRC-32 of the
// EntryArraySize bytes from EntryArrayOffset (bytes past the end count as zero), then the CRC-32 of the
// header's first HeaderSize bytes with that value in place and the header CRC field zero, and stores
// both. No other byte changes, and none unless the result is Stored.
[[nodiscard]] ChecksumOutcome RepairChecksums(std::span<std::uint8_t> image);

// The checksum repair worker: computes both CRC fields of the FixImage at FilePath and stores them
// into it. Reports through AppendLog alone, with bare lines. The file is held from the read to the
// replacement, so no other worker of this process opens or replaces it in between (the sink is called
// meanwhile). It is taken and replaced only under its own name: a link in its place is Unopenable
// (IsSymlink), and what the link points to is never touched.
class TCRC : public TThread {
public:
    enum class Outcome {
        Written,      // both values stored and the file replaced
        NotStored,    // Step() says why; the file unchanged
        Unopenable,   // nothing shown; Error() says why
        ReadFailed,   // Error() says why; the file unchanged
        TooLong,      // over MaxFixImageSize (Size()), refused before it was read; the file unchanged
        WriteFailed,  // Error() says why; the file unchanged
    };

    TCRC(std::shared_ptr<WorkerSink> sink, std::string filePath);
    void Execute() override;

    Outcome Result() const { return result_; }
    int Error() const { return error_; }
    std::uint64_t Size() const { return size_; }
    const ChecksumOutcome& Step() const { return step_; }

    const std::string FilePath;

private:
    std::shared_ptr<WorkerSink> sink_;
    Outcome result_ = Outcome::Unopenable;
    int error_ = 0;
    std::uint64_t size_ = 0;
    ChecksumOutcome step_;
};

// The repair's lines for a FixImage at path that the step has been run on, up to "准备写入......" when
// the values were stored.
void ReportChecksums(WorkerSink& sink, const std::string& path, const ChecksumOutcome& outcome);
// The repair's last line: whether the file was written.
void ReportChecksumWrite(WorkerSink& sink, bool written);

}  // namespace gptmend
