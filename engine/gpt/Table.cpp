/*
 * Turns a table model into the sectors of a GPT, and checks the model beforehand. CheckTable lists
 * problems and changes nothing; WriteGpt does not check again, so a caller runs them in that
 * order. WriteGpt encodes the entries once and places that array and its checksum in both head and
 * tail, while each header is filled and checksummed on its own. The text helpers supply parts of
 * the model: names from UTF-8, GUIDs from text, and the boot bytes kept from the old LBA 0.
 */
#include "gpt/Table.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "gpt/Checksum.h"

namespace gptmend {

namespace {

constexpr std::uint32_t GptRevision = 0x00010000;  // 1.0
constexpr std::uint32_t GptHeaderBytes = 92;
constexpr std::size_t MbrSignatureField = 510;  // 0x55 0xAA

// Widened before the addition: index 0xFFFFFFFF shows as 4294967296, where 32-bit arithmetic would
// show 0.
std::string PartNo(const GptEntry& e) { return std::to_string(std::uint64_t{e.index} + 1); }

// Decodes one UTF-8 sequence at text[i], moving i past it; U+FFFD for bytes that are no valid
// sequence (each such byte on its own).
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // 0x80 to 0xBF only continue a sequence, and 0xC0, 0xC1 and 0xF5 upwards can't begin a valid
    // one, so they all get length 0.
    const int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0) {
        ++i;
        return 0xFFFD;
    }
    // The shift leaves the lead's payload bits, four for length 3. E2 82 AC gives 0x2, then 0x82,
    // then 0x20AC.
    char32_t c = lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        // A sequence cut short is one U+FFFD, up to the byte that cuts it.
        if (i + static_cast<std::size_t>(k) >= text.size() || (byte(i + static_cast<std::size_t>(k)) & 0xC0) != 0x80) {
            i += static_cast<std::size_t>(k);
            return 0xFFFD;
        }
        c = c << 6 | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
    }
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    // i moves one byte only, so the continuation bytes are then decoded as leads: ED A0 80, a
    // surrogate, becomes three U+FFFD.
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(length);
    return c;
}

void WriteEntry(std::uint8_t* e, const GptEntry& entry) {
    std::copy(entry.typeGuid.begin(), entry.typeGuid.end(), e + PartitionTypeGUIDField);
    std::copy(entry.uniqueGuid.begin(), entry.uniqueGuid.end(), e + UniquePartitionGUIDField);
    Store64(e + StartingLBAField, static_cast<std::uint64_t>(entry.firstLba));
    Store64(e + EndingLBAField, static_cast<std::uint64_t>(entry.lastLba));
    Store64(e + AttributesField, entry.attributes);
    std::copy(entry.name.begin(), entry.name.end(), e + PartitionNameField);
}

// Fills a header sector; the checksum is taken over its first 92 bytes with the field zero.
void WriteHeader(std::uint8_t* h, const GptTable& table, std::uint64_t myLba, std::uint64_t alternateLba,
                 std::uint64_t entriesLba, std::uint32_t arrayCrc) {
    const GptGeometry& g = table.geometry;
    std::memcpy(h + SignatureField, "EFI PART", 8);
    Store32(h + RevisionField, GptRevision);
    Store32(h + HeaderSizeField, GptHeaderBytes);
    Store64(h + MyLbaField, myLba);
    Store64(h + AlternateLbaField, alternateLba);
    Store64(h + FirstUsableLbaField, g.FirstUsable());
    Store64(h + LastUsableLbaField, g.LastUsable());
    std::copy(table.diskGuid.begin(), table.diskGuid.end(), h + DiskGuidField);
    Store64(h + EntriesLbaField, entriesLba);
    Store32(h + EntryCountField, EntryCount);
    Store32(h + EntrySizeField, EntrySize);
    Store32(h + PartitionEntryArrayCRC32Field, arrayCrc);
    // The checksum covers its own field as zero, so every other field must be stored before this
    // point.
    Store32(h + HeaderCRC32Field, 0);
    Store32(h + HeaderCRC32Field, CalcCRC32({h, GptHeaderBytes}));
}

// A protective MBR: the kept boot code and disk signature, one partition of type 0xEE from LBA 1
// over the whole disk (as much of it as 32 bits can count), CHS fields as for a disk too large for
// them.
void WriteProtectiveMbr(std::uint8_t* mbr, const GptTable& table) {
    // The partition records not written here stay zero because WriteGpt passes a zeroed sector.
    std::copy(table.mbrKeep.begin(), table.mbrKeep.end(), mbr);
    std::uint8_t* p = mbr + MbrPartitionOffset;
    const std::uint8_t record[8] = {0x00, 0x00, 0x02, 0x00, ProtectiveMbrType, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(record), std::end(record), p);
    Store32(p + MbrFirstLbaField, 1);
    // LBA 0 lies outside the partition, so a disk of 1000 sectors gives 999; larger counts than 32
    // bits hold are capped at 0xFFFFFFFF.
    Store32(p + MbrSectorsField,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(table.geometry.diskSectors - 1, 0xFFFFFFFFu)));
    mbr[MbrSignatureField] = 0x55;
    mbr[MbrSignatureField + 1] = 0xAA;
}

}  // namespace

EntryName EntryNameFromText(std::string_view text) {
    EntryName name{};
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = NextCodePoint(text, i);
        if (c >= 0x10000) {
            // Stops instead of skipping, so no later, shorter character slips in after the cut.
            if (units + 2 > PartitionNameUnits) break;
            const char32_t v = c - 0x10000;
            // U+1F600 gives v = 0xF600, stored as 0xD83D and 0xDE00.
            Store16(name.data() + 2 * units++, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            Store16(name.data() + 2 * units++, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            if (units + 1 > PartitionNameUnits) break;
            Store16(name.data() + 2 * units++, static_cast<std::uint16_t>(c));
        }
    }
    return name;
}

std::array<std::uint8_t, MbrBootCodeBytes + 4> MbrKeep(const std::uint8_t* lba0) {
    std::array<std::uint8_t, MbrBootCodeBytes + 4> keep{};
    // lba0 must hold at least 512 bytes, as the signature is read at offsets 510 and 511.
    if (lba0[MbrSignatureField] == 0x55 && lba0[MbrSignatureField + 1] == 0xAA) std::copy_n(lba0, keep.size(), keep.begin());
    return keep;
}

GptSectors WriteGpt(const GptTable& table) {
    const GptGeometry& g = table.geometry;
    const std::size_t ss = g.sectorSize;
    GptSectors out;
    out.head.assign(g.HeadSectors() * ss, 0);
    out.tailLba = g.BackupArrayLba();
    out.tail.assign(g.TailSectors() * ss, 0);

    std::vector<std::uint8_t> array(EntryArraySize, 0);
    // Each entry goes to the slot of its index, whatever its order in the vector. An index of 128
    // or more would write past the array, and a repeated one would overwrite the earlier entry;
    // CheckTable reports both.
    for (const GptEntry& e : table.entries) WriteEntry(array.data() + std::size_t{e.index} * EntrySize, e);
    const std::uint32_t arrayCrc = CalcCRC32(array);

    WriteProtectiveMbr(out.head.data(), table);
    WriteHeader(out.head.data() + ss, table, 1, g.LastLba(), 2, arrayCrc);
    std::copy(array.begin(), array.end(), out.head.begin() + static_cast<std::ptrdiff_t>(2 * ss));

    std::copy(array.begin(), array.end(), out.tail.begin());
    // In the tail the header follows the array, 16384 bytes in for either sector size (32 × 512 or
    // 4 × 4096). Its own and alternate LBAs are the primary's swapped.
    WriteHeader(out.tail.data() + g.ArraySectors() * ss, table, g.LastLba(), 1, g.BackupArrayLba(), arrayCrc);
    return out;
}

std::vector<TableProblem> CheckTable(const GptTable& table) {
    std::vector<TableProblem> problems;
    const GptGeometry& g = table.geometry;
    if (g.sectorSize != 512 && g.sectorSize != 4096) {
        problems.push_back({"sector_size", "磁盘的逻辑扇区大小为 " + Num(std::uint64_t{g.sectorSize}) +
                                               " 字节，只支持 512 和 4096 字节"});
        return problems;
    }
    // Must come before the usable range is computed: with too few sectors the unsigned
    // subtractions in GptGeometry could wrap. The least is 68 sectors of 512 bytes (34 + 1 + 33)
    // or 12 of 4096.
    if (!g.Fits()) {
        problems.push_back({"disk_too_small", "磁盘只有 " + Num(g.diskSectors) + " 个扇区，GPT至少需要 " +
                                                  Num(g.HeadSectors() + 1 + g.TailSectors()) + " 个"});
        return problems;
    }
    if (table.entries.size() > EntryCount) {
        problems.push_back({"too_many_entries", "分区有 " + Num(std::uint64_t{table.entries.size()}) + " 个，GPT最多容纳 128 个"});
        return problems;
    }
    const auto firstUsable = static_cast<std::int64_t>(g.FirstUsable());
    const auto lastUsable = static_cast<std::int64_t>(g.LastUsable());
    std::set<std::uint32_t> indexes;
    std::set<Guid> uniques;
    for (const GptEntry& e : table.entries) {
        if (e.index >= EntryCount || !indexes.insert(e.index).second)
            problems.push_back({"entry_index", "分区编号 " + PartNo(e) + " 不在 1–128 之间或重复"});
        if (IsZero(e.typeGuid)) problems.push_back({"zero_type_guid", "分区 " + PartNo(e) + " 的类型GUID为全零"});
        // Zero GUIDs stay out of the set, so two of them are reported as zero and not as
        // duplicates.
        if (IsZero(e.uniqueGuid))
            problems.push_back({"zero_unique_guid", "分区 " + PartNo(e) + " 的唯一GUID为全零"});
        else if (!uniques.insert(e.uniqueGuid).second)
            problems.push_back({"duplicate_unique_guid", "分区 " + PartNo(e) + " 的唯一GUID与另一个分区相同"});
        // LBAs are signed here, so a stored value of 2^63 or more is negative. As a last LBA
        // beside an ordinary first it counts as reversed. A reversed entry is not tested against
        // the usable range.
        if (e.firstLba > e.lastLba)
            problems.push_back({"first_after_last", "分区 " + PartNo(e) + " 的起始LBA " + Num(e.firstLba) +
                                                        " 大于结束LBA " + Num(e.lastLba)});
        else if (e.firstLba < firstUsable || e.lastLba > lastUsable)
            problems.push_back({"outside_usable", "分区 " + PartNo(e) + "（LBA " + Num(e.firstLba) + "–" +
                                                      Num(e.lastLba) + "）超出磁盘的可用范围 " + Num(firstUsable) +
                                                      "–" + Num(lastUsable)});
    }
    // Sorted by first LBA, an entry overlaps an earlier one exactly when it starts at or before the
    // furthest end seen so far.
    std::vector<const GptEntry*> sorted;
    // Reversed entries have no extent to compare; those outside the usable range still take part.
    for (const GptEntry& e : table.entries)
        if (e.firstLba <= e.lastLba) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const GptEntry* a, const GptEntry* b) { return a->firstLba < b->firstLba; });
    const GptEntry* furthest = nullptr;
    for (const GptEntry* e : sorted) {
        if (furthest && e->firstLba <= furthest->lastLba)
            problems.push_back({"overlap", "分区 " + PartNo(*furthest) + " 与分区 " + PartNo(*e) + " 重叠"});
        // Keeping the furthest end stops a short entry inside a long one from hiding later
        // overlaps. With 100–200, 110–300 and 150–160, the second is reported against the first
        // and the third against the second; the first and third are not listed as a pair.
        if (!furthest || e->lastLba > furthest->lastLba) furthest = e;
    }
    return problems;
}

std::optional<Guid> GuidFromText(std::string_view text) {
    // The exact length keeps text[i] in range and, less four hyphens, leaves 32 digits for the 16
    // bytes of big.
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> big{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int value = 0;
        for (int n = 0; n < 2; ++n, ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0 || i == 8 || i == 13 || i == 18 || i == 23) return std::nullopt;
            value = value << 4 | digit;
        }
        big[k++] = static_cast<std::uint8_t>(value);
    }
    // The first three groups are stored little-endian, the rest in text order: 00112233-4455-6677
    // becomes 33 22 11 00 55 44 77 66.
    return Guid{big[3], big[2], big[1], big[0], big[5], big[4], big[7], big[6],
                big[8], big[9], big[10], big[11], big[12], big[13], big[14], big[15]};
}

}  // namespace gptmend
