// gptmend-helper: the one program of gptmend that runs as root (through pkexec, one polkit action for
// each operation), so that the window, running as the user, can search and write a disk the user may
// not open. It does as little as it can: three operations on a whole-disk block device, and nothing
// else.
//
//   gptmend-helper search DEVICE [--deep]
//       Searches DEVICE for lost partitions, read-only. Standard output: the found rows as
//       `gptmend-cli find --json` prints them (the plan file, with the stretches that could not be
//       read in "unread", the exit status then 1, and those that hold data no row covers in
//       "unclaimed"). Standard input carries no data: its end of file
//       (the caller closed it, or went away) stops the search, which then reports what it found so
//       far. The caller runs as the user and can't signal a root process; closing the pipe is how it
//       says stop. A caller that wants the whole search keeps standard input open until the end.
//   gptmend-helper write DEVICE [--table primary|backup|lba:N]
//       Standard input: a plan (the plan file, find's JSON, at most 1 MiB, nested at most 16 deep),
//       framed as below, written to DEVICE by the engine's write sequence; an intact table that the
//       plan would change is refused, except that of two intact tables that disagree, the one not
//       named by --table changes where the plan keeps every entry of the named one as stored (the
//       user chose it in the window). Standard
//       output: the undo file's bytes, in full, before the first sector is written; the caller saves
//       them as the user, and says so (below). When they can't be written out, or the caller does not
//       say it saved them, the disk is not touched.
//   gptmend-helper undo DEVICE
//       Standard input: an undo file's bytes (at most 1 MiB), framed as below, put back on DEVICE; a
//       file that can't show it belongs to DEVICE is refused, and so is one that root did not sign on
//       this machine (the helper signs the undo bytes it hands out) and one whose boot code is not
//       DEVICE's now. Standard output: a new undo file's bytes (what undo overwrites), before the
//       first sector is written, as for write.
//
// Standard input of write and undo: a line with the data's length in bytes (decimal), the data, and
// then, once the caller has the undo bytes safe, the line "saved". The helper writes its first sector
// only after that line; the end of input, or anything else, and it writes nothing.
//
// DEVICE must be a whole-disk block device named without a symbolic link in its last part: it is
// opened with O_PATH|O_NOFOLLOW, checked with fstat (a block device) and sysfs (no partition), and
// opened again through /proc/self/fd, O_EXCL to write. No other path from the caller is opened and
// no file is written (but root's undo key, made once in /var/lib/gptmend). Regular files and
// partitions are refused.
//
// Nothing the caller sets up reaches a write: the helper starts by opening /dev/null on a closed
// descriptor 0-2, lifting its resource limits and giving every signal its default disposition
// (SIGPIPE ignored); from the first sector to the last flush it holds off every signal that can be
// blocked and writes nothing to its standard streams.
//
// Standard error: one line per event, fields separated by one space, the last field the rest of the
// line (UTF-8, no line breaks inside):
//   log TEXT                 a log line for people
//   started OP               the helper runs (pkexec's words, if any, came before this line)
//   progress DONE TOTAL      how far the operation is (whole numbers, DONE <= TOTAL)
//   undo LENGTH              the undo bytes are on standard output, LENGTH bytes in all: the helper
//                            waits for "saved" on standard input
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
#include <clocale>
#include <cstdlib>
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

constexpr std::size_t PlanLimit = MaxPlanFileSize;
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

// One line of standard input, without its line break, read a byte at a time so that nothing after it
// is taken; nothing at the end of input, on an error, or past limit bytes.
std::optional<std::string> ReadLine(std::size_t limit) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        if (line.size() >= limit) return std::nullopt;
        line += c;
    }
}

// Reads the data on standard input: its length on a line, then that many bytes, at most limit. Nothing,
// after saying why, when it can't be read or is longer.
std::optional<std::vector<std::uint8_t>> ReadInput(std::size_t limit, const char* what) {
    const auto length = ReadLine(20);
    if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos) {
        Refuse("input", std::string("标准输入应以一行字节数开头，其后是") + what);
        return std::nullopt;
    }
    const unsigned long long size = std::strtoull(length->c_str(), nullptr, 10);
    if (size > limit) {
        Refuse("input_too_large", std::string("标准输入超过 ") + std::to_string(limit) + " 字节，不是" + what);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::read(STDIN_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Refuse("unreadable", std::string("无法读取标准输入：") + std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) {
            Refuse("unreadable", "标准输入在" + std::string(what) + "读完之前就结束了");
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// The caller's answer when it did not say it saved the undo bytes.
constexpr int UndoNotSaved = ECANCELED;

// Whether standard output was closed when the helper started (it is /dev/null since).
bool stdoutWasClosed = false;

// Hands the undo bytes to the caller on standard output, whole and flushed; 0, or the errno. A caller
// that closed standard output would get nothing: that is no place for them.
int UndoToStdout(const std::vector<std::uint8_t>& bytes) {
    if (stdoutWasClosed) return EBADF;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    // A pipe has nothing to flush; a file the caller redirected to must reach its disk.
    if (::fsync(STDOUT_FILENO) != 0 && errno != EINVAL && errno != EROFS) return errno;
    // No sector is written before the caller has saved the bytes where the user keeps them.
    Line("undo", std::to_string(bytes.size()));
    const auto answer = ReadLine(16);
    return answer && *answer == "saved" ? 0 : UndoNotSaved;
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
        std::string why = result.error == UndoNotSaved && result.step == WriteStep::UndoFile ? "撤销文件没有保存"
                          : result.error                                                 ? std::strerror(result.error)
                                                                                         : "";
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
    const std::string plan = WritePlanFile(worker.Found(), &worker.Unread(), &worker.Unclaimed());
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
    recovery.PlanFromRows(rows.rows, rows.unread, rows.unclaimed);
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
    // Nothing that the caller set up may cut a write short: a closed standard stream (whose number the
    // disk would take, and get the log lines), a low resource limit, a signal ignored or blocked. The
    // undo bytes go to a pipe: a caller that went away is an error to report before any sector is
    // written, not a signal that ends the helper (SIGPIPE stays ignored).
    stdoutWasClosed = (gptmend::OpenMissingStandardStreams() & (1u << STDOUT_FILENO)) != 0;
    gptmend::ResetLimitsAndSignals(false);
    // Whatever the caller's umask, nothing this process might create is anyone else's to read.
    ::umask(077);
    gptmend::DeferTerminationSignals();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto usage = [] {
        Line("usage", "gptmend-helper search DEVICE [--deep] | write DEVICE [--table primary|backup|lba:N] | undo DEVICE");
        return Usage;
    };
    if (args.size() < 2) return usage();
    const std::string device(args[1]);
    // The user's locale, as gptmend-cli and the window have it: the log's date and time and the
    // system's error texts read as theirs. pkexec passes LANG and LC_* on.
    for (const int category : {LC_CTYPE, LC_MESSAGES, LC_TIME}) std::setlocale(category, "");
    Line("started", std::string(args[0]));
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
