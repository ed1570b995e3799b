#pragma once
// The recovery use-case, one sequence for every front end (gptmend-cli recover and apply, the
// window's 写入磁盘…): the disk held for writing, what its tables hold, the rows to write (found by a
// search, read from a plan file or a FixImage, or handed over by the window), the plan, the refusals,
// the rows of an intact table that change, the write and the check after it. The front end only
// presents the plan, asks the user between Plan and Write, and reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/WriteSession.h"
#include "gpt/DiskTables.h"
#include "recover/Find.h"
#include "recover/Plan.h"
#include "workers/WorkerSink.h"

namespace gptmend {

// What the user decided before the recovery starts.
struct RecoveryOptions {
    // Replace what is refused otherwise: an intact table that changes, an MBR with partitions of its
    // own. Checks of the search that are to give way to --force (unreadable ranges, data that no row
    // claims) read it too.
    bool force = false;
    // Which copy to take whole, by its place, when the disk holds intact tables that disagree (--table
    // primary|backup|lba:N); without it such a disk gets no plan from a search. Choosing is the
    // deliberate step that changing the other copies takes: rows that keep the chosen copy's every
    // entry as stored (PlanFromRows) may change the others without a further confirmation.
    std::optional<TableChoice> table;
    // The search looks at every 4 KiB rather than every 1 MiB.
    bool deep = false;
    // An image file's logical sector size, when the user gives it; else where its GPT header is.
    std::optional<std::uint32_t> sectorSize;
};

// Rows whose LBAs count in another sector size than the disk's (FoundPartition::sectorSize), turned
// into the disk's by byte offset. A row that is no whole sectors of the disk's size is left out and
// named in notConverted: such rows are written whole or not at all, never rounded.
struct ConvertedRows {
    std::vector<FoundPartition> rows;
    std::vector<std::string> notConverted;  // for people
};
ConvertedRows ConvertRows(const std::vector<FoundPartition>& rows, std::uint32_t toSize);

// The used entries of a dump (the 34 sectors of 512 bytes that the analysis lists), in the order the
// analysis lists them, each exactly as stored: type GUID, unique GUID, attributes, name, entry index;
// LBAs in the dump's 512-byte sectors (sectorSize 512, source "dump"). Empty when bytes is no dump.
std::vector<FoundPartition> DumpRows(const std::vector<std::uint8_t>& bytes);

class Recovery {
public:
    // Opens the disk at path for writing (WriteSession::Open) and reads its tables.
    static Recovery Open(const std::string& path, RecoveryOptions options);
    // Takes a session already open (the privileged helper opens its device itself) and reads its tables.
    static Recovery Take(WriteSession session, RecoveryOptions options);

    // Written: open and ready; else Refusals() say why the disk can't be written.
    WriteOutcome Outcome() const { return session_.Outcome(); }
    const std::vector<Refusal>& Refusals() const { return session_.Refusals(); }
    const WriteSession& Session() const { return session_; }
    const RecoveryOptions& Options() const { return options_; }
    // What the disk's tables held when it was opened.
    const DiskTables& Tables() const { return tables_; }

    // The plan from a search of the disk: Tfind runs on the calling thread, reporting through sink.
    // Returns how the search ended; the plan is made only when it is Done.
    Tfind::Outcome PlanFromSearch(std::shared_ptr<WorkerSink> sink);
    // The plan from rows taken as they are (a plan file, the window's list), each converted from its
    // own sector size to the disk's (ConvertRows): entry indexes, types and GUIDs as the rows carry them.
    // unread: the stretches that the search which wrote the rows could not read; unclaimed: those where
    // it found data that no row covered (a plan file keeps both). Of unclaimed, what the rows now cover
    // is no longer in doubt (StillUnclaimed).
    void PlanFromRows(const std::vector<FoundPartition>& rows, const std::vector<LbaRange>& unread = {},
                      const std::vector<LbaRange>& unclaimed = {});
    // The plan from a FixImage (apply): its entries as stored, its LBAs converted to the disk's sector
    // size; what refuses the FixImage becomes refusals.
    void PlanFromFixImage(const std::vector<std::uint8_t>& fixImage);

    const Plan& ThePlan() const { return plan_; }
    // The stretches that the plan's search could not read: partitions there may be missing. A write
    // from such a search is refused unless options.force, or the user accepted them (AcceptUnread).
    const std::vector<LbaRange>& Unread() const { return unread_; }
    void AcceptUnread() { unreadAccepted_ = true; }
    // The stretches that hold data no row of the plan covers (a partition the search did not
    // recognise, which the write would leave looking like free space). A write with such stretches is
    // refused unless options.force, or the user accepted them (AcceptUnclaimed).
    const std::vector<LbaRange>& Unclaimed() const { return unclaimed_; }
    void AcceptUnclaimed() { unclaimedAccepted_ = true; }
    // What differs between two intact tables that disagree, one line each; empty where they agree.
    const std::vector<std::string>& Disagreement() const { return disagreement_; }
    // The rows of the disk's intact table that writing the plan changes or removes; for the user to
    // confirm between plan and write.
    std::vector<TableChange> Changes() const;

    // Every reason not to write the plan, computed before anything is written: the plan's own
    // problems, rows that did not convert, the checks of the search, then the write session's
    // (WriteSession::RefusalsFor). changesConfirmed: the user confirmed Changes() (or force).
    // Of what the plan came from: a search that left stretches unread ("unread", giving way to force
    // or AcceptUnread), or found data that no row claims ("unclaimed", giving way to force or
    // AcceptUnclaimed); two intact tables that disagree are the plan's own problem until
    // options.table chooses one.
    [[nodiscard]] std::vector<Refusal> RefusalsBeforeWriting(const std::string& undoPath, bool changesConfirmed) const;

    // Writes the plan unless RefusalsBeforeWriting refuses it, then checks the disk as verify does
    // (WriteSession::Write). progress(done, total) as WriteSession's.
    WriteResult Write(const std::string& undoPath, bool changesConfirmed,
                      const std::function<void(int done, int total)>& progress = {});

private:
    // Drops the plan made before: each Plan call starts afresh.
    void Forget();
    PlanDisk PlanDiskNow() const;
    // options.table chose a copy that the disk holds intact, and the plan keeps its every entry as stored.
    bool KeepsChosenTable() const;
    // The copy that options.table names on the disk (the backup: at the last LBA, else where the
    // primary points), or nothing where it names no copy at a place the reader reads.
    const TableCopy* ChosenCopy() const;
    // options.table as the place among rows of the table that the chosen copy holds: a copy that
    // holds the same entries as one listed from another place is that table.
    std::optional<TableChoice> ChoiceAmong(const std::vector<FoundPartition>& rows) const;
    WritePolicy Policy(bool changesConfirmed) const;

    WriteSession session_;
    RecoveryOptions options_;
    DiskTables tables_;
    Plan plan_;
    std::vector<std::string> notConverted_;  // rows that are no whole sectors of the disk
    std::vector<Refusal> planRefusals_;      // why the rows make no table to write
    std::vector<LbaRange> unread_;
    bool unreadAccepted_ = false;
    std::vector<LbaRange> unclaimed_;
    bool unclaimedAccepted_ = false;
    std::vector<std::string> disagreement_;
};

}  // namespace gptmend
