#include "disk/WriteSession.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <pthread.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>

#include "gpt/Checksum.h"
#include "disk/FileAccess.h"
#include "gpt/DiskTables.h"
#include "gpt/Verify.h"

namespace gptmend {

namespace {

constexpr char UndoMagic[8] = {'G', 'P', 'T', 'M', 'U', 'N', 'D', 'O'};
// The undo file's header, as offsets. Version 1 (512-byte disks only) ends after the tail's count;
// version 2 adds what the write put there and whose disk it was.
constexpr std::size_t UndoVersionField = 8;       // u32: 1 or 2
constexpr std::size_t UndoSectorSizeField = 12;   // u32: 512 or 4096
constexpr std::size_t UndoDiskBytesField = 16;    // u64: the disk's size when the sectors were saved
constexpr std::size_t UndoHeadSectorsField = 24;  // u32: saved from LBA 0
constexpr std::size_t UndoTailLbaField = 28;      // u64: first of the tail sectors
constexpr std::size_t UndoTailSectorsField = 36;  // u32
constexpr std::size_t UndoHeaderSizeV1 = 40;
constexpr std::size_t UndoFlagsField = 40;        // u32: 1 disk GUID written, 2 written CRC
constexpr std::size_t UndoDiskGuidField = 44;     // 16 bytes: the disk GUID written
constexpr std::size_t UndoHeadCrcField = 60;      // u32: CRC-32 of the head as written
constexpr std::size_t UndoTailCrcField = 64;      // u32: CRC-32 of the tail as written
constexpr std::size_t UndoSerialField = 68;       // 64 bytes: the device's WWN or serial, NUL-padded
constexpr std::size_t UndoSerialBytes = 64;
constexpr std::size_t UndoHeaderSizeV2 = 136;     // then the head, the tail, and a CRC-32 over all before it
constexpr std::uint32_t UndoHasDiskGuid = 1;
constexpr std::uint32_t UndoHasWrittenCrc = 2;

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, signal);
    return set;
}

// Held shared by each write between its first and its last sector; DeferTerminationSignals' thread
// takes it alone before it ends the process.
std::shared_mutex& SectorWrites() {
    static auto* mutex = new std::shared_mutex;  // never destroyed: the signal thread may outlive main
    return *mutex;
}

// The termination signal that DeferTerminationSignals' thread took while a write held it off; 0 for none.
std::atomic<int> deferredSignal{0};

// Ends the process by signal, as it would have ended had the signal not been held off; a signal that
// the parent set to be ignored (nohup) stays ignored.
void EndBySignal(int signal) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    if (action.sa_handler == SIG_IGN) return;
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// While it lives, SIGTERM, SIGHUP and SIGINT wait: blocked on this thread (the whole process where
// DeferTerminationSignals runs), and delivered when it ends, after the last sector is flushed. A
// signal that came meanwhile ends the process right there, on the writing thread itself: left to the
// signal thread, the process could finish and exit before that thread ran, and the signal be lost.
class HeldSignals {
public:
    HeldSignals() : lock_(SectorWrites()) {
        const sigset_t set = TerminationSignals();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~HeldSignals() {
        lock_.unlock();
        // Taken by the signal thread meanwhile, or still pending because that thread has not run yet
        // (a loaded machine may not schedule it before this write is done).
        int signal = deferredSignal.exchange(0);
        if (signal == 0) {
            const sigset_t set = TerminationSignals();
            const timespec now{0, 0};
            if (const int pending = sigtimedwait(&set, nullptr, &now); pending > 0) signal = pending;
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        if (signal != 0) EndBySignal(signal);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    std::shared_lock<std::shared_mutex> lock_;
    sigset_t previous_{};
};

}  // namespace

const char* WriteStepText(WriteStep step) {
    switch (step) {
        case WriteStep::UndoFile: return "保存撤销文件";
        case WriteStep::Backup: return "写入备份GPT";
        case WriteStep::FlushBackup: return "把备份GPT刷新到磁盘";
        case WriteStep::Primary: return "写入主GPT";
        case WriteStep::FlushPrimary: return "把主GPT刷新到磁盘";
        case WriteStep::ReadBack: return "读回";
        case WriteStep::Compare: return "读回比较";
        case WriteStep::Verify: return "写入后检查";
    }
    return "";
}

std::optional<Refusal> MbrRefusal(const std::vector<std::uint8_t>& lba0) {
    if (lba0.size() < 512 || lba0[510] != 0x55 || lba0[511] != 0xAA) return std::nullopt;
    int own = 0;
    bool protective = false;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t type = lba0[MbrPartitionOffset + i * 16 + MbrTypeField];
        if (type == ProtectiveMbrType) protective = true;
        else if (type != 0) ++own;
    }
    if (own == 0) return std::nullopt;
    if (protective)
        return Refusal{"hybrid_mbr", "磁盘的LBA 0是混合MBR：除GPT的保护性分区外还有 " + Num(std::uint64_t(own)) +
                                         " 个MBR分区。写入会换成新的保护性MBR，这些MBR分区将不再可见，不会写入"};
    return Refusal{"mbr_table", "磁盘的LBA 0是MBR分区表，有 " + Num(std::uint64_t(own)) +
                                    " 个分区。写入GPT会换成保护性MBR，这些MBR分区将不再可见，不会写入"};
}

std::vector<std::uint8_t> EncodeUndo(const UndoRecord& record) {
    const std::uint32_t ss = record.disk.sectorSize;
    std::vector<std::uint8_t> bytes(UndoHeaderSizeV2 + record.head.size() + record.tail.size() + 4);
    std::uint8_t* b = bytes.data();
    std::memcpy(b, UndoMagic, sizeof UndoMagic);
    Store32(b + UndoVersionField, 2);
    Store32(b + UndoSectorSizeField, ss);
    Store64(b + UndoDiskBytesField, record.disk.sizeBytes);
    Store32(b + UndoHeadSectorsField, static_cast<std::uint32_t>(record.head.size() / ss));
    Store64(b + UndoTailLbaField, record.tailLba);
    Store32(b + UndoTailSectorsField, static_cast<std::uint32_t>(record.tail.size() / ss));
    std::uint32_t flags = 0;
    if (record.diskGuidWritten) {
        flags |= UndoHasDiskGuid;
        std::copy(record.diskGuidWritten->begin(), record.diskGuidWritten->end(), b + UndoDiskGuidField);
    }
    if (record.writtenHeadCrc && record.writtenTailCrc) {
        flags |= UndoHasWrittenCrc;
        Store32(b + UndoHeadCrcField, *record.writtenHeadCrc);
        Store32(b + UndoTailCrcField, *record.writtenTailCrc);
    }
    Store32(b + UndoFlagsField, flags);
    std::copy_n(record.disk.serial.begin(), std::min(record.disk.serial.size(), UndoSerialBytes - 1), b + UndoSerialField);
    std::copy(record.head.begin(), record.head.end(), b + UndoHeaderSizeV2);
    std::copy(record.tail.begin(), record.tail.end(), b + UndoHeaderSizeV2 + record.head.size());
    const std::size_t covered = bytes.size() - 4;
    Store32(b + covered, CalcCRC32({b, covered}));
    return bytes;
}

std::optional<UndoRecord> DecodeUndo(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < UndoHeaderSizeV1 + 4 || std::memcmp(bytes.data(), UndoMagic, sizeof UndoMagic) != 0) return std::nullopt;
    const std::uint8_t* b = bytes.data();
    const std::uint32_t version = Load32(b + UndoVersionField);
    if (version != 1 && version != 2) return std::nullopt;
    const std::size_t headerSize = version == 1 ? UndoHeaderSizeV1 : UndoHeaderSizeV2;
    UndoRecord record;
    record.disk.sectorSize = Load32(b + UndoSectorSizeField);
    record.disk.sizeBytes = Load64(b + UndoDiskBytesField);
    record.tailLba = Load64(b + UndoTailLbaField);
    const std::uint32_t ss = record.disk.sectorSize;
    if ((version == 1 && ss != 512) || (ss != 512 && ss != 4096)) return std::nullopt;
    const GptGeometry g{ss, record.disk.sizeBytes / ss};
    if (!g.Fits() || Load32(b + UndoHeadSectorsField) != g.HeadSectors() ||
        Load32(b + UndoTailSectorsField) != g.TailSectors() || record.tailLba != g.BackupArrayLba())
        return std::nullopt;
    const std::size_t headBytes = g.HeadSectors() * ss;
    const std::size_t tailBytes = g.TailSectors() * ss;
    if (bytes.size() != headerSize + headBytes + tailBytes + 4) return std::nullopt;
    if (CalcCRC32({b, bytes.size() - 4}) != Load32(b + bytes.size() - 4)) return std::nullopt;
    record.version = version;
    if (version == 2) {
        const std::uint32_t flags = Load32(b + UndoFlagsField);
        if (flags & UndoHasDiskGuid) {
            Guid guid;
            std::copy_n(b + UndoDiskGuidField, GuidSize, guid.begin());
            record.diskGuidWritten = guid;
        }
        if (flags & UndoHasWrittenCrc) {
            record.writtenHeadCrc = Load32(b + UndoHeadCrcField);
            record.writtenTailCrc = Load32(b + UndoTailCrcField);
        }
        const char* serial = reinterpret_cast<const char*>(b + UndoSerialField);
        record.disk.serial.assign(serial, strnlen(serial, UndoSerialBytes));
    }
    record.head.assign(b + headerSize, b + headerSize + headBytes);
    record.tail.assign(b + headerSize + headBytes, b + headerSize + headBytes + tailBytes);
    return record;
}

WriteSession WriteSession::Open(const std::string& path, std::optional<std::uint32_t> sectorSize) {
    return Take(Disk::Open(path, true, sectorSize));
}

WriteSession WriteSession::Take(Disk disk) {
    WriteSession s;
    s.disk_ = std::move(disk);
    const std::string path = s.disk_.Path();
    if (!s.disk_) {
        const int error = s.disk_.Error();
        if (error == EBUSY) {
            s.outcome_ = WriteOutcome::Refused;
            s.refusals_.push_back({"in_use", "磁盘“" + path + "”正在使用（它或它的某个分区已挂载或被占用），不会写入"});
        } else {
            s.refusals_.push_back({"unreadable", "无法打开磁盘“" + path + "”：" + FileErrorText(error) +
                                                     (error == EACCES || error == EPERM ? "（需要 root 权限或 disk 组）" : "")});
        }
        return s;
    }
    if (!s.disk_.Lock()) {
        s.outcome_ = WriteOutcome::Refused;
        s.refusals_.push_back({"in_use", "另一个程序正在写磁盘“" + path + "”（它持有该磁盘的锁），不会写入"});
        return s;
    }
    const std::uint32_t ss = s.disk_.SectorSize();
    if (ss != 512 && ss != 4096) {
        s.refusals_.push_back({"sector_size", "磁盘“" + path + "”的逻辑扇区大小为 " + Num(ss) + " 字节，只支持 512 和 4096 字节"});
        return s;
    }
    s.refusals_ = s.CheckStillFree();
    s.outcome_ = s.refusals_.empty() ? WriteOutcome::Written : WriteOutcome::Refused;
    return s;
}

GptGeometry WriteSession::Geometry() const { return {disk_.SectorSize(), disk_.Size() / disk_.SectorSize()}; }

DiskIdentity WriteSession::Identity() const { return {disk_.Size(), disk_.SectorSize(), disk_.Serial()}; }

std::vector<Refusal> WriteSession::CheckStillFree() const {
    const auto users = disk_.Users();
    if (users.empty()) return {};
    std::string list;
    for (const auto& u : users) list += (list.empty() ? "" : "、") + u;
    return {{"in_use", "磁盘“" + disk_.Path() + "”正在使用（" + list + "），不会写入"}};
}

namespace {

GptTable TableOfCopy(const TableCopy& copy, const GptGeometry& g) {
    GptTable table;
    table.geometry = g;
    table.diskGuid = copy.header.diskGuid;
    for (const GptPartition& p : ListPartitions(copy.header, copy.entries))
        table.entries.push_back(p.Entry());
    return table;
}

}  // namespace

std::optional<GptTable> WriteSession::IntactTable() const {
    auto tables = IntactTables();
    if (tables.empty()) return std::nullopt;
    return std::move(tables.front());
}

std::vector<GptTable> WriteSession::IntactTables() const {
    std::vector<GptTable> intact;
    const GptGeometry g = Geometry();
    if (!g.Fits()) return intact;
    DiskSource source(disk_);
    const DiskTables tables = ReadDiskTables(source, g.sectorSize);
    for (const TableCopy& c : tables.copies) {
        if (c.sectorSize != g.sectorSize || !c.intact) continue;
        GptTable table = TableOfCopy(c, g);
        const bool seen = std::any_of(intact.begin(), intact.end(), [&](const GptTable& t) { return t.entries == table.entries; });
        if (!seen) intact.push_back(std::move(table));
    }
    return intact;
}

std::optional<Guid> WriteSession::SurvivingDiskGuid() const {
    DiskSource source(disk_);
    // The tables reader's order: the disk's own sector size first, primary before backup, then a
    // table written under the other size.
    for (const TableCopy& c : ReadDiskTables(source, disk_.SectorSize()).copies) {
        const GptHeader& h = c.header;
        if (h.signatureOk && h.headerCrc.ok() && h.myLba == c.lba && !IsZero(h.diskGuid)) return h.diskGuid;
    }
    return std::nullopt;
}

std::array<std::uint8_t, MbrBootCodeBytes + 4> WriteSession::MbrToKeep() const {
    const auto lba0 = disk_.ReadBytes(0, 512);
    return lba0 ? MbrKeep(lba0->data()) : std::array<std::uint8_t, MbrBootCodeBytes + 4>{};
}

std::vector<TableChange> WriteSession::ChangesToIntactTable(const GptTable& table) const {
    std::vector<TableChange> changes;
    for (const GptTable& intact : IntactTables()) {
        for (const GptEntry& before : intact.entries) {
            if (std::find(table.entries.begin(), table.entries.end(), before) != table.entries.end()) continue;
            // The same entry in both copies is one change.
            if (std::any_of(changes.begin(), changes.end(), [&](const TableChange& c) { return c.before == before; })) continue;
            const auto at = std::find_if(table.entries.begin(), table.entries.end(),
                                         [&](const GptEntry& e) { return e.index == before.index; });
            changes.push_back({before, at == table.entries.end() ? std::nullopt : std::optional<GptEntry>(*at)});
        }
    }
    std::stable_sort(changes.begin(), changes.end(), [](const TableChange& a, const TableChange& b) { return a.before.index < b.before.index; });
    return changes;
}

WriteResult WriteSession::WriteSectors(const std::vector<std::uint8_t>& head, std::uint64_t tailLba,
                                       const std::vector<std::uint8_t>& tail, const UndoRecord& saved,
                                       const std::string& undoPath, const std::function<void(int, int)>& progress) {
    constexpr int Steps = 5;
    const auto step = [&](int done) {
        if (progress) progress(done, Steps);
    };
    const auto failed = [](WriteStep at, int error) {
        WriteResult r;
        r.outcome = WriteOutcome::Failed;
        r.step = at;
        r.error = error;
        return r;
    };
    step(0);
    const auto undoBytes = EncodeUndo(saved);
    if (const int error = undoSink_ ? undoSink_(undoBytes) : SaveUndoFile(undoPath, undoBytes))
        return failed(WriteStep::UndoFile, error);
    step(1);

    // The backup first: while the primary is still the old one, a crash leaves a disk whose primary
    // the firmware and the kernel read as before.
    const std::uint64_t ss = disk_.SectorSize();
    {
        // From the first sector to the last flush, a signal that would end the process waits.
        const HeldSignals held;
        if (!disk_.WriteAt(tailLba * ss, tail.data(), tail.size())) return failed(WriteStep::Backup, errno);
        if (!disk_.Sync()) return failed(WriteStep::FlushBackup, errno);
        step(2);
        if (!disk_.WriteAt(0, head.data(), head.size())) return failed(WriteStep::Primary, errno);
        if (!disk_.Sync()) return failed(WriteStep::FlushPrimary, errno);
    }
    step(3);
    const auto headBack = disk_.ReadFromDevice(0, head.size());
    const auto tailBack = disk_.ReadFromDevice(tailLba * ss, tail.size());
    if (!headBack || !tailBack) return failed(WriteStep::ReadBack, errno);
    if (*headBack != head || *tailBack != tail) return failed(WriteStep::Compare, 0);
    step(4);
    WriteResult result;
    result.rereadError = disk_.RereadPartitionTable();
    step(Steps);
    return result;
}

WriteResult WriteSession::Refusing(const std::string& undoPath) const {
    WriteResult result;
    if (outcome_ != WriteOutcome::Written) {
        result.outcome = outcome_;
        result.refusals = refusals_;
        return result;
    }
    struct stat st {};
    if (!undoSink_ && ::lstat(undoPath.c_str(), &st) == 0)
        result.refusals.push_back({"undo_exists", "撤销文件“" + undoPath + "”已存在，不会覆盖它：请换一个名字"});
    return result;
}

std::optional<UndoRecord> WriteSession::Saved(const GptGeometry& g, WriteResult& result) const {
    UndoRecord record;
    record.disk = Identity();
    record.tailLba = g.BackupArrayLba();
    auto head = disk_.ReadBytes(0, g.HeadSectors() * g.sectorSize);
    auto tail = disk_.ReadBytes(record.tailLba * g.sectorSize, g.TailSectors() * g.sectorSize);
    if (!head || !tail) {
        result.outcome = WriteOutcome::Unreadable;
        result.refusals.push_back({"unreadable", "无法读取磁盘“" + disk_.Path() + "”上将被覆盖的扇区：" + std::strerror(errno)});
        return std::nullopt;
    }
    record.head = std::move(*head);
    record.tail = std::move(*tail);
    return record;
}

std::vector<Refusal> WriteSession::RefusalsFor(const GptTable& table, const std::string& undoPath,
                                               const WritePolicy& policy) const {
    std::vector<Refusal> refusals = Refusing(undoPath).refusals;
    if (outcome_ != WriteOutcome::Written) return refusals;
    for (const TableProblem& p : CheckTable(table)) refusals.push_back({p.code, p.message});
    if (table.geometry.sectorSize != Geometry().sectorSize || table.geometry.diskSectors != Geometry().diskSectors)
        refusals.push_back({"geometry", "分区表是为另一种磁盘大小或扇区大小生成的，不会写入"});
    for (const std::string& line : policy.notConverted) refusals.push_back({"sector_size", line});
    for (Refusal& r : CheckStillFree()) refusals.push_back(std::move(r));
    if (!policy.changeIntactTable)
        if (const auto changes = ChangesToIntactTable(table); !changes.empty())
            refusals.push_back({"intact_table", "磁盘上有完好的分区表，写入会改动或删除其中的 " + Num(std::uint64_t{changes.size()}) +
                                                    " 个分区；未确认改动，不会写入"});
    if (!policy.replaceMbr)
        if (const auto lba0 = disk_.ReadBytes(0, 512))
            if (auto mbr = MbrRefusal(*lba0)) refusals.push_back(std::move(*mbr));
    return refusals;
}

WriteResult WriteSession::Write(const GptTable& table, const std::string& undoPath, const WritePolicy& policy,
                                const std::function<void(int done, int total)>& progress) {
    WriteResult result;
    result.refusals = RefusalsFor(table, undoPath, policy);
    if (!result.refusals.empty()) {
        result.outcome = outcome_ == WriteOutcome::Unreadable ? WriteOutcome::Unreadable : WriteOutcome::Refused;
        return result;
    }
    const GptSectors sectors = WriteGpt(table);
    auto saved = Saved(table.geometry, result);
    if (!saved) return result;
    saved->diskGuidWritten = table.diskGuid;
    saved->writtenHeadCrc = CalcCRC32(sectors.head);
    saved->writtenTailCrc = CalcCRC32(sectors.tail);
    result = WriteSectors(sectors.head, sectors.tailLba, sectors.tail, *saved, undoPath, progress);
    if (result.outcome != WriteOutcome::Written) return result;
    // The check after writing: what is on the disk now must read back as a sound GPT through the
    // reader that verify uses, not only byte for byte as written.
    DiskSource check(disk_);
    std::vector<GptProblem> problems = VerifyGpt(check, disk_.SectorSize()).problems;
    if (!problems.empty()) {
        result.outcome = WriteOutcome::Failed;
        result.step = WriteStep::Verify;
        result.problems = std::move(problems);
    }
    return result;
}

WriteResult WriteSession::Restore(const UndoRecord& record, const std::string& undoPath, bool force,
                                  const std::function<void(int done, int total)>& progress) {
    WriteResult result = Refusing(undoPath);
    if (result.outcome != WriteOutcome::Written) return result;
    for (Refusal& r : UndoRefusals(record, force)) result.refusals.push_back(std::move(r));
    if (!result.refusals.empty()) {
        result.outcome = WriteOutcome::Refused;
        return result;
    }
    const auto refuse = [&result](std::string code, std::string message) {
        result.refusals.push_back({std::move(code), std::move(message)});
    };
    auto saved = Saved(Geometry(), result);
    if (!saved) return result;
    // Each place holds what was written there, or still what was saved (the write stopped before it).
    const bool headKnown = saved->head == record.head || (record.writtenHeadCrc && CalcCRC32(saved->head) == *record.writtenHeadCrc);
    const bool tailKnown = saved->tail == record.tail || (record.writtenTailCrc && CalcCRC32(saved->tail) == *record.writtenTailCrc);
    if (!(headKnown && tailKnown) && !force) {
        result.outcome = WriteOutcome::Refused;
        refuse("disk_changed", "磁盘“" + disk_.Path() +
                                   "”上的分区表已不是当时写入的那一份（之后又被改动过，或这不是同一块磁盘）：撤销会覆盖这些改动。"
                                   "确认无误后可加 --force 强制撤销");
        return result;
    }
    saved->diskGuidWritten.reset();
    saved->writtenHeadCrc = CalcCRC32(record.head);
    saved->writtenTailCrc = CalcCRC32(record.tail);
    return WriteSectors(record.head, record.tailLba, record.tail, *saved, undoPath, progress);
}

std::vector<Refusal> WriteSession::UndoRefusals(const UndoRecord& record, bool force) const {
    const DiskIdentity here = Identity();
    const std::string& path = disk_.Path();
    if (record.disk.sectorSize != here.sectorSize)
        return {{"sector_size", "撤销文件是在 " + Num(record.disk.sectorSize) + " 字节扇区的磁盘上保存的，而磁盘“" + path +
                                    "”的扇区为 " + Num(here.sectorSize) + " 字节：这不是同一块磁盘，不会写入"}};
    if (record.disk.sizeBytes != here.sizeBytes)
        return {{"other_disk", "磁盘“" + path + "”的大小为 " + Num(here.sizeBytes) + " 字节，撤销文件记录的是 " +
                                   Num(record.disk.sizeBytes) + " 字节：这不是同一块磁盘，不会写入"}};
    if (!here.serial.empty() && !record.disk.serial.empty() && record.disk.serial != here.serial)
        return {{"other_disk", "磁盘“" + path + "”的序列号为 " + here.serial + "，撤销文件记录的是 " + record.disk.serial +
                                   "：这不是同一块磁盘，不会写入"}};
    if (force) return {};
    // An undo file that can't show it was made here may have been made up: it would write chosen
    // bytes over the start of anything of the same size. Only --force takes such a file.
    const char* const ForceHint = "确认它确实是这块磁盘的撤销文件后，可加 --force 强制撤销";
    if (record.version < 2)
        return {{"undo_unverified", "撤销文件是旧版本（第 1 版），没有记录写入的内容，无法确认它属于磁盘“" + path + "”，不会写入。" +
                                        ForceHint}};
    if (!here.serial.empty() && record.disk.serial.empty())
        return {{"undo_unverified", "磁盘“" + path + "”有序列号 " + here.serial +
                                        "，撤销文件却没有记录磁盘的序列号，无法确认它属于这块磁盘，不会写入。" + ForceHint}};
    if (!record.writtenHeadCrc || !record.writtenTailCrc)
        return {{"undo_unverified", "撤销文件没有记录写入内容的校验值，无法确认它属于磁盘“" + path + "”，不会写入。" + ForceHint}};
    return {};
}

int SaveUndoFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // What the disk held may be private to whoever could read the disk: only the owner reads it.
    File undo = File::CreateWrite(path, false, 0600);
    if (!undo) return undo.Error();
    if (!undo.Write(bytes.data(), bytes.size()) || !undo.Commit()) return undo.Error() ? undo.Error() : EIO;
    return 0;
}

void DeferTerminationSignals() {
    const sigset_t set = TerminationSignals();
    // Threads started from here on inherit the mask: none of them can take the signal and end the
    // process halfway through a write, whichever thread writes.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            // A write under way ends the process by this signal as soon as its last sector is flushed.
            deferredSignal.store(signal);
            // Held for good: a write under way finishes first, and none starts after this.
            SectorWrites().lock();
            deferredSignal.store(0);
            // A blocked signal arrives even where the parent set it to be ignored (nohup): it stays so.
            EndBySignal(signal);
            SectorWrites().unlock();
        }
    }).detach();
}

}  // namespace gptmend
