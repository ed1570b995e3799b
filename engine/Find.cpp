#include "Find.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "Disk.h"
#include "FileAccess.h"
#include "Superblocks.h"
#include "Verify.h"

namespace gptmend {

namespace {

constexpr const char* StartLine = "搜索磁盘：";
constexpr const char* PrimaryOkLine = "主GPT完好：%1 个已用分区项";
constexpr const char* PrimaryBadLine = "主GPT无效或校验值不符，不采用其中的分区项";
constexpr const char* HolesLine = "主分区表第一个空项（第 %1 项）之后还有 %2 个已用项，分析内容不会列出它们";
constexpr const char* BackupOkLine = "备份GPT（LBA %1）完好：%2 个已用分区项";
constexpr const char* BackupBadLine = "磁盘最后一个扇区没有完好的备份GPT";
constexpr const char* ScanQuickLine = "开始搜索文件系统（每 1 MiB 及传统的 63 扇区对齐处）......";
constexpr const char* ScanDeepLine = "开始深度搜索文件系统（每 4 KiB 及传统的 63 扇区对齐处）......";
constexpr const char* FoundLine = "找到分区 %1：LBA %2–%3，%4（%5）";
constexpr const char* PastEndLine = "分区 %1 按其超级块应到 LBA %2 结束，超出了磁盘末尾（LBA %3）：镜像可能不完整";
constexpr const char* OpenEndedLine = "分区 %1（%2）的超级块不记录大小，结束LBA取到下一个分区之前或磁盘的最后一个可用扇区";
constexpr const char* OverlapLine = "注意：分区 %1 与分区 %2 重叠";
constexpr const char* ReadErrorLine = "读取 LBA %1 起的扇区出错（%2），跳过";
constexpr const char* DoneLine = "搜索完毕：找到 %1 个分区";
constexpr const char* CancelledLine = "搜索已取消：已找到 %1 个分区";
constexpr const char* BusyStatus = "正在搜索分区";
constexpr const char* ReadyStatus = "就绪";
constexpr const char* UnreadableCaption = "无法读取磁盘";
constexpr const char* UnreadableText = "无法读取“%1”：%2";
constexpr const char* AccessHint =
    "\n读取整块磁盘需要权限：请把用户加入 disk 组（sudo usermod -aG disk 用户名，重新登录后生效），"
    "或以 root 身份运行。";
constexpr const char* UnsupportedCaption = "不支持的磁盘";
constexpr const char* UnsupportedText = "“%1”的逻辑扇区大小为 %2 字节；本工具只处理 512 字节扇区的磁盘";

constexpr std::uint64_t CylinderSectors = 255 * 63;
constexpr std::uint64_t QuickStep = 2048;      // 1 MiB
constexpr std::uint64_t DeepStep = 8;          // 4 KiB
constexpr std::size_t DeepBlock = 2u << 20;    // the deep scan reads the disk in blocks this large: small
                                               // enough to stay in the processor's cache while it is examined
constexpr std::uint64_t FirstCandidate = 34;   // before it lie the protective MBR and the primary GPT

std::string Num(std::uint64_t v) { return std::to_string(v); }
std::string Num(std::int64_t v) { return std::to_string(v); }

std::uint64_t NextMultiple(std::uint64_t lba, std::uint64_t step, std::uint64_t offset = 0) {
    // The smallest k * step + offset greater than lba.
    if (lba < offset) return offset;
    return ((lba - offset) / step + 1) * step + offset;
}

// Reads the disk through one buffer: a window that a candidate needs is served from memory when the
// buffer holds it, and otherwise read anew from the candidate on, blockSize bytes at a time.
class Reader {
public:
    Reader(const Disk& disk, std::size_t blockSize) : disk_(disk), block_(std::max(blockSize, SuperblockWindow)) {}

    // The bytes from offset on, up to SuperblockWindow of them (fewer at the disk's end); empty after
    // a read error, which error() then tells.
    std::span<const std::uint8_t> At(std::uint64_t offset) {
        const std::uint64_t end = std::min(disk_.Size(), offset + SuperblockWindow);
        if (offset >= end) return {};
        if (offset < start_ || end > start_ + buffer_.size()) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block_, disk_.Size() - offset));
            buffer_.resize(count);
            start_ = offset;
            if (!disk_.ReadAt(offset, buffer_.data(), count)) {
                error = errno;
                buffer_.clear();
                return {};
            }
        }
        return {buffer_.data() + (offset - start_), static_cast<std::size_t>(end - offset)};
    }

    int error = 0;

private:
    const Disk& disk_;
    std::size_t block_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t start_ = 0;
};

// Asks libblkid what the filesystem at [offset, offset + size) is and what it is called. Leaves sb as
// it is where libblkid can't tell.
void RefineWithBlkid(const Disk& disk, std::uint64_t offset, std::uint64_t size, Superblock& sb) {
    blkid_probe probe = blkid_new_probe();
    if (!probe) return;
    if (blkid_probe_set_device(probe, disk.Fd(), static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
        blkid_probe_enable_partitions(probe, 0);
        if (blkid_do_safeprobe(probe) == 0) {
            const char* value = nullptr;
            if (blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value) sb.type = value;
            if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value) sb.label = value;
        }
    }
    blkid_free_probe(probe);
}

FoundPartition FromEntry(const GptPartition& p, const char* source) {
    FoundPartition f;
    f.firstLba = p.firstLba;
    f.lastLba = p.lastLba;
    f.attributes = p.attributes;
    f.source = source;
    f.type = p.typeName.empty() ? GuidText(p.typeGuid) : p.typeName;
    f.label = p.name;
    f.sizeBytes = p.lastLba >= p.firstLba ? static_cast<std::uint64_t>(p.lastLba - p.firstLba + 1) * SectorSize : 0;
    // An entry without a name is described by its type.
    f.description = p.name.empty() ? f.type : p.name;
    f.typeGuid = p.typeGuid;
    f.uniqueGuid = p.uniqueGuid;
    f.name = p.nameBytes;
    f.entryIndex = p.index;
    return f;
}

}  // namespace

std::uint64_t NextCandidate(std::uint64_t lba, bool deep) {
    // Both steps are powers of two.
    const std::uint64_t step = deep ? DeepStep : QuickStep;
    const std::uint64_t aligned = (lba | (step - 1)) + 1;
    // The cylinder boundaries are far apart: remembered between calls of one thread, they cost no
    // division for most candidates of a deep scan.
    thread_local std::uint64_t cylinderAfter = 0, cylinder = 0;
    if (lba < cylinderAfter || lba >= cylinder) {
        cylinderAfter = lba;
        cylinder = std::min(NextMultiple(lba, CylinderSectors), NextMultiple(lba, CylinderSectors, 63));
    }
    return std::min(aligned, cylinder);
}

Tfind::Tfind(std::shared_ptr<WorkerSink> sink, std::string diskPath, bool deep,
             std::shared_ptr<std::atomic<bool>> cancelled)
    : FilePath(std::move(diskPath)), Deep(deep), sink_(std::move(sink)), cancelled_(std::move(cancelled)) {}

void Tfind::Execute() {
    found_.clear();
    const Disk disk = Disk::Open(FilePath, false, SectorSizeGiven);
    if (!disk) {
        const int error = disk.Error();
        std::string text = FillText(UnreadableText, {FilePath, FileErrorText(error)});
        if (error == EACCES || error == EPERM) text += AccessHint;
        sink_->ShowMessageBox(text, UnreadableCaption, BoxIcon::Error);
        outcome_ = Outcome::Unreadable;
        return;
    }
    if (disk.SectorSize() != SectorSize) {
        sink_->ShowMessageBox(FillText(UnsupportedText, {FilePath, Num(std::uint64_t{disk.SectorSize()})}),
                              UnsupportedCaption, BoxIcon::Error);
        outcome_ = Outcome::Unsupported;
        return;
    }
    const std::uint64_t sectors = disk.Size() / SectorSize;
    sink_->AppendLog(LogLine(StartLine + FilePath + "（" + Num(disk.Size()) + " 字节）"));
    sink_->SetStatusText(BusyStatus);
    sink_->SetGaugeMin(0);
    sink_->SetGaugeMax(1000);
    sink_->SetGaugeProgress(0);

    // The tables that survive. Rows wait here until the scan reaches their first LBA.
    std::vector<FoundPartition> pending;
    const auto propose = [&pending](const FoundPartition& row) {
        const bool known = std::any_of(pending.begin(), pending.end(), [&row](const FoundPartition& p) {
            return p.firstLba == row.firstLba && p.lastLba == row.lastLba;
        });
        if (!known) pending.push_back(row);
    };
    DiskSource source(disk);
    std::vector<std::uint8_t> entries;
    const GptHeader primary = sectors > 1 ? ReadHeader(source, 1, &entries) : GptHeader{};
    if (primary.signatureOk && primary.headerCrc.ok() && primary.entriesCrc.ok()) {
        const auto parts = ListPartitions(primary, entries);
        sink_->AppendLog(LogLine(FillText(PrimaryOkLine, {Num(std::uint64_t{parts.size()})})));
        std::uint32_t firstEmpty = 0;
        while (firstEmpty < parts.size() && parts[firstEmpty].index == firstEmpty) ++firstEmpty;
        const auto beyond = static_cast<std::uint64_t>(parts.size() - firstEmpty);
        if (beyond > 0) sink_->AppendLog(LogLine(FillText(HolesLine, {Num(std::uint64_t{firstEmpty + 1}), Num(beyond)})));
        for (const auto& p : parts) propose(FromEntry(p, "primary_gpt"));
    } else {
        sink_->AppendLog(LogLine(PrimaryBadLine));
    }
    std::vector<std::uint8_t> backupEntries;
    const GptHeader backup = sectors > 2 ? ReadHeader(source, sectors - 1, &backupEntries) : GptHeader{};
    if (backup.signatureOk && backup.headerCrc.ok() && backup.entriesCrc.ok() && backup.myLba == sectors - 1) {
        const auto parts = ListPartitions(backup, backupEntries);
        sink_->AppendLog(LogLine(FillText(BackupOkLine, {Num(sectors - 1), Num(std::uint64_t{parts.size()})})));
        for (const auto& p : parts) propose(FromEntry(p, "backup_gpt"));
    } else {
        sink_->AppendLog(LogLine(BackupBadLine));
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const FoundPartition& a, const FoundPartition& b) { return a.firstLba < b.firstLba; });

    // Rows are handed over in disk order: a table's row when the scan passes its first LBA, a
    // filesystem as it is found. A filesystem whose superblock records no size stays open until the
    // next row (or the disk's end) closes it.
    std::size_t nextPending = 0;
    std::optional<FoundPartition> openEnded;
    const std::int64_t lastUsable = static_cast<std::int64_t>(sectors > 34 ? sectors - 34 : 0);
    const auto handOver = [this](FoundPartition row) {
        found_.push_back(std::move(row));
        const FoundPartition& f = found_.back();
        const std::string number = std::to_string(found_.size());
        sink_->AppendLog(LogLine(FillText(FoundLine, {number, Num(f.firstLba), Num(f.lastLba), f.description, f.source})));
        sink_->AppendRow({number, LbaText(f.firstLba), LbaText(f.lastLba), AttributesText(f.attributes), f.description});
        if (OnFound) OnFound(f);
    };
    // Ends the open row just before lba.
    const auto closeOpen = [&](std::int64_t lba) {
        if (!openEnded) return;
        openEnded->lastLba = std::max(openEnded->firstLba, lba - 1);
        openEnded->sizeBytes = static_cast<std::uint64_t>(openEnded->lastLba - openEnded->firstLba + 1) * SectorSize;
        handOver(*std::exchange(openEnded, std::nullopt));
        sink_->AppendLog(LogLine(FillText(OpenEndedLine, {std::to_string(found_.size()), found_.back().type})));
    };
    const auto emit = [&](FoundPartition row) {
        closeOpen(row.firstLba);
        handOver(std::move(row));
    };
    const auto emitPendingBefore = [&](std::int64_t lba) {
        while (nextPending < pending.size() && pending[nextPending].firstLba < lba) emit(pending[nextPending++]);
    };

    sink_->AppendLog(LogLine(Deep ? ScanDeepLine : ScanQuickLine));
    Reader reader(disk, Deep ? DeepBlock : SuperblockWindow);
    int lastPermille = -1;
    std::uint64_t lba = NextCandidate(FirstCandidate - 1, Deep);
    while (lba < sectors) {
        if (cancelled_->load()) {
            outcome_ = Outcome::Cancelled;
            break;
        }
        const int permille = static_cast<int>(lba * 1000 / sectors);
        if (permille != lastPermille) sink_->SetGaugeProgress(lastPermille = permille);

        const auto window = reader.At(lba * SectorSize);
        if (window.empty()) {
            sink_->AppendLog(LogLine(FillText(ReadErrorLine, {Num(lba), std::strerror(reader.error)})));
            lba = NextCandidate(lba + (Deep ? DeepBlock / SectorSize : 0), Deep);
            continue;
        }
        auto sb = RecogniseSuperblock(window);
        if (!sb) {
            lba = NextCandidate(lba, Deep);
            continue;
        }
        const std::uint64_t sizeBytes = sb->sizeBytes ? sb->sizeBytes : (sectors - lba) * SectorSize;
        RefineWithBlkid(disk, lba * SectorSize, std::min<std::uint64_t>(sizeBytes, (sectors - lba) * SectorSize), *sb);
        FoundPartition row;
        row.firstLba = static_cast<std::int64_t>(lba);
        row.source = "filesystem";
        row.type = sb->type;
        row.label = sb->label;
        row.sizeBytes = sb->sizeBytes;
        row.description = sb->label.empty() ? sb->type : sb->type + " " + sb->label;
        const std::uint64_t lengthSectors = (sb->sizeBytes + SectorSize - 1) / SectorSize;
        row.lastLba = sb->sizeBytes ? row.firstLba + static_cast<std::int64_t>(lengthSectors) - 1 : -1;

        emitPendingBefore(row.firstLba);
        // A table's row that starts here too is the same partition where it ends in the same place, or
        // where the filesystem records no end of its own.
        const bool inTable = std::any_of(pending.begin() + static_cast<std::ptrdiff_t>(nextPending), pending.end(),
                                         [&row](const FoundPartition& p) {
                                             return p.firstLba == row.firstLba && (row.lastLba < 0 || p.lastLba == row.lastLba);
                                         });
        emitPendingBefore(row.firstLba + 1);
        if (!inTable) {
            if (row.lastLba < 0) {
                closeOpen(row.firstLba);
                openEnded = std::move(row);
            } else {
                emit(std::move(row));
                if (static_cast<std::uint64_t>(found_.back().lastLba) >= sectors)
                    sink_->AppendLog(LogLine(FillText(PastEndLine, {std::to_string(found_.size()), Num(found_.back().lastLba), Num(sectors - 1)})));
            }
        }
        // Whatever lies inside a filesystem is its own (backup superblocks, data): the scan goes on
        // after its end.
        lba = sb->sizeBytes ? NextCandidate(std::min<std::uint64_t>(lba + lengthSectors - 1, sectors), Deep)
                            : NextCandidate(lba, Deep);
    }
    // The tables' rows are known already: a cancelled search hands them over too.
    emitPendingBefore(std::numeric_limits<std::int64_t>::max());
    if (outcome_ != Outcome::Cancelled) {
        closeOpen(lastUsable + 1);
        sink_->SetGaugeProgress(1000);
    }
    for (std::size_t i = 0; i < found_.size(); ++i)
        for (std::size_t j = i + 1; j < found_.size(); ++j)
            if (found_[j].firstLba <= found_[i].lastLba && found_[i].firstLba <= found_[j].lastLba)
                sink_->AppendLog(LogLine(FillText(OverlapLine, {std::to_string(i + 1), std::to_string(j + 1)})));
    const std::string count = Num(std::uint64_t{found_.size()});
    sink_->AppendLog(LogLine(FillText(outcome_ == Outcome::Cancelled ? CancelledLine : DoneLine, {count})));
    sink_->SetStatusText(ReadyStatus);
}

}  // namespace gptmend
