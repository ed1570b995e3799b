#pragma once
// The subcommands of gptmend-cli, one function each. Each returns the process's exit status; data goes
// to standard output, the log lines and boxes that the window would show go to standard error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workers/WorkerSink.h"

namespace gptmend::cli {

// Writes text and a line break to standard error in one write (stderr is unbuffered): a line is not
// split by another writer to the same terminal or log, and a repair's log makes half the system calls.
// Messages of gptmend-cli's own begin with "gptmend-cli: "; the workers' log lines do not.
// Every control character in text is shown escaped (Shown): a line is one line.
void Err(const std::string& text);

// Returns text as a terminal may show it: valid UTF-8 kept as it is, but every control character (the
// C0 controls, tabs and line breaks among them, DEL and the C1 controls) and every byte that is no part
// of valid UTF-8 written as \xHH. For what came from a disk or a file (names, labels, paths): it must
// not move the cursor, recolour the terminal or start a line of its own.
std::string Shown(std::string_view text);

// Stands in for the window: log lines and boxes to standard error, rows collected.
class CliSink : public WorkerSink {
public:
    void AppendLog(const std::string& text) override { Err(text); }
    void SetStatusText(const std::string&) override {}
    void SetGaugeMax(int value) override { gaugeMax = value; }
    void SetGaugeMin(int) override {}
    void SetGaugeProgress(int value) override {
        if (progressBar) progressBar(value, gaugeMax);
    }
    void AppendRow(const PartitionRow& row) override { rows.push_back(row); }
    std::optional<std::vector<PartitionRow>> ReadRows() override { return rows; }
    // A box of several lines (its own texts' breaks) is several lines.
    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        std::string line = caption + ": ";
        for (const char c : text) {
            if (c != '\n') {
                line += c;
                continue;
            }
            Err(line);
            line.clear();
        }
        Err(line);
    }

    std::vector<PartitionRow> rows;
    int gaugeMax = 0;
    std::function<void(int value, int max)> progressBar;  // set where standard error is a terminal
};

enum Status { Ok = 0, Failed = 1, Unreadable = 2, WrongLength = 3, Usage = 64 };

// Lists the used entries of a 34-sector image: tab-separated rows, or a JSON document.
int Scan(const std::string& image, bool json);

// Writes IMAGE-Fix from rows in scan's form, read from rowsFile or, without one, standard input.
int Rebuild(const std::string& image, const std::optional<std::string>& rowsFile);

// Stores both checksums in IMAGE-Fix.
int Crc(const std::string& image);

// Rebuild, then crc; without rowsFile the rows that scan lists.
int Repair(const std::string& image, const std::optional<std::string>& rowsFile);

// A read-only report of a dump, a whole-disk image or a block device, as UEFI defines the GPT, read
// with sectorSize-byte sectors when given, else the block device's own, else those that the GPT
// header's position shows. Every problem comes with its code, severity and remedy; any problem, of
// either severity, makes the status Failed.
int Verify(const std::string& path, bool json, std::optional<std::uint32_t> sectorSize = std::nullopt);

// Finds lost partitions on a whole disk: rows in scan's form (or JSON with each row's source, type,
// label and size), a progress bar on standard error when it is a terminal.
int Find(const std::string& disk, bool deep, bool json, std::optional<std::uint32_t> sectorSize);

// How a command that writes to a disk may go on: yes stands for the typed confirmation, force also
// lets it change an intact table (recover: write after a search that left sectors unread);
// sectorSize forces an image file's logical sector size; table ("primary", "backup" or "lba:N",
// recover only) chooses among intact tables that disagree, by place.
struct WriteOptions {
    bool yes = false;
    bool force = false;
    std::optional<std::uint32_t> sectorSize;
    std::string table;
};

// Writes the FixImage's table to DISK, every layout field computed for DISK (a backup GPT at its
// end, a protective MBR), after saving the sectors it overwrites to undoFile. Without yes it asks on
// the terminal, and refuses without one.
int Apply(const std::string& fixImage, const std::string& disk, const std::string& undoFile, const WriteOptions& options);

// Finds what DISK had (or reads the plan from planFile: find's JSON, possibly edited), merges it into
// one table and writes it as apply does.
int Recover(const std::string& disk, const std::string& undoFile, const std::optional<std::string>& planFile, bool deep,
            const WriteOptions& options);

// Puts back on DISK the sectors saved in undoFile by apply or recover, first saving what it
// overwrites to newUndoFile (by default a new file beside undoFile).
int Undo(const std::string& undoFile, const std::string& disk, const std::optional<std::string>& newUndoFile,
         const WriteOptions& options);

}  // namespace gptmend::cli
