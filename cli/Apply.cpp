// apply, recover and undo: the commands that write to a disk. apply and recover run the engine's
// recovery use-case (recover/Recovery.h), undo a write session's Restore; here they only present the
// plan, ask and report. Every check runs before the first write; the sectors to be overwritten are
// saved, durably, before the disk is touched.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "recover/Apply.h"
#include "Commands.h"
#include "disk/FileAccess.h"
#include "recover/Find.h"
#include "recover/Plan.h"
#include "disk/WriteSession.h"
#include "recover/Recovery.h"

namespace gptmend::cli {

namespace {

void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string SizeText(std::uint64_t bytes) {
    const bool large = bytes >= (1ull << 30);
    char text[64];
    std::snprintf(text, sizeof text, "%llu 字节（%.1f %s）", static_cast<unsigned long long>(bytes),
                  static_cast<double>(bytes) / (large ? 1024.0 * 1024.0 * 1024.0 : 1024.0 * 1024.0),
                  large ? "GiB" : "MiB");
    return text;
}

// Reads a small file whole. Returns nothing, after saying why and setting status, when it can't be
// read (Unreadable) or is over limit bytes, and so is no what (Failed). Where isPrivate is given, it
// says whether the content must not be quoted (File::Private()).
std::optional<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t limit, const char* what,
                                                       int& status, bool* isPrivate = nullptr) {
    File file = File::OpenRead(path);
    if (isPrivate) *isPrivate = file.Private();
    if (!file) {
        Err("gptmend-cli: 无法打开“" + path + "”：" + FileErrorText(file.Error()));
        status = Unreadable;
        return std::nullopt;
    }
    if (file.Size() > limit) {
        Err("gptmend-cli: “" + path + "”有 " + std::to_string(file.Size()) + " 字节，不是" + what + "，不会写入");
        status = Failed;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(file.Size());
    if (file.Read(bytes.data(), bytes.size()) != bytes.size()) {
        // Short without an error: the file shrank after it was opened.
        Err("gptmend-cli: 无法读取“" + path + "”：" + (file.Error() ? FileErrorText(file.Error()) : std::string("文件在读取时变短了")));
        status = Unreadable;
        return std::nullopt;
    }
    return bytes;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Says why nothing is written and returns the exit status: 2 when the disk can't be read or is of an
// unsupported kind, 1 otherwise.
int Refused(const std::vector<Refusal>& refusals, WriteOutcome outcome) {
    for (const Refusal& r : refusals) Err("gptmend-cli: 拒绝写入 [" + r.code + "]：" + r.message);
    return outcome == WriteOutcome::Unreadable ? Unreadable : Failed;
}

// Says that the undo file exists (and sets status) when it does: checked before the disk is opened.
bool UndoFileTaken(const std::string& undoFile, int& status) {
    if (!Exists(undoFile)) return false;
    Err("gptmend-cli: 撤销文件“" + undoFile + "”已存在，不会覆盖它：请换一个名字");
    status = Failed;
    return true;
}

// Opens the disk for writing, after checking that the undo file is new. Nothing, after saying why and
// setting status, when either can't be had.
std::optional<WriteSession> OpenSession(const std::string& path, const std::string& undoFile,
                                        std::optional<std::uint32_t> sectorSize, int& status) {
    if (UndoFileTaken(undoFile, status)) return std::nullopt;
    WriteSession session = WriteSession::Open(path, sectorSize);
    if (session.Outcome() != WriteOutcome::Written) {
        status = Refused(session.Refusals(), session.Outcome());
        return std::nullopt;
    }
    return session;
}

// The same for the recovery use-case.
std::optional<Recovery> OpenRecovery(const std::string& path, const std::string& undoFile, const WriteOptions& options,
                                     bool deep, int& status) {
    if (UndoFileTaken(undoFile, status)) return std::nullopt;
    std::optional<TableChoice> table;
    if (!options.table.empty()) table = ParseTableChoice(options.table);
    Recovery recovery = Recovery::Open(path, {options.force, table, deep, options.sectorSize});
    if (recovery.Outcome() != WriteOutcome::Written) {
        status = Refused(recovery.Refusals(), recovery.Outcome());
        return std::nullopt;
    }
    return recovery;
}

// Asks for a typed "yes" on the terminal; without one, refuses. Returns whether to go on.
bool Confirmed(bool yes, const std::string& what, const char* question = "输入 yes 确认写入，其他任何输入取消：") {
    if (yes) return true;
    if (!::isatty(STDIN_FILENO)) {
        Err("gptmend-cli: 标准输入不是终端，无法确认：确认无误后请加 --yes 再运行");
        return false;
    }
    std::fputs(what.c_str(), stderr);
    std::fputs(question, stderr);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer) || answer != "yes") {
        Err("gptmend-cli: 已取消，磁盘未改动");
        return false;
    }
    return true;
}

std::string DiskText(const WriteSession& session) {
    const std::string model = session.Model();
    const GptGeometry g = session.Geometry();
    return "磁盘：" + Shown(session.TheDisk().Path()) + "，" + SizeText(session.TheDisk().Size()) + "，扇区 " +
           std::to_string(g.sectorSize) + " 字节" + (model.empty() ? "" : "，" + Shown(model)) + "\n";
}

std::string EntryLine(const GptEntry& e, const std::string& more = {}) {
    const std::string name = Shown(PartitionNameText(e.name.data()));
    return "  分区 " + std::to_string(e.index + 1) + "：LBA " + std::to_string(e.firstLba) + "–" +
           std::to_string(e.lastLba) + "，类型 " + GuidText(e.typeGuid) + "，唯一GUID " + GuidText(e.uniqueGuid) +
           "，名称“" + name + "”" + more + "\n";
}

std::string WhereText(const GptGeometry& g) {
    return "主GPT写入 LBA 0-" + std::to_string(g.HeadSectors() - 1) + "，备份GPT写入 LBA " +
           std::to_string(g.BackupArrayLba()) + "-" + std::to_string(g.LastLba()) + "\n";
}

// Shows what will be written (plan, on standard error unless it was printed already) and asks. The
// rows of an intact table that the write changes are shown row by row: with --yes that is refused
// unless --force, on a terminal asked about on its own. Returns whether to go on; changesConfirmed
// says whether the user confirmed those changes.
bool ConfirmWrite(const std::vector<TableChange>& changes, const std::string& plan, const WriteOptions& options,
                  bool& changesConfirmed) {
    if (!options.yes) std::fputs(plan.c_str(), stderr);
    changesConfirmed = options.force;
    if (!changes.empty()) {
        std::string text = "磁盘上有完好的分区表，写入会改动或删除其中的 " + std::to_string(changes.size()) + " 个分区：\n";
        for (const TableChange& c : changes) {
            text += "- 现在：" + EntryLine(c.before).substr(2);
            text += c.after ? "  写入后：" + EntryLine(*c.after).substr(2) : "  写入后：删除\n";
        }
        std::fputs(text.c_str(), stderr);
        if (options.yes && !options.force) {
            Err("gptmend-cli: 拒绝写入 [intact_table]：确实要改动完好的分区表时，请同时加 --yes 和 --force");
            return false;
        }
        if (!options.force && !Confirmed(false, "", "确实要改动完好的分区表吗？输入 yes 确认，其他任何输入取消：")) return false;
        changesConfirmed = true;
    }
    return Confirmed(options.yes, "");
}

// What went wrong, naming the step that failed and why.
std::string DescribeFailure(const WriteResult& result) {
    std::string text = std::string(WriteStepText(result.step)) + "失败";
    if (result.error) text += "：" + std::string(std::strerror(result.error));
    else if (result.step == WriteStep::Compare) text += "：读回的内容与写入的不同";
    else if (result.step == WriteStep::Verify) text += "：磁盘上读到的GPT有问题";
    return text;
}

// Refuses, naming every reason, when refusals is not empty; returns the exit status or nothing.
std::optional<int> RefusedBeforeWriting(const Recovery& recovery, const std::vector<Refusal>& refusals) {
    if (refusals.empty()) return std::nullopt;
    for (const Refusal& r : refusals)
        Err("gptmend-cli: 拒绝写入 [" + r.code + "]：" + r.message +
            (r.code == "hybrid_mbr" || r.code == "mbr_table" ? "（确认无误后可加 --force 强制写入）" : ""));
    return recovery.Outcome() == WriteOutcome::Unreadable ? Unreadable : Failed;
}

// Writes the plan after the last check and reports; returns the exit status.
int WriteAndReport(Recovery& recovery, const std::string& undoFile, bool changesConfirmed) {
    const WriteResult result = recovery.Write(undoFile, changesConfirmed);
    if (result.outcome == WriteOutcome::Refused || result.outcome == WriteOutcome::Unreadable)
        return Refused(result.refusals, result.outcome);
    if (result.outcome == WriteOutcome::Failed) {
        if (result.step == WriteStep::UndoFile) {
            Err("gptmend-cli: 无法写入撤销文件“" + undoFile + "”" + (result.error ? "：" + FileErrorText(result.error) : "") + "，磁盘未改动");
            return Failed;
        }
        Err("gptmend-cli: " + DescribeFailure(result));
        for (const auto& p : result.problems) Err("gptmend-cli: 写入后检查发现问题 [" + p.code + "]：" + p.message);
        Err("gptmend-cli: 可用 gptmend-cli undo “" + undoFile + "” “" + recovery.Session().TheDisk().Path() + "” 恢复原来的扇区");
        return Failed;
    }
    Err("gptmend-cli: 已保存将被覆盖的扇区到“" + undoFile + "”");
    if (result.rereadError)
        Err(std::string("gptmend-cli: 内核未能重新读取分区表（") + std::strerror(result.rereadError) +
            "）：磁盘上的内容已写好，请在不再使用该磁盘后运行 partprobe，或重新启动");
    Err("gptmend-cli: 已写入主GPT和备份GPT，检查无误");
    return Ok;
}

}  // namespace

int Apply(const std::string& fixImage, const std::string& diskPath, const std::string& undoFile, const WriteOptions& options) {
    int status = Ok;
    // A wrong length up to 1 MiB is reported by the checks below.
    const auto fix = ReadSmallFile(fixImage, 1 << 20, " 17408 字节的修复镜像", status);
    if (!fix) return status;
    auto recovery = OpenRecovery(diskPath, undoFile, options, false, status);
    if (!recovery) return status;
    recovery->PlanFromFixImage(*fix);
    if (const auto refused = RefusedBeforeWriting(*recovery, recovery->RefusalsBeforeWriting(undoFile, true))) return *refused;

    const GptGeometry g = recovery->Session().Geometry();
    std::string plan = "将写入：" + DiskText(recovery->Session());
    for (const GptEntry& e : recovery->ThePlan().table.entries) plan += EntryLine(e);
    plan += WhereText(g) + "表头的位置、可用范围和保护性MBR按磁盘大小重新计算\n";
    bool changesConfirmed = false;
    if (!ConfirmWrite(recovery->Changes(), plan, options, changesConfirmed)) return Failed;
    return WriteAndReport(*recovery, undoFile, changesConfirmed);
}

int Recover(const std::string& diskPath, const std::string& undoFile, const std::optional<std::string>& planFile,
            bool deep, const WriteOptions& options) {
    int status = Ok;
    auto recovery = OpenRecovery(diskPath, undoFile, options, deep, status);
    if (!recovery) return status;
    const GptGeometry g = recovery->Session().Geometry();
    if (!g.Fits()) {
        Err("gptmend-cli: 拒绝写入 [disk_too_small]：磁盘只有 " + std::to_string(g.diskSectors) + " 个扇区，放不下GPT");
        return Failed;
    }
    if (planFile) {
        bool isPrivate = false;
        const auto bytes = ReadSmallFile(*planFile, MaxPlanFileSize, "计划文件", status, &isPrivate);
        if (!bytes) return status;
        const PlanFileRows rows = ReadPlanFile(std::string(bytes->begin(), bytes->end()), g.sectorSize, !isPrivate);
        if (!rows.error.empty()) {
            Err("gptmend-cli: 计划文件“" + *planFile + "”：" + rows.error);
            return Failed;
        }
        recovery->PlanFromRows(rows.rows, rows.unread, rows.unclaimed);
    } else {
        const Tfind::Outcome searched = recovery->PlanFromSearch(std::make_shared<CliSink>());
        if (searched == Tfind::Outcome::Unreadable || searched == Tfind::Outcome::Unsupported) return Unreadable;
    }
    const Plan& plan = recovery->ThePlan();
    for (const std::string& line : plan.log) Err("gptmend-cli: " + line);
    // A table written under the other sector size is written back whole or not at all: a partition
    // that is no whole sectors here is never rounded.
    const std::vector<Refusal> planned = recovery->RefusalsBeforeWriting(undoFile, true);
    const bool sectorSizeRefused = std::any_of(planned.begin(), planned.end(), [](const Refusal& r) { return r.code == "sector_size"; });
    if (plan.outcome == PlanOutcome::Nothing && !sectorSizeRefused) {
        Err(std::string("gptmend-cli: 没有可写入的分区，磁盘未改动") + (deep || planFile ? "" : "（--deep 每 4 KiB 查找一次，可能找到更多）"));
        return Failed;
    }

    std::string text = "将写入：" + DiskText(recovery->Session());
    for (const PlanRow& r : plan.rows) {
        // A plan file may hold any LBAs: the size is counted without overflow, and 0 for a row that
        // ends before it begins (the plan is refused then).
        const std::uint64_t bytes = r.entry.firstLba <= r.entry.lastLba
                                        ? (static_cast<std::uint64_t>(r.entry.lastLba) - static_cast<std::uint64_t>(r.entry.firstLba) + 1) * g.sectorSize
                                        : 0;
        text += EntryLine(r.entry, "，" + SizeText(bytes) + "，" + (r.type.empty() ? "" : Shown(r.type) + "，") + "来自" + SourceName(r.source));
    }
    text += WhereText(g);
    // A plan refused whole (two tables that disagree) has nothing to show but its reasons.
    if (!sectorSizeRefused && !(plan.outcome == PlanOutcome::Refused && plan.rows.empty())) Out(text);
    std::vector<Refusal> refusals = recovery->RefusalsBeforeWriting(undoFile, true);
    // What the search left in doubt: stretches it could not read (partitions there may be missing),
    // data that no row claims (a partition it did not recognise). A script is refused, a person is
    // asked, --force goes on and says so.
    struct Doubt {
        const char* code;
        const std::vector<LbaRange>& stretches;
        std::string told;
        const char* question;
        void (Recovery::*accept)();
    };
    const Doubt doubts[] = {
        {"unread", recovery->Unread(), "搜索没能读取 " + UnreadText(recovery->Unread()) + "，那里的分区可能没有找到",
         "确实要按不完整的搜索结果写入吗？输入 yes 确认，其他任何输入取消：", &Recovery::AcceptUnread},
        {"unclaimed", recovery->Unclaimed(),
         UnclaimedText(recovery->Unclaimed(), g.sectorSize) + "有数据，但不属于任何要写入的分区，写入后会显示为空闲空间",
         "确实要写入、让这些数据留在分区之外吗？输入 yes 确认，其他任何输入取消：", &Recovery::AcceptUnclaimed},
    };
    for (const Doubt& doubt : doubts) {
        const auto refusal = std::find_if(refusals.begin(), refusals.end(), [&doubt](const Refusal& r) { return r.code == doubt.code; });
        if (refusal == refusals.end()) {
            if (!doubt.stretches.empty()) Err("gptmend-cli: " + doubt.told + "：按 --force 写入找到的分区");
            continue;
        }
        if (WriteAfterUnread(doubt.stretches, options.yes, options.force) == UnreadWrite::Refuse) {
            Err("gptmend-cli: 拒绝写入 [" + std::string(doubt.code) + "]：" + refusal->message + "；确实要这样写入时，请同时加 --yes 和 --force");
            return Failed;
        }
        Err("gptmend-cli: " + doubt.told);
        if (!Confirmed(false, "", doubt.question)) return Failed;
        ((*recovery).*doubt.accept)();
        refusals.erase(refusal);
    }
    if (const auto refused = RefusedBeforeWriting(*recovery, refusals)) return *refused;
    // Choosing one of two tables that disagree is the deliberate step that changing the other takes.
    WriteOptions confirm = options;
    confirm.force = options.force || (recovery->Options().table && !recovery->Disagreement().empty());
    bool changesConfirmed = false;
    if (!ConfirmWrite(recovery->Changes(), "", confirm, changesConfirmed)) return Failed;
    return WriteAndReport(*recovery, undoFile, changesConfirmed);
}

int Undo(const std::string& undoFile, const std::string& diskPath, const std::optional<std::string>& newUndoFile,
         const WriteOptions& options) {
    int status = Ok;
    const auto bytes = ReadSmallFile(undoFile, 1 << 20, " gptmend 的撤销文件", status);
    if (!bytes) return status;
    const auto record = DecodeUndo(*bytes);
    if (!record) {
        Err("gptmend-cli: 撤销文件“" + undoFile + "”已损坏或不是 gptmend 的撤销文件，不会写入");
        return Failed;
    }
    // What undo overwrites is saved too: to the file given, or beside the undo file under a name
    // that is not taken yet.
    std::string saveTo = newUndoFile.value_or(undoFile + ".before-undo");
    for (int n = 2; !newUndoFile && Exists(saveTo); ++n) saveTo = undoFile + ".before-undo." + std::to_string(n);
    // An image is read with the sector size of the disk the undo file was saved from.
    auto session = OpenSession(diskPath, saveTo, options.sectorSize.value_or(record->disk.sectorSize), status);
    if (!session) return status;
    const GptGeometry g = session->Geometry();
    const std::string plan = "将恢复：" + DiskText(*session) + "LBA 0-" + std::to_string(record->head.size() / g.sectorSize - 1) +
                             " 和 LBA " + std::to_string(record->tailLba) + "-" +
                             std::to_string(record->tailLba + record->tail.size() / record->disk.sectorSize - 1) +
                             " 恢复为撤销文件中保存的内容；现在的内容先存入“" + saveTo + "”\n";
    // Run as root, --force takes a file whose origin nothing proves: say so before asking.
    if (options.force && UndoProofRequired() && !UndoSignatureHolds(*record))
        Err("gptmend-cli: 注意：撤销文件“" + undoFile + "”没有本机的有效签名，无法证明它来自 gptmend 的写入；"
            "按 --force 撤销，它会把文件中的任意内容写到磁盘开头和末尾的扇区上");
    if (!Confirmed(options.yes, plan)) return Failed;
    if (const auto busy = session->CheckStillFree(); !busy.empty()) return Refused(busy, WriteOutcome::Refused);
    const WriteResult result = session->Restore(*record, saveTo, options.force);
    if (result.outcome == WriteOutcome::Refused || result.outcome == WriteOutcome::Unreadable)
        return Refused(result.refusals, result.outcome);
    if (result.outcome == WriteOutcome::Failed) {
        Err("gptmend-cli: " + DescribeFailure(result));
        Err(std::string("gptmend-cli: ") + (result.step == WriteStep::UndoFile ? "磁盘未改动" : "撤销文件未改动，可以再次运行 undo"));
        return Failed;
    }
    Err("gptmend-cli: 已把撤销前的扇区保存到“" + saveTo + "”");
    if (result.rereadError)
        Err(std::string("gptmend-cli: 内核未能重新读取分区表（") + std::strerror(result.rereadError) +
            "）：磁盘上的内容已写好，请在不再使用该磁盘后运行 partprobe，或重新启动");
    Err("gptmend-cli: 已恢复原来的扇区");
    return Ok;
}

}  // namespace gptmend::cli
