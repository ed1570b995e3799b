/*
 * Judges a GPT already read from disk and returns what is wrong with it as a list of coded
 * problems, each with a message and a remedy. Nothing here reads or repairs: checksums and layout
 * flags come ready in the GptHeader, and GptPlace says where the header was read and how large the
 * disk is, if known. Each public check fills a Problems collector of its own and ends with
 * Finish(). CheckGpt joins the header's problems and the entries' problems for one copy, while
 * CompareGpt sets two copies against each other without deciding which is right.
 */
#include "gpt/GptCheck.h"

#include <algorithm>
#include <limits>
#include <map>

#include "gpt/Verify.h"

namespace gptmend {

namespace {

// One remedy per kind of fault, in the words of a person mending a disk.
constexpr const char* ForeignPrimaryRemedy =
    "这里没有GPT表头：若备份GPT完好，用它恢复主GPT；否则用 gptmend-cli find 找回分区后重写GPT";
constexpr const char* ForeignBackupRemedy = "备份表头缺失或损坏：若主GPT完好，按它重写备份GPT";
constexpr const char* HeaderCrcRemedy = "表头被改动或损坏：用另一份完好的GPT恢复；确认各字段无误时可重算校验值";
constexpr const char* PositionRemedy = "表头的位置字段有误，固件会拒绝这份表头：用另一份完好的GPT恢复，或按磁盘大小重写GPT";
// Chosen over ShrunkDiskRemedy when the primary's AlternateLBA lies before the real last LBA; see
// CheckPositions.
constexpr const char* GrownDiskRemedy =
    "磁盘比表头记录的大（换了更大的磁盘或由克隆而来）：把备份GPT移到磁盘末尾（gdisk：x、e、w）";
constexpr const char* ShrunkDiskRemedy =
    "磁盘比表头记录的小（克隆到了更小的磁盘？）：先核对分区是否超出磁盘，再按磁盘大小重写GPT";
constexpr const char* LayoutRemedy = "表头的布局字段有误：用另一份完好的GPT恢复，或按磁盘大小重写GPT（各布局字段重新计算）";
constexpr const char* NonStandardLayoutRemedy =
    "UEFI 允许这种布局，但 gptmend 的镜像修复只处理 128 项 × 128 字节：需要时用 gdisk 按标准布局重写";
constexpr const char* EntriesCrcRemedy =
    "分区项被改动或损坏：与另一份GPT比较，用完好的那份恢复；确认各分区无误时可重算校验值";
constexpr const char* ArrayMissingRemedy = "文件不完整，或表头的分区表字段损坏：检查整盘镜像，或用另一份GPT恢复";
constexpr const char* TooManyEntriesRemedy = "表头的项数多半已损坏：用另一份完好的GPT恢复，或按 128 项重写GPT";
constexpr const char* FirstAfterLastRemedy = "该分区的起止LBA颠倒或已损坏：与备份GPT或 gptmend-cli find 的结果核对后改正";
constexpr const char* OutsideUsableRemedy =
    "分区超出表头的可用范围：核对它的起止LBA（gptmend-cli find 可找出文件系统的实际位置），或磁盘是否变小了";
constexpr const char* OverlapRemedy =
    "两个分区共用了扇区，写入其中一个会毁掉另一个：用 gptmend-cli find 查看文件系统的实际位置，改正错的那个";
constexpr const char* DuplicateGuidRemedy = "给其中一个分区换一个新的唯一GUID（sgdisk --partition-guid=编号:R）";
constexpr const char* ZeroGuidRemedy = "给该分区设一个随机的唯一GUID（sgdisk --partition-guid=编号:R）";
constexpr const char* ProtectiveMbrRemedy =
    "用 gptmend-cli recover（或 apply）写回分区表：它会写入保护性MBR，并保留原有的引导代码";
constexpr const char* MismatchRemedy =
    "两份GPT不一致：确定哪一份正确（校验值完好、分区与文件系统相符的那份），用它重写另一份";

// People count partitions from 1. Widening before the addition keeps index 4294967295 from
// wrapping to 0.
std::string PartNo(std::uint32_t index) { return std::to_string(std::uint64_t{index} + 1); }

// LBAs from a damaged header can lie near 2^64, where a wrapped sum would look like a small LBA
// and slip through the range tests. The comparison subtracts instead of adding, so it cannot
// overflow itself.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Sectors the whole entry array takes, rounded up.
std::uint64_t ArraySectors(const GptHeader& h, std::uint32_t sectorSize) {
    // Widened first: the product of two 32-bit values always fits in 64 bits.
    const std::uint64_t bytes = std::uint64_t{h.entryCount} * h.entrySize;
    // 128 entries of 128 bytes are 16384 bytes: 32 sectors of 512, or 4 of 4096. One entry more,
    // 16512 bytes, takes 33 sectors of 512.
    return bytes / sectorSize + (bytes % sectorSize != 0);
}

// An entry size of 128 × 2^n bytes, as UEFI requires.
bool ValidEntrySize(std::uint32_t size) {
    // The last term is zero only when the quotient is a power of two: 256 gives 2 & 1 = 0 and
    // passes, 384 gives 3 & 2 = 2 and fails. The lower bound comes first because size 0 would pass
    // the other two tests.
    return size >= EntrySize && size % EntrySize == 0 && ((size / EntrySize) & (size / EntrySize - 1)) == 0;
}

// Both ends are inclusive; a range with first after last holds nothing.
bool Within(std::uint64_t lba, std::uint64_t first, std::uint64_t last) { return lba >= first && lba <= last; }

// Collects problems of one copy. Partition-level codes are listed up to MaxListedPerCode times each;
// Finish() adds one line per code that counts the rest.
class Problems {
public:
    // prefix: whether messages about the backup start by saying so (a comparison's already do).
    explicit Problems(GptCopy copy, bool prefix = true) : copy_(copy), prefix_(prefix) {}

    // Not limited in number, so it suits codes that a header can raise only a few times. AddListed
    // and Finish() also go through here, which gives every problem the same prefix and copy.
    void Add(const char* code, Severity severity, const std::string& message, const char* remedy) {
        list_.push_back({code, severity, Prefix() + message, remedy, copy_});
    }
    // message() gives the problem's text; it is only made for a problem that is listed, so that a
    // table with thousands of problems costs no more than its listed ones.
    template <typename Message>
    void AddListed(const char* code, Severity severity, Message&& message, const char* remedy) {
        // The map's transparent comparison lets the lookup use a view of the code, so a
        // std::string key is built only the first time a code appears.
        auto found = unlisted_.find(std::string_view(code));
        if (found == unlisted_.end()) found = unlisted_.emplace(code, Unlisted{}).first;
        Unlisted& unlisted = found->second;
        if (unlisted.listed < MaxListedPerCode) {
            ++unlisted.listed;
            Add(code, severity, message(), remedy);
        } else {
            // Past the limit only the count grows. Severity and remedy are overwritten each time
            // and the last ones label the summary line, so one code should keep to one severity
            // and one remedy.
            ++unlisted.count;
            unlisted.severity = severity;
            unlisted.remedy = remedy;
        }
    }
    // Call it last and once, since it moves the list out. The summary lines follow all listed
    // problems, ordered by code because the map is sorted. Add() does not touch unlisted_, so the
    // loop can call it while iterating.
    std::vector<GptProblem> Finish() {
        for (const auto& [code, unlisted] : unlisted_)
            if (unlisted.count > 0)
                Add(code.c_str(), unlisted.severity,
                    FillText("另有 %1 个同类问题（%2）未逐一列出", {Num(unlisted.count), code}), unlisted.remedy);
        return std::move(list_);
    }

private:
    // Tally for one code within one collector: listed stops at MaxListedPerCode, count holds only
    // those beyond it. A new check starts again from zero.
    struct Unlisted {
        std::size_t listed = 0;
        std::uint64_t count = 0;
        Severity severity = Severity::Error;
        const char* remedy = "";
    };
    std::string Prefix() const { return prefix_ && copy_ == GptCopy::Backup ? "备份GPT：" : ""; }

    GptCopy copy_;
    bool prefix_;
    std::vector<GptProblem> list_;
    std::map<std::string, Unlisted, std::less<>> unlisted_;
};

// The minimum for the other fields to mean anything. A wrong header checksum is deliberately not
// part of it: such a header still has its entries checked and compared.
bool IsGptHeader(const GptHeader& h) { return h.signatureOk && h.headerSizeOk; }

// Empty when the disk's size is unknown, and also when it is 0, where subtracting one would wrap
// to the largest LBA. Callers then leave out the tests against the disk's end.
std::optional<std::uint64_t> LastLba(const GptPlace& place) {
    if (!place.diskSectors || *place.diskSectors == 0) return std::nullopt;
    return *place.diskSectors - 1;
}

void CheckPositions(const GptHeader& h, const GptPlace& place, Problems& out) {
    const bool primary = place.copy == GptCopy::Primary;
    const std::optional<std::uint64_t> lastLba = LastLba(place);
    // A backup is expected at the last LBA even if it was read elsewhere, so one left at the old
    // end of a grown disk is reported although it states its own place correctly. Only with an
    // unknown disk size is the place it was read from taken as right.
    const std::uint64_t expectedMy = primary ? 1 : lastLba.value_or(place.lba);
    if (h.myLba != expectedMy)
        out.Add("my_lba", Severity::Error,
                FillText(primary ? "表头的 MyLBA 为 %1，应为 %2（主表头在 LBA 1）"
                                 : "表头的 MyLBA 为 %1，应为 %2（备份表头在磁盘最后一个 LBA）",
                         {Num(h.myLba), Num(expectedMy)}),
                PositionRemedy);
    if (!primary) {
        if (h.alternateLba != 1)
            out.Add("alternate_lba", Severity::Error,
                    FillText("表头的 AlternateLBA 为 %1，应为 1（主表头的位置）", {Num(h.alternateLba)}), PositionRemedy);
    } else if (lastLba) {
        // With a last LBA of 1999, a header that says 999 was written for a smaller disk and gets
        // GrownDiskRemedy; one that says 2999 gets ShrunkDiskRemedy.
        if (h.alternateLba != *lastLba)
            out.Add("alternate_lba", Severity::Error,
                    FillText("表头的 AlternateLBA 为 %1，应为磁盘最后一个 LBA %2", {Num(h.alternateLba), Num(*lastLba)}),
                    h.alternateLba < *lastLba ? GrownDiskRemedy : ShrunkDiskRemedy);
    } else if (h.alternateLba <= h.myLba) {
        // Without a disk size, all that can be asked is that the backup comes after the primary.
        out.Add("alternate_lba", Severity::Error,
                FillText("表头的 AlternateLBA 为 %1，不在主表头之后", {Num(h.alternateLba)}), PositionRemedy);
    }
}

// Reports at most one usable_range problem per header. The returns keep the order: later tests
// rely on first <= last and on a range that stays inside the disk, and the final two apply to
// different copies.
void CheckUsableRange(const GptHeader& h, const GptPlace& place, Problems& out) {
    const std::uint64_t first = h.firstUsableLba;
    const std::uint64_t last = h.lastUsableLba;
    const std::string range = Num(first) + "–" + Num(last);
    if (first > last) {
        out.Add("usable_range", Severity::Error, FillText("可用范围 %1 的起点大于终点", {range}), LayoutRemedy);
        return;
    }
    const std::optional<std::uint64_t> lastLba = LastLba(place);
    // Equality already fails, because the last LBA itself belongs to the backup header.
    if (lastLba && last >= *lastLba) {
        out.Add("usable_range", Severity::Error,
                FillText("可用范围 %1 超出磁盘（最后一个 LBA %2 是备份表头的位置）", {range, Num(*lastLba)}),
                ShrunkDiskRemedy);
        return;
    }
    const std::uint64_t arraySectors = ArraySectors(h, place.sectorSize);
    // Inclusive end: an array at LBA 2 with 32 sectors ends at 33. An empty array subtracts
    // nothing, so that an entriesLba of 0 does not wrap.
    const std::uint64_t arrayLast = SaturatingAdd(h.entriesLba, arraySectors) - (arraySectors > 0);
    // Two inclusive ranges meet when each starts no later than the other ends. An array at 2–33 is
    // clear of a usable range that starts at 34, but not of one that starts at 33.
    const bool arrayInside = arraySectors > 0 && h.entriesLba <= last && arrayLast >= first;
    // A start below 2 would hand out LBA 0 or LBA 1, the places of the protective MBR and the
    // primary header.
    if (first < 2 || Within(h.myLba, first, last) || Within(h.alternateLba, first, last) || arrayInside) {
        out.Add("usable_range", Severity::Error,
                FillText("可用范围 %1 与GPT自身的结构重叠（保护性MBR在 LBA 0，本表头在 LBA %2，另一份表头在 LBA %3，"
                         "分区表在 LBA %4–%5）",
                         {range, Num(h.myLba), Num(h.alternateLba), Num(h.entriesLba), Num(arrayLast)}),
                LayoutRemedy);
        return;
    }
    // The other copy's array lies between the usable range and the other header.
    if (place.copy == GptCopy::Primary && h.alternateLba > last && h.alternateLba - last <= arraySectors)
        out.Add("usable_range", Severity::Error,
                FillText("可用范围的终点 %1 与备份表头（LBA %2）之间放不下备份分区表（%3 个扇区）",
                         {Num(last), Num(h.alternateLba), Num(arraySectors)}),
                LayoutRemedy);
    // With 32 array sectors the first usable LBA must be at least 34. The primary's test above
    // mirrors this at the far end: with the backup header at 999, a last usable LBA of 966 leaves
    // 967–998 for the array, while 967 leaves only 31 sectors. Both take the other copy's array to
    // be as large as this one's.
    if (place.copy == GptCopy::Backup && first < SaturatingAdd(2, arraySectors))
        out.Add("usable_range", Severity::Error,
                FillText("可用范围的起点 %1 之前放不下主分区表（LBA 2 起 %2 个扇区）", {Num(first), Num(arraySectors)}),
                LayoutRemedy);
}

// Layout, position and checksum are judged independently, without early returns, so one damaged
// field can show up under several codes.
void CheckArray(const GptHeader& h, const GptPlace& place, Problems& out) {
    const bool primary = place.copy == GptCopy::Primary;
    const std::string layout =
        FillText("LBA %1 起 %2 项 × %3 字节", {Num(h.entriesLba), Num(std::uint64_t{h.entryCount}), Num(std::uint64_t{h.entrySize})});
    if (!ValidEntrySize(h.entrySize) || h.entryCount == 0) {
        out.Add("entry_layout", Severity::Error,
                FillText("分区表布局为 %1：项大小应为 128 × 2^n 字节，且至少一项", {layout}), LayoutRemedy);
    } else if (primary ? !h.layoutIsRebuilds : h.entryCount != EntryCount || h.entrySize != EntrySize) {
        // Only a warning, since the layout is valid. For the backup just the count and size are
        // compared: where its array starts depends on the disk's size, so there is no fixed LBA to
        // expect.
        out.Add("entry_layout", Severity::Warning,
                primary ? FillText("分区表布局为 %1，不是 LBA 2 起 128 项 × 128 字节", {layout})
                        : FillText("分区表布局为 %1，不是 128 项 × 128 字节", {layout}),
                NonStandardLayoutRemedy);
    }

    const std::uint64_t arraySectors = ArraySectors(h, place.sectorSize);
    // Zero sectors means a count or entry size of 0, which entry_layout has already reported;
    // skipping it also keeps the subtraction below from wrapping.
    if (arraySectors > 0) {
        const std::uint64_t arrayLast = SaturatingAdd(h.entriesLba, arraySectors) - 1;
        const std::string where = FillText("分区表（LBA %1–%2）", {Num(h.entriesLba), Num(arrayLast)});
        // The array may cover neither LBA 0 and 1 nor either header. The disk's end is tested only
        // when this passes, so at most one entries_range problem results.
        if (h.entriesLba < 2 || Within(h.myLba, h.entriesLba, arrayLast) || Within(h.alternateLba, h.entriesLba, arrayLast))
            out.Add("entries_range", Severity::Error, where + "与保护性MBR或表头重叠", LayoutRemedy);
        else if (const auto lastLba = LastLba(place); lastLba && arrayLast > *lastLba)
            out.Add("entries_range", Severity::Error, FillText("%1超出磁盘（最后一个 LBA 为 %2）", {where, Num(*lastLba)}),
                    LayoutRemedy);
    }

    const std::uint64_t arrayBytes = std::uint64_t{h.entryCount} * h.entrySize;
    // No computed checksum means there is nothing to compare. The array's size in bytes then tells
    // the two causes apart: over the reading limit, or not wholly present in the file.
    if (!h.entriesCrc.computed) {
        if (arrayBytes > MaxEntryArrayBytes)
            out.Add("entries_crc", Severity::Error,
                    FillText("分区表（%1）大于 64 MiB，不予读取，无法计算CRC32", {layout}), TooManyEntriesRemedy);
        else
            out.Add("entries_crc", Severity::Error, FillText("分区表（%1）超出文件，无法计算CRC32", {layout}),
                    ArrayMissingRemedy);
    } else if (!h.entriesCrc.ok()) {
        out.Add("entries_crc", Severity::Error,
                FillText("分区表CRC32不符：存储 %1，计算 %2", {Crc32Text(h.entriesCrc.stored), Crc32Text(*h.entriesCrc.computed)}),
                EntriesCrcRemedy);
    }
    // Separate from the comparison above, because a checksum can match while entries beyond
    // examinedEntries went unchecked. Without a computed checksum the array has already been
    // reported.
    if (h.entriesCrc.computed && h.examinedEntries < h.entryCount)
        out.Add("too_many_entries", Severity::Error,
                FillText("分区表有 %1 项，只检查了前 %2 项：真实的分区表不会这么大",
                         {Num(std::uint64_t{h.entryCount}), Num(std::uint64_t{h.examinedEntries})}),
                TooManyEntriesRemedy);
}

// e must point to a full standard entry; CompareGpt ensures this by requiring an entry size of at
// least EntrySize.
std::string EntryText(const std::uint8_t* e) {
    Guid type;
    std::copy_n(e + PartitionTypeGUIDField, GuidSize, type.begin());
    // An all-zero type GUID marks an unused entry, so leftover bytes in its other fields are not
    // shown.
    if (IsZero(type)) return "空";
    return "LBA " + LbaText(static_cast<std::int64_t>(Load64(e + StartingLBAField))) + "–" +
           LbaText(static_cast<std::int64_t>(Load64(e + EndingLBAField))) + "“" + PartitionNameText(e + PartitionNameField) + "”";
}

}  // namespace

std::vector<GptProblem> CheckProtectiveMbr(std::span<const std::uint8_t> lba0) {
    Problems out(GptCopy::Primary);
    constexpr std::size_t SignatureField = 510;
    // The size test must come first, as lba0 may be short or empty. It also covers the loop below,
    // since the four 16-byte records end where the signature starts.
    if (lba0.size() < SignatureField + 2 || lba0[SignatureField] != 0x55 || lba0[SignatureField + 1] != 0xAA) {
        out.Add("protective_mbr", Severity::Error, "LBA 0 没有保护性MBR（没有 55 AA 引导签名）：系统不会去找GPT，看不到任何分区",
                ProtectiveMbrRemedy);
        return out.Finish();
    }
    bool protective = false;
    // One protective record in any of the four slots is enough; other partition types beside it
    // are not reported.
    for (std::size_t record = 0; record < 4; ++record)
        protective = protective || lba0[MbrPartitionOffset + record * 16 + MbrTypeField] == ProtectiveMbrType;
    if (!protective)
        out.Add("protective_mbr", Severity::Error,
                "LBA 0 的MBR里没有类型为 0xEE 的保护分区：系统会把磁盘当作MBR磁盘，看不到GPT里的分区", ProtectiveMbrRemedy);
    return out.Finish();
}

// Whatever is not Error reads as a warning, here and in SeverityText, so a further severity would
// need a case in both.
const char* SeverityCode(Severity severity) { return severity == Severity::Error ? "error" : "warning"; }

const char* SeverityText(Severity severity) { return severity == Severity::Error ? "错误" : "警告"; }

std::vector<GptProblem> CheckGptHeader(const GptHeader& h, const GptPlace& place) {
    Problems out(place.copy);
    const bool primary = place.copy == GptCopy::Primary;
    // Without the signature the other fields cannot be taken for a header's, so checking stops
    // here. The erased-signature case is told apart because its entries can be written back as
    // they are.
    if (!h.signatureOk) {
        if (OnlySignatureErased(h, place.lba))
            out.Add("header_signature", Severity::Error, "表头签名不是“EFI PART”：只有签名被擦除（例如 wipefs），表头其余部分和分区表都完好",
                    "用 gptmend-cli recover 照原样写回这份分区表的全部分区项");
        else
            out.Add("header_signature", Severity::Error, "表头签名不是“EFI PART”",
                    primary ? ForeignPrimaryRemedy : ForeignBackupRemedy);
        return out.Finish();
    }
    // The header checksum covers headerSize bytes, so with an impossible size neither it nor the
    // later checks would say anything useful.
    if (!h.headerSizeOk) {
        out.Add("header_size", Severity::Error,
                FillText("表头大小 %1 不在 92 到 %2 之间", {Num(std::uint64_t{h.headerSize}), Num(std::uint64_t{place.sectorSize})}),
                primary ? ForeignPrimaryRemedy : ForeignBackupRemedy);
        return out.Finish();
    }
    // A mismatch does not end the check: the field tests that follow can show which value was
    // damaged.
    if (!h.headerCrc.ok())
        out.Add("header_crc", Severity::Error,
                FillText("表头CRC32不符：存储 %1，计算 %2", {Crc32Text(h.headerCrc.stored), Crc32Text(*h.headerCrc.computed)}),
                HeaderCrcRemedy);
    CheckPositions(h, place, out);
    CheckUsableRange(h, place, out);
    CheckArray(h, place, out);
    return out.Finish();
}

std::vector<GptProblem> CheckGptEntries(const GptHeader& h, const std::vector<std::uint8_t>& entries,
                                        const GptPlace& place) {
    Problems out(place.copy);
    // An empty result here does not mean good entries. The header's fault is reported by
    // CheckGptHeader, which CheckGpt runs first.
    if (!IsGptHeader(h)) return out.Finish();
    const auto parts = ListPartitions(h, entries);
    // One partition can be listed under several codes, for example both reversed and outside the
    // usable range.
    for (const auto& p : parts) {
        if (p.firstLba > p.lastLba)
            out.AddListed("first_after_last", Severity::Error,
                          [&] {
                              return FillText("分区 %1 的起始LBA %2 大于结束LBA %3",
                                              {PartNo(p.index), Num(p.firstLba), Num(p.lastLba)});
                          },
                          FirstAfterLastRemedy);
        // LBAs are signed here, so stored values from 2^63 up appear negative. The sign is tested
        // before the casts: a start of -1 would become the largest unsigned value and no longer
        // count as below firstUsableLba.
        const bool outside = p.firstLba < 0 || p.lastLba < 0 || static_cast<std::uint64_t>(p.firstLba) < h.firstUsableLba ||
                             static_cast<std::uint64_t>(p.lastLba) > h.lastUsableLba;
        if (outside)
            out.AddListed("outside_usable", Severity::Error,
                          [&] {
                              return FillText("分区 %1（LBA %2–%3）超出可用范围 %4–%5",
                                              {PartNo(p.index), Num(p.firstLba), Num(p.lastLba), Num(h.firstUsableLba),
                                               Num(h.lastUsableLba)});
                          },
                          OutsideUsableRemedy);
        if (IsZero(p.uniqueGuid))
            out.AddListed("zero_unique_guid", Severity::Warning,
                          [&] { return FillText("分区 %1 的唯一GUID为全零", {PartNo(p.index)}); }, ZeroGuidRemedy);
    }

    // Sorted by first LBA, a partition overlaps an earlier one exactly when it starts at or before the
    // furthest end seen so far; each overlapping partition is named once, with the one it runs into.
    std::vector<const GptPartition*> sorted;
    // Reversed ranges are left out; they are already reported, and an end before the start has no
    // extent to compare. The pointers refer into parts, which must stay unchanged while they are
    // used.
    for (const auto& p : parts)
        if (p.firstLba <= p.lastLba) sorted.push_back(&p);
    // The index breaks ties, because std::sort does not keep equal elements in order and the
    // messages should not vary.
    std::sort(sorted.begin(), sorted.end(), [](const GptPartition* a, const GptPartition* b) {
        return a->firstLba != b->firstLba ? a->firstLba < b->firstLba : a->index < b->index;
    });
    // Comparing neighbours would not be enough: with 100–900, 200–300 and 400–500, the third is
    // clear of the second but lies inside the first, which is still the furthest.
    const GptPartition* furthest = nullptr;
    for (const GptPartition* p : sorted) {
        if (furthest && p->firstLba <= furthest->lastLba)
            out.AddListed("overlap", Severity::Error,
                          [&] {
                              // The lower partition number is named first, whichever of the two
                              // starts earlier on the disk.
                              return FillText("分区 %1 与分区 %2 重叠", {PartNo(std::min(furthest->index, p->index)),
                                                                         PartNo(std::max(furthest->index, p->index))});
                          },
                          OverlapRemedy);
        // Updated after the test, or a partition would be found to overlap itself. On equal ends
        // the earlier one stays.
        if (!furthest || p->lastLba > furthest->lastLba) furthest = p;
    }

    std::vector<const GptPartition*> byGuid;
    // Zero GUIDs have their own warning and would otherwise all be duplicates of one another.
    for (const auto& p : parts)
        if (!IsZero(p.uniqueGuid)) byGuid.push_back(&p);
    // Sorting puts equal GUIDs side by side, so one pass finds them without comparing every pair.
    std::sort(byGuid.begin(), byGuid.end(), [](const GptPartition* a, const GptPartition* b) {
        return a->uniqueGuid != b->uniqueGuid ? a->uniqueGuid < b->uniqueGuid : a->index < b->index;
    });
    // first marks the start of a run of equal GUIDs, and each later member is paired with it
    // alone: partitions 1, 4 and 9 with one GUID give 1–4 and 1–9, not 4–9. With fewer than two
    // entries the loop does not run.
    for (std::size_t i = 1, first = 0; i < byGuid.size(); ++i) {
        if (byGuid[i]->uniqueGuid != byGuid[first]->uniqueGuid) {
            first = i;
            continue;
        }
        out.AddListed("duplicate_unique_guid", Severity::Error,
                      [&] {
                          return FillText("分区 %1 与分区 %2 的唯一GUID相同",
                                          {PartNo(byGuid[first]->index), PartNo(byGuid[i]->index)});
                      },
                      DuplicateGuidRemedy);
    }
    return out.Finish();
}

std::vector<GptProblem> CheckGpt(const GptHeader& h, const std::vector<std::uint8_t>& entries, const GptPlace& place) {
    auto problems = CheckGptHeader(h, place);
    auto more = CheckGptEntries(h, entries, place);
    problems.insert(problems.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return problems;
}

std::vector<GptProblem> CompareGpt(const GptHeader& primary, const std::vector<std::uint8_t>& primaryEntries,
                                   const GptHeader& backup, const std::vector<std::uint8_t>& backupEntries) {
    // The problems belong to the backup, but the prefix is off because these messages already name
    // both copies.
    Problems out(GptCopy::Backup, false);
    if (!IsGptHeader(primary) || !IsGptHeader(backup)) return out.Finish();
    // Compares the formatted texts, so a difference is reported exactly when the reader can see it
    // in the message.
    const auto differs = [&out](const char* what, const std::string& mine, const std::string& other) {
        if (mine != other)
            out.Add("backup_mismatch", Severity::Error,
                    FillText("备份表头的 %1 为 %2，主表头为 %3", {what, mine, other}), MismatchRemedy);
    };
    // The position fields mirror each other.
    if (backup.myLba != primary.alternateLba)
        out.Add("backup_mismatch", Severity::Error,
                FillText("备份表头的 MyLBA 为 %1，主表头的 AlternateLBA 为 %2", {Num(backup.myLba), Num(primary.alternateLba)}),
                MismatchRemedy);
    if (backup.alternateLba != primary.myLba)
        out.Add("backup_mismatch", Severity::Error,
                FillText("备份表头的 AlternateLBA 为 %1，主表头的 MyLBA 为 %2", {Num(backup.alternateLba), Num(primary.myLba)}),
                MismatchRemedy);
    differs("Revision", Num(std::uint64_t{backup.revision}), Num(std::uint64_t{primary.revision}));
    differs("HeaderSize", Num(std::uint64_t{backup.headerSize}), Num(std::uint64_t{primary.headerSize}));
    differs("FirstUsableLBA", Num(backup.firstUsableLba), Num(primary.firstUsableLba));
    differs("LastUsableLBA", Num(backup.lastUsableLba), Num(primary.lastUsableLba));
    differs("DiskGUID", GuidText(backup.diskGuid), GuidText(primary.diskGuid));
    differs("NumberOfPartitionEntries", Num(std::uint64_t{backup.entryCount}), Num(std::uint64_t{primary.entryCount}));
    differs("SizeOfPartitionEntry", Num(std::uint64_t{backup.entrySize}), Num(std::uint64_t{primary.entrySize}));
    // Compares the checksums the two headers store; the arrays' actual contents are compared
    // below.
    differs("PartitionEntryArrayCRC32", Crc32Text(backup.entriesCrc.stored), Crc32Text(primary.entriesCrc.stored));

    // Entry by entry, where both arrays were read with the same entry size.
    bool entryDiffers = false;
    // With unequal entry sizes the offsets would not line up, and that difference is already
    // reported. The lower bound rules out a division by zero and gives EntryText enough bytes to
    // read.
    if (backup.entrySize == primary.entrySize && primary.entrySize >= EntrySize) {
        const std::uint64_t size = primary.entrySize;
        // Whole entries present in both: 16384 and 8192 bytes at 128 each give 64. What the longer
        // array has beyond that is left to the checksum test at the end.
        const std::uint64_t common = std::min(primaryEntries.size(), backupEntries.size()) / size;
        for (std::uint64_t i = 0; i < common; ++i) {
            const std::uint8_t* p = primaryEntries.data() + i * size;
            const std::uint8_t* b = backupEntries.data() + i * size;
            // Compares all bytes of the entry, including fields that EntryText does not print, so
            // a listed problem may show the same text for both copies.
            if (std::equal(p, p + size, b)) continue;
            entryDiffers = true;
            // The limit counts differing entries only; header fields reported through Add() under
            // the same code do not use it up.
            out.AddListed("backup_mismatch", Severity::Error,
                          [&] {
                              return FillText("分区项 %1 在两份分区表中不同：主分区表为 %2，备份为 %3",
                                              {Num(i + 1), EntryText(p), EntryText(b)});
                          },
                          MismatchRemedy);
        }
    }
    // Catches differences the loop could not reach, such as in entries that were not kept or when
    // the entry sizes differ. It is skipped once an entry was named, as it would add nothing.
    if (!entryDiffers && primary.entriesCrc.computed && backup.entriesCrc.computed &&
        *primary.entriesCrc.computed != *backup.entriesCrc.computed)
        out.Add("backup_mismatch", Severity::Error, "备份分区表的内容与主分区表不同", MismatchRemedy);
    return out.Finish();
}

}  // namespace gptmend
