#pragma once
// Test helpers: a sink that records what a worker does, small image builders and a scratch folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk/UndoKey.h"
#include "disk/WriteSession.h"
#include "gpt/Layout.h"
#include "workers/WorkerSink.h"

namespace gptmend::test {

// Records every sink call as one line of text: "log <text>", "status <text>", "max <n>", "min <n>",
// "gauge <n>", "row <number>|<first>|<last>|<attributes>|<name>", "rows", and
// "box <error|info> <caption>: <text>". A time stamp in front of a log text is shown as "[T]".
class RecordingSink : public WorkerSink {
public:
    void AppendLog(const std::string& text) override;
    void SetStatusText(const std::string& text) override { Record("status " + text); }
    void SetGaugeMax(int value) override { Record("max " + std::to_string(value)); }
    void SetGaugeMin(int value) override { Record("min " + std::to_string(value)); }
    void SetGaugeProgress(int value) override { Record("gauge " + std::to_string(value)); }
    void AppendRow(const PartitionRow& row) override;
    std::optional<std::vector<PartitionRow>> ReadRows() override;
    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;

    std::vector<std::string> Calls() const;
    std::vector<PartitionRow> Rows() const;

    // What ReadRows hands out; nullopt plays a closed window.
    std::optional<std::vector<PartitionRow>> rowsToHand = std::vector<PartitionRow>{};
    // Runs inside ShowMessageBox, while the worker waits for the box to close.
    std::function<void()> whileBoxOpen;

private:
    void Record(std::string call);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<PartitionRow> rows_;
};

// A 17408-byte image: a protective MBR signature, a GPT header (signature, revision 1.0, header size
// 92, 128 entries of 128 bytes at LBA 2, usable LBAs 34 to 2047966 of a 1 GB disk) and no entries.
std::vector<std::uint8_t> EmptyImage();

struct EntrySpec {
    Guid type = BasicDataEntryTemplate.partitionTypeGUID;
    std::int64_t first = 2048;
    std::int64_t last = 4095;
    std::uint64_t attributes = 0;
    std::u16string name = u"data";
};

// Writes entry index of image.
void SetEntry(std::vector<std::uint8_t>& image, std::size_t index, const EntrySpec& spec);

// The bytes of entry index of image.
std::vector<std::uint8_t> EntryBytes(const std::vector<std::uint8_t>& image, std::size_t index);

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }
    // Names in the folder, sorted.
    std::vector<std::string> Names() const;

private:
    std::filesystem::path path_;
};

// Runs a command line that the test itself made (through the shell, with its output and errors
// together in output); returns its exit status, or -1 if it did not exit.
int Shell(const std::string& command, std::string* output = nullptr);

// Number of open descriptors of this process.
int OpenDescriptorCount();

// Undo records made up from a genuine one that root signed, as anyone who read it could: its tail
// replaced by chosen bytes and no signature (forged); the same with the genuine file's signature
// (borrowed); and boot code of its own in an MBR that a BIOS would run, signed with key (bootCode).
struct MadeUpUndos {
    UndoRecord forged, borrowed, bootCode;
};
MadeUpUndos MakeUpUndos(const UndoRecord& genuine, const UndoKey& key);

}  // namespace gptmend::test
