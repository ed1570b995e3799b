#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// The most bytes a rows file may hold: 128 rows of up to 512 bytes. A row as scan prints it takes at
// most about 180 (four numbers, a name of 36 UTF-16 units at up to 3 bytes each, the tabs); the rest is
// room for padding by hand. Anything longer is no list of partitions and is refused unread.
inline constexpr std::size_t MaxRowsTextSize = EntryCount * 512;

enum class RowsResult {
    Read,          // rows holds every row of the text
    Unreadable,    // the file could not be opened or read (a FIFO, a device, a folder, ...): error says why
    TooLarge,      // more than MaxRowsTextSize bytes
    MissingField,  // row has fewer than three fields: column is the first one missing
    EmptyField,    // row has nothing between two tabs (or before the first) at column
};

struct RowsOutcome {
    RowsResult result = RowsResult::Read;
    std::vector<PartitionRow> rows;
    int error = 0;        // Unreadable: as File::Error() gives it
    std::size_t row = 0;  // MissingField, EmptyField: the row's line, from 0
    int column = 0;       // MissingField, EmptyField: from 1, 1 number, 2 first LBA, 3 last LBA, 4 attributes
    bool isPrivate = false;  // what was read must not be quoted in a message (File::Private())
};

// Reads rows in the form that scan prints, one a line (LF or CRLF): number, first LBA, last LBA, and
// optionally attributes and name. Fields are separated by tabs when the line holds one, else by runs
// of spaces; spaces around the first four fields do not count. After a tab the name is the rest of the
// line verbatim (so scan's output reads back exactly); after spaces, without trailing spaces. Between
// tabs every one of the first four fields must hold something: an empty one would otherwise shift the
// later ones into the wrong columns. The LBAs are checked by RebuildImage, not here.
[[nodiscard]] RowsOutcome ParseRows(std::string_view text);
// ParseRows over the regular file at path, read through the file layer: a FIFO or a device is refused
// without waiting on it, a file over MaxRowsTextSize without reading it whole.
[[nodiscard]] RowsOutcome LoadRowsFile(const std::string& path);
// ParseRows over what the open descriptor fd gives until its end (standard input, say): waits for the
// writer as a pipe does, but stops reading past MaxRowsTextSize.
[[nodiscard]] RowsOutcome LoadRowsStream(int fd);

// The rebuild worker: writes the FixImage of the image at FilePath from the rows of the partition
// list. A FixImage is either written whole or left as it was. The image is taken only under its own
// name (a link in its place is refused), and a new FixImage gets FixImageMode of the image's mode.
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
