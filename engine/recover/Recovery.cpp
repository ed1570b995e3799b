#include "recover/Recovery.h"

#include <algorithm>

#include "gpt/Checksum.h"
#include "gpt/SurvivingTables.h"
#include "recover/Apply.h"
#include "workers/Scan.h"

namespace gptmend {

ConvertedRows ConvertRows(const std::vector<FoundPartition>& rows, std::uint32_t toSize) {
    ConvertedRows out;
    for (FoundPartition row : rows) {
        if (row.sectorSize != toSize) {
            const auto converted = ConvertLbas(row.firstLba, row.lastLba, row.sectorSize, toSize);
            if (!converted) {
                const std::string which = row.entryIndex ? "分区 " + Num(std::uint64_t{*row.entryIndex + 1}) : "“" + row.description + "”";
                out.notConverted.push_back(which + "（" + Num(std::uint64_t{row.sectorSize}) + " 字节扇区的 LBA " + Num(row.firstLba) +
                                           "–" + Num(row.lastLba) + "）的起止位置不是 " + Num(std::uint64_t{toSize}) +
                                           " 字节扇区的整数倍，无法换算，不会取整");
                continue;
            }
            row.firstLba = converted->first;
            row.lastLba = converted->last;
            row.sectorSize = toSize;
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::vector<FoundPartition> DumpRows(const std::vector<std::uint8_t>& bytes) {
    std::vector<FoundPartition> rows;
    // The analysis decides which entries are used, so that the rows match the list it gave.
    for (const ScannedEntry& scanned : AnalyseImage(bytes).entries) {
        const auto index = static_cast<std::uint32_t>(scanned.index);
        rows.push_back(RowOfEntry(DecodeEntry(bytes.data() + EntryArrayOffset + std::size_t{index} * EntrySize, index), "dump", SectorSize));
    }
    return rows;
}

Recovery Recovery::Open(const std::string& path, RecoveryOptions options) {
    WriteSession session = WriteSession::Open(path, options.sectorSize);
    return Take(std::move(session), std::move(options));
}

Recovery Recovery::Take(WriteSession session, RecoveryOptions options) {
    Recovery r;
    r.options_ = std::move(options);
    r.session_ = std::move(session);
    if (r.session_.Outcome() == WriteOutcome::Written) {
        DiskSource source(r.session_.TheDisk());
        r.tables_ = ReadDiskTables(source, r.session_.TheDisk().SectorSize());
    }
    return r;
}

PlanDisk Recovery::PlanDiskNow() const {
    return {session_.Geometry(), session_.SurvivingDiskGuid()};
}

void Recovery::Forget() {
    plan_ = Plan{};
    notConverted_.clear();
    planRefusals_.clear();
    unread_.clear();
    unreadAccepted_ = false;
    unclaimed_.clear();
    unclaimedAccepted_ = false;
    disagreement_.clear();
}

Tfind::Outcome Recovery::PlanFromSearch(std::shared_ptr<WorkerSink> sink) {
    Forget();
    Tfind worker(std::move(sink), session_.TheDisk().Path(), options_.deep);
    worker.SectorSizeGiven = session_.TheDisk().SectorSize();
    worker.Execute();
    if (worker.Result() != Tfind::Outcome::Done) return worker.Result();
    // A table written under the other sector size is written back whole or not at all.
    notConverted_ = worker.NotConverted();
    unread_ = worker.Unread();
    unclaimed_ = worker.Unclaimed();
    disagreement_ = worker.Disagreement();
    plan_ = MakeRecoveryPlan(worker.Found(), disagreement_, ChoiceAmong(worker.Found()), PlanDiskNow());
    return worker.Result();
}

void Recovery::PlanFromRows(const std::vector<FoundPartition>& given, const std::vector<LbaRange>& unread,
                            const std::vector<LbaRange>& unclaimed) {
    Forget();
    unread_ = unread;
    unclaimed_ = unclaimed;
    // Rows of both copies of two tables that disagree (a search's, listed whole): never merged. One
    // is kept whole when the user chose it; without a choice there is no plan.
    std::vector<FoundPartition> rows = given;
    std::vector<std::string> left;
    // What the rows hold, not what the disk holds: a choice lets the other copy change only where the
    // plan keeps the chosen one whole (KeepsChosenTable).
    if (const auto differences = RowsDisagreement(rows); !differences.empty()) {
        if (!options_.table) {
            plan_.outcome = PlanOutcome::Refused;
            planRefusals_.push_back({"tables_disagree", "这些行来自主GPT与备份GPT两份内容不同的分区表，不会合并：请选定保留其中一份"});
            for (const std::string& line : differences) planRefusals_.push_back({"tables_disagree", line});
            return;
        }
        const TableChoice choice = *ChoiceAmong(rows);
        if (!ChosenPlace(rows, choice)) {
            plan_.outcome = PlanOutcome::Refused;
            planRefusals_.push_back({"table_choice", "这些行里没有所选的分区表（--table " + TableChoiceText(*options_.table) + "）"});
            return;
        }
        rows = KeepTable(rows, choice, left);
    }
    ConvertedRows converted = ConvertRows(rows, session_.Geometry().sectorSize);
    notConverted_ = std::move(converted.notConverted);
    unclaimed_ = StillUnclaimed(unclaimed_, converted.rows, session_.Geometry().sectorSize);
    plan_ = gptmend::PlanFromRows(converted.rows, PlanDiskNow());
    plan_.log.insert(plan_.log.begin(), left.begin(), left.end());
    if (options_.table && plan_.outcome == PlanOutcome::Ready) {
        const std::string chosen = "--table " + TableChoiceText(*options_.table) + " 所选的分区表";
        plan_.log.insert(plan_.log.begin(), KeepsChosenTable()
                                                ? "按选择采用" + chosen + "：其全部分区项照原样写入，另一份中与之不同的分区项被替换"
                                                : "选定的" + chosen + "在磁盘上不完好，或这些行没有照原样保留它的全部分区项：改动完好的分区表仍需确认");
    }
}

const TableCopy* Recovery::ChosenCopy() const {
    if (!options_.table) return nullptr;
    const TableCopy* chosen = nullptr;
    switch (options_.table->place) {
        case TableChoice::Place::Primary: chosen = tables_.At(GptCopy::Primary); break;
        case TableChoice::Place::Backup:
            chosen = tables_.At(GptCopy::Backup);
            if (!chosen || !chosen->Surviving()) chosen = tables_.MovedBackup();
            break;
        case TableChoice::Place::Lba:
            for (const TableCopy& c : tables_.copies)
                if (c.sectorSize == tables_.sectorSize && c.lba == options_.table->lba) chosen = &c;
            break;
    }
    return chosen && chosen->Surviving() ? chosen : nullptr;
}

std::optional<TableChoice> Recovery::ChoiceAmong(const std::vector<FoundPartition>& rows) const {
    const TableCopy* named = ChosenCopy();
    // A header the deep search met, or rows of a plan file: the rows alone say where it is.
    if (!named) return options_.table;
    for (const TableCopy& c : tables_.copies) {
        const TableChoice at{TableChoice::Place::Lba, c.lba};
        if (c.sectorSize == tables_.sectorSize && c.Surviving() && (&c == named || SameEntries(c, *named)) && ChosenPlace(rows, at)) return at;
    }
    return options_.table;
}

bool Recovery::KeepsChosenTable() const {
    const TableCopy* chosen = ChosenCopy();
    if (!chosen || !chosen->intact) return false;
    const std::vector<GptEntry>& planned = plan_.table.entries;
    for (const GptPartition& p : ListPartitions(chosen->header, chosen->entries))
        if (std::find(planned.begin(), planned.end(), p.Entry()) == planned.end()) return false;
    return true;
}

void Recovery::PlanFromFixImage(const std::vector<std::uint8_t>& fixImage) {
    Forget();
    const GptGeometry g = session_.Geometry();
    for (auto& p : CheckApply(fixImage, session_.TheDisk().Size(), g.sectorSize)) planRefusals_.push_back({p.code, p.message});
    if (!planRefusals_.empty()) {
        plan_.outcome = PlanOutcome::Refused;
        return;
    }
    FixImageTable made = TableOfFixImage(fixImage, g);
    for (auto& p : made.problems) notConverted_.push_back(p.message);
    if (!made.table) {
        plan_.outcome = PlanOutcome::Refused;
        return;
    }
    plan_.table = std::move(*made.table);
    for (const GptEntry& e : plan_.table.entries) plan_.rows.push_back({e, "fix_image", {}, {}});
    plan_.problems = CheckTable(plan_.table);
    plan_.outcome = !plan_.problems.empty() ? PlanOutcome::Refused : PlanOutcome::Ready;
}

std::vector<TableChange> Recovery::Changes() const { return session_.ChangesToIntactTable(plan_.table); }

WritePolicy Recovery::Policy(bool changesConfirmed) const {
    WritePolicy policy;
    // Choosing one of two tables that disagree is the deliberate step that changing the other takes.
    // So is a plan that keeps the chosen copy's every entry as stored, whoever made it (the window's
    // rows, the privileged helper's plan): the changes are the other copy's.
    policy.changeIntactTable = changesConfirmed || options_.force || (options_.table && !disagreement_.empty()) || KeepsChosenTable();
    policy.replaceMbr = options_.force;
    policy.notConverted = notConverted_;
    return policy;
}

std::vector<Refusal> Recovery::RefusalsBeforeWriting(const std::string& undoPath, bool changesConfirmed) const {
    // A disk that could not be opened has no plan to speak of: why it could not comes first and alone.
    if (session_.Outcome() != WriteOutcome::Written) return session_.Refusals();
    std::vector<Refusal> refusals = planRefusals_;
    if (plan_.outcome == PlanOutcome::Nothing && planRefusals_.empty() && notConverted_.empty())
        refusals.push_back({"nothing", "没有可写入的分区"});
    for (const TableProblem& p : plan_.problems) refusals.push_back({p.code, p.message});
    // What the rows came from, before the session's checks: a search that could not read all of the
    // disk may have missed partitions that a write would then leave out for good.
    if (!unread_.empty() && !options_.force && !unreadAccepted_)
        refusals.push_back({"unread", "搜索没能读取 " + UnreadText(unread_) +
                                          "，那里的分区可能没有找到。请先用 ddrescue 把磁盘复制成镜像，从镜像恢复"});
    // Data that no row covers: a partition the search did not recognise would be left out, and the
    // space it holds would look free to the next partitioning tool.
    if (!unclaimed_.empty() && !options_.force && !unclaimedAccepted_)
        refusals.push_back({"unclaimed", UnclaimedText(unclaimed_, session_.Geometry().sectorSize) +
                                             "有数据，但不属于任何要写入的分区：那里可能是没有认出的分区，写入后会显示为空闲空间"});
    if (!refusals.empty()) {
        for (const std::string& line : notConverted_) refusals.push_back({"sector_size", line});
        return refusals;
    }
    // The session's own, which Write enforces again: rows that did not convert, the disk in use, an
    // intact table that changes, LBA 0's MBR partitions.
    for (Refusal& r : session_.RefusalsFor(plan_.table, undoPath, Policy(changesConfirmed))) refusals.push_back(std::move(r));
    return refusals;
}

WriteResult Recovery::Write(const std::string& undoPath, bool changesConfirmed,
                            const std::function<void(int done, int total)>& progress) {
    WriteResult result;
    result.refusals = RefusalsBeforeWriting(undoPath, changesConfirmed);
    if (!result.refusals.empty()) {
        result.outcome = session_.Outcome() == WriteOutcome::Unreadable ? WriteOutcome::Unreadable : WriteOutcome::Refused;
        return result;
    }
    return session_.Write(plan_.table, undoPath, Policy(changesConfirmed), progress);
}

}  // namespace gptmend
