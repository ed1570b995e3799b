#include "recover/Find.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <utility>

#include "disk/Disk.h"
#include "disk/FileAccess.h"
#include "recover/Superblocks.h"
#include "gpt/SurvivingTables.h"
#include "gpt/Verify.h"

namespace gptmend {

namespace {

constexpr const char* StartLine = "搜索磁盘：";
constexpr const char* PrimaryOkLine = "主GPT完好：%1 个已用分区项";
constexpr const char* PrimaryBadLine = "主GPT无效或校验值不符，不采用其中的分区项";
constexpr const char* HolesLine = "主分区表第一个空项（第 %1 项）之后还有 %2 个已用项，分析内容不会列出它们";
constexpr const char* BackupOkLine = "备份GPT（LBA %1）完好：%2 个已用分区项";
constexpr const char* BackupBadLine = "磁盘最后一个扇区没有完好的备份GPT";
constexpr const char* FatSectorLine = "分区 %1 的 FAT 文件系统是按 %2 字节扇区建立的，而磁盘的扇区为 %3 字节：位置无误，但在按本磁盘的扇区重建之前无法挂载";
constexpr const char* OtherSizeLine = "找到按 %2 字节扇区写入的%1：%3 个已用分区项，按字节位置换算为本磁盘的 %4 字节扇区";
constexpr const char* ScanQuickLine = "开始搜索文件系统（每 1 MiB 及传统的 63 扇区对齐处）......";
constexpr const char* ScanDeepLine = "开始深度搜索文件系统（每 4 KiB 及传统的 63 扇区对齐处）......";
constexpr const char* FoundLine = "找到分区 %1：LBA %2–%3，%4（%5）";
constexpr const char* PastEndLine = "分区 %1 按其超级块应到 LBA %2 结束，超出了磁盘末尾（LBA %3）：镜像可能不完整";
constexpr const char* OpenEndedLine = "分区 %1（%2）的超级块不记录大小，结束LBA取到下一个分区之前或磁盘的最后一个可用扇区";
constexpr const char* OverlapLine = "注意：分区 %1 与分区 %2 重叠";
constexpr const char* ReadErrorLine = "读取 LBA %1 起的扇区出错（%2），跳过";
constexpr const char* DoneLine = "搜索完毕：找到 %1 个分区";
constexpr const char* CancelledLine = "搜索已取消：已找到 %1 个分区";
constexpr const char* TryDeepLine = "快速搜索只查看每 1 MiB 及传统的 63 扇区对齐处；深度搜索（--deep）每 4 KiB 查看一次，能找到不在这些位置开始的分区";
constexpr const char* BackupSuperblockLine = "分区 %1 的主超级块已失，起点按第 %2 组的备份超级块定出";
constexpr const char* ContainerLine = "分区 %1 是容器（%2），其中的内容不再单独列出";
constexpr const char* BusyStatus = "正在搜索分区";
constexpr const char* ReadyStatus = "就绪";
constexpr const char* UnreadableCaption = "无法读取磁盘";
constexpr const char* UnreadableText = "无法读取“%1”：%2";
constexpr const char* AccessHint =
    "\n读取整块磁盘需要权限：请把用户加入 disk 组（sudo usermod -aG disk 用户名，重新登录后生效），"
    "或以 root 身份运行。";
constexpr const char* UnsupportedCaption = "不支持的磁盘";
constexpr const char* UnsupportedText = "“%1”的逻辑扇区大小为 %2 字节；本工具只处理 512 和 4096 字节扇区的磁盘";

constexpr std::uint64_t CylinderSectors = 255 * 63;
constexpr std::uint64_t CylinderOffsetSectors = 63;
constexpr std::uint64_t QuickStep = 1u << 20;  // bytes
constexpr std::uint64_t DeepStep = 4096;       // bytes
constexpr std::size_t DeepBlock = 2u << 20;    // the deep scan reads the disk in blocks this large: small
                                               // enough to stay in the processor's cache while it is examined
// An md member whose superblock sits at its end (0.90 in the last 64 KiB, 1.0 in the last 4 KiB and
// more): where to look for it after a filesystem that fills the array.
constexpr std::uint64_t MemberTrailerAlignments[] = {65536, 4096};

std::uint64_t NextMultiple(std::uint64_t value, std::uint64_t step, std::uint64_t offset = 0) {
    // The smallest k * step + offset greater than value.
    if (value < offset) return offset;
    return ((value - offset) / step + 1) * step + offset;
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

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

// Asks libblkid what lies at [offset, offset + size). Where it agrees with our own reading on the
// type, it supplies the label our reader does not read itself; where it does not, our reading stands.
void RefineWithBlkid(const Disk& disk, std::uint64_t offset, std::uint64_t size, Superblock& sb) {
    if (sb.labelKnown) return;
    blkid_probe probe = blkid_new_probe();
    if (!probe) return;
    if (blkid_probe_set_device(probe, disk.Fd(), static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
        blkid_probe_enable_partitions(probe, 0);
        const char* value = nullptr;
        if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value &&
            sb.type == value && blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value)
            sb.label = value;
    }
    blkid_free_probe(probe);
}

// size sectors of sectorSize bytes from first to last, or 0 where that is no size.
std::uint64_t SpanBytes(std::int64_t first, std::int64_t last, std::uint32_t sectorSize) {
    if (first < 0 || last < first) return 0;
    const std::uint64_t sectors = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(sectors, std::uint64_t{sectorSize}, &bytes) ? 0 : bytes;
}

FoundPartition FromEntry(const GptPartition& p, const char* source, std::uint32_t sectorSize) {
    FoundPartition f;
    f.firstLba = p.firstLba;
    f.lastLba = p.lastLba;
    f.attributes = p.attributes;
    f.source = source;
    f.type = p.typeName.empty() ? GuidText(p.typeGuid) : p.typeName;
    f.label = p.name;
    f.sizeBytes = SpanBytes(p.firstLba, p.lastLba, sectorSize);
    // An entry without a name is described by its type.
    f.description = p.name.empty() ? f.type : p.name;
    f.typeGuid = p.typeGuid;
    f.uniqueGuid = p.uniqueGuid;
    f.name = p.nameBytes;
    f.entryIndex = p.index;
    f.sectorSize = sectorSize;
    return f;
}

bool Overlap(const FoundPartition& a, std::int64_t first, std::int64_t last) {
    return a.firstLba <= last && first <= a.lastLba;
}

// One run of the find worker over an open disk: its stages and what they share.
class Search {
public:
    Search(const Disk& disk, WorkerSink& sink, bool deep, std::vector<FoundPartition>& found,
           const std::function<void(const FoundPartition&)>& onFound)
        : disk_(disk), sink_(sink), deep_(deep), sectorSize_(disk.SectorSize()), sectors_(disk.Size() / sectorSize_),
          geometry_{sectorSize_, sectors_}, found_(found), onFound_(onFound) {}

    // Stage 1: the used entries of a primary and a backup GPT whose checksums hold. Their rows wait
    // until the scan reaches their first LBA.
    void SurvivingTables();
    // Stage 2: the filesystems and containers at the candidate offsets, handed over in disk order
    // with the tables' rows. Returns false when cancelled first.
    bool ScanFilesystems(const std::atomic<bool>& cancelled);
    // Hands over what is still waiting: the tables' rows (a cancelled search too) and, after a whole
    // scan, a row that runs to the next one.
    void Finish(bool whole);
    // Stage 3: a line for each two rows that overlap.
    void ReportOverlaps();
    // Partitions of a table written under the other sector size that do not convert.
    const std::vector<std::string>& NotConverted() const { return notConverted_; }

private:
    void Propose(const FoundPartition& row);
    void HandOver(FoundPartition row);
    void CloseOpen(std::int64_t lba);
    void Emit(FoundPartition row);
    void EmitPendingBefore(std::int64_t lba);
    std::optional<Superblock> MemberAround(std::uint64_t offset, std::uint64_t sizeBytes) const;
    bool Covered(std::int64_t first, std::int64_t last) const;
    // Takes in what was recognised at offset; returns where the scan goes on.
    std::uint64_t Consider(std::uint64_t offset, Superblock sb, Candidates& candidates);

    const Disk& disk_;
    WorkerSink& sink_;
    const bool deep_;
    const std::uint32_t sectorSize_;
    const std::uint64_t sectors_;
    const GptGeometry geometry_;
    std::vector<FoundPartition>& found_;
    std::vector<std::string> notConverted_;
    const std::function<void(const FoundPartition&)>& onFound_;
    std::vector<FoundPartition> pending_;  // the tables' rows, by first LBA
    std::size_t nextPending_ = 0;
    std::optional<FoundPartition> openEnded_;  // a filesystem that records no size, until the next row
};

void Search::Propose(const FoundPartition& row) {
    const bool known = std::any_of(pending_.begin(), pending_.end(), [&row](const FoundPartition& p) {
        return p.firstLba == row.firstLba && p.lastLba == row.lastLba;
    });
    if (!known) pending_.push_back(row);
}

void Search::SurvivingTables() {
    DiskSource source(disk_);
    bool primaryOk = false;
    bool backupOk = false;
    for (const SurvivingTable& t : FindSurvivingTables(source, sectorSize_)) {
        const auto count = Num(std::uint64_t{t.partitions.size()});
        if (t.writtenSectorSize != sectorSize_) {
            sink_.AppendLog(LogLine(FillText(OtherSizeLine, {t.header.myLba == 1 ? "主GPT" : "备份GPT", Num(std::uint64_t{t.writtenSectorSize}),
                                                             count, Num(std::uint64_t{sectorSize_})})));
            for (const std::string& line : t.notConverted) sink_.AppendLog(LogLine(line));
            notConverted_.insert(notConverted_.end(), t.notConverted.begin(), t.notConverted.end());
        } else if (t.header.myLba == 1) {
            primaryOk = true;
            sink_.AppendLog(LogLine(FillText(PrimaryOkLine, {count})));
            std::uint32_t firstEmpty = 0;
            while (firstEmpty < t.partitions.size() && t.partitions[firstEmpty].index == firstEmpty) ++firstEmpty;
            const auto beyond = static_cast<std::uint64_t>(t.partitions.size() - firstEmpty);
            if (beyond > 0) sink_.AppendLog(LogLine(FillText(HolesLine, {Num(std::uint64_t{firstEmpty + 1}), Num(beyond)})));
        } else {
            backupOk = true;
            sink_.AppendLog(LogLine(FillText(BackupOkLine, {Num(t.header.myLba), count})));
        }
        for (const auto& p : t.partitions) {
            FoundPartition row = FromEntry(p, t.source.c_str(), sectorSize_);
            if (t.writtenSectorSize != sectorSize_) row.writtenSectorSize = t.writtenSectorSize;
            Propose(row);
        }
    }
    if (!primaryOk) sink_.AppendLog(LogLine(PrimaryBadLine));
    if (!backupOk) sink_.AppendLog(LogLine(BackupBadLine));
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const FoundPartition& a, const FoundPartition& b) { return a.firstLba < b.firstLba; });
}

void Search::HandOver(FoundPartition row) {
    found_.push_back(std::move(row));
    const FoundPartition& f = found_.back();
    const std::string number = std::to_string(found_.size());
    sink_.AppendLog(LogLine(FillText(FoundLine, {number, Num(f.firstLba), Num(f.lastLba), f.description, f.source})));
    sink_.AppendRow({number, LbaText(f.firstLba), LbaText(f.lastLba), AttributesText(f.attributes), f.description});
    if (onFound_) onFound_(f);
}

// Ends the open row just before lba.
void Search::CloseOpen(std::int64_t lba) {
    if (!openEnded_) return;
    openEnded_->lastLba = std::max(openEnded_->firstLba, lba - 1);
    openEnded_->sizeBytes = SpanBytes(openEnded_->firstLba, openEnded_->lastLba, sectorSize_);
    HandOver(*std::exchange(openEnded_, std::nullopt));
    sink_.AppendLog(LogLine(FillText(OpenEndedLine, {std::to_string(found_.size()), found_.back().type})));
}

void Search::Emit(FoundPartition row) {
    CloseOpen(row.firstLba);
    HandOver(std::move(row));
}

void Search::EmitPendingBefore(std::int64_t lba) {
    while (nextPending_ < pending_.size() && pending_[nextPending_].firstLba < lba) Emit(pending_[nextPending_++]);
}

// An md member that holds the filesystem of sizeBytes found at offset, with its superblock just after
// the filesystem's end.
std::optional<Superblock> Search::MemberAround(std::uint64_t offset, std::uint64_t sizeBytes) const {
    for (const std::uint64_t alignment : MemberTrailerAlignments) {
        const std::uint64_t back = RoundUp(sizeBytes, alignment);
        if (offset + back >= disk_.Size()) continue;
        const auto bytes = disk_.ReadBytes(offset + back, std::min<std::uint64_t>(SuperblockWindow, disk_.Size() - offset - back));
        if (!bytes) continue;
        auto member = RecogniseSuperblock(*bytes);
        if (member && member->type == "linux_raid_member" && member->startBack == back && member->sizeBytes > sizeBytes) {
            member->startBack = 0;
            return member;
        }
    }
    return std::nullopt;
}

// Whether a row found so far, or a table's row, shares a sector with [first, last].
bool Search::Covered(std::int64_t first, std::int64_t last) const {
    const auto overlaps = [&](const FoundPartition& f) { return Overlap(f, first, last); };
    return std::any_of(found_.begin(), found_.end(), overlaps) || std::any_of(pending_.begin(), pending_.end(), overlaps) ||
           (openEnded_ && openEnded_->firstLba >= first);
}

std::uint64_t Search::Consider(std::uint64_t offset, Superblock sb, Candidates& candidates) {
    // A filesystem that fills an md array whose member's superblock sits after it: the member is the row.
    if (!sb.container && sb.sizeBytes && sb.startBack == 0)
        if (auto member = MemberAround(offset, sb.sizeBytes)) sb = std::move(*member);
    if (sb.startBack > offset || sb.startBack % sectorSize_ != 0) return candidates.After(offset);
    const std::uint64_t start = offset - sb.startBack;
    const std::uint64_t lengthSectors = (sb.sizeBytes + sectorSize_ - 1) / sectorSize_;

    FoundPartition row;
    row.firstLba = static_cast<std::int64_t>(start / sectorSize_);
    row.lastLba = sb.sizeBytes ? row.firstLba + static_cast<std::int64_t>(lengthSectors) - 1 : -1;
    // A superblock that names a start before it (an ext backup, an md superblock at a member's end)
    // stands in for a lost first one; where a row found already covers that place, it belongs to it.
    if (sb.startBack > 0 && Covered(row.firstLba, std::max(row.firstLba, row.lastLba))) return candidates.After(offset);
    // So does a copy of a superblock found already (XFS and btrfs keep several), inside its filesystem:
    // only after a row past the disk's end does the scan look there.
    const bool copy = std::any_of(found_.begin(), found_.end(), [&](const FoundPartition& f) {
        return f.source == "filesystem" && f.type == sb.type && f.sizeBytes == sb.sizeBytes && Overlap(f, row.firstLba, row.firstLba);
    });
    if (copy) return candidates.After(offset);

    if (sb.rootBytes && start + sb.rootOffset + sb.rootBytes <= disk_.Size())
        if (const auto root = disk_.ReadBytes(start + sb.rootOffset, sb.rootBytes)) ReadFatRoot(sb, *root);
    const std::uint64_t onDisk = disk_.Size() - start;
    RefineWithBlkid(disk_, start, sb.sizeBytes ? std::min(sb.sizeBytes, onDisk) : onDisk, sb);

    row.source = "filesystem";
    row.type = sb.type;
    row.label = sb.label;
    row.sizeBytes = sb.sizeBytes;
    row.description = sb.label.empty() ? sb.type : sb.type + " " + sb.label;
    row.typeGuid = sb.typeGuid;
    row.uniqueGuid = RandomGuidV4();
    row.name = EntryNameFromText(sb.entryName);
    row.sectorSize = sectorSize_;
    row.roundsDown = sb.roundsDown;
    row.pastEnd = sb.sizeBytes && static_cast<std::uint64_t>(row.lastLba) >= sectors_;

    EmitPendingBefore(row.firstLba);
    // A table's row that starts here too is the same partition where it ends in the same place, or
    // where the filesystem records no end of its own.
    const bool inTable = std::any_of(pending_.begin() + static_cast<std::ptrdiff_t>(nextPending_), pending_.end(),
                                     [&row](const FoundPartition& p) {
                                         return p.firstLba == row.firstLba && (row.lastLba < 0 || p.lastLba == row.lastLba);
                                     });
    EmitPendingBefore(row.firstLba + 1);
    if (!inTable) {
        if (row.lastLba < 0) {
            CloseOpen(row.firstLba);
            openEnded_ = std::move(row);
        } else {
            const bool pastEnd = row.pastEnd;
            const std::int64_t last = row.lastLba;
            Emit(std::move(row));
            const std::string number = std::to_string(found_.size());
            if (pastEnd) sink_.AppendLog(LogLine(FillText(PastEndLine, {number, Num(last), Num(sectors_ - 1)})));
            if (sb.backupGroup) sink_.AppendLog(LogLine(FillText(BackupSuperblockLine, {number, Num(std::uint64_t{sb.backupGroup})})));
            if (sb.container) sink_.AppendLog(LogLine(FillText(ContainerLine, {number, sb.type})));
            if (sb.fatSectorSize && sb.fatSectorSize != sectorSize_)
                sink_.AppendLog(LogLine(FillText(FatSectorLine, {number, Num(std::uint64_t{sb.fatSectorSize}), Num(std::uint64_t{sectorSize_})})));
        }
    }
    // Whatever lies inside a filesystem or a container is its own (backup superblocks, data, the
    // volumes of a RAID or LVM): the scan goes on after its end. A size past the disk's end is no
    // end to trust: the scan goes on after its start.
    if (!sb.sizeBytes || start + lengthSectors * sectorSize_ > disk_.Size()) return candidates.After(offset);
    return candidates.After(start + (lengthSectors - 1) * sectorSize_);
}

bool Search::ScanFilesystems(const std::atomic<bool>& cancelled) {
    sink_.AppendLog(LogLine(deep_ ? ScanDeepLine : ScanQuickLine));
    Reader reader(disk_, deep_ ? DeepBlock : SuperblockWindow);
    Candidates candidates(deep_, sectorSize_);
    const std::uint64_t size = disk_.Size();
    int lastPermille = -1;
    // Before the first candidate lie the protective MBR and the primary GPT.
    std::uint64_t offset = candidates.After(geometry_.HeadSectors() * sectorSize_ - 1);
    while (offset < size) {
        if (cancelled.load()) return false;
        const int permille = static_cast<int>(static_cast<long double>(offset) * 1000 / static_cast<long double>(size));
        if (permille != lastPermille) sink_.SetGaugeProgress(lastPermille = permille);

        const auto window = reader.At(offset);
        if (window.empty()) {
            sink_.AppendLog(LogLine(FillText(ReadErrorLine, {Num(offset / sectorSize_), std::strerror(reader.error)})));
            offset = candidates.After(offset + (deep_ ? DeepBlock : 0));
            continue;
        }
        auto sb = RecogniseSuperblock(window);
        offset = sb ? Consider(offset, std::move(*sb), candidates) : candidates.After(offset);
    }
    return true;
}

void Search::Finish(bool whole) {
    EmitPendingBefore(std::numeric_limits<std::int64_t>::max());
    if (!whole) return;
    CloseOpen(static_cast<std::int64_t>(geometry_.Fits() ? geometry_.LastUsable() + 1 : sectors_));
    sink_.SetGaugeProgress(1000);
}

void Search::ReportOverlaps() {
    // In order of first LBA, each row against those still open: n log n and one step per overlap.
    std::vector<std::size_t> order(found_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return found_[a].firstLba < found_[b].firstLba; });
    using Open = std::pair<std::int64_t, std::size_t>;  // last LBA, row
    std::priority_queue<Open, std::vector<Open>, std::greater<>> open;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::vector<Open> still;
    for (const std::size_t j : order) {
        while (!open.empty() && open.top().first < found_[j].firstLba) open.pop();
        // Every row left open reaches this one's start.
        still.clear();
        while (!open.empty()) {
            still.push_back(open.top());
            open.pop();
        }
        for (const auto& o : still) {
            if (found_[o.second].firstLba <= found_[j].lastLba)
                pairs.emplace_back(std::min(o.second, j), std::max(o.second, j));
            open.push(o);
        }
        open.emplace(found_[j].lastLba, j);
    }
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [i, j] : pairs)
        sink_.AppendLog(LogLine(FillText(OverlapLine, {std::to_string(i + 1), std::to_string(j + 1)})));
}

}  // namespace

Candidates::Candidates(bool deep, std::uint32_t sectorSize)
    : step_(deep ? DeepStep : QuickStep), cylinder_(CylinderSectors * sectorSize),
      cylinderOffset_(CylinderOffsetSectors * sectorSize) {}

std::uint64_t Candidates::After(std::uint64_t offset) {
    // Both steps are powers of two.
    const std::uint64_t aligned = (offset | (step_ - 1)) + 1;
    if (offset < cachedFrom_ || offset >= cachedBoundary_) {
        cachedFrom_ = offset;
        cachedBoundary_ = std::min(NextMultiple(offset, cylinder_), NextMultiple(offset, cylinder_, cylinderOffset_));
    }
    return std::min(aligned, cachedBoundary_);
}

std::uint64_t NextCandidate(std::uint64_t lba, bool deep) {
    constexpr std::uint32_t sector = 512;
    return Candidates(deep, sector).After(lba * sector) / sector;
}

Tfind::Tfind(std::shared_ptr<WorkerSink> sink, std::string diskPath, bool deep,
             std::shared_ptr<std::atomic<bool>> cancelled)
    : FilePath(std::move(diskPath)), Deep(deep), sink_(std::move(sink)), cancelled_(std::move(cancelled)) {}

void Tfind::Execute() {
    found_.clear();
    outcome_ = Outcome::Done;
    const Disk disk = OpenDisk ? OpenDisk() : Disk::Open(FilePath, false, SectorSizeGiven);
    if (!disk) {
        const int error = disk.Error();
        std::string text = FillText(UnreadableText, {FilePath, FileErrorText(error)});
        if (error == EACCES || error == EPERM) text += AccessHint;
        sink_->ShowMessageBox(text, UnreadableCaption, BoxIcon::Error);
        outcome_ = Outcome::Unreadable;
        return;
    }
    if (disk.SectorSize() != 512 && disk.SectorSize() != 4096) {
        sink_->ShowMessageBox(FillText(UnsupportedText, {FilePath, Num(std::uint64_t{disk.SectorSize()})}),
                              UnsupportedCaption, BoxIcon::Error);
        outcome_ = Outcome::Unsupported;
        return;
    }
    sink_->AppendLog(LogLine(StartLine + FilePath + "（" + Num(disk.Size()) + " 字节）"));
    sink_->SetStatusText(BusyStatus);
    sink_->SetGaugeMin(0);
    sink_->SetGaugeMax(1000);
    sink_->SetGaugeProgress(0);

    Search search(disk, *sink_, Deep, found_, OnFound);
    search.SurvivingTables();
    const bool whole = search.ScanFilesystems(*cancelled_);
    if (!whole) outcome_ = Outcome::Cancelled;
    search.Finish(whole);
    search.ReportOverlaps();
    notConverted_ = search.NotConverted();
    const std::string count = Num(std::uint64_t{found_.size()});
    sink_->AppendLog(LogLine(FillText(whole ? DoneLine : CancelledLine, {count})));
    if (whole && found_.empty() && !Deep) sink_->AppendLog(LogLine(TryDeepLine));
    sink_->SetStatusText(ReadyStatus);
}

}  // namespace gptmend
