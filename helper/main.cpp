// gptmend-helper: the one program of gptmend that runs as root (through pkexec, one polkit action for
// each operation), so that the window, running as the user, can search and write a disk the user may
// not open. It does as little as it can: three operations on a whole-disk block device, and nothing
// else.
//
//   gptmend-helper search DEVICE [--deep]
//       Searches DEVICE for lost partitions, read-only. Standard output: the found rows as
//       `gptmend-cli find --json` prints them (the plan file, with the stretches that could not be
//       read in "unread"; the exit status is then 1). Standard input carries no data: its end of file
//       (the caller closed it, or went away) stops the search, which then reports what it found so
//       far. The caller runs as the user and can't signal a root process; closing the pipe is how it
//       says stop. A caller that wants the whole search keeps standard input open until the end.
//   gptmend-helper write DEVICE [--table primary|backup|lba:N]
//       Standard input: a plan (the plan file, find's JSON, at most 16 MiB), written to DEVICE by the
//       engine's write sequence; an intact table that the plan would change is refused, except that
//       of two intact tables that disagree, the one not named by --table changes where the plan keeps
//       every entry of the named one as stored (the user chose it in the window). Standard
//       output: the undo file's bytes, in full, before the first sector is written; the caller saves
//       them as the user. When they can't be written out, the disk is not touched.
//   gptmend-helper undo DEVICE
//       Standard input: an undo file's bytes (at most 1 MiB), put back on DEVICE; a file that can't
//       show it belongs to DEVICE is refused. Standard output: a new undo file's bytes (what undo
//       overwrites), before the first sector is written, as for write.
//
// DEVICE must be a whole-disk block device named without a symbolic link in its last part: it is
// opened with O_PATH|O_NOFOLLOW, checked with fstat (a block device) and sysfs (no partition), and
// opened again through /proc/self/fd, O_EXCL to write. No other path from the caller is opened and
// no file is written. Regular files and partitions are refused.
//
// Standard error: one line per event, fields separated by one space, the last field the rest of the
// line (UTF-8, no line breaks inside):
//   log TEXT                 a log line for people
//   progress DONE TOTAL      how far the operation is (whole numbers, DONE <= TOTAL)
//   refused CODE TEXT        nothing was written, and why (CODE as gptmend-cli's refusals)
//   failed STEP ERRNO TEXT   a write step failed (STEP: undo_bytes, backup, flush_backup, primary,
//                            flush_primary, read_back, compare, or verify: written, but the table
//                            does not read back sound;
//                            ERRNO 0 where the system gave none); the undo bytes put the disk back
//   done TEXT                the operation ended as asked
//   usage TEXT               the command line was wrong
//
// Exit status, as gptmend-cli's: 0 done; 1 refused, failed or nothing found; 2 the device can't be
// read or is of an unsupported kind; 64 usage.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "disk/Disk.h"
#include "disk/FileAccess.h"
#include "disk/WriteSession.h"
#include "gpt/Verify.h"
#include "recover/Find.h"
#include "recover/Plan.h"
#include "recover/Recovery.h"

namespace {

using namespace gptmend;

enum Status { Ok = 0, Failed = 1, Unreadable = 2, Usage = 64 };

constexpr std::size_t PlanLimit = 16u << 20;
constexpr std::size_t UndoLimit = 1u << 20;

// One line of standard error: a line break inside a field would start a line of another kind.
void Line(const std::string& kind, std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = kind + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

int Refuse(const std::string& code, const std::string& text, int status = Failed) {
    Line("refused", code + " " + text);
    return status;
}

int Refuse(const std::vector<Refusal>& refusals, WriteOutcome outcome) {
    for (const Refusal& r : refusals) Line("refused", r.code + " " + r.message);
    return outcome == WriteOutcome::Unreadable ? Unreadable : Failed;
}

// The device at path as an O_PATH descriptor, when it is a whole-disk block device; else nothing,
// after saying why. The name is looked up once, here; everything after goes through the descriptor.
std::optional<Fd> WholeDisk(const std::string& path, int& status) {
    status = Unreadable;
    Fd pinned(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned) {
        const int error = errno;
        Refuse("unreadable", "无法打开“" + path + "”：" + FileErrorText(error), Unreadable);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(pinned.Get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        Refuse("not_whole_disk", "“" + path + "”是符号链接：请给出磁盘设备本身的路径", Unreadable);
        return std::nullopt;
    }
    if (::fstat(pinned.Get(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        Refuse("not_whole_disk", "“" + path + "”不是块设备：gptmend-helper 只处理整块磁盘", Unreadable);
        return std::nullopt;
    }
    // sysfs gives every partition a "partition" file; a whole disk has none.
    const std::string sys = SysfsDir(st.st_rdev);
    struct stat dir {};
    if (::stat(sys.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        Refuse("not_whole_disk", "内核没有“" + path + "”的 sysfs 信息，无法确认它是整块磁盘", Unreadable);
        return std::nullopt;
    }
    struct stat part {};
    if (::stat((sys + "/partition").c_str(), &part) == 0) {
        Refuse("not_whole_disk", "“" + path + "”是一个分区，不是整块磁盘", Unreadable);
        return std::nullopt;
    }
    status = Ok;
    return pinned;
}

// Reads standard input whole, at most limit bytes. Nothing, after saying why, when it can't be read
// or is longer.
std::optional<std::vector<std::uint8_t>> ReadInput(std::size_t limit, const char* what) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Refuse("unreadable", std::string("无法读取标准输入：") + std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            Refuse("input_too_large", std::string("标准输入超过 ") + std::to_string(limit) + " 字节，不是" + what);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), block, block + n);
    }
}

// Hands the undo bytes to the caller on standard output, whole and flushed; 0, or the errno.
int UndoToStdout(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    // A pipe has nothing to flush; a file the caller redirected to must reach its disk.
    if (::fsync(STDOUT_FILENO) != 0 && errno != EINVAL && errno != EROFS) return errno;
    return 0;
}

void Progress(int done, int total) { Line("progress", std::to_string(done) + " " + std::to_string(total)); }

const char* StepName(WriteStep step) {
    switch (step) {
        case WriteStep::UndoFile: return "undo_bytes";
        case WriteStep::Backup: return "backup";
        case WriteStep::FlushBackup: return "flush_backup";
        case WriteStep::Primary: return "primary";
        case WriteStep::FlushPrimary: return "flush_primary";
        case WriteStep::ReadBack: return "read_back";
        case WriteStep::Compare: return "compare";
        case WriteStep::Verify: return "verify";
    }
    return "unknown";
}

// Reports a write's result; returns the status. A new table has been checked as verify reads it by
// the write itself (its Verify step).
int Report(const WriteResult& result, const char* doneText) {
    if (result.outcome == WriteOutcome::Refused || result.outcome == WriteOutcome::Unreadable)
        return Refuse(result.refusals, result.outcome);
    if (result.outcome == WriteOutcome::Failed) {
        std::string why = result.error ? std::strerror(result.error) : "";
        if (!result.error) why = result.step == WriteStep::Compare ? "读回的内容与写入的不同" : result.step == WriteStep::Verify ? "写入后检查发现问题" : WriteStepText(result.step);
        Line("failed", std::string(StepName(result.step)) + " " + std::to_string(result.error) + " " +
                           (result.step == WriteStep::UndoFile ? "无法交出撤销数据，磁盘未改动：" + why : why));
        return Failed;
    }
    if (result.rereadError)
        Line("log", std::string("内核未能重新读取分区表（") + std::strerror(result.rereadError) +
                        "）：磁盘上的内容已写好，请在不再使用该磁盘后运行 partprobe，或重新启动");
    Line("done", doneText);
    return Ok;
}

// Stands in for the window during a search: log lines and the gauge to standard error.
class HelperSink : public WorkerSink {
public:
    void AppendLog(const std::string& text) override { Line("log", text); }
    void SetStatusText(const std::string&) override {}
    void SetGaugeMax(int value) override { max_ = value; }
    void SetGaugeMin(int) override {}
    void SetGaugeProgress(int value) override {
        // The gauge moves in thousandths: a line for each hundredth is plenty.
        if (max_ > 0 && value / 10 != last_ / 10) Progress(value, max_);
        last_ = value;
    }
    void AppendRow(const PartitionRow&) override {}
    std::optional<std::vector<PartitionRow>> ReadRows() override { return std::vector<PartitionRow>{}; }
    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        Line("log", caption + "：" + text);
    }

private:
    int max_ = 0;
    int last_ = -1;
};

int Search(const std::string& path, bool deep) {
    int status = Ok;
    auto pinned = WholeDisk(path, status);
    if (!pinned) return status;
    // Standard input's end of file stops the search: a thread waits for it and sets the search's cancel
    // flag. Bytes that arrive are read and dropped. The thread is left behind at exit (detached).
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread([cancelled] {
        char drop[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, drop, sizeof drop);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        cancelled->store(true);
    }).detach();
    Tfind worker(std::make_shared<HelperSink>(), path, deep, cancelled);
    const int fd = pinned->Get();
    worker.OpenDisk = [fd, path] { return Disk::Reopen(Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), path, false); };
    worker.Execute();
    if (worker.Result() == Tfind::Outcome::Unreadable || worker.Result() == Tfind::Outcome::Unsupported) return Unreadable;
    const std::string plan = WritePlanFile(worker.Found(), &worker.Unread());
    std::fwrite(plan.data(), 1, plan.size(), stdout);
    if (std::fflush(stdout) != 0) return Failed;
    const std::string count = std::to_string(worker.Found().size());
    Line("done", worker.Result() == Tfind::Outcome::Cancelled ? "搜索已停止：找到 " + count + " 个分区" : "找到 " + count + " 个分区");
    // As gptmend-cli find: a search that could not read everything is no complete answer.
    return worker.Found().empty() || !worker.Unread().empty() ? Failed : Ok;
}

// Opens the device for writing, through the descriptor checked by WholeDisk. Nothing, after saying
// why and setting status, when it can't be had.
std::optional<WriteSession> OpenForWriting(Fd pinned, const std::string& path, int& status) {
    WriteSession session = WriteSession::Take(Disk::Reopen(std::move(pinned), path, true));
    if (session.Outcome() != WriteOutcome::Written) {
        status = Refuse(session.Refusals(), session.Outcome());
        return std::nullopt;
    }
    session.SendUndoTo(UndoToStdout);
    return session;
}

// The write of a plan through the engine's recovery use-case: the plan's rows as they are, with the
// recovery's refusals; an intact table that would change is refused, as the helper has no one to ask,
// unless the user chose which of two that disagree to keep and the plan keeps all of that one.
WriteResult WritePlan(Recovery& recovery, const std::string& planText) {
    WriteResult refused;
    refused.outcome = WriteOutcome::Refused;
    const GptGeometry g = recovery.Session().Geometry();
    if (!g.Fits()) {
        refused.refusals.push_back({"disk_too_small", "磁盘只有 " + std::to_string(g.diskSectors) + " 个扇区，放不下GPT"});
        return refused;
    }
    const PlanFileRows rows = ReadPlanFile(planText, g.sectorSize);
    if (!rows.error.empty()) {
        refused.refusals.push_back({"plan", "计划：" + rows.error});
        return refused;
    }
    recovery.PlanFromRows(rows.rows, rows.unread);
    for (const std::string& line : recovery.ThePlan().log) Line("log", line);
    return recovery.Write("", false, Progress);
}

int Write(const std::string& path, std::optional<TableChoice> table) {
    int status = Ok;
    auto pinned = WholeDisk(path, status);
    if (!pinned) return status;
    const auto input = ReadInput(PlanLimit, "写入计划");
    if (!input) return Failed;
    auto session = OpenForWriting(std::move(*pinned), path, status);
    if (!session) return status;
    RecoveryOptions options;
    options.table = table;
    Recovery recovery = Recovery::Take(std::move(*session), options);
    const WriteResult result = WritePlan(recovery, std::string(input->begin(), input->end()));
    return Report(result, "已写入主GPT和备份GPT");
}

int Undo(const std::string& path) {
    int status = Ok;
    auto pinned = WholeDisk(path, status);
    if (!pinned) return status;
    const auto input = ReadInput(UndoLimit, "gptmend 的撤销文件");
    if (!input) return Failed;
    const auto record = DecodeUndo(*input);
    if (!record) return Refuse("undo_damaged", "撤销数据已损坏或不是 gptmend 的撤销文件，不会写入");
    auto session = OpenForWriting(std::move(*pinned), path, status);
    if (!session) return status;
    if (auto busy = session->CheckStillFree(); !busy.empty()) return Refuse(busy, WriteOutcome::Refused);
    const WriteResult result = session->Restore(*record, "", false, Progress);
    return Report(result, "已恢复原来的扇区");
}

}  // namespace

int main(int argc, char* argv[]) {
    // Whatever the caller's umask, nothing this process might create is anyone else's to read.
    ::umask(077);
    // The undo bytes go to a pipe: a caller that went away is an error to report before any sector
    // is written, not a signal that ends the helper.
    std::signal(SIGPIPE, SIG_IGN);
    gptmend::DeferTerminationSignals();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto usage = [] {
        Line("usage", "gptmend-helper search DEVICE [--deep] | write DEVICE [--table primary|backup|lba:N] | undo DEVICE");
        return Usage;
    };
    if (args.size() < 2) return usage();
    const std::string device(args[1]);
    if (args[0] == "search" && (args.size() == 2 || (args.size() == 3 && args[2] == "--deep")))
        return Search(device, args.size() == 3);
    if (args[0] == "write" && args.size() == 4 && args[2] == "--table") {
        const auto table = ParseTableChoice(std::string(args[3]));
        return table ? Write(device, table) : usage();
    }
    if (args.size() != 2) return usage();
    if (args[0] == "write") return Write(device, std::nullopt);
    if (args[0] == "undo") return Undo(device);
    return usage();
}
