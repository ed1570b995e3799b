// apply and undo: the only commands that write to a disk. Every check runs before the first write; the
// sectors to be overwritten are saved, durably, before the disk is touched.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "Apply.h"
#include "Commands.h"
#include "Disk.h"
#include "FileAccess.h"

namespace gptmend::cli {

namespace {

void Err(const std::string& text) {
    std::fputs(("gptmend-cli: " + text + "\n").c_str(), stderr);
}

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

// Opens DISK for writing. Returns the disk, or sets status (1 in use, 2 unreadable) after saying why.
std::optional<Disk> OpenForWriting(const std::string& path, int& status) {
    Disk disk = Disk::Open(path, true);
    if (!disk) {
        if (disk.Error() == EBUSY) {
            Err("磁盘“" + path + "”正在使用（它或它的某个分区已挂载或被占用），不会写入");
            status = Failed;
        } else {
            Err("无法打开磁盘“" + path + "”：" + FileErrorText(disk.Error()) +
                (disk.Error() == EACCES ? "（需要 root 权限或 disk 组）" : ""));
            status = Unreadable;
        }
        return std::nullopt;
    }
    const auto users = disk.Users();
    if (!users.empty()) {
        std::string list;
        for (const auto& u : users) list += (list.empty() ? "" : "、") + u;
        Err("磁盘“" + path + "”正在使用（" + list + "），不会写入");
        status = Failed;
        return std::nullopt;
    }
    if (disk.SectorSize() != SectorSize) {
        Err("磁盘“" + path + "”的逻辑扇区大小为 " + std::to_string(disk.SectorSize()) + " 字节，只支持 512 字节");
        status = Failed;
        return std::nullopt;
    }
    return disk;
}

// Asks for a typed "yes" on the terminal; without one, refuses. Returns whether to go on.
bool Confirmed(bool yes, const std::string& what) {
    if (yes) return true;
    if (!::isatty(STDIN_FILENO)) {
        Err("标准输入不是终端，无法确认：确认无误后请加 --yes 再运行");
        return false;
    }
    std::fputs(what.c_str(), stderr);
    std::fputs("输入 yes 确认写入，其他任何输入取消：", stderr);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer) || answer != "yes") {
        Err("已取消，磁盘未改动");
        return false;
    }
    return true;
}

std::string DiskText(const Disk& disk) {
    const std::string model = disk.Model();
    return "磁盘：" + disk.Path() + "，" + SizeText(disk.Size()) + (model.empty() ? "" : "，" + model) + "\n";
}

const char* StepText(WriteStep step) {
    switch (step) {
        case WriteStep::Primary: return "写入主GPT";
        case WriteStep::Backup: return "写入备份GPT";
        case WriteStep::Sync: return "同步到磁盘";
        case WriteStep::ReadBack: return "读回";
        case WriteStep::Verify: return "读回比较";
    }
    return "";
}

// Writes the sectors and reports; returns the exit status.
int WriteAndReport(Disk& disk, const std::vector<std::uint8_t>& head, std::uint64_t tailLba,
                   const std::vector<std::uint8_t>& tail, const std::string& undoHint) {
    if (const auto failure = WriteSectors(disk, head, tailLba, tail)) {
        Err(std::string(StepText(failure->step)) + "失败" +
            (failure->error ? "：" + std::string(std::strerror(failure->error)) : std::string("：读回的内容与写入的不同")));
        Err(undoHint);
        return Failed;
    }
    if (const int refused = disk.RereadPartitionTable())
        Err(std::string("内核未能重新读取分区表（") + std::strerror(refused) +
            "）：磁盘上的内容已写好，请在不再使用该磁盘后运行 partprobe，或重新启动");
    return Ok;
}

}  // namespace

int Apply(const std::string& fixImage, const std::string& diskPath, const std::string& undoFile, bool yes) {
    int status = Ok;
    // A wrong length up to 1 MiB is reported by the checks below.
    const auto fix = ReadSmallFile(fixImage, 1 << 20, " 17408 字节的修复镜像", status);
    if (!fix) return status;
    struct stat st {};
    if (::lstat(undoFile.c_str(), &st) == 0) {
        Err("撤销文件“" + undoFile + "”已存在，不会覆盖它：请换一个名字");
        return Failed;
    }
    auto disk = OpenForWriting(diskPath, status);
    if (!disk) return status;
    const auto problems = CheckApply(*fix, disk->Size(), disk->SectorSize());
    for (const auto& p : problems) Err("拒绝写入 [" + p.code + "]：" + p.message);
    if (!problems.empty()) return Failed;

    const std::uint64_t sectors = disk->Size() / SectorSize;
    std::vector<std::uint8_t> primary = *fix;
    const bool fitted = FitPrimaryToDisk(primary, sectors);
    const auto backup = BuildBackupGpt(primary, sectors);

    BytesSource source(primary);
    std::vector<std::uint8_t> entries;
    const GptHeader header = ReadHeader(source, 1, &entries);
    std::string plan = "将写入：" + DiskText(*disk);
    for (const auto& p : ListPartitions(header, entries))
        plan += "  分区 " + std::to_string(p.index + 1) + "：LBA " + std::to_string(p.firstLba) + "–" +
                std::to_string(p.lastLba) + "，" + p.name + "\n";
    plan += "主GPT写入 LBA 0-33，备份GPT写入 LBA " + std::to_string(BackupArrayLba(sectors)) + "-" +
            std::to_string(LastLba(sectors)) + "\n";
    if (fitted) plan += "表头已按磁盘大小调整（备用LBA " + std::to_string(LastLba(sectors)) + "）\n";
    if (!Confirmed(yes, plan)) return Failed;

    const auto record = ReadUndoRecord(*disk);
    if (!record) {
        Err("无法读取磁盘“" + diskPath + "”上将被覆盖的扇区：" + std::strerror(errno));
        return Unreadable;
    }
    const auto undoBytes = EncodeUndo(*record);
    File undo = File::CreateWrite(undoFile, false);
    if (!undo || !undo.Write(undoBytes.data(), undoBytes.size()) || !undo.Commit()) {
        Err("无法写入撤销文件“" + undoFile + "”" + (undo ? "" : "：" + FileErrorText(undo.Error())) + "，磁盘未改动");
        return Failed;
    }
    undo.Close();
    std::fputs(("gptmend-cli: 已保存将被覆盖的扇区到“" + undoFile + "”\n").c_str(), stderr);

    const int written = WriteAndReport(*disk, primary, BackupArrayLba(sectors), backup,
                                       "可用 gptmend-cli undo “" + undoFile + "” “" + diskPath + "” 恢复原来的扇区");
    if (written != Ok) return written;
    DiskSource check(*disk);
    const VerifyReport report = VerifyGpt(check);
    for (const auto& p : report.problems) Err("写入后检查发现问题 [" + p.code + "]：" + p.message);
    if (!report.problems.empty()) return Failed;
    std::fputs("gptmend-cli: 已写入主GPT和备份GPT，检查无误\n", stderr);
    return Ok;
}

int Undo(const std::string& undoFile, const std::string& diskPath, bool yes) {
    int status = Ok;
    const auto bytes = ReadSmallFile(undoFile, 1 << 20, " gptmend 的撤销文件", status);
    if (!bytes) return status;
    const auto record = DecodeUndo(*bytes);
    if (!record) {
        Err("撤销文件“" + undoFile + "”已损坏或不是 gptmend 的撤销文件，不会写入");
        return Failed;
    }
    auto disk = OpenForWriting(diskPath, status);
    if (!disk) return status;
    if (disk->Size() != record->diskBytes) {
        Err("磁盘“" + diskPath + "”的大小为 " + SizeText(disk->Size()) + "，撤销文件记录的是 " +
            SizeText(record->diskBytes) + "：这不是同一块磁盘，不会写入");
        return Failed;
    }
    const std::string plan = "将恢复：" + DiskText(*disk) + "LBA 0-33 和 LBA " + std::to_string(record->tailLba) + "-" +
                             std::to_string(record->tailLba + BackupSectors - 1) + " 恢复为撤销文件中保存的内容\n";
    if (!Confirmed(yes, plan)) return Failed;
    const int written = WriteAndReport(*disk, record->head, record->tailLba, record->tail,
                                       "撤销文件未改动，可以再次运行 undo");
    if (written == Ok) std::fputs("gptmend-cli: 已恢复原来的扇区\n", stderr);
    return written;
}

}  // namespace gptmend::cli
