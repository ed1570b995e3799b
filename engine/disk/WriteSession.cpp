#include "disk/WriteSession.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <pthread.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
constexpr std::size_t UndoFlagsField = 40;        // u32: 1 disk GUID written, 2 written CRC, 4 signed
constexpr std::size_t UndoDiskGuidField = 44;     // 16 bytes: the disk GUID written
constexpr std::size_t UndoHeadCrcField = 60;      // u32: CRC-32 of the head as written
constexpr std::size_t UndoTailCrcField = 64;      // u32: CRC-32 of the tail as written
constexpr std::size_t UndoSerialField = 68;       // 64 bytes: the device's WWN or serial, NUL-padded
constexpr std::size_t UndoSerialBytes = 64;
constexpr std::size_t UndoHeaderSizeV2 = 136;     // then the head, the tail, and a CRC-32 over all before it
constexpr std::size_t UndoCrcBytes = 4;
constexpr std::uint32_t UndoHasDiskGuid = 1;
constexpr std::uint32_t UndoHasWrittenCrc = 2;
constexpr std::uint32_t UndoSigned = 4;           // after the CRC-32: the signature (UndoRecord::signature)

// The signals that a user can send to a write of theirs, or have the kernel send (a terminal's keys,
// a hang-up, a CPU time limit), and that would end or stop it: held off while sectors are written,
// taken where DeferTerminationSignals runs by its thread and acted on between writes.
sigset_t DeferredSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGXCPU}) sigaddset(&set, signal);
    return set;
}

// Held shared by each write between its first and its last sector; DeferTerminationSignals' thread
// takes it alone before it ends or stops the process.
std::shared_mutex& SectorWrites() {
    static auto* mutex = new std::shared_mutex;  // never destroyed: the signal thread may outlive main
    return *mutex;
}

// The signal that DeferTerminationSignals' thread took while a write held it off; 0 for none. Whoever
// exchanges it for 0 acts on it: the writing thread when its last sector is flushed, else the signal
// thread.
std::atomic<int> deferredSignal{0};

// Does what signal would have done had it not been held off: ends the process, or stops it until it is
// continued; a signal that the parent set to be ignored (nohup) stays ignored.
void ActOnSignal(int signal) {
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

// While it lives, this thread blocks every signal that can be blocked (the whole process holds the
// deferred ones where DeferTerminationSignals runs), and a deferred signal is acted on when it ends,
// after the last sector is flushed: the disk holds either none of the write or all of it. A signal
// that came meanwhile is acted on right there, on the writing thread itself: left to the signal
// thread, the process could finish and exit before that thread ran, and the signal be lost. A file
// size limit met by the write fails it (EFBIG) instead of ending the process by SIGXFSZ.
class HeldSignals {
public:
    HeldSignals() : lock_(SectorWrites()) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~HeldSignals() {
        lock_.unlock();
        // Taken by the signal thread meanwhile, or still pending because that thread has not run yet
        // (a loaded machine may not schedule it before this write is done).
        int signal = deferredSignal.exchange(0);
        if (signal == 0) {
            const sigset_t set = DeferredSignals();
            const timespec now{0, 0};
            if (const int pending = sigtimedwait(&set, nullptr, &now); pending > 0) signal = pending;
        }
        // A file size limit met by this write was its error; the signal is not left for later.
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        const timespec now{0, 0};
        while (sigtimedwait(&xfsz, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        if (signal != 0) ActOnSignal(signal);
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
    const std::size_t signatureBytes = record.signature ? record.signature->size() : 0;
    std::vector<std::uint8_t> bytes(UndoHeaderSizeV2 + record.head.size() + record.tail.size() + UndoCrcBytes + signatureBytes);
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
    if (record.signature) flags |= UndoSigned;
    Store32(b + UndoFlagsField, flags);
    std::copy_n(record.disk.serial.begin(), std::min(record.disk.serial.size(), UndoSerialBytes - 1), b + UndoSerialField);
    std::copy(record.head.begin(), record.head.end(), b + UndoHeaderSizeV2);
    std::copy(record.tail.begin(), record.tail.end(), b + UndoHeaderSizeV2 + record.head.size());
    const std::size_t covered = bytes.size() - UndoCrcBytes - signatureBytes;
    Store32(b + covered, CalcCRC32({b, covered}));
    if (record.signature) std::copy(record.signature->begin(), record.signature->end(), b + covered + UndoCrcBytes);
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
    const std::uint32_t flags = version == 2 ? Load32(b + UndoFlagsField) : 0;
    const std::size_t signatureBytes = flags & UndoSigned ? sizeof(UndoMac) : 0;
    const std::size_t covered = headerSize + headBytes + tailBytes;
    if (bytes.size() != covered + UndoCrcBytes + signatureBytes) return std::nullopt;
    if (CalcCRC32({b, covered}) != Load32(b + covered)) return std::nullopt;
    record.version = version;
    if (signatureBytes) {
        UndoMac signature;
        std::copy_n(b + covered + UndoCrcBytes, signature.size(), signature.begin());
        record.signature = signature;
    }
    if (version == 2) {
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

std::optional<UndoMac> UndoSignature(const UndoRecord& record, const UndoKey& key) {
    UndoRecord bare = record;
    bare.signature.reset();
    return HmacSha256(key, EncodeUndo(bare));
}

bool UndoSignatureHolds(const UndoRecord& record) {
    if (!record.signature) return false;
    const auto key = MachineUndoKey(false);
    if (!key) return false;
    const auto expected = UndoSignature(record, *key);
    return expected && SameMac(*expected, *record.signature);
}

bool UndoProofRequired() { return ::geteuid() == 0; }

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
    UndoRecord undo = saved;
    if (UndoProofRequired()) {
        // Root's undo files are signed, or none is made: root takes back only what it can prove it made.
        const auto key = MachineUndoKey(true);
        if (!key) return failed(WriteStep::UndoFile, errno ? errno : EIO);
        undo.signature = UndoSignature(undo, *key);
        if (!undo.signature) return failed(WriteStep::UndoFile, EIO);
    }
    const auto undoBytes = EncodeUndo(undo);
    if (const int error = undoSink_ ? undoSink_(undoBytes) : SaveUndoFile(undoPath, undoBytes))
        return failed(WriteStep::UndoFile, error);
    step(1);

    // The backup first: while the primary is still the old one, a crash leaves a disk whose primary
    // the firmware and the kernel read as before.
    const std::uint64_t ss = disk_.SectorSize();
    {
        // From the first sector to the last flush, a signal that would end or stop the process waits,
        // and nothing is said (a full or stopped reader of the progress would hold the write there).
        const HeldSignals held;
        if (!disk_.WriteAt(tailLba * ss, tail.data(), tail.size())) return failed(WriteStep::Backup, errno);
        if (!disk_.Sync()) return failed(WriteStep::FlushBackup, errno);
        if (!disk_.WriteAt(0, head.data(), head.size())) return failed(WriteStep::Primary, errno);
        if (!disk_.Sync()) return failed(WriteStep::FlushPrimary, errno);
    }
    step(2);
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
    auto saved = Saved(table.geometry, result);
    if (!saved) return result;
    // The boot code and disk signature are always the disk's own, as read for the undo record, whatever
    // the table was given: no write changes them, and the undo file's check relies on that.
    GptTable toWrite = table;
    toWrite.mbrKeep = MbrKeep(saved->head.data());
    const GptSectors sectors = WriteGpt(toWrite);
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
    // A write of gptmend keeps the boot code (a new protective MBR takes it from the old one; where LBA
    // 0 held no MBR, there was none to keep and it writes zeros): a file that would put back other boot
    // code than that is not this disk's as it is now, whoever made it, and nothing makes it so.
    const auto bootCodeNow = disk_.ReadBytes(0, MbrBootCodeBytes);
    const auto bootCodeOf = [](const std::vector<std::uint8_t>& head) {
        return std::vector<std::uint8_t>(head.begin(), head.begin() + MbrBootCodeBytes);
    };
    if (record.head.size() < 512) return {{"undo_damaged", "撤销文件没有保存LBA 0，不会写入"}};
    const auto kept = MbrKeep(record.head.data());
    if (bootCodeNow && *bootCodeNow != bootCodeOf(record.head) &&
        *bootCodeNow != std::vector<std::uint8_t>(kept.begin(), kept.begin() + MbrBootCodeBytes))
        return {{"boot_code", "撤销文件中LBA 0的引导代码（前 " + Num(std::uint64_t{MbrBootCodeBytes}) + " 字节）与磁盘“" + path +
                                  "”上现在的不同：gptmend 的写入从不改动引导代码，这个文件不是这块磁盘现在的撤销文件"
                                  "（或者之后有别的程序改写了引导代码），撤销会把它换掉，不会写入（--force 也不例外）"}};
    if (force) return {};
    // An undo file that can't show it was made here may have been made up: it would write chosen
    // bytes over the start of anything of the same size. Only --force takes such a file.
    const char* const ForceHint = "确认它确实是这块磁盘的撤销文件后，可加 --force 强制撤销";
    const char* const UnprovenForceHint =
        "加 --force 则不再核对来源：文件的来源无法证明，它可能把任意内容写到磁盘开头和末尾的扇区上，只在确知文件可信时使用";
    if (record.version < 2)
        return {{"undo_unverified", "撤销文件是旧版本（第 1 版），没有记录写入的内容，无法确认它属于磁盘“" + path + "”，不会写入。" +
                                        ForceHint}};
    if (!here.serial.empty() && record.disk.serial.empty())
        return {{"undo_unverified", "磁盘“" + path + "”有序列号 " + here.serial +
                                        "，撤销文件却没有记录磁盘的序列号，无法确认它属于这块磁盘，不会写入。" + ForceHint}};
    if (!record.writtenHeadCrc || !record.writtenTailCrc)
        return {{"undo_unverified", "撤销文件没有记录写入内容的校验值，无法确认它属于磁盘“" + path + "”，不会写入。" + ForceHint}};
    // Run as root, a file must also show that root made it: its serial and CRCs are no secret, and
    // anyone can write them into a file of their own.
    if (UndoProofRequired() && !UndoSignatureHolds(record))
        return {{"undo_signature",
                 std::string(record.signature ? "撤销文件的签名与本机的撤销密钥不符"
                                              : "撤销文件没有本机的签名（只有本机以 root 身份运行的 gptmend 保存的撤销文件才有）") +
                     "，无法证明它来自 gptmend 对磁盘“" + path + "”的写入，不会写入。" + UnprovenForceHint}};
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
    const sigset_t set = DeferredSignals();
    // Threads started from here on inherit the mask: none of them can take the signal and end or stop
    // the process halfway through a write, whichever thread writes.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            // A write under way acts on this signal as soon as its last sector is flushed.
            deferredSignal.store(signal);
            // Held while the process ends or stops: a write under way finishes first, and none starts
            // meanwhile.
            SectorWrites().lock();
            // A blocked signal arrives even where the parent set it to be ignored (nohup): it stays so.
            if (deferredSignal.exchange(0) == signal) ActOnSignal(signal);
            SectorWrites().unlock();
        }
    }).detach();
}

unsigned OpenMissingStandardStreams() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed |= 1u << fd;
        // The lowest free number is this one: the ones below it are open.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            // No /dev/null: nothing else may take the number either.
            if (null >= 0) ::close(null);
            ::_exit(125);
        }
    }
    return closed;
}

void ResetLimitsAndSignals(bool keepIgnoredTermination) {
    // Limits that could end a write or its process midway (a file size, CPU time, memory, the number of
    // threads): unlimited where the hard limit allows it (root may raise it), else the hard limit.
    for (const int resource : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA, RLIMIT_STACK, RLIMIT_RSS, RLIMIT_NPROC,
                               RLIMIT_MEMLOCK, RLIMIT_NOFILE}) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (resource != RLIMIT_NOFILE && ::setrlimit(resource, &unlimited) == 0) continue;
        rlimit now {};
        if (::getrlimit(resource, &now) != 0) continue;
        now.rlim_cur = now.rlim_max;
        ::setrlimit(resource, &now);
    }
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0) continue;  // the C library's own
        const bool termination = signal == SIGHUP || signal == SIGINT || signal == SIGTERM || signal == SIGQUIT;
        if (keepIgnoredTermination && termination && action.sa_handler == SIG_IGN) continue;
        std::signal(signal, SIG_DFL);
    }
    // A reader of the standard streams or of the undo bytes that went away is an error to report, not
    // a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace gptmend
