#include "recover/Find.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <map>
#include <queue>
#include <set>
#include <span>
#include <utility>

#include "disk/Disk.h"
#include "disk/DiskList.h"
#include "disk/FileAccess.h"
#include "recover/Superblocks.h"
#include "gpt/SurvivingTables.h"
#include "gpt/Verify.h"

namespace gptmend {

namespace {

constexpr const char* StartLine = "搜索磁盘：";
constexpr const char* PrimaryOkLine = "主GPT完好：%1 个已用分区项";
constexpr const char* PrimaryBadLine = "主GPT无效或校验值不符，不采用其中的分区项";
constexpr const char* HolesLine = "主分区表第一个空项（第 %1 项）之后还有 %2 个已用项：空项不是表的结尾，分析内容和搜索都会列出它们";
constexpr const char* BackupOkLine = "备份GPT（LBA %1）完好：%2 个已用分区项";
constexpr const char* BackupBadLine = "磁盘最后一个扇区没有完好的备份GPT";
constexpr const char* FatSectorLine = "分区 %1 的 FAT 文件系统是按 %2 字节扇区建立的，而磁盘的扇区为 %3 字节：位置无误，但在按本磁盘的扇区重建之前无法挂载";
constexpr const char* OtherSizeLine = "找到按 %2 字节扇区写入的%1：%3 个已用分区项，按字节位置换算为本磁盘的 %4 字节扇区";
constexpr const char* ScanQuickLine = "开始搜索文件系统（每 1 MiB、传统的 63 扇区对齐处、LBA 40 及每个卷之后的 4 KiB 边界）......";
constexpr const char* ScanDeepLine = "开始深度搜索文件系统（每 4 KiB 及传统的 63 扇区对齐处）......";
constexpr const char* FoundLine = "找到分区 %1：LBA %2–%3，%4（%5）";
constexpr const char* PastEndLine = "分区 %1 按其超级块应到 LBA %2 结束，超出了磁盘末尾（LBA %3）：镜像可能不完整";
constexpr const char* TablePastEndLine = "分区 %1 止于 LBA %2，超出了本磁盘的最后一个可用扇区（LBA %3）：这份分区表可能来自更大的磁盘";
constexpr const char* OpenEndedLine = "分区 %1（%2）的超级块不记录大小，结束LBA取到下一个分区之前或磁盘的最后一个可用扇区";
constexpr const char* BitlockerUnreadLine =
    "分区 %1（BitLocker）的元数据块无法读取或不完好，得不到卷的大小：结束LBA取到下一个分区之前或磁盘的最后一个可用扇区";
constexpr const char* BitlockerVistaLine =
    "分区 %1（BitLocker）的元数据块是 Windows Vista 的格式，不记录卷的大小：结束LBA取到下一个分区之前或磁盘的最后一个可用扇区";
constexpr const char* BitlockerPausedLine =
    "分区 %1（BitLocker）的加密或解密中途暂停，元数据记录的大小只是已加密的部分，不是整个卷的："
    "结束LBA取到下一个分区之前或磁盘的最后一个可用扇区";
constexpr const char* FatBoundaryLine = "分区 %1 的 %2 按自己的几何结构取整，止于 LBA %3：分区延伸到 LBA %4（下一个对齐边界之前）";
constexpr const char* FatNextLine = "分区 %1 的 %2 按自己的几何结构取整，止于 LBA %3：分区延伸到 LBA %4（紧随其后的分区之前）";
constexpr const char* MsrLine =
    "分区 %1：EFI 系统分区与 Windows 分区之间恰有 %2 MiB 不属于任何分区，Windows 在那里放它的 MSR：按原样恢复为 Microsoft 保留分区";
constexpr const char* RecoveryLine = "分区 %1 的 NTFS 存有 Windows 恢复环境（Recovery\\WindowsRE\\winre.wim）：类型为 Windows 恢复环境，属性 %2";
constexpr const char* OverlapLine = "注意：分区 %1 与分区 %2 重叠";
constexpr const char* ReadErrorLine = "LBA %1–%2 无法读取（%3）：已跳过，不再读取";
constexpr const char* UnreadLine = "搜索不完整：有 %1 处扇区无法读取（%2），那里的分区可能没有找到";
constexpr const char* ImageFirstLine =
    "磁盘可能正在损坏，每次读取都会让它更糟：请先用 ddrescue 把整块磁盘复制成镜像文件"
    "（例如 ddrescue -d /dev/sdX 磁盘.img 磁盘.map），再对镜像文件搜索和恢复";
constexpr const char* DisagreeLine = "%1都完好，但内容不同：各份的分区项都列出，不合并";
constexpr const char* DifferLine = "第 %1 项不同（%2）：%5为 %3；%6为 %4";
constexpr const char* OnlyInLine = "第 %1 项只在%3中：%2";
constexpr const char* ErasedLine =
    "%1（LBA %2）的签名“EFI PART”已被擦除（例如 wipefs），表头其余部分和分区项数组的校验值都完好：采用其中的 %3 个已用分区项，照原样写回";
constexpr const char* ImageOverDiskLine =
    "主GPT与它在 LBA %1 的备份一致，但那里不是磁盘的末尾；磁盘最后一个扇区（LBA %2）还有一份内容不同的完好GPT："
    "磁盘开头多半被写入了一个自带分区表的映像（例如用 dd 写入的 Live ISO），或是克隆来的。"
    "LBA %2 的那份可能是磁盘原来的分区表：--table backup 采用它，--table primary 采用 LBA 1 的那份";
constexpr const char* SameTableLine = "LBA %1 处还有一份完好的备份GPT，与已列出的%2相同";
constexpr const char* OtherTableLine = "LBA %1 处还有一份完好的备份GPT（%2 个已用分区项），与已列出的分区表不同：它的分区项也列出（--table lba:%1 采用它）";
constexpr const char* NoTableDeepLine =
    "没有找到完好的GPT。快速搜索只在文件系统之后的 %1 MiB 内寻找GPT表头；深度搜索（--deep）在磁盘的任何位置寻找，"
    "能找到较小的磁盘留下的分区表（例如克隆到更大的磁盘后，备份GPT还在旧磁盘的末尾）";
constexpr const char* MovedBackupLine = "备份GPT不在磁盘的最后一个扇区，而在主GPT所指的 LBA %1（磁盘可能是从较小的磁盘克隆来的）";
constexpr const char* FoundTableLine =
    "在 LBA %1 找到完好的备份GPT（%2 个已用分区项，分区项数组在 LBA %3）：磁盘可能是从较小的磁盘克隆来的，采用其中的分区项";
constexpr const char* UnclaimedLine = "LBA %1–%2（%3）有数据，但不属于找到的任何分区：那里可能是没有认出的分区，只写入这些分区的话，它会显示为空闲空间";
constexpr const char* UnclaimedSummaryLine = "有 %1 处数据不属于任何分区（%2）：写入前请确认那里没有要保留的分区";
constexpr const char* DoneLine = "搜索完毕：找到 %1 个分区";
constexpr const char* CancelledLine = "搜索已取消：已找到 %1 个分区";
constexpr const char* TryDeepLine =
    "快速搜索只查看每 1 MiB、传统的 63 扇区对齐处、LBA 40 及每个卷之后的 4 KiB 边界；深度搜索（--deep）每 4 KiB 查看一次，能找到不在这些位置开始的分区";
constexpr const char* BackupSuperblockLine = "分区 %1 的主超级块已失，起点按第 %2 组的备份超级块定出";
constexpr const char* SessionLine = "分区 %1 是多区段的光盘映像：LBA %2 起的后一个区段属于它，分区止于 LBA %3";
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

constexpr std::uint64_t QuickStep = 1u << 20;  // bytes
constexpr std::uint64_t MacFirstLba = 40;      // in 512-byte sectors
// After a FAT, which may end short of its partition, the quick search looks at every 4 KiB boundary
// up to this far after its end (where the next partition of a layout not on 1 MiB begins), read in
// one go; and the partition reaches to just before a partition found there.
constexpr std::uint64_t FatReach = 1u << 20;
constexpr std::uint64_t DenseRead = 2u << 20;
// The gaps Windows leaves for its Microsoft reserved partition between the ESP and its own: 16 MiB
// since Windows 10, 128 MiB before.
constexpr std::uint64_t MsrSmall = 16u << 20;
constexpr std::uint64_t MsrLarge = 128u << 20;
constexpr std::uint64_t DeepStep = 4096;       // bytes
constexpr std::size_t DeepBlock = 2u << 20;    // the deep scan reads the disk in blocks this large: small
                                               // enough to stay in the processor's cache while it is examined
// A read that fails marks this much (or one sector, where larger) as unread: the kernel reads a block
// device a page at a time, and a page that failed may hold the bad sector anywhere.
constexpr std::uint64_t FailUnit = 4096;
// After a failed read the scan skips this far, twice as far after each further failure (ddrescue's
// first pass), up to a hundredth of the disk (at most 1 GiB); then it reads back towards the failure
// in blocks this large, so that what the last skip passed over is not lost.
constexpr std::uint64_t InitialSkip = 64u << 10;
constexpr std::uint64_t MaxSkip = 1ull << 30;
constexpr std::uint64_t TrimBlock = 64u << 10;
// An md member whose superblock sits at its end (0.90 in the last 64 KiB, 1.0 in the last 4 KiB and
// more): where to look for it after a filesystem that fills the array.
constexpr std::uint64_t MemberTrailerAlignments[] = {65536, 4096};

std::uint64_t NextMultiple(std::uint64_t value, std::uint64_t step, std::uint64_t offset = 0) {
    // The smallest k * step + offset greater than value.
    if (value < offset) return offset;
    return ((value - offset) / step + 1) * step + offset;
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

constexpr std::uint64_t Mib = 1u << 20;

// Whether count bytes at bytes are all zero.
bool AllZero(const std::uint8_t* bytes, std::size_t count) {
    return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

// Every read of the search goes through here: a stretch that failed once is never read again, and
// each failure is kept as an unread range. What a failed read asked for beyond the unit where it failed
// is kept too, until a later read gets it: the search reads around a failure, but a sector that no
// read got is unread however the search went on.
class DiskReads {
public:
    using OnGot = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
    explicit DiskReads(const Disk& disk)
        : disk_(disk), unit_(std::max<std::uint64_t>(disk.SectorSize(), FailUnit)) {}

    // Sees the bytes of every read, whole or the part before a failure, as they are got.
    OnGot onGot;

    std::uint64_t Size() const { return disk_.Size(); }
    // The least a failure marks as unread, and the size of a probe after one.
    std::uint64_t Unit() const { return unit_; }

    // Reads up to count bytes at offset into buffer, stopping before a stretch known to be unreadable
    // and at the disk's end; returns how many were read. A read that fails marks the unit where it
    // failed as unread; error then holds its errno and failedAt that unit's start (error is 0 when the
    // read only stopped early).
    std::size_t Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
        error = 0;
        const std::uint64_t stop = std::min({NextUnread(offset), Size(), offset + count});
        if (stop <= offset) return 0;
        const auto wanted = static_cast<std::size_t>(stop - offset);
        std::size_t done = 0;
        errno = 0;
        if (disk_.ReadAt(offset, buffer, wanted, &done)) {
            Got(offset, buffer, wanted);
            return wanted;
        }
        error = errno ? errno : EIO;
        failedAt = (offset + done) / disk_.SectorSize() * disk_.SectorSize();
        Got(offset, buffer, static_cast<std::size_t>(failedAt - offset));
        const std::uint64_t unitEnd = std::min(Size(), failedAt + unit_);
        MarkUnread(failedAt, unitEnd);
        AddMissed(unitEnd, stop);
        return done;
    }

    // count bytes at offset, whole, or nothing.
    std::optional<std::vector<std::uint8_t>> Bytes(std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        if (Read(offset, bytes.data(), count) != count) return std::nullopt;
        return bytes;
    }

    // The end of the unread stretch that holds offset, if one does.
    std::optional<std::uint64_t> UnreadEnd(std::uint64_t offset) const {
        const auto it = After(offset);
        if (it == unread_.end() || it->first > offset) return std::nullopt;
        return it->second;
    }

    // Where the first unread stretch at or after offset begins: offset itself inside one, the disk's
    // size when none follows.
    std::uint64_t NextUnread(std::uint64_t offset) const {
        const auto it = After(offset);
        return it == unread_.end() ? Size() : std::max(it->first, offset);
    }

    // Adds [first, end) to the unread stretches, joining those it touches.
    void MarkUnread(std::uint64_t first, std::uint64_t end) {
        if (first >= end) return;
        auto it = std::lower_bound(unread_.begin(), unread_.end(), first,
                                   [](const Stretch& r, std::uint64_t at) { return r.second < at; });
        while (it != unread_.end() && it->first <= end) {
            first = std::min(first, it->first);
            end = std::max(end, it->second);
            it = unread_.erase(it);
        }
        unread_.insert(it, {first, end});
    }

    // [first, end) in bytes, in disk order and apart.
    using Stretch = std::pair<std::uint64_t, std::uint64_t>;
    // Every byte that no read got: the stretches marked unread, and what failed reads asked for
    // beyond them that no later read got.
    std::vector<Stretch> Unread() const {
        std::vector<Stretch> all;
        std::merge(unread_.begin(), unread_.end(), missed_.begin(), missed_.end(), std::back_inserter(all));
        std::vector<Stretch> joined;
        for (const Stretch& r : all) {
            if (!joined.empty() && r.first <= joined.back().second)
                joined.back().second = std::max(joined.back().second, r.second);
            else
                joined.push_back(r);
        }
        return joined;
    }

    int error = 0;
    std::uint64_t failedAt = 0;

private:
    // The first stretch that ends after offset.
    std::vector<Stretch>::const_iterator After(std::uint64_t offset) const {
        return std::upper_bound(unread_.begin(), unread_.end(), offset,
                                [](std::uint64_t at, const Stretch& r) { return at < r.second; });
    }

    // count bytes at offset were read: none of them is missed any more.
    void Got(std::uint64_t offset, const std::uint8_t* buffer, std::size_t count) {
        if (!count) return;
        const std::uint64_t end = offset + count;
        auto it = std::upper_bound(missed_.begin(), missed_.end(), offset,
                                   [](std::uint64_t at, const Stretch& r) { return at < r.second; });
        while (it != missed_.end() && it->first < end) {
            const Stretch r = *it;
            it = missed_.erase(it);
            if (r.second > end) it = missed_.insert(it, {end, r.second});
            if (r.first < offset) it = std::next(missed_.insert(it, {r.first, offset}));
        }
        if (onGot) onGot(offset, {buffer, count});
    }

    // [first, end) was asked for and not got.
    void AddMissed(std::uint64_t first, std::uint64_t end) {
        if (first >= end) return;
        auto it = std::lower_bound(missed_.begin(), missed_.end(), first,
                                   [](const Stretch& r, std::uint64_t at) { return r.second < at; });
        while (it != missed_.end() && it->first <= end) {
            first = std::min(first, it->first);
            end = std::max(end, it->second);
            it = missed_.erase(it);
        }
        missed_.insert(it, {first, end});
    }

    const Disk& disk_;
    const std::uint64_t unit_;
    std::vector<Stretch> unread_;
    std::vector<Stretch> missed_;  // asked for by a failed read beyond its unit, not got since
};

// The GPT reader's view of the disk, through the search's reads.
class SearchSource : public GptSource {
public:
    explicit SearchSource(DiskReads& reads) : reads_(reads) {}
    std::uint64_t Size() const override { return reads_.Size(); }
    std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t count) override {
        if (offset > Size() || count > Size() - offset) return std::nullopt;
        return reads_.Bytes(offset, static_cast<std::size_t>(count));
    }

private:
    DiskReads& reads_;
};

// Reads the disk through one buffer: a window that a candidate needs is served from memory when the
// buffer holds it, and otherwise read anew from the candidate on, blockSize bytes at a time. onRead
// sees every block as it is read.
class Reader {
public:
    using OnRead = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
    Reader(DiskReads& reads, std::size_t blockSize, OnRead onRead)
        : reads_(reads), block_(std::max(blockSize, SuperblockWindow)), onRead_(std::move(onRead)) {}

    // The bytes from offset on, up to SuperblockWindow of them: fewer at the disk's end and before a
    // stretch that can't be read, none where offset itself can't be. After a read that failed just
    // now, failed holds where, and error its errno. A read from offset takes in the windows of every
    // candidate up to until as well (at most DenseRead bytes further).
    std::span<const std::uint8_t> At(std::uint64_t offset, std::uint64_t until = 0) {
        failed.reset();
        const std::uint64_t end = std::min(reads_.Size(), offset + SuperblockWindow);
        if (offset >= end) return {};
        const std::uint64_t bufferEnd = start_ + buffer_.size();
        // A buffer cut short by a stretch that can't be read holds all there is up to it.
        const bool held = offset >= start_ && (end <= bufferEnd || (cut_ && offset < bufferEnd));
        if (!held) {
            const std::uint64_t dense = until > offset ? std::min<std::uint64_t>(until - offset, DenseRead) + SuperblockWindow : 0;
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(block_, dense), reads_.Size() - offset));
            buffer_.resize(count);
            start_ = offset;
            const std::size_t got = reads_.Read(offset, buffer_.data(), count);
            if (reads_.error) {
                failed = reads_.failedAt;
                error = reads_.error;
            }
            buffer_.resize(got);
            cut_ = got < count;
            if (got && onRead_) onRead_(offset, buffer_);
        }
        const std::uint64_t available = std::min(end, start_ + buffer_.size());
        if (available <= offset) return {};
        return {buffer_.data() + (offset - start_), static_cast<std::size_t>(available - offset)};
    }

    std::optional<std::uint64_t> failed;
    int error = 0;

private:
    DiskReads& reads_;
    std::size_t block_;
    OnRead onRead_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t start_ = 0;
    bool cut_ = false;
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


// Whether the sector at the start of bytes is an MBR with a protective (0xEE) entry.
bool ProtectiveMbr(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t Entries = 446, EntryBytes = 16, TypeField = 4;
    if (bytes.size() < 512 || bytes[510] != 0x55 || bytes[511] != 0xAA) return false;
    for (std::size_t k = 0; k < 4; ++k)
        if (bytes[Entries + k * EntryBytes + TypeField] == 0xEE) return true;
    return false;
}

bool Overlap(const FoundPartition& a, std::int64_t first, std::int64_t last) {
    return a.firstLba <= last && first <= a.lastLba;
}

// An entry for people: its LBAs, type and name.
std::string EntryText(const GptPartition& p) {
    return "LBA " + Num(p.firstLba) + "–" + Num(p.lastLba) + "，" + (p.typeName.empty() ? GuidText(p.typeGuid) : p.typeName) +
           "，名称“" + p.name + "”";
}

// What differs between the used entries of two tables, named for people, one line per entry index.
std::vector<std::string> TableDifferences(const std::vector<GptPartition>& primary, const std::vector<GptPartition>& backup,
                                          const std::string& primaryName, const std::string& backupName) {
    std::map<std::uint32_t, std::pair<const GptPartition*, const GptPartition*>> byIndex;
    for (const GptPartition& p : primary) byIndex[p.index].first = &p;
    for (const GptPartition& p : backup) byIndex[p.index].second = &p;
    std::vector<std::string> lines;
    for (const auto& [index, pair] : byIndex) {
        const std::string number = Num(std::uint64_t{index + 1});
        const auto [a, b] = pair;
        if (!b) {
            lines.push_back(FillText(OnlyInLine, {number, EntryText(*a), primaryName}));
        } else if (!a) {
            lines.push_back(FillText(OnlyInLine, {number, EntryText(*b), backupName}));
        } else {
            std::string fields;
            const auto differs = [&fields](bool differ, const char* what) {
                if (differ) fields += (fields.empty() ? "" : "、") + std::string(what);
            };
            differs(a->firstLba != b->firstLba || a->lastLba != b->lastLba, "起止LBA");
            differs(a->typeGuid != b->typeGuid, "类型");
            differs(a->uniqueGuid != b->uniqueGuid, "唯一GUID");
            differs(a->attributes != b->attributes, "属性");
            differs(a->nameBytes != b->nameBytes, "名称");
            if (!fields.empty()) lines.push_back(FillText(DifferLine, {number, fields, EntryText(*a), EntryText(*b), primaryName, backupName}));
        }
    }
    return lines;
}

// One run of the find worker over an open disk: its stages and what they share.
class Search {
public:
    Search(const Disk& disk, WorkerSink& sink, bool deep, std::vector<FoundPartition>& found,
           const std::function<void(const FoundPartition&)>& onFound)
        : disk_(disk), reads_(disk), sink_(sink), deep_(deep), sectorSize_(disk.SectorSize()), sectors_(disk.Size() / sectorSize_),
          geometry_{sectorSize_, sectors_}, found_(found), onFound_(onFound),
          maxSkip_(std::clamp(disk.Size() / 100 / reads_.Unit() * reads_.Unit(), InitialSkip, MaxSkip)),
          sampleFrom_(RoundUp(geometry_.HeadSectors() * sectorSize_, UnclaimedSampleBytes)),
          sampled_((disk.Size() + Mib - 1) / Mib), sampleData_(sampled_.size()) {
        reads_.onGot = [this](std::uint64_t offset, std::span<const std::uint8_t> bytes) { NoteSamples(offset, bytes); };
    }

    // Stage 1: the used entries of every surviving copy of the GPT (the primary, the backup at the last
    // LBA, the one where the primary's AlternateLBA points), each distinct table once with its place.
    // Their rows wait until the scan reaches their first LBA. Tables that disagree all give their rows.
    void SurvivingTables();
    // The primary partitions of an MBR (a DOS label written over the disk) that hold the filesystem
    // they describe: rows like a table's, typed by what they hold.
    void MbrPartitions();
    // Stage 2: the filesystems and containers at the candidate offsets, handed over in disk order
    // with the tables' rows. Returns false when cancelled first.
    bool ScanFilesystems(const std::atomic<bool>& cancelled);
    // Hands over what is still waiting: the tables' rows (a cancelled search too) and, after a whole
    // scan, a row that runs to the next one.
    void Finish(bool whole);
    // After the quick scan: a GPT header in the CloneBackupWindow bytes after the last filesystem found,
    // where a disk cloned to a larger one keeps its old backup.
    void LookPastLastFilesystem();
    // Whether a surviving table was found.
    bool HaveTable() const { return haveTable_; }
    // Stage 3: a line for each two rows that overlap.
    void ReportOverlaps();
    // Partitions of a table written under the other sector size that do not convert.
    const std::vector<std::string>& NotConverted() const { return notConverted_; }
    // What differs between an intact primary and an intact backup.
    const std::vector<std::string>& Disagreement() const { return disagreement_; }
    // The stretches that could not be read, in sectors.
    std::vector<LbaRange> Unread() const;
    // Stage 4, after a whole scan: the stretches between and after the rows that hold data, each
    // logged. Returns false when cancelled first.
    bool FindUnclaimed(const std::atomic<bool>& cancelled);
    const std::vector<LbaRange>& Unclaimed() const { return unclaimed_; }

private:
    void Propose(const FoundPartition& row);
    // After a read that failed at bad with error: marks the stretch that can't be read, and logs it.
    // Returns false when cancelled first.
    bool SkipUnreadable(std::uint64_t bad, int error, const std::atomic<bool>& cancelled);
    // Looks at every sector of bytes, read at offset while the scan stood at scanOffset, for a GPT
    // header, and takes in the table of one that holds.
    void LookForHeaders(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t scanOffset);
    void TableAt(std::uint64_t lba, std::uint64_t scanOffset);
    void AddPending(FoundPartition row);
    void HandOver(FoundPartition row);
    void Push(FoundPartition row);
    // Hands over the FAT held back, its partition reaching to just before nextFirst (the next row's
    // first LBA) where that is near, or to its boundary.
    void ReleaseFat(std::int64_t nextFirst);
    // Before a Windows partition that follows an ESP across exactly the gap Windows leaves its MSR:
    // that MSR.
    void RestoreMsr(const FoundPartition& next);
    // Reads from a volume that starts at start, through the search's reads.
    VolumeRead ReadFrom(std::uint64_t start);
    void CloseOpen(std::int64_t lba);
    void Emit(FoundPartition row);
    void EmitPendingBefore(std::int64_t lba);
    std::optional<Superblock> MemberAround(std::uint64_t offset, std::uint64_t sizeBytes);
    bool Covered(std::int64_t first, std::int64_t last) const;
    // Takes in what was recognised at offset; returns where the scan goes on.
    std::uint64_t Consider(std::uint64_t offset, std::span<const std::uint8_t> window, Superblock sb, Candidates& candidates);

    const Disk& disk_;
    DiskReads reads_;
    WorkerSink& sink_;
    const bool deep_;
    const std::uint32_t sectorSize_;
    const std::uint64_t sectors_;
    const GptGeometry geometry_;
    std::vector<FoundPartition>& found_;
    std::vector<std::string> notConverted_;
    std::vector<std::string> disagreement_;
    const std::function<void(const FoundPartition&)>& onFound_;
    const std::uint64_t maxSkip_;
    std::vector<FoundPartition> pending_;  // the tables' rows, by first LBA
    std::size_t nextPending_ = 0;
    std::optional<FoundPartition> openEnded_;  // a filesystem that records no size, until the next row
    NoSize openWhy_ = NoSize::Unrecorded;
    // A FAT ends on its own geometry, a little before its partition did: its row waits until what
    // follows it is known (the next row, or the scan past where it could reach).
    struct HeldFat {
        FoundPartition row;
        std::int64_t boundaryEnd;  // just before the boundary its start is aligned to; -1 when on none
        std::vector<std::string> lines;  // its log lines, "%1" for its number
    };
    std::optional<HeldFat> fat_;
    // An ISO 9660 disc image, held back until the scan has passed it: its later sessions, each with a
    // volume descriptor of its own, make it longer.
    std::optional<FoundPartition> disc_;
    std::vector<std::string> discLines_;
    bool LaterSession(std::uint64_t start, const Superblock& sb, std::uint64_t& end) const;
    void HandOverDisc();
    std::set<std::uint64_t> headersSeen_;      // LBAs whose GPT header has been looked at
    bool haveTable_ = false;                   // an intact table whose rows are taken

    // The samples of the space no row claims: UnclaimedSampleBytes at the start of each MiB (in the
    // first, after the GPT's own sectors), taken from whatever read got them, each read at most once.
    std::uint64_t SampleAt(std::uint64_t mib) const { return std::max(mib * Mib, sampleFrom_); }
    void NoteSamples(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // The gap [first, last] that no row covers: listed when it is 1 MiB or more and a sample holds data.
    bool Gap(std::int64_t first, std::int64_t last, const std::atomic<bool>& cancelled);
    const std::uint64_t sampleFrom_;
    std::vector<bool> sampled_;     // per MiB: its sample was read
    std::vector<bool> sampleData_;  // per MiB: its sample holds something other than zeros
    std::vector<LbaRange> unclaimed_;
    // The distinct tables of the disk's own sector size whose rows are listed: place and entries.
    std::vector<std::pair<std::uint64_t, std::vector<GptPartition>>> tables_;
    std::string Name(std::uint64_t place) const { return TableName(place, sectors_ - 1); }
    // Lists the rows of one more distinct table, and what differs from the first.
    void AddDisagreeing(std::uint64_t place, const std::vector<GptPartition>& partitions);
};

void Search::NoteSamples(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = offset + bytes.size();
    for (std::uint64_t mib = offset <= sampleFrom_ ? 0 : (offset + Mib - 1) / Mib;
         mib < sampled_.size() && SampleAt(mib) + UnclaimedSampleBytes <= end; ++mib) {
        if (sampled_[mib]) continue;
        sampled_[mib] = true;
        sampleData_[mib] = !AllZero(bytes.data() + (SampleAt(mib) - offset), UnclaimedSampleBytes);
    }
}

bool Search::FindUnclaimed(const std::atomic<bool>& cancelled) {
    if (!geometry_.Fits()) return true;
    const auto firstUsable = static_cast<std::int64_t>(geometry_.FirstUsable());
    const auto lastUsable = static_cast<std::int64_t>(geometry_.LastUsable());
    std::vector<LbaRange> rows;
    for (const FoundPartition& f : found_)
        if (f.firstLba >= 0 && f.lastLba >= f.firstLba) rows.push_back({f.firstLba, f.lastLba});
    std::sort(rows.begin(), rows.end(), [](const LbaRange& a, const LbaRange& b) { return a.firstLba < b.firstLba; });
    // The first LBA that no row before covers.
    std::int64_t from = firstUsable;
    for (const LbaRange& r : rows) {
        if (from > lastUsable) break;
        if (r.firstLba > from && !Gap(from, std::min(r.firstLba - 1, lastUsable), cancelled)) return false;
        from = std::max(from, r.lastLba + 1);
    }
    return from > lastUsable || Gap(from, lastUsable, cancelled);
}

bool Search::Gap(std::int64_t first, std::int64_t last, const std::atomic<bool>& cancelled) {
    const std::uint64_t begin = static_cast<std::uint64_t>(first) * sectorSize_;
    const std::uint64_t end = (static_cast<std::uint64_t>(last) + 1) * sectorSize_;
    if (end - begin < UnclaimedMinBytes) return true;
    std::optional<std::uint64_t> firstData, lastData;  // MiBs
    std::vector<std::uint8_t> buffer(UnclaimedSampleBytes);
    for (std::uint64_t mib = begin <= sampleFrom_ ? 0 : (begin + Mib - 1) / Mib;
         mib < sampled_.size() && SampleAt(mib) + UnclaimedSampleBytes <= end; ++mib) {
        const std::uint64_t at = SampleAt(mib);
        // A sample that no read got yet, where no read has failed before: read now, once.
        if (!sampled_[mib] && reads_.NextUnread(at) >= at + UnclaimedSampleBytes) {
            if (cancelled.load()) return false;
            if (reads_.Read(at, buffer.data(), buffer.size()) != buffer.size() && reads_.error) {
                const std::uint64_t firstBad = reads_.failedAt / sectorSize_;
                const std::uint64_t lastBad = (reads_.UnreadEnd(reads_.failedAt).value_or(reads_.failedAt + sectorSize_) - 1) / sectorSize_;
                sink_.AppendLog(LogLine(FillText(ReadErrorLine, {Num(firstBad), Num(lastBad), FileErrorText(reads_.error)})));
            }
        }
        if (!sampled_[mib] || !sampleData_[mib]) continue;
        if (!firstData) firstData = mib;
        lastData = mib;
    }
    if (!firstData) return true;
    const LbaRange stretch{std::max(first, static_cast<std::int64_t>(*firstData * Mib / sectorSize_)),
                           std::min(last, static_cast<std::int64_t>((*lastData + 1) * Mib / sectorSize_) - 1)};
    unclaimed_.push_back(stretch);
    sink_.AppendLog(LogLine(FillText(UnclaimedLine, {Num(stretch.firstLba), Num(stretch.lastLba),
                                                     SizeText(SpanBytes(stretch.firstLba, stretch.lastLba, sectorSize_))})));
    return true;
}

void Search::Propose(const FoundPartition& row) {
    const bool known = std::any_of(pending_.begin(), pending_.end(), [&row](const FoundPartition& p) {
        return p.firstLba == row.firstLba && p.lastLba == row.lastLba;
    });
    if (!known) pending_.push_back(row);
}

void Search::SurvivingTables() {
    SearchSource source(reads_);
    // The disk's tables as the one reader sees them: a backup at the primary's AlternateLBA among them.
    const DiskTables disk = ReadDiskTables(source, sectorSize_);
    std::vector<SurvivingTable> tables = SurvivingTablesOf(disk);
    headersSeen_.insert(1);
    if (sectors_ > 0) headersSeen_.insert(sectors_ - 1);
    for (const TableCopy& c : disk.copies)
        if (c.sectorSize == sectorSize_) headersSeen_.insert(c.lba);
    haveTable_ = !tables.empty();

    // What each copy of the disk's own size holds, by its place.
    bool primaryOk = false;
    bool backupOk = false;
    for (const TableCopy& c : disk.copies) {
        if (c.sectorSize != sectorSize_ || !c.Surviving()) continue;
        const auto count = Num(std::uint64_t{ListPartitions(c.header, c.entries).size()});
        (c.lba == 1 ? primaryOk : backupOk) = true;
        if (c.signatureErased) {
            sink_.AppendLog(LogLine(FillText(ErasedLine, {c.lba == 1 ? "主GPT" : "备份GPT", Num(c.lba), count})));
        } else if (c.lba == 1) {
            sink_.AppendLog(LogLine(FillText(PrimaryOkLine, {count})));
        } else {
            if (c.lba + 1 != sectors_) sink_.AppendLog(LogLine(FillText(MovedBackupLine, {Num(c.lba)})));
            sink_.AppendLog(LogLine(FillText(BackupOkLine, {Num(c.lba), count})));
        }
    }
    if (!primaryOk) sink_.AppendLog(LogLine(PrimaryBadLine));
    if (!backupOk) sink_.AppendLog(LogLine(BackupBadLine));

    // A primary whose own backup agrees with it somewhere before the disk's end, while the end holds
    // another table: an image with its own GPT written over the disk's start (a live ISO written with
    // dd), or a clone; the table at the end is likely the disk's own.
    const TableCopy* primary = disk.At(GptCopy::Primary);
    const TableCopy* moved = disk.MovedBackup();
    const TableCopy* atLast = disk.At(GptCopy::Backup);
    if (primary && primary->intact && moved && moved->intact && SameEntries(*primary, *moved) && atLast && atLast->Surviving() &&
        !SameEntries(*primary, *atLast))
        sink_.AppendLog(LogLine(FillText(ImageOverDiskLine, {Num(moved->lba), Num(atLast->lba)})));

    // Copies of the disk's own size that disagree: what a crash between the two writes leaves, a tool
    // that changed one copy, or an image written over the disk. None is known to be the right one.
    std::vector<const SurvivingTable*> own;
    for (const SurvivingTable& t : tables)
        if (t.writtenSectorSize == sectorSize_) own.push_back(&t);
    for (const SurvivingTable* t : own) tables_.emplace_back(t->lba, t->partitions);
    if (own.size() >= 2) {
        std::string names;
        for (const SurvivingTable* t : own) names += (names.empty() ? "" : "与") + Name(t->lba);
        sink_.AppendLog(LogLine(FillText(DisagreeLine, {names})));
        for (std::size_t k = 1; k < own.size(); ++k)
            for (std::string& line : TableDifferences(own[0]->partitions, own[k]->partitions, Name(own[0]->lba), Name(own[k]->lba))) {
                sink_.AppendLog(LogLine(line));
                disagreement_.push_back(std::move(line));
            }
    }

    for (const SurvivingTable& t : tables) {
        const auto count = Num(std::uint64_t{t.partitions.size()});
        if (t.writtenSectorSize != sectorSize_) {
            sink_.AppendLog(LogLine(FillText(OtherSizeLine, {t.lba == 1 ? "主GPT" : "备份GPT", Num(std::uint64_t{t.writtenSectorSize}),
                                                             count, Num(std::uint64_t{sectorSize_})})));
            for (const std::string& line : t.notConverted) sink_.AppendLog(LogLine(line));
            notConverted_.insert(notConverted_.end(), t.notConverted.begin(), t.notConverted.end());
        } else if (t.lba == 1) {
            std::uint32_t firstEmpty = 0;
            while (firstEmpty < t.partitions.size() && t.partitions[firstEmpty].index == firstEmpty) ++firstEmpty;
            const auto beyond = static_cast<std::uint64_t>(t.partitions.size() - firstEmpty);
            if (beyond > 0) sink_.AppendLog(LogLine(FillText(HolesLine, {Num(std::uint64_t{firstEmpty + 1}), Num(beyond)})));
        }
        for (const auto& p : t.partitions) {
            FoundPartition row = RowOfEntry(p, t.source.c_str(), sectorSize_);
            row.tableLba = t.lba;
            if (t.writtenSectorSize != sectorSize_) row.writtenSectorSize = t.writtenSectorSize;
            // A table from a larger disk: its row is kept as stored, and marked as one that can't be
            // written here.
            row.pastEnd = geometry_.Fits() && row.lastLba > static_cast<std::int64_t>(geometry_.LastUsable());
            // Rows of tables that disagree are all kept, so that any one can be taken whole.
            if (own.size() >= 2 && t.writtenSectorSize == sectorSize_)
                pending_.push_back(std::move(row));
            else
                Propose(row);
        }
    }
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const FoundPartition& a, const FoundPartition& b) { return a.firstLba < b.firstLba; });
}

void Search::MbrPartitions() {
    constexpr std::size_t Entries = 446, EntryBytes = 16, TypeField = 4, StartField = 8, SectorsField = 12;
    const auto lba0 = reads_.Bytes(0, std::min<std::uint64_t>(sectorSize_, disk_.Size()));
    if (!lba0 || lba0->size() < 512 || (*lba0)[510] != 0x55 || (*lba0)[511] != 0xAA || ProtectiveMbr(*lba0)) return;
    bool added = false;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::uint8_t* e = lba0->data() + Entries + k * EntryBytes;
        const std::uint8_t type = e[TypeField];
        const std::uint64_t first = Load32(e + StartField);
        const std::uint64_t count = Load32(e + SectorsField);
        // Empty entries, and extended partitions, which hold a chain of labels rather than a filesystem.
        if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85 || first == 0 || count == 0 || first + count > sectors_) continue;
        const std::uint64_t offset = first * sectorSize_;
        const auto window = reads_.Bytes(offset, std::min<std::uint64_t>(SuperblockWindow, disk_.Size() - offset));
        if (!window) continue;
        auto sb = RecogniseSuperblock(*window);
        if (!sb || sb->startBack != 0 || sb->sizeBytes > count * sectorSize_) continue;
        ReadBeyond(*sb, *window, ReadFrom(offset));
        RefineWithBlkid(disk_, offset, count * sectorSize_, *sb);
        FoundPartition row;
        row.firstLba = static_cast<std::int64_t>(first);
        row.lastLba = static_cast<std::int64_t>(first + count - 1);
        row.source = "mbr";
        row.attributes = sb->attributes;
        row.type = sb->type;
        row.label = sb->label;
        row.labelBytes = sb->labelBytes;
        row.sizeBytes = count * sectorSize_;
        row.description = sb->label.empty() ? sb->type : sb->type + " " + sb->label;
        row.typeGuid = sb->typeGuid;
        row.uniqueGuid = RandomGuidV4();
        row.name = EntryNameFromText(sb->entryName);
        row.sectorSize = sectorSize_;
        Propose(row);
        added = true;
    }
    if (added)
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const FoundPartition& a, const FoundPartition& b) { return a.firstLba < b.firstLba; });
}

// Whether the ISO 9660 volume descriptor of sb at start is a later session of the held disc: its root
// directory, counted from the disc's start, lies in this session. Sets end to the disc's new end.
bool Search::LaterSession(std::uint64_t start, const Superblock& sb, std::uint64_t& end) const {
    if (!disc_ || !sb.isoBlockSize || !sb.sizeBytes) return false;
    const std::uint64_t block = sb.isoBlockSize;
    const std::uint64_t discStart = static_cast<std::uint64_t>(disc_->firstLba) * sectorSize_;
    if (start <= discStart || (start - discStart) % block != 0) return false;
    const std::uint64_t session = (start - discStart) / block;
    const std::uint64_t blocks = sb.sizeBytes / block;
    if (sb.isoRootBlock < session) return false;
    // The volume's size counts from the session's start (genisoimage) or from the disc's.
    if (sb.isoRootBlock >= blocks) {
        end = start + sb.sizeBytes;
        return sb.isoRootBlock < session + blocks;
    }
    end = discStart + sb.sizeBytes;
    return end > start;
}

void Search::HandOverDisc() {
    if (!disc_) return;
    HandOver(*std::exchange(disc_, std::nullopt));
    const std::string number = std::to_string(found_.size());
    for (const std::string& line : std::exchange(discLines_, {}))
        sink_.AppendLog(LogLine(FillText(line, {number})));
}

void Search::AddPending(FoundPartition row) {
    const auto at = std::upper_bound(pending_.begin() + static_cast<std::ptrdiff_t>(nextPending_), pending_.end(), row.firstLba,
                                     [](std::int64_t first, const FoundPartition& p) { return first < p.firstLba; });
    pending_.insert(at, std::move(row));
}

void Search::LookForHeaders(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t scanOffset) {
    static constexpr char Signature[] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    for (std::uint64_t at = RoundUp(offset, sectorSize_); at + sizeof Signature <= offset + bytes.size(); at += sectorSize_) {
        if (std::memcmp(bytes.data() + (at - offset), Signature, sizeof Signature) != 0) continue;
        if (headersSeen_.insert(at / sectorSize_).second) TableAt(at / sectorSize_, scanOffset);
    }
}

void Search::TableAt(std::uint64_t lba, std::uint64_t scanOffset) {
    SearchSource source(reads_);
    const TableCopy copy = ReadTableCopy(source, lba, sectorSize_);
    // A backup header names itself and points back at the primary; a header inside a disk image that
    // a filesystem holds names where it lies in that image, not here.
    if (!copy.intact || copy.header.alternateLba != 1) return;
    std::vector<GptPartition> partitions = ListPartitions(copy.header, copy.entries);
    std::stable_sort(partitions.begin(), partitions.end(),
                     [](const GptPartition& a, const GptPartition& b) { return a.firstLba < b.firstLba; });
    const auto count = Num(std::uint64_t{partitions.size()});
    std::vector<GptEntry> entries;
    for (const GptPartition& p : partitions) entries.push_back(p.Entry());
    std::sort(entries.begin(), entries.end(), [](const GptEntry& a, const GptEntry& b) { return a.index < b.index; });
    for (const auto& [place, listed] : tables_) {
        std::vector<GptEntry> other;
        for (const GptPartition& p : listed) other.push_back(p.Entry());
        std::sort(other.begin(), other.end(), [](const GptEntry& a, const GptEntry& b) { return a.index < b.index; });
        if (other == entries) {
            sink_.AppendLog(LogLine(FillText(SameTableLine, {Num(lba), Name(place)})));
            return;
        }
    }
    if (!tables_.empty()) {
        sink_.AppendLog(LogLine(FillText(OtherTableLine, {Num(lba), count})));
        AddDisagreeing(lba, partitions);
    } else {
        sink_.AppendLog(LogLine(FillText(FoundTableLine, {Num(lba), count, Num(copy.header.entriesLba)})));
    }
    haveTable_ = true;
    tables_.emplace_back(lba, partitions);
    for (const GptPartition& p : partitions) {
        FoundPartition row = RowOfEntry(p, "backup_gpt", sectorSize_);
        row.tableLba = lba;
        // Ahead of the scan a row waits, as the first stage's rows do, and stands for the filesystem
        // there; behind it, it comes now, after the rows that wait before it.
        if (row.firstLba >= 0 && static_cast<std::uint64_t>(row.firstLba) >= scanOffset / sectorSize_) {
            AddPending(std::move(row));
            continue;
        }
        while (nextPending_ < pending_.size() && pending_[nextPending_].firstLba < row.firstLba) HandOver(pending_[nextPending_++]);
        HandOver(std::move(row));
    }
}

void Search::AddDisagreeing(std::uint64_t place, const std::vector<GptPartition>& partitions) {
    const auto& [firstPlace, first] = tables_.front();
    sink_.AppendLog(LogLine(FillText(DisagreeLine, {Name(firstPlace) + "与" + Name(place)})));
    for (std::string& line : TableDifferences(first, partitions, Name(firstPlace), Name(place))) {
        sink_.AppendLog(LogLine(line));
        disagreement_.push_back(std::move(line));
    }
}

void Search::LookPastLastFilesystem() {
    std::int64_t last = -1;
    for (const FoundPartition& f : found_)
        if (f.source == "filesystem") last = std::max(last, f.lastLba);
    if (disc_) last = std::max(last, disc_->lastLba);
    if (last < 0 || static_cast<std::uint64_t>(last) + 1 >= sectors_) return;
    const std::uint64_t from = (static_cast<std::uint64_t>(last) + 1) * sectorSize_;
    const std::uint64_t end = std::min(disk_.Size(), from + CloneBackupWindow);
    constexpr std::uint64_t Piece = 1u << 20;
    for (std::uint64_t at = from; at < end; at += Piece)
        if (const auto bytes = reads_.Bytes(at, std::min(Piece, end - at))) LookForHeaders(at, *bytes, disk_.Size());
}

void Search::HandOver(FoundPartition row) {
    HandOverDisc();  // it lies before whatever comes after it
    ReleaseFat(row.firstLba);
    RestoreMsr(row);
    Push(std::move(row));
}

void Search::Push(FoundPartition row) {
    found_.push_back(std::move(row));
    const FoundPartition& f = found_.back();
    const std::string number = std::to_string(found_.size());
    sink_.AppendLog(LogLine(FillText(FoundLine, {number, Num(f.firstLba), Num(f.lastLba), f.description,
                                                 f.tableLba ? SourceName(f.source) + "，表头在 LBA " + Num(*f.tableLba) : SourceName(f.source)})));
    sink_.AppendRow({number, LbaText(f.firstLba), LbaText(f.lastLba), AttributesText(f.attributes), f.description});
    if (f.pastEnd && f.entryIndex)
        sink_.AppendLog(LogLine(FillText(TablePastEndLine, {number, Num(f.lastLba), Num(geometry_.LastUsable())})));
    if (onFound_) onFound_(f);
}

// Ends the open row just before lba.
void Search::CloseOpen(std::int64_t lba) {
    ReleaseFat(lba);
    if (!openEnded_) return;
    openEnded_->lastLba = std::max(openEnded_->firstLba, lba - 1);
    openEnded_->sizeBytes = SpanBytes(openEnded_->firstLba, openEnded_->lastLba, sectorSize_);
    HandOver(*std::exchange(openEnded_, std::nullopt));
    const char* line = openWhy_ == NoSize::MetadataUnread     ? BitlockerUnreadLine
                       : openWhy_ == NoSize::NoSizeField      ? BitlockerVistaLine
                       : openWhy_ == NoSize::ConversionPaused ? BitlockerPausedLine
                                                              : OpenEndedLine;
    sink_.AppendLog(LogLine(FillText(line, {std::to_string(found_.size()), found_.back().type})));
}

void Search::ReleaseFat(std::int64_t nextFirst) {
    if (!fat_) return;
    HeldFat held = std::move(*std::exchange(fat_, std::nullopt));
    FoundPartition& row = held.row;
    const std::int64_t last = row.lastLba;
    // The next row: the one that comes now, or a table's row still waiting.
    if (nextPending_ < pending_.size() && pending_[nextPending_].firstLba > last)
        nextFirst = std::min(nextFirst, pending_[nextPending_].firstLba);
    const auto mib = static_cast<std::int64_t>((1u << 20) / sectorSize_);
    const auto lastUsable = static_cast<std::int64_t>(geometry_.Fits() ? geometry_.LastUsable() : sectors_ - 1);
    // A start on a boundary: the partition ended just before the next such boundary, or before the
    // next row where that comes first. A start on none (a Mac's ESP at LBA 40): only a row that
    // follows within 1 MiB tells where it ended.
    std::int64_t end = held.boundaryEnd;
    const bool byNext = nextFirst > last && nextFirst - 1 <= last + mib && (end < 0 || nextFirst - 1 < end);
    if (byNext) end = nextFirst - 1;
    end = std::min(end, lastUsable);
    if (end > last && end - last < mib) {
        row.lastLba = end;
        row.sizeBytes = SpanBytes(row.firstLba, end, sectorSize_);
    }
    Push(std::move(row));
    const std::string number = std::to_string(found_.size());
    if (found_.back().lastLba != last)
        sink_.AppendLog(LogLine(FillText(byNext ? FatNextLine : FatBoundaryLine, {number, found_.back().type, Num(last), Num(found_.back().lastLba)})));
    for (const std::string& line : held.lines) sink_.AppendLog(LogLine(FillText(line, {number})));
}

void Search::RestoreMsr(const FoundPartition& next) {
    // Only between two volumes the scan found: a surviving table holds its own MSR, or none.
    if (found_.empty() || next.source != "filesystem" || (next.type != "ntfs" && next.type != "BitLocker")) return;
    const FoundPartition& esp = found_.back();
    if (esp.source != "filesystem" || esp.typeGuid != types::EfiSystem || esp.lastLba >= next.firstLba) return;
    const std::uint64_t gap = SpanBytes(esp.lastLba + 1, next.firstLba - 1, sectorSize_);
    if (gap != MsrSmall && gap != MsrLarge) return;
    FoundPartition msr;
    msr.firstLba = esp.lastLba + 1;
    msr.lastLba = next.firstLba - 1;
    msr.source = "layout";
    msr.type = PartitionTypeName(types::MicrosoftReserved);
    msr.sizeBytes = gap;
    msr.typeGuid = types::MicrosoftReserved;
    msr.uniqueGuid = RandomGuidV4();
    msr.name = EntryNameFromText(EntryNameOfType(types::MicrosoftReserved));
    msr.description = EntryNameOfType(types::MicrosoftReserved);
    msr.sectorSize = sectorSize_;
    Push(std::move(msr));
    sink_.AppendLog(LogLine(FillText(MsrLine, {std::to_string(found_.size()), Num(gap >> 20)})));
}

VolumeRead Search::ReadFrom(std::uint64_t start) {
    return [this, start](std::uint64_t offset, std::size_t count) -> std::optional<std::vector<std::uint8_t>> {
        const std::uint64_t size = disk_.Size();
        if (start > size || offset > size - start || count > size - start - offset) return std::nullopt;
        return reads_.Bytes(start + offset, count);
    };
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
std::optional<Superblock> Search::MemberAround(std::uint64_t offset, std::uint64_t sizeBytes) {
    for (const std::uint64_t alignment : MemberTrailerAlignments) {
        const std::uint64_t back = RoundUp(sizeBytes, alignment);
        if (offset + back >= disk_.Size()) continue;
        const auto bytes = reads_.Bytes(offset + back, std::min<std::uint64_t>(SuperblockWindow, disk_.Size() - offset - back));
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
    return (disc_ && overlaps(*disc_)) || std::any_of(found_.begin(), found_.end(), overlaps) || std::any_of(pending_.begin(), pending_.end(), overlaps) ||
           (openEnded_ && openEnded_->firstLba >= first);
}

std::uint64_t Search::Consider(std::uint64_t offset, std::span<const std::uint8_t> window, Superblock sb, Candidates& candidates) {
    // A filesystem that fills an md array whose member's superblock sits after it: the member is the row.
    if (!sb.container && sb.sizeBytes && sb.startBack == 0)
        if (auto member = MemberAround(offset, sb.sizeBytes)) sb = std::move(*member);
    if (sb.startBack > offset || sb.startBack % sectorSize_ != 0) return candidates.After(offset);
    const std::uint64_t start = offset - sb.startBack;
    std::uint64_t lengthSectors = (sb.sizeBytes + sectorSize_ - 1) / sectorSize_;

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
    if (std::uint64_t end = 0; LaterSession(start, sb, end) && end <= disk_.Size()) {
        disc_->lastLba = static_cast<std::int64_t>(end / sectorSize_) - 1;
        disc_->sizeBytes = end - static_cast<std::uint64_t>(disc_->firstLba) * sectorSize_;
        discLines_.push_back(FillText(SessionLine, {"%1", Num(start / sectorSize_), Num(disc_->lastLba)}));
        return candidates.After(end - sectorSize_);
    }

    ReadBeyond(sb, window, ReadFrom(start));
    const std::uint64_t lengthNow = (sb.sizeBytes + sectorSize_ - 1) / sectorSize_;
    if (lengthNow != lengthSectors) {  // BitLocker's size, from its metadata
        lengthSectors = lengthNow;
        row.lastLba = sb.sizeBytes ? row.firstLba + static_cast<std::int64_t>(lengthSectors) - 1 : -1;
    }
    // libblkid reads the disk itself: never where a read has failed.
    const std::uint64_t onDisk = reads_.NextUnread(start) - start;
    RefineWithBlkid(disk_, start, sb.sizeBytes ? std::min(sb.sizeBytes, onDisk) : onDisk, sb);

    row.source = "filesystem";
    row.type = sb.type;
    row.label = sb.label;
    row.labelBytes = sb.labelBytes;
    row.sizeBytes = sb.sizeBytes;
    row.description = sb.label.empty() ? sb.type : sb.type + " " + sb.label;
    row.typeGuid = sb.typeGuid;
    row.uniqueGuid = RandomGuidV4();
    row.name = EntryNameFromText(sb.entryName);
    row.sectorSize = sectorSize_;
    row.attributes = sb.attributes;
    row.pastEnd = sb.sizeBytes && static_cast<std::uint64_t>(row.lastLba) >= sectors_;

    EmitPendingBefore(row.firstLba);
    // A table's row that starts here too is the same partition where it ends in the same place, or
    // where the filesystem records no end of its own (an MBR's partition may run past it). Of two
    // tables that disagree, both must hold it: where only one does, the filesystem is what the other
    // one's free space would get.
    const auto heldBy = [&](std::optional<std::uint64_t> place) {
        return std::any_of(pending_.begin() + static_cast<std::ptrdiff_t>(nextPending_), pending_.end(), [&](const FoundPartition& p) {
            return p.firstLba == row.firstLba &&
                   (row.lastLba < 0 || p.lastLba == row.lastLba || (p.source == "mbr" && p.lastLba >= row.lastLba)) &&
                   (!place || p.tableLba == place);
        });
    };
    const bool inTable = disagreement_.empty() ? heldBy(std::nullopt)
                                               : std::all_of(tables_.begin(), tables_.end(), [&](const auto& t) { return heldBy(t.first); });
    EmitPendingBefore(row.firstLba + 1);
    if (!inTable) {
        if (row.lastLba < 0) {
            CloseOpen(row.firstLba);
            openEnded_ = std::move(row);
            openWhy_ = sb.noSize;
        } else if (sb.isoBlockSize && !row.pastEnd) {
            CloseOpen(row.firstLba);
            HandOverDisc();
            disc_ = std::move(row);
        } else if (sb.roundsDown && !row.pastEnd) {
            CloseOpen(row.firstLba);
            HandOverDisc();
            HeldFat held{std::move(row), -1, {}};
            const auto first = held.row.firstLba, last = held.row.lastLba;
            const auto mib = static_cast<std::int64_t>((1u << 20) / sectorSize_);
            const auto cylinder = static_cast<std::int64_t>(CylinderSectors);
            const auto cylinderOffset = static_cast<std::int64_t>(CylinderOffsetSectors);
            const auto next = [last](std::int64_t step, std::int64_t from) { return static_cast<std::int64_t>(NextMultiple(
                                                                                   static_cast<std::uint64_t>(last), step, from)); };
            if (const StartAlignment a = AlignmentOf(first, sectorSize_); a == StartAlignment::Mib)
                held.boundaryEnd = next(mib, 0) - 1;
            else if (a == StartAlignment::Cylinder)
                held.boundaryEnd = std::min(next(cylinder, 0), next(cylinder, cylinderOffset)) - 1;
            if (sb.fatSectorSize && sb.fatSectorSize != sectorSize_)
                held.lines.push_back(FillText(FatSectorLine, {"%1", Num(std::uint64_t{sb.fatSectorSize}), Num(std::uint64_t{sectorSize_})}));
            fat_ = std::move(held);
            candidates.Also(start + sb.sizeBytes, start + sb.sizeBytes + FatReach);
        } else {
            const bool pastEnd = row.pastEnd;
            const std::int64_t last = row.lastLba;
            const std::uint64_t attributes = row.attributes;
            Emit(std::move(row));
            const std::string number = std::to_string(found_.size());
            if (pastEnd) sink_.AppendLog(LogLine(FillText(PastEndLine, {number, Num(last), Num(sectors_ - 1)})));
            if (sb.backupGroup) sink_.AppendLog(LogLine(FillText(BackupSuperblockLine, {number, Num(std::uint64_t{sb.backupGroup})})));
            if (sb.container) sink_.AppendLog(LogLine(FillText(ContainerLine, {number, sb.type})));
            if (sb.typeGuid == types::WindowsRecovery) sink_.AppendLog(LogLine(FillText(RecoveryLine, {number, AttributesText(attributes)})));
        }
    }
    // Where the next partition of a layout not on 1 MiB begins.
    if (sb.sizeBytes) candidates.Also(start + sb.sizeBytes, start + sb.sizeBytes);
    // Whatever lies inside a filesystem or a container is its own (backup superblocks, data, the
    // volumes of a RAID or LVM): the scan goes on after its end. A size past the disk's end is no
    // end to trust: the scan goes on after its start.
    if (!sb.sizeBytes || start + lengthSectors * sectorSize_ > disk_.Size()) return candidates.After(offset);
    return candidates.After(start + (lengthSectors - 1) * sectorSize_);
}

bool Search::ScanFilesystems(const std::atomic<bool>& cancelled) {
    sink_.AppendLog(LogLine(deep_ ? ScanDeepLine : ScanQuickLine));
    Candidates candidates(deep_, sectorSize_);
    const std::uint64_t size = disk_.Size();
    int lastPermille = -1;
    // Before the first candidate lie the protective MBR and the primary GPT.
    std::uint64_t offset = candidates.After(geometry_.HeadSectors() * sectorSize_ - 1);
    Reader reader(reads_, deep_ ? DeepBlock : SuperblockWindow,
                  [this, &offset](std::uint64_t at, std::span<const std::uint8_t> bytes) { LookForHeaders(at, bytes, offset); });
    // Or a filesystem that starts at LBA 0 itself, on a disk formatted without a table (a USB stick):
    // a table written there would go over it, so it has to be seen. A protective MBR says LBA 0 is a
    // table's, whatever boot code it kept.
    if (const auto first = reader.At(0); !first.empty() && !ProtectiveMbr(first))
        if (auto sb = RecogniseSuperblock(first); sb && sb->startBack == 0) offset = std::max(offset, Consider(0, first, std::move(*sb), candidates));
    while (offset < size) {
        if (cancelled.load()) return false;
        const int permille = static_cast<int>(static_cast<long double>(offset) * 1000 / static_cast<long double>(size));
        if (permille != lastPermille) sink_.SetGaugeProgress(lastPermille = permille);

        if (fat_ && offset / sectorSize_ > static_cast<std::uint64_t>(fat_->row.lastLba) + FatReach / sectorSize_)
            ReleaseFat(std::numeric_limits<std::int64_t>::max());
        if (const auto end = reads_.UnreadEnd(offset)) {
            offset = candidates.After(*end - 1);
            continue;
        }
        const auto window = reader.At(offset, candidates.DenseUntil(offset));
        if (reader.failed && !SkipUnreadable(*reader.failed, reader.error, cancelled)) return false;
        if (window.empty()) {
            offset = candidates.After(offset);
            continue;
        }
        auto sb = RecogniseSuperblock(window);
        offset = sb ? Consider(offset, window, std::move(*sb), candidates) : candidates.After(offset);
    }
    return true;
}

bool Search::SkipUnreadable(std::uint64_t bad, int error, const std::atomic<bool>& cancelled) {
    const std::uint64_t size = disk_.Size();
    const std::uint64_t unit = reads_.Unit();
    std::vector<std::uint8_t> buffer(std::max(unit, TrimBlock));
    // Forwards, a probe at a time, each skip twice the last, until a probe reads.
    std::uint64_t failedEnd = reads_.UnreadEnd(bad).value_or(std::min(size, bad + unit));
    std::uint64_t skip = InitialSkip;
    std::uint64_t readable = size;
    for (std::uint64_t probe = failedEnd + skip; probe < size; probe = failedEnd + skip) {
        if (cancelled.load()) {
            reads_.MarkUnread(bad, failedEnd);
            return false;
        }
        if (const auto end = reads_.UnreadEnd(probe)) {
            failedEnd = *end;
            continue;
        }
        if (reads_.Read(probe, buffer.data(), static_cast<std::size_t>(unit)) == std::min(unit, size - probe)) {
            readable = probe;
            break;
        }
        failedEnd = reads_.UnreadEnd(probe).value_or(std::min(size, probe + unit));
        skip = std::min(skip * 2, maxSkip_);
    }
    // Backwards from there, a block at a time, while the blocks read: what the last skip passed over
    // is searched after all. A block that fails is read back a unit at a time from its end, up to the
    // first unit that fails too: a failed read says only that something in it is bad.
    std::uint64_t end = readable;
    while (end > failedEnd && !cancelled.load()) {
        const std::uint64_t from = std::max(failedEnd, end > TrimBlock ? end - TrimBlock : 0);
        const auto count = static_cast<std::size_t>(end - from);
        if (reads_.Read(from, buffer.data(), count) == count) {
            end = from;
            continue;
        }
        while (end > from && !cancelled.load()) {
            const std::uint64_t at = std::max(from, end > unit ? end - unit : 0);
            const auto part = static_cast<std::size_t>(end - at);
            if (reads_.Read(at, buffer.data(), part) != part) break;
            end = at;
        }
        break;
    }
    reads_.MarkUnread(bad, end);
    const std::uint64_t first = bad / sectorSize_;
    const std::uint64_t last = (reads_.UnreadEnd(bad).value_or(end) - 1) / sectorSize_;
    sink_.AppendLog(LogLine(FillText(ReadErrorLine, {Num(first), Num(last), FileErrorText(error)})));
    return !cancelled.load();
}

std::vector<LbaRange> Search::Unread() const {
    std::vector<LbaRange> ranges;
    for (const auto& [first, end] : reads_.Unread())
        ranges.push_back({static_cast<std::int64_t>(first / sectorSize_), static_cast<std::int64_t>((end - 1) / sectorSize_)});
    return ranges;
}

void Search::Finish(bool whole) {
    HandOverDisc();
    EmitPendingBefore(std::numeric_limits<std::int64_t>::max());
    if (!whole) {
        ReleaseFat(std::numeric_limits<std::int64_t>::max());
        return;
    }
    CloseOpen(static_cast<std::int64_t>(geometry_.Fits() ? geometry_.LastUsable() + 1 : sectors_));
    sink_.SetGaugeProgress(1000);
}

void Search::ReportOverlaps() {
    // Of intact copies of the table that disagree, not an overlap: their rows (versions of one
    // layout, listed for the user to choose from; the log says how they differ), and a filesystem
    // listed beside one copy's row of exactly its place, because the other copy leaves that place
    // free: the same partition.
    const auto twoViews = [this](const FoundPartition& a, const FoundPartition& b) {
        // A table met after the scan passed its partitions (a clone's backup): each of its rows stands
        // beside the filesystem found where it starts, which is the same partition.
        const auto sameStart = [](const FoundPartition& t, const FoundPartition& f) {
            return TablePlaceOf(t) && f.source == "filesystem" && t.firstLba == f.firstLba && f.lastLba <= t.lastLba;
        };
        if (sameStart(a, b) || sameStart(b, a)) return true;
        if (disagreement_.empty()) return false;
        const auto copy = [](const FoundPartition& f) { return TablePlaceOf(f).has_value(); };
        if (copy(a) && copy(b)) return TablePlaceOf(a) != TablePlaceOf(b);
        return a.firstLba == b.firstLba && a.lastLba == b.lastLba &&
               ((copy(a) && b.source == "filesystem") || (copy(b) && a.source == "filesystem"));
    };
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
            if (found_[o.second].firstLba <= found_[j].lastLba && !twoViews(found_[o.second], found_[j]))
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
      cylinderOffset_(CylinderOffsetSectors * sectorSize) {
    if (sectorSize == 512) Also(MacFirstLba * 512, MacFirstLba * 512);
}

std::uint64_t Candidates::After(std::uint64_t offset) {
    // Both steps are powers of two.
    const std::uint64_t aligned = (offset | (step_ - 1)) + 1;
    if (offset < cachedFrom_ || offset >= cachedBoundary_) {
        cachedFrom_ = offset;
        cachedBoundary_ = std::min(NextMultiple(offset, cylinder_), NextMultiple(offset, cylinder_, cylinderOffset_));
    }
    std::uint64_t next = std::min(aligned, cachedBoundary_);
    std::erase_if(extra_, [offset](const auto& e) { return e.second <= offset; });
    for (const auto& [first, last] : extra_) {
        const std::uint64_t at = first > offset ? first : NextMultiple(offset, DeepStep);
        if (at <= last) next = std::min(next, at);
    }
    return next;
}

void Candidates::Also(std::uint64_t first, std::uint64_t last) {
    first = RoundUp(first, DeepStep);
    if (first <= last) extra_.emplace_back(first, last);
}

std::uint64_t Candidates::DenseUntil(std::uint64_t offset) const {
    std::uint64_t until = offset;
    for (const auto& [first, last] : extra_)
        if (first <= offset && offset < last) until = std::max(until, last);
    return until;
}

StartAlignment AlignmentOf(std::int64_t firstLba, std::uint32_t sectorSize) {
    if (firstLba < 0 || sectorSize == 0) return StartAlignment::None;
    const auto lba = static_cast<std::uint64_t>(firstLba);
    if (lba * sectorSize % (1u << 20) == 0) return StartAlignment::Mib;
    if (lba % CylinderSectors == 0 || lba % CylinderSectors == CylinderOffsetSectors) return StartAlignment::Cylinder;
    return StartAlignment::None;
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
    unread_.clear();
    unclaimed_.clear();
    disagreement_.clear();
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
    search.MbrPartitions();
    const bool whole = search.ScanFilesystems(*cancelled_);
    if (!whole) outcome_ = Outcome::Cancelled;
    // The deep scan has looked at every sector already.
    if (whole && !Deep) search.LookPastLastFilesystem();
    search.Finish(whole);
    search.ReportOverlaps();
    if (whole && !search.FindUnclaimed(*cancelled_)) outcome_ = Outcome::Cancelled;
    notConverted_ = search.NotConverted();
    disagreement_ = search.Disagreement();
    unread_ = search.Unread();
    if (outcome_ == Outcome::Done) unclaimed_ = search.Unclaimed();
    const std::string count = Num(std::uint64_t{found_.size()});
    sink_->AppendLog(LogLine(FillText(outcome_ == Outcome::Done ? DoneLine : CancelledLine, {count})));
    if (!unclaimed_.empty())
        sink_->AppendLog(LogLine(FillText(UnclaimedSummaryLine, {Num(std::uint64_t{unclaimed_.size()}), UnclaimedText(unclaimed_, disk.SectorSize())})));
    if (!unread_.empty()) {
        sink_->AppendLog(LogLine(FillText(UnreadLine, {Num(std::uint64_t{unread_.size()}), UnreadText(unread_)})));
        sink_->AppendLog(LogLine(ImageFirstLine));
    }
    if (whole && found_.empty() && !Deep) sink_->AppendLog(LogLine(TryDeepLine));
    if (whole && !search.HaveTable() && !Deep) sink_->AppendLog(LogLine(FillText(NoTableDeepLine, {Num(CloneBackupWindow >> 20)})));
    sink_->SetStatusText(ReadyStatus);
}

std::optional<std::uint64_t> TablePlaceOf(const FoundPartition& row) {
    if (!row.entryIndex || (row.source != "primary_gpt" && row.source != "backup_gpt")) return std::nullopt;
    if (row.tableLba) return row.tableLba;
    return row.source == "primary_gpt" ? 1 : BackupPlace;
}

std::vector<std::uint64_t> TablePlaces(const std::vector<FoundPartition>& rows) {
    std::set<std::uint64_t> places;
    for (const FoundPartition& f : rows)
        if (const auto place = TablePlaceOf(f)) places.insert(*place);
    return {places.begin(), places.end()};
}

std::string TableName(std::uint64_t place, std::uint64_t lastLba) {
    if (place == 1) return "主GPT";
    if (place == BackupPlace) return "备份GPT";
    if (place == lastLba) return "备份GPT（LBA " + Num(place) + "）";
    return "LBA " + Num(place) + " 处的GPT";
}

std::vector<std::string> RowsDisagreement(const std::vector<FoundPartition>& rows) {
    std::map<std::uint64_t, std::vector<GptPartition>> tables;
    for (const FoundPartition& f : rows) {
        const auto place = TablePlaceOf(f);
        if (!place) continue;
        GptPartition p;
        p.index = *f.entryIndex;
        p.typeGuid = f.typeGuid;
        p.typeName = f.type;
        p.uniqueGuid = f.uniqueGuid;
        p.firstLba = f.firstLba;
        p.lastLba = f.lastLba;
        p.attributes = f.attributes;
        p.name = f.label;
        p.nameBytes = f.name;
        tables[*place].push_back(std::move(p));
    }
    if (tables.size() < 2) return {};
    std::vector<std::string> lines;
    const auto& [firstPlace, first] = *tables.begin();
    const std::uint64_t last = std::prev(tables.end())->first;
    for (auto it = std::next(tables.begin()); it != tables.end(); ++it)
        for (std::string& line : TableDifferences(first, it->second, TableName(firstPlace, last), TableName(it->first, last)))
            lines.push_back(std::move(line));
    return lines;
}

std::string SourceName(const std::string& source) {
    static const std::pair<const char*, const char*> names[] = {
        {"primary_gpt", "主GPT"}, {"backup_gpt", "备份GPT"}, {"filesystem", "文件系统"}, {"mbr", "MBR"},
        {"dump", "分区表转储"},    {"manual", "手工添加"},   {"plan", "计划文件"}, {"layout", "分区布局"},
    };
    for (const auto& [code, name] : names)
        if (source == code) return name;
    // A copy written under another sector size: "primary_gpt_4096".
    for (const char* copy : {"primary_gpt_", "backup_gpt_"}) {
        const std::string prefix = copy;
        if (source.size() > prefix.size() && source.compare(0, prefix.size(), prefix) == 0 &&
            source.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return SourceName(prefix.substr(0, prefix.size() - 1)) + "（按 " + source.substr(prefix.size()) + " 字节扇区写入）";
    }
    return source;
}

FoundPartition RowOfEntry(const GptPartition& p, const char* source, std::uint32_t sectorSize) {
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

UnreadWrite WriteAfterUnread(const std::vector<LbaRange>& unread, bool yes, bool force) {
    if (unread.empty() || force) return UnreadWrite::Go;
    return yes ? UnreadWrite::Refuse : UnreadWrite::Ask;
}

std::string UnreadText(const std::vector<LbaRange>& unread) {
    std::string text;
    for (const LbaRange& r : unread) text += (text.empty() ? "LBA " : "、LBA ") + Num(r.firstLba) + "–" + Num(r.lastLba);
    return text;
}

std::string UnclaimedText(const std::vector<LbaRange>& unclaimed, std::uint32_t sectorSize) {
    std::string text;
    for (const LbaRange& r : unclaimed)
        text += (text.empty() ? "LBA " : "、LBA ") + Num(r.firstLba) + "–" + Num(r.lastLba) + "（" + SizeText(SpanBytes(r.firstLba, r.lastLba, sectorSize)) + "）";
    return text;
}

std::vector<LbaRange> StillUnclaimed(const std::vector<LbaRange>& unclaimed, const std::vector<FoundPartition>& rows,
                                     std::uint32_t sectorSize) {
    std::vector<LbaRange> left = unclaimed;
    for (const FoundPartition& f : rows) {
        std::vector<LbaRange> next;
        for (const LbaRange& r : left) {
            if (!Overlap(f, r.firstLba, r.lastLba)) {
                next.push_back(r);
                continue;
            }
            if (r.firstLba < f.firstLba) next.push_back({r.firstLba, f.firstLba - 1});
            if (f.lastLba < r.lastLba) next.push_back({f.lastLba + 1, r.lastLba});
        }
        left = std::move(next);
    }
    std::erase_if(left, [sectorSize](const LbaRange& r) { return SpanBytes(r.firstLba, r.lastLba, sectorSize) < UnclaimedMinBytes; });
    return left;
}

}  // namespace gptmend
