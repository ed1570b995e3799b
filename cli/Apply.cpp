// apply, recover and undo: the commands that write to a disk, all through the engine's write session.
// Every check runs before the first write; the sectors to be overwritten are saved, durably, before
// the disk is touched.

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

namespace gptmend::cli {

namespace {

void Err(const std::string& text) {
    std::fputs(("gptmend-cli: " + text + "\n").c_str(), stderr);
}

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
// read (Unreadable) or is over limit bytes, and so is no what (Failed).
std::optional<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t limit, const char* what,
                                                       int& status) {
    File file = File::OpenRead(path);
    if (!file) {
        Err("无法打开“" + path + "”：" + FileErrorText(file.Error()));
        status = Unreadable;
        return std::nullopt;
    }
    if (file.Size() > limit) {
        Err("“" + path + "”有 " + std::to_string(file.Size()) + " 字节，不是" + what + "，不会写入");
        status = Failed;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(file.Size());
    if (file.Read(bytes.data(), bytes.size()) != bytes.size()) {
        Err("无法读取“" + path + "”：" + std::strerror(errno));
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
    for (const Refusal& r : refusals) Err("拒绝写入 [" + r.code + "]：" + r.message);
    return outcome == WriteOutcome::Unreadable ? Unreadable : Failed;
}

// Opens the disk for writing, after checking that the undo file is new. Nothing, after saying why and
// setting status, when either can't be had.
std::optional<WriteSession> OpenSession(const std::string& path, const std::string& undoFile,
                                        std::optional<std::uint32_t> sectorSize, int& status) {
    if (Exists(undoFile)) {
        Err("撤销文件“" + undoFile + "”已存在，不会覆盖它：请换一个名字");
        status = Failed;
        return std::nullopt;
    }
    WriteSession session = WriteSession::Open(path, sectorSize);
    if (session.Outcome() != WriteOutcome::Written) {
        status = Refused(session.Refusals(), session.Outcome());
        return std::nullopt;
    }
    return session;
}

// Asks for a typed "yes" on the terminal; without one, refuses. Returns whether to go on.
bool Confirmed(bool yes, const std::string& what, const char* question = "输入 yes 确认写入，其他任何输入取消：") {
    if (yes) return true;
    if (!::isatty(STDIN_FILENO)) {
        Err("标准输入不是终端，无法确认：确认无误后请加 --yes 再运行");
        return false;
    }
    std::fputs(what.c_str(), stderr);
    std::fputs(question, stderr);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer) || answer != "yes") {
        Err("已取消，磁盘未改动");
        return false;
    }
    return true;
}

std::string DiskText(const WriteSession& session) {
    const std::string model = session.Model();
    const GptGeometry g = session.Geometry();
    return "磁盘：" + session.TheDisk().Path() + "，" + SizeText(session.TheDisk().Size()) + "，扇区 " +
           std::to_string(g.sectorSize) + " 字节" + (model.empty() ? "" : "，" + model) + "\n";
}

std::string EntryLine(const GptEntry& e, const std::string& more = {}) {
    const std::string name = PartitionNameText(e.name.data());
    return "  分区 " + std::to_string(e.index + 1) + "：LBA " + std::to_string(e.firstLba) + "–" +
           std::to_string(e.lastLba) + "，类型 " + GuidText(e.typeGuid) + "，唯一GUID " + GuidText(e.uniqueGuid) +
           "，名称“" + name + "”" + more + "\n";
}

std::string WhereText(const GptGeometry& g) {
    return "主GPT写入 LBA 0-" + std::to_string(g.HeadSectors() - 1) + "，备份GPT写入 LBA " +
           std::to_string(g.BackupArrayLba()) + "-" + std::to_string(g.LastLba()) + "\n";
}

// Shows what will be written (plan, on standard error unless it was printed already) and asks. An
// intact table on the disk that the write would change is shown row by row: with --yes that is
// refused unless --force, on a terminal asked about on its own. Returns whether to go on.
bool ConfirmWrite(const WriteSession& session, const GptTable& table, const std::string& plan, const WriteOptions& options) {
    if (!options.yes) std::fputs(plan.c_str(), stderr);
    const auto changes = session.ChangesToIntactTable(table);
    if (!changes.empty()) {
        std::string text = "磁盘上有完好的分区表，写入会改动或删除其中的 " + std::to_string(changes.size()) + " 个分区：\n";
        for (const TableChange& c : changes) {
            text += "- 现在：" + EntryLine(c.before).substr(2);
            text += c.after ? "  写入后：" + EntryLine(*c.after).substr(2) : "  写入后：删除\n";
        }
        std::fputs(text.c_str(), stderr);
        if (options.yes && !options.force) {
            Err("拒绝写入 [intact_table]：确实要改动完好的分区表时，请同时加 --yes 和 --force");
            return false;
        }
        if (!options.force && !Confirmed(false, "", "确实要改动完好的分区表吗？输入 yes 确认，其他任何输入取消：")) return false;
    }
    return Confirmed(options.yes, "");
}

std::string DescribeFailure(const WriteResult& result) {
    const char* step = "";
    switch (result.step) {
        case WriteStep::UndoFile: step = "保存撤销文件"; break;
        case WriteStep::Backup: step = "写入备份GPT"; break;
        case WriteStep::Primary: step = "写入主GPT"; break;
        case WriteStep::Sync: step = "同步到磁盘"; break;
        case WriteStep::ReadBack: step = "读回"; break;
        case WriteStep::Compare: step = "读回比较"; break;
    }
    return std::string(step) + "失败" +
           (result.error ? "：" + std::string(std::strerror(result.error)) : std::string("：读回的内容与写入的不同"));
}

// Stands in for the window while find runs for recover: its log lines go to standard error.
class LogSink : public WorkerSink {
public:
    void AppendLog(const std::string& text) override { std::fputs((text + "\n").c_str(), stderr); }
    void SetStatusText(const std::string&) override {}
    void SetGaugeMax(int) override {}
    void SetGaugeMin(int) override {}
    void SetGaugeProgress(int) override {}
    void AppendRow(const PartitionRow&) override {}
    std::optional<std::vector<PartitionRow>> ReadRows() override { return std::vector<PartitionRow>{}; }
    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        std::fputs((caption + ": " + text + "\n").c_str(), stderr);
    }
};

// What find left for recover: the rows, the stretches it could not read, and what differs between two
// intact tables.
struct Searched {
    std::vector<FoundPartition> found;
    std::vector<LbaRange> unread;
    std::vector<std::string> disagreement;
};

// Runs find on the disk. Nothing, with status set, when it can't be read.
std::optional<Searched> FindOnDisk(const std::string& path, bool deep, std::optional<std::uint32_t> sectorSize, int& status) {
    Tfind worker(std::make_shared<LogSink>(), path, deep);
    worker.SectorSizeGiven = sectorSize;
    worker.Execute();
    if (worker.Result() == Tfind::Outcome::Unreadable || worker.Result() == Tfind::Outcome::Unsupported) {
        status = Unreadable;
        return std::nullopt;
    }
    // A table written under the other sector size is written back whole or not at all: a partition
    // that is no whole sectors here is never rounded.
    if (!worker.NotConverted().empty()) {
        for (const std::string& line : worker.NotConverted()) Err("拒绝写入 [sector_size]：" + line);
        status = Failed;
        return std::nullopt;
    }
    return Searched{worker.Found(), worker.Unread(), worker.Disagreement()};
}

// Writes the table after the last check and reports; returns the exit status.
int WriteAndReport(WriteSession& session, const GptTable& table, const std::string& undoFile) {
    if (const auto busy = session.CheckStillFree(); !busy.empty()) return Refused(busy, WriteOutcome::Refused);
    const WriteResult result = session.Write(table, undoFile);
    if (result.outcome == WriteOutcome::Refused || result.outcome == WriteOutcome::Unreadable)
        return Refused(result.refusals, result.outcome);
    if (result.outcome == WriteOutcome::Failed) {
        if (result.step == WriteStep::UndoFile) {
            Err("无法写入撤销文件“" + undoFile + "”" + (result.error ? "：" + FileErrorText(result.error) : "") + "，磁盘未改动");
            return Failed;
        }
        Err(DescribeFailure(result));
        Err("可用 gptmend-cli undo “" + undoFile + "” “" + session.TheDisk().Path() + "” 恢复原来的扇区");
        return Failed;
    }
    Err("已保存将被覆盖的扇区到“" + undoFile + "”");
    if (result.rereadError)
        Err(std::string("内核未能重新读取分区表（") + std::strerror(result.rereadError) +
            "）：磁盘上的内容已写好，请在不再使用该磁盘后运行 partprobe，或重新启动");
    // What is on the disk now must read back as the table, through the reader that verify uses.
    DiskSource check(session.TheDisk());
    const VerifyReport report = VerifyGpt(check, session.Geometry().sectorSize);
    for (const auto& p : report.problems) Err("写入后检查发现问题 [" + p.code + "]：" + p.message);
    if (!report.problems.empty()) return Failed;
    Err("已写入主GPT和备份GPT，检查无误");
    return Ok;
}

}  // namespace

int Apply(const std::string& fixImage, const std::string& diskPath, const std::string& undoFile, const WriteOptions& options) {
    int status = Ok;
    // A wrong length up to 1 MiB is reported by the checks below.
    const auto fix = ReadSmallFile(fixImage, 1 << 20, " 17408 字节的修复镜像", status);
    if (!fix) return status;
    auto session = OpenSession(diskPath, undoFile, options.sectorSize, status);
    if (!session) return status;
    const GptGeometry g = session->Geometry();
    const auto problems = CheckApply(*fix, session->TheDisk().Size(), g.sectorSize);
    for (const auto& p : problems) Err("拒绝写入 [" + p.code + "]：" + p.message);
    if (!problems.empty()) return Failed;
    const FixImageTable made = TableOfFixImage(*fix, g);
    for (const auto& p : made.problems) Err("拒绝写入 [" + p.code + "]：" + p.message);
    if (!made.table) return Failed;
    const GptTable& table = *made.table;
    const auto tableProblems = CheckTable(table);
    for (const auto& p : tableProblems) Err("拒绝写入 [" + p.code + "]：" + p.message);
    if (!tableProblems.empty()) return Failed;

    std::string plan = "将写入：" + DiskText(*session);
    for (const GptEntry& e : table.entries) plan += EntryLine(e);
    plan += WhereText(g) + "表头的位置、可用范围和保护性MBR按磁盘大小重新计算\n";
    if (!ConfirmWrite(*session, table, plan, options)) return Failed;
    return WriteAndReport(*session, table, undoFile);
}

int Recover(const std::string& diskPath, const std::string& undoFile, const std::optional<std::string>& planFile,
            bool deep, const WriteOptions& options) {
    int status = Ok;
    auto session = OpenSession(diskPath, undoFile, options.sectorSize, status);
    if (!session) return status;
    const GptGeometry g = session->Geometry();
    if (!g.Fits()) {
        Err("拒绝写入 [disk_too_small]：磁盘只有 " + std::to_string(g.diskSectors) + " 个扇区，放不下GPT");
        return Failed;
    }
    const PlanDisk planDisk{g, session->SurvivingDiskGuid(), session->MbrToKeep()};

    Plan plan;
    std::vector<LbaRange> unread;
    WriteOptions confirm = options;
    if (planFile) {
        const auto bytes = ReadSmallFile(*planFile, 16 << 20, "计划文件", status);
        if (!bytes) return status;
        const PlanFileRows rows = ReadPlanFile(std::string(bytes->begin(), bytes->end()), g.sectorSize);
        if (!rows.error.empty()) {
            Err("计划文件“" + *planFile + "”：" + rows.error);
            return Failed;
        }
        plan = PlanFromRows(rows.rows, planDisk);
        unread = rows.unread;
    } else {
        const auto searched = FindOnDisk(diskPath, deep, options.sectorSize, status);
        if (!searched) return status;
        std::optional<TableChoice> choice;
        if (!options.table.empty()) choice = options.table == "primary" ? TableChoice::Primary : TableChoice::Backup;
        plan = MakeRecoveryPlan(searched->found, searched->disagreement, choice, planDisk);
        unread = searched->unread;
        // Choosing one of two tables that disagree is the deliberate step that changing the other takes.
        confirm.force = options.force || (choice && !searched->disagreement.empty());
    }
    for (const std::string& line : plan.log) Err(line);
    if (plan.outcome == PlanOutcome::Refused && plan.rows.empty()) {
        for (const auto& p : plan.problems) Err("拒绝写入 [" + p.code + "]：" + p.message);
        Err("磁盘未改动");
        return Failed;
    }
    if (plan.outcome == PlanOutcome::Nothing) {
        Err(std::string("没有可写入的分区，磁盘未改动") + (deep || planFile ? "" : "（--deep 每 4 KiB 查找一次，可能找到更多）"));
        return Failed;
    }

    std::string text = "将写入：" + DiskText(*session);
    for (const PlanRow& r : plan.rows) {
        // A plan file may hold any LBAs: the size is counted without overflow, and 0 for a row that
        // ends before it begins (the plan is refused then).
        const std::uint64_t bytes = r.entry.firstLba <= r.entry.lastLba
                                        ? (static_cast<std::uint64_t>(r.entry.lastLba) - static_cast<std::uint64_t>(r.entry.firstLba) + 1) * g.sectorSize
                                        : 0;
        text += EntryLine(r.entry, "，" + SizeText(bytes) + "，" + (r.type.empty() ? "" : r.type + "，") + "来自 " + r.source);
    }
    text += WhereText(g);
    Out(text);
    if (plan.outcome == PlanOutcome::Refused) {
        for (const auto& p : plan.problems) Err("拒绝写入 [" + p.code + "]：" + p.message);
        return Failed;
    }
    const std::string unreadText = "搜索没能读取 " + UnreadText(unread) + "，那里的分区可能没有找到";
    switch (WriteAfterUnread(unread, options.yes, options.force)) {
        case UnreadWrite::Refuse:
            Err("拒绝写入 [unread]：" + unreadText + "。请先用 ddrescue 把磁盘复制成镜像，从镜像恢复；确实要按这次搜索写入时，请同时加 --yes 和 --force");
            return Failed;
        case UnreadWrite::Ask:
            Err(unreadText);
            if (!Confirmed(false, "", "确实要按不完整的搜索结果写入吗？输入 yes 确认，其他任何输入取消：")) return Failed;
            break;
        case UnreadWrite::Go:
            if (!unread.empty()) Err(unreadText + "：按 --force 写入找到的分区");
            break;
    }
    if (!ConfirmWrite(*session, plan.table, "", confirm)) return Failed;
    return WriteAndReport(*session, plan.table, undoFile);
}

int Undo(const std::string& undoFile, const std::string& diskPath, const std::optional<std::string>& newUndoFile,
         const WriteOptions& options) {
    int status = Ok;
    const auto bytes = ReadSmallFile(undoFile, 1 << 20, " gptmend 的撤销文件", status);
    if (!bytes) return status;
    const auto record = DecodeUndo(*bytes);
    if (!record) {
        Err("撤销文件“" + undoFile + "”已损坏或不是 gptmend 的撤销文件，不会写入");
        return Failed;
    }
    // What undo overwrites is saved too: to the file given, or beside the undo file under a name
    // that is not taken yet.
    std::string saveTo = newUndoFile.value_or(undoFile + ".before-undo");
    for (int n = 2; !newUndoFile && Exists(saveTo); ++n) saveTo = undoFile + ".before-undo." + std::to_string(n);
    auto session = OpenSession(diskPath, saveTo, options.sectorSize, status);
    if (!session) return status;
    const GptGeometry g = session->Geometry();
    const std::string plan = "将恢复：" + DiskText(*session) + "LBA 0-" + std::to_string(record->head.size() / g.sectorSize - 1) +
                             " 和 LBA " + std::to_string(record->tailLba) + "-" +
                             std::to_string(record->tailLba + record->tail.size() / record->disk.sectorSize - 1) +
                             " 恢复为撤销文件中保存的内容；现在的内容先存入“" + saveTo + "”\n";
    if (!Confirmed(options.yes, plan)) return Failed;
    if (const auto busy = session->CheckStillFree(); !busy.empty()) return Refused(busy, WriteOutcome::Refused);
    const WriteResult result = session->Restore(*record, saveTo, options.force);
    if (result.outcome == WriteOutcome::Refused || result.outcome == WriteOutcome::Unreadable)
        return Refused(result.refusals, result.outcome);
    if (result.outcome == WriteOutcome::Failed) {
        Err(DescribeFailure(result));
        Err(result.step == WriteStep::UndoFile ? "磁盘未改动" : "撤销文件未改动，可以再次运行 undo");
        return Failed;
    }
    Err("已把撤销前的扇区保存到“" + saveTo + "”");
    if (result.rereadError)
        Err(std::string("内核未能重新读取分区表（") + std::strerror(result.rereadError) +
            "）：磁盘上的内容已写好，请在不再使用该磁盘后运行 partprobe，或重新启动");
    Err("已恢复原来的扇区");
    return Ok;
}

}  // namespace gptmend::cli
