#pragma once
// The one check of a GPT, shared by verify and the steps that write a table: one header as it was
// read at a given LBA, its entry array, and what is known of the disk (its size in sectors, unknown
// for a dump of its first sectors, and its logical sector size). Each problem found has a stable code,
// a severity, a message and a one-line remedy, both in Chinese. The check reads nothing itself and is
// bounded whatever the header claims: entries past MaxExaminedEntries are not examined (a problem
// says so), overlaps and duplicates are found by sorting, and each partition-level code lists at most
// MaxListedPerCode problems before one line that counts the rest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gptmend {

struct GptHeader;
struct GptPartition;

enum class Severity {
    Error,    // firmware or an operating system would reject the table, or data is at risk
    Warning,  // the table works, but something is unusual or should be mended
};

// Which of the two headers a problem was found in. What differs between them counts as the backup's.
enum class GptCopy { Primary, Backup };

struct GptProblem {
    std::string code;  // stable: header_signature, header_size, header_crc, my_lba, alternate_lba,
                       // usable_range, entries_range, entries_crc, entry_layout, too_many_entries,
                       // first_after_last, outside_usable, overlap, duplicate_unique_guid,
                       // zero_unique_guid, backup_mismatch, protective_mbr
    Severity severity = Severity::Error;
    std::string message;  // what is wrong, in Chinese
    std::string remedy;   // what to do about it, one line in Chinese
    GptCopy copy = GptCopy::Primary;
};

// Where a header was read and what is known of the disk around it.
struct GptPlace {
    GptCopy copy = GptCopy::Primary;
    std::uint64_t lba = 1;          // where the header was read
    std::uint32_t sectorSize = 512;  // the disk's logical sector size: 512 or 4096
    std::optional<std::uint64_t> diskSectors;  // nothing for a dump of the disk's first sectors
};

// A real table has 128 entries (GPT fdisk can make a few hundred); gptmend examines at most this many. The entry bytes kept by the
// reader stop here too, so that a header claiming half a million entries costs no more than this.
inline constexpr std::uint32_t MaxExaminedEntries = 4096;
// The most problems of one partition-level code that are listed one by one.
inline constexpr std::size_t MaxListedPerCode = 10;

// Checks the header's own fields: signature, size, checksum, MyLBA, AlternateLBA, the usable range
// (within the disk, clear of both headers and of this copy's entry array), the entry array's place,
// size and checksum. A header whose signature or size is wrong is no GPT header: nothing else is
// checked then.
std::vector<GptProblem> CheckGptHeader(const GptHeader& h, const GptPlace& place);

// Checks the used entries of entries (the array as the reader kept it, h.examinedEntries entries):
// each within the usable range and in order, no two overlapping, unique GUIDs distinct and not zero.
// Examines nothing when the header is no GPT header.
std::vector<GptProblem> CheckGptEntries(const GptHeader& h, const std::vector<std::uint8_t>& entries,
                                        const GptPlace& place);

// Both of the above: every problem of one header and its array.
std::vector<GptProblem> CheckGpt(const GptHeader& h, const std::vector<std::uint8_t>& entries, const GptPlace& place);

// Every difference between a primary header and its backup, which mirror each other: the position
// fields swapped, every other field and the entry array the same. One backup_mismatch problem per
// field, and per entry that differs (bounded like the partition checks). Nothing when either is no
// GPT header (its own check says why).
std::vector<GptProblem> CompareGpt(const GptHeader& primary, const std::vector<std::uint8_t>& primaryEntries,
                                   const GptHeader& backup, const std::vector<std::uint8_t>& backupEntries);

// Checks LBA 0 (its first 512 bytes, whatever the sector size) for the protective MBR that makes
// firmware and operating systems look for a GPT: the boot signature 55 AA and a partition record of
// type 0xEE. Without either, Linux and Windows see no partitions however sound the GPT is.
std::vector<GptProblem> CheckProtectiveMbr(std::span<const std::uint8_t> lba0);

// "error" or "warning", as the JSON report writes a severity.
const char* SeverityCode(Severity severity);

// "错误" or "警告".
const char* SeverityText(Severity severity);

}  // namespace gptmend
