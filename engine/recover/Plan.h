#pragma once
// The plan: what was found on a disk (surviving tables, filesystems, containers) merged into the one
// table to write, every decision a line of its log. And the plan file: the JSON that `find --json`
// prints, possibly edited by hand, read back into rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recover/Find.h"
#include "gpt/Table.h"

namespace gptmend {

// One row of a plan: the entry to write and what it came from.
struct PlanRow {
    GptEntry entry;
    std::string source;  // as in FoundPartition: "primary_gpt", "backup_gpt", "filesystem", ...
    std::string type;    // the filesystem's or the table type's name, for people
    std::string label;
};

enum class PlanOutcome {
    Ready,    // a table to write
    Nothing,  // no row to write
    Refused,  // rows that can't make a table (problems say why)
};

struct Plan {
    PlanOutcome outcome = PlanOutcome::Nothing;
    GptTable table;                      // entries in the rows' order
    std::vector<PlanRow> rows;           // by partition number
    std::vector<std::string> log;        // one line per decision, for people (Chinese)
    std::vector<TableProblem> problems;  // why the table can't be written (outcome Refused)
};

// What the plan needs to know of the disk besides the rows: its geometry, and what survives of the
// old table (its disk GUID). The old LBA 0's boot code and disk signature are the write's to keep.
struct PlanDisk {
    GptGeometry geometry;
    std::optional<Guid> diskGuid;  // from a surviving header; else a new one is made
};

// Merges found rows into a table. Rows from a surviving table come first and keep their entry index;
// a filesystem row that overlaps a table row or an earlier row is dropped; filesystem rows take the
// first free entries in disk order, each as the search proposed it (a FAT's partition already reaches
// past its volume's own end where the search found it did), so that a plan file of those rows makes
// the same table. The plan is refused, each row
// named, where writing it would overwrite found data or lose a table's row: a filesystem at LBA 0 (a
// disk without a partition table), a found filesystem that reaches into the sectors of the primary or
// backup GPT or past the disk's end, a table's row that does not fit this disk.
Plan MakePlan(const std::vector<FoundPartition>& found, const PlanDisk& disk);

// Which of the intact tables that disagree a recovery takes whole, by the place of its header:
// the primary at LBA 1; the backup at the disk's last LBA (where that holds none, the one where the
// primary's AlternateLBA points); or the copy at a given LBA ("lba:N").
struct TableChoice {
    enum class Place { Primary, Backup, Lba };
    Place place = Place::Primary;
    std::uint64_t lba = 0;  // Place::Lba
    bool operator==(const TableChoice&) const = default;
};
inline constexpr TableChoice PrimaryTable{TableChoice::Place::Primary, 0};
inline constexpr TableChoice BackupTable{TableChoice::Place::Backup, 0};
// "primary", "backup" or "lba:N"; nothing for anything else.
std::optional<TableChoice> ParseTableChoice(const std::string& text);
std::string TableChoiceText(const TableChoice& choice);
// The place (TablePlaceOf) of the table among rows that choice names: 1; for the backup, the last
// place of all (the last LBA, where it holds one, lies after every other); or the LBA named. Nothing
// when rows hold no table there.
std::optional<std::uint64_t> ChosenPlace(const std::vector<FoundPartition>& rows, const TableChoice& choice);
// The choice of the table at place among rows: the primary, the backup (the last place), or lba:N.
TableChoice ChoiceOfPlace(const std::vector<FoundPartition>& rows, std::uint64_t place);

// The plan of a recovery from a search: MakePlan's, except where the search found an intact primary
// and an intact backup that disagree (disagreement, one line per difference, as Tfind reports it).
// Those are never merged: without a choice the plan is refused (a problem "tables_disagree" for each
// difference, no rows); with one, the chosen table's rows are taken whole, every entry as stored, the
// other's are left out, and filesystems fill only the space the chosen table leaves free. Where
// nothing disagrees, a choice changes nothing.
Plan MakeRecoveryPlan(const std::vector<FoundPartition>& found, const std::vector<std::string>& disagreement,
                      std::optional<TableChoice> choice, const PlanDisk& disk);

// Rows with one of the tables that disagree taken whole, for a plan made from rows taken as they are
// (the window's list): the chosen copy's rows stay, the other copies' are left out, and so is any other
// row (a filesystem, a row added by hand) that overlaps a row of the chosen copy, one line in log each.
// Rows that hold no table where choice points (ChosenPlace) come back as they are, with a line in log.
std::vector<FoundPartition> KeepTable(const std::vector<FoundPartition>& rows, TableChoice choice, std::vector<std::string>& log);

// Makes a plan from rows taken as they are (a plan file, or the window's list): entry indexes where
// rows carry them, the first free ones otherwise, in the rows' order; nothing dropped or moved.
Plan PlanFromRows(const std::vector<FoundPartition>& rows, const PlanDisk& disk);

// The most bytes a plan file may hold, and the deepest nesting of its arrays and objects. find's JSON
// nests three deep and takes well under a KiB a row; a text beyond either is no plan, and is refused
// before it is read into memory.
inline constexpr std::size_t MaxPlanFileSize = std::size_t{1} << 20;
inline constexpr int MaxPlanDepth = 16;

// The plan file: find's JSON ({"rows": [...]}, each row with first_lba, last_lba, type_guid,
// unique_guid, name, entry, ...). Returns the rows, or an error naming the line and the column (and
// the row and the field); and the stretches that the search which wrote it could not read, and those
// where it found data that no row claims, so that a write from it is refused as a write after that
// search would be. With quote false the error quotes nothing the text holds (the file is one the user
// who asked may not read: File::Private()).
struct PlanFileRows {
    std::vector<FoundPartition> rows;
    std::vector<LbaRange> unread;
    std::vector<LbaRange> unclaimed;
    std::string error;  // empty when read
};
PlanFileRows ReadPlanFile(const std::string& text, std::uint32_t sectorSize, bool quote = true);

// Returns rows as a plan file, in the form find's JSON has, for another process to read back. find
// gives unread too: the stretches the search could not read ("unread", empty for a whole search, each
// stretch's LBAs as texts), and unclaimed: the stretches that hold data no row covers ("unclaimed", alike).
std::string WritePlanFile(const std::vector<FoundPartition>& rows, const std::vector<LbaRange>* unread = nullptr,
                          const std::vector<LbaRange>* unclaimed = nullptr);

}  // namespace gptmend
