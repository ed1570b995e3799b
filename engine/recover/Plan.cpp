#include "recover/Plan.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "gpt/Verify.h"

namespace gptmend {

namespace {

using Json = nlohmann::json;

bool Overlap(const GptEntry& a, std::int64_t first, std::int64_t last) { return a.firstLba <= last && first <= a.lastLba; }

// What a row is called in the plan's log: its type, and its label where it has one.
std::string What(const FoundPartition& f) { return f.label.empty() ? f.type : f.type + " " + f.label; }

std::string SourceText(const FoundPartition& f) {
    if (f.source == "backup_gpt" && f.tableLba) return "LBA " + Num(*f.tableLba) + " 处的备份GPT";
    return SourceName(f.source);
}

// The GPT's own sectors that [first, last] shares, named for people; empty when it shares none.
std::string GptSectorsIn(std::int64_t first, std::int64_t last, const GptGeometry& g) {
    std::string text;
    const auto head = static_cast<std::int64_t>(g.HeadSectors()) - 1;
    const auto tail = static_cast<std::int64_t>(g.BackupArrayLba());
    if (first <= head)
        text = "LBA " + Num(std::max<std::int64_t>(first, 0)) + "–" + Num(std::min(last, head)) + "（保护性MBR、主GPT表头和分区表）";
    if (last >= tail) {
        if (!text.empty()) text += "和";
        text += "LBA " + Num(std::max(first, tail)) + "–" + Num(std::min(last, static_cast<std::int64_t>(g.LastLba()))) +
                "（备份GPT分区表和表头）";
    }
    return text;
}

// Why a found filesystem can't be written around: it starts at LBA 0, or reaches into the sectors
// that the primary or the backup GPT takes. Writing the table would overwrite its data, so the plan
// refuses rather than leave it out.
std::optional<TableProblem> OverGptSectors(const FoundPartition& f, const GptGeometry& g) {
    const auto lastUsable = static_cast<std::int64_t>(g.LastUsable());
    if (f.firstLba > f.lastLba || (f.firstLba >= static_cast<std::int64_t>(g.FirstUsable()) && f.lastLba <= lastUsable && !f.pastEnd))
        return std::nullopt;
    const auto range = "LBA " + Num(f.firstLba) + "–" + Num(f.lastLba);
    if (f.firstLba == 0)
        return TableProblem{"no_partition_table", "磁盘从 LBA 0 起就是一个" + What(f) + "（" + range +
                                                      "），没有分区表：写入GPT会覆盖它的 " + GptSectorsIn(f.firstLba, f.lastLba, g)};
    std::string why = f.pastEnd ? "按其超级块超出磁盘末尾（LBA " + Num(g.LastLba()) + "）" : "伸入GPT自己的扇区";
    return TableProblem{"gpt_over_data", "来自" + SourceText(f) + "的 " + range + "（" + What(f) + "）" + why + "：写入GPT会覆盖它在 " +
                                             GptSectorsIn(f.firstLba, f.lastLba, g) + " 的数据"};
}

// The entry a row becomes: a table's as stored; a filesystem's with the type the row names, a unique
// GUID (a fresh one where the row has none) and its name.
GptEntry EntryOf(const FoundPartition& f, std::uint32_t index) {
    GptEntry e;
    e.index = index;
    e.typeGuid = IsZero(f.typeGuid) ? types::BasicData : f.typeGuid;
    e.uniqueGuid = IsZero(f.uniqueGuid) ? RandomGuidV4() : f.uniqueGuid;
    e.firstLba = f.firstLba;
    e.lastLba = f.lastLba;
    e.attributes = f.attributes;
    e.name = f.name;
    if (IsZero(f.typeGuid) && std::all_of(f.name.begin(), f.name.end(), [](std::uint8_t b) { return b == 0; }))
        e.name = EntryNameFromText(EntryNameOfType(types::BasicData));
    return e;
}

PlanRow RowOf(const FoundPartition& f, const GptEntry& e) { return {e, f.source, f.type, f.label}; }

// Ends the plan: the table checked, the rows by partition number.
Plan Finish(Plan plan, const PlanDisk& disk) {
    plan.table.geometry = disk.geometry;
    plan.table.diskGuid = disk.diskGuid ? *disk.diskGuid : RandomGuidV4();
    std::sort(plan.rows.begin(), plan.rows.end(), [](const PlanRow& a, const PlanRow& b) { return a.entry.index < b.entry.index; });
    plan.table.entries.clear();
    for (const PlanRow& r : plan.rows) plan.table.entries.push_back(r.entry);
    plan.problems = CheckTable(plan.table);
    plan.outcome = !plan.problems.empty() ? PlanOutcome::Refused : plan.rows.empty() ? PlanOutcome::Nothing : PlanOutcome::Ready;
    return plan;
}

}  // namespace

Plan MakePlan(const std::vector<FoundPartition>& found, const PlanDisk& disk) {
    Plan plan;
    const GptGeometry& g = disk.geometry;
    const auto lastUsable = static_cast<std::int64_t>(g.LastUsable());
    std::vector<GptEntry> taken;
    std::set<std::uint32_t> indexes;
    std::vector<TableProblem> refusals;
    const auto overlapping = [&](std::int64_t first, std::int64_t last) -> const GptEntry* {
        for (const GptEntry& e : taken)
            if (Overlap(e, first, last)) return &e;
        return nullptr;
    };
    const auto accept = [&](const FoundPartition& f, const GptEntry& e) {
        taken.push_back(e);
        indexes.insert(e.index);
        plan.rows.push_back(RowOf(f, e));
    };

    // A surviving table's rows first: their numbers are what fstab and /dev/sdX3 refer to.
    for (const FoundPartition& f : found) {
        if (!f.entryIndex) continue;
        const auto range = "LBA " + Num(f.firstLba) + "–" + Num(f.lastLba);
        if (f.firstLba > f.lastLba || f.firstLba < 0) {
            plan.log.push_back("不采用" + SourceText(f) + "的 " + range + "：起始LBA大于结束LBA");
            continue;
        }
        // A row of a table from a larger disk does not fit this one: that table can't be written here
        // as it is, and leaving the row out would lose its partition without a word.
        if (f.pastEnd || f.firstLba < static_cast<std::int64_t>(g.FirstUsable()) || f.lastLba > lastUsable) {
            refusals.push_back({"past_end", SourceText(f) + "的分区 " + Num(std::uint64_t{*f.entryIndex + 1}) + "（" + range + "，" +
                                                What(f) + "）超出本磁盘的可用范围 " + Num(g.FirstUsable()) + "–" +
                                                Num(lastUsable) + "：这份分区表可能来自更大的磁盘"});
            continue;
        }
        if (indexes.count(*f.entryIndex)) {
            plan.log.push_back("不采用" + SourceText(f) + "的 " + range + "（" + What(f) + "）：分区编号 " +
                               Num(std::uint64_t{*f.entryIndex + 1}) + " 已由另一份分区表的分区占用");
            continue;
        }
        if (const GptEntry* other = overlapping(f.firstLba, f.lastLba)) {
            plan.log.push_back("不采用" + SourceText(f) + "的 " + range + "（" + What(f) + "）：与分区 " +
                               Num(std::uint64_t{other->index + 1}) + " 重叠");
            continue;
        }
        const GptEntry e = EntryOf(f, *f.entryIndex);
        accept(f, e);
        plan.log.push_back("分区 " + Num(std::uint64_t{e.index + 1}) + "：" + range + "，" + What(f) + "，来自" + SourceText(f) +
                           "，保留其编号、类型、唯一GUID和名称");
    }

    // Then what the filesystems and containers tell, in disk order, each in the first free entry.
    std::vector<const FoundPartition*> fromFilesystems;
    for (const FoundPartition& f : found)
        if (!f.entryIndex) fromFilesystems.push_back(&f);
    std::stable_sort(fromFilesystems.begin(), fromFilesystems.end(),
                     [](const FoundPartition* a, const FoundPartition* b) { return a->firstLba < b->firstLba; });
    for (std::size_t k = 0; k < fromFilesystems.size(); ++k) {
        const FoundPartition& f = *fromFilesystems[k];
        const auto range = "LBA " + Num(f.firstLba) + "–" + Num(f.lastLba);
        if (auto problem = OverGptSectors(f, g)) {
            refusals.push_back(std::move(*problem));
            continue;
        }
        if (f.firstLba > f.lastLba) {
            plan.log.push_back("不采用 " + range + " 的 " + What(f) + "：起始LBA大于结束LBA");
            continue;
        }
        if (const GptEntry* other = overlapping(f.firstLba, f.lastLba)) {
            plan.log.push_back("不采用 " + range + " 的 " + What(f) + "：与分区 " + Num(std::uint64_t{other->index + 1}) +
                               " 重叠（是同一个分区，或是容器里的文件系统）");
            continue;
        }
        std::uint32_t index = 0;
        while (indexes.count(index)) ++index;
        if (index >= EntryCount) {
            plan.log.push_back("不采用 " + range + " 的 " + What(f) + "：128 个分区项都已用完");
            continue;
        }
        const GptEntry e = EntryOf(f, index);
        accept(f, e);
        plan.log.push_back("分区 " + Num(std::uint64_t{index + 1}) + "：LBA " + Num(e.firstLba) + "–" + Num(e.lastLba) + "，" +
                           What(f) + "，来自" + SourceText(f) + "，类型 " + GuidText(e.typeGuid) + "，新的唯一GUID");
    }
    Plan made = Finish(std::move(plan), disk);
    if (!refusals.empty()) {
        made.problems.insert(made.problems.begin(), refusals.begin(), refusals.end());
        made.outcome = PlanOutcome::Refused;
    }
    return made;
}

std::optional<TableChoice> ParseTableChoice(const std::string& text) {
    if (text == "primary") return PrimaryTable;
    if (text == "backup") return BackupTable;
    if (text.rfind("lba:", 0) == 0) {
        const auto lba = TextToInt64(text.substr(4));
        if (lba && *lba >= 1) return TableChoice{TableChoice::Place::Lba, static_cast<std::uint64_t>(*lba)};
    }
    return std::nullopt;
}

std::string TableChoiceText(const TableChoice& choice) {
    switch (choice.place) {
        case TableChoice::Place::Primary: return "primary";
        case TableChoice::Place::Backup: return "backup";
        case TableChoice::Place::Lba: break;
    }
    return "lba:" + Num(choice.lba);
}

std::optional<std::uint64_t> ChosenPlace(const std::vector<FoundPartition>& rows, const TableChoice& choice) {
    const std::vector<std::uint64_t> places = TablePlaces(rows);
    const auto has = [&places](std::uint64_t place) -> std::optional<std::uint64_t> {
        if (std::find(places.begin(), places.end(), place) == places.end()) return std::nullopt;
        return place;
    };
    switch (choice.place) {
        case TableChoice::Place::Primary: return has(1);
        case TableChoice::Place::Lba: return has(choice.lba);
        case TableChoice::Place::Backup: break;
    }
    // The copy at the last LBA lies after every other; only where it holds none, the one that the
    // primary's AlternateLBA names, which is then the last place left.
    const auto last = std::max_element(places.begin(), places.end());
    if (last == places.end() || *last == 1) return std::nullopt;
    return *last;
}

TableChoice ChoiceOfPlace(const std::vector<FoundPartition>& rows, std::uint64_t place) {
    if (place == 1) return PrimaryTable;
    const std::vector<std::uint64_t> places = TablePlaces(rows);
    if (place == BackupPlace || (!places.empty() && place == places.back())) return BackupTable;
    return {TableChoice::Place::Lba, place};
}

namespace {

// Rows with the table at place taken whole: every other table's rows left out.
std::vector<FoundPartition> OnlyTableAt(const std::vector<FoundPartition>& rows, std::uint64_t place) {
    std::vector<FoundPartition> out;
    for (const FoundPartition& f : rows) {
        const auto at = TablePlaceOf(f);
        if (!at || *at == place) out.push_back(f);
    }
    return out;
}

}  // namespace

Plan MakeRecoveryPlan(const std::vector<FoundPartition>& found, const std::vector<std::string>& disagreement,
                      std::optional<TableChoice> choice, const PlanDisk& disk) {
    if (disagreement.empty()) {
        Plan plan = MakePlan(found, disk);
        if (choice) plan.log.insert(plan.log.begin(), "没有内容不同的几份完好分区表，选择哪一份不改变结果");
        return plan;
    }
    const std::uint64_t lastLba = disk.geometry.LastLba();
    const std::optional<std::uint64_t> place = choice ? ChosenPlace(found, *choice) : std::nullopt;
    if (!place) {
        // Either may be the one that is right: a crash between the two writes leaves the older one
        // in the other copy, and a tool that changed one copy leaves the newer one there.
        Plan plan;
        plan.outcome = PlanOutcome::Refused;
        std::string offered;
        for (const std::uint64_t p : TablePlaces(found))
            offered += (offered.empty() ? "" : "、") + TableName(p, lastLba) + "（--table " + TableChoiceText(ChoiceOfPlace(found, p)) + "）";
        if (choice)
            plan.problems.push_back({"table_choice", "所选的分区表（--table " + TableChoiceText(*choice) + "）不在搜索列出的分区表中：可选的有 " + offered});
        else
            plan.problems.push_back({"tables_disagree", "磁盘上有几份完好但内容不同的分区表，不会合并：请选定一份：" + offered});
        for (const std::string& line : disagreement) plan.problems.push_back({"tables_disagree", line});
        return plan;
    }
    Plan plan = MakePlan(OnlyTableAt(found, *place), disk);
    plan.log.insert(plan.log.begin(), "按选择采用" + TableName(*place, lastLba) + "：其全部分区项照原样写入，其他分区表的分区项不采用；文件系统只补在它的空闲处");
    return plan;
}

std::vector<FoundPartition> KeepTable(const std::vector<FoundPartition>& rows, TableChoice choice, std::vector<std::string>& log) {
    const std::optional<std::uint64_t> place = ChosenPlace(rows, choice);
    if (!place) {
        log.push_back("这些行里没有所选的分区表（" + TableChoiceText(choice) + "）：各行不变");
        return rows;
    }
    std::vector<FoundPartition> out;
    for (const FoundPartition& f : OnlyTableAt(rows, *place)) {
        if (!TablePlaceOf(f)) {
            const auto over = std::find_if(rows.begin(), rows.end(), [&](const FoundPartition& t) {
                return TablePlaceOf(t) == place && t.firstLba <= f.lastLba && f.firstLba <= t.lastLba;
            });
            if (over != rows.end()) {
                log.push_back("“" + f.description + "”（LBA " + Num(f.firstLba) + "–" + Num(f.lastLba) + "）与所选分区表的分区“" +
                              over->description + "”（LBA " + Num(over->firstLba) + "–" + Num(over->lastLba) + "）重叠，不写入");
                continue;
            }
        }
        out.push_back(f);
    }
    return out;
}

Plan PlanFromRows(const std::vector<FoundPartition>& rows, const PlanDisk& disk) {
    Plan plan;
    std::set<std::uint32_t> indexes;
    for (const FoundPartition& f : rows)
        if (f.entryIndex && *f.entryIndex < EntryCount) indexes.insert(*f.entryIndex);
    std::set<std::uint32_t> used;
    std::uint32_t nextFree = 0;
    for (const FoundPartition& f : rows) {
        std::uint32_t index;
        if (f.entryIndex && *f.entryIndex < EntryCount && used.insert(*f.entryIndex).second) {
            index = *f.entryIndex;
        } else {
            while (indexes.count(nextFree) || used.count(nextFree)) ++nextFree;
            index = nextFree;
            used.insert(index);
        }
        plan.rows.push_back(RowOf(f, EntryOf(f, index)));
    }
    return Finish(std::move(plan), disk);
}

namespace {

std::string HexBytes(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The bytes that HexBytes wrote; nothing for any other text.
std::optional<std::string> BytesOfHex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (char c : {hex[i], hex[i + 1]}) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        bytes += static_cast<char>(value);
    }
    return bytes;
}

bool ValidUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

// An iterator over a text for the JSON parser that leaves, wherever a copy of it is moved on, how far
// the parser has read: the parser reports structure, never where in the text it is.
class ReadingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ReadingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
    reference operator*() const { return *at_; }
    ReadingIterator& operator++() {
        *reached_ = ++at_;
        return *this;
    }
    ReadingIterator operator++(int) {
        ReadingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const ReadingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const ReadingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char** reached_;
};

constexpr std::size_t Nowhere = std::string::npos;

// One pass of the parser over a plan file that builds nothing: it checks the syntax and the depth of
// nesting (stopping at the first level too deep, so a hostile file costs no memory), and notes where
// the parts that messages point at begin: the top-level keys and every element of the rows array.
class PlanShape {
public:
    explicit PlanShape(const std::string& text) : text_(text), reached_(text.data()) {}

    // Returns whether the text is JSON within the nesting limit; else errorAt and parserMessage say
    // where and why, and tooDeep whether it was the nesting.
    bool Read() {
        const char* begin = text_.data();
        return Json::sax_parse(ReadingIterator(begin, &reached_), ReadingIterator(begin + text_.size(), &reached_), this);
    }

    std::size_t errorAt = Nowhere;
    bool tooDeep = false;
    std::string parserMessage;
    std::map<std::string, std::size_t> keys;  // top-level key -> where it starts (its opening quote)
    std::vector<std::size_t> rows;            // where each element of the last rows array starts

    // The parser's events.
    bool null() { return Value(); }
    bool boolean(bool) { return Value(); }
    bool number_integer(Json::number_integer_t) { return Value(); }
    bool number_unsigned(Json::number_unsigned_t) { return Value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return Value(); }
    bool string(Json::string_t&) { return Value(); }
    bool binary(Json::binary_t&) { return Value(); }
    bool start_object(std::size_t) { return Open(true); }
    bool start_array(std::size_t) { return Open(false); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    bool key(Json::string_t& name) {
        if (depth_ == 1 && topIsObject_) keys[name] = Next('"');
        topKey_ = depth_ == 1 ? name : topKey_;
        return Done();
    }
    bool parse_error(std::size_t position, const std::string&, const Json::exception& e) {
        errorAt = position > 0 ? position - 1 : 0;
        parserMessage = e.what();
        return false;
    }

private:
    // Where the next part starts, read on from the end of the part before: past blanks, commas and the
    // bracket that opened its array, up to c where given.
    std::size_t Next(char c = 0) const {
        std::size_t at = static_cast<std::size_t>(lastEnd_ - text_.data());
        const auto skipped = [c](char here) { return c ? here != c : here != '\0' && std::strchr(" \t\r\n,[", here) != nullptr; };
        while (at < text_.size() && skipped(text_[at])) ++at;
        return at;
    }
    void Element() {
        if (inRows_ && depth_ == 2) rows.push_back(Next());
    }
    bool Done() {
        lastEnd_ = reached_;
        return true;
    }
    bool Value() {
        Element();
        return Done();
    }
    bool Open(bool object) {
        Element();
        if (depth_ == 0) topIsObject_ = object;
        if (++depth_ > MaxPlanDepth) {
            errorAt = static_cast<std::size_t>(reached_ - text_.data()) - 1;
            tooDeep = true;
            return false;
        }
        if (depth_ == 2 && !object && topIsObject_ && topKey_ == "rows") {
            inRows_ = true;
            rows.clear();  // a later rows key wins, as it does when the file is read
        }
        return Done();
    }
    bool Close() {
        if (depth_-- == 2) inRows_ = false;
        return Done();
    }

    const std::string& text_;
    const char* reached_;
    const char* lastEnd_ = text_.data();
    int depth_ = 0;
    bool topIsObject_ = false;
    bool inRows_ = false;
    std::string topKey_;
};

// Where offset lies in text, as people count: "第 L 行第 C 列" (lines and characters from 1); "" for
// Nowhere.
std::string Position(const std::string& text, std::size_t offset) {
    if (offset == Nowhere) return "";
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {  // not a continuation byte of a UTF-8 character
            ++column;
        }
    }
    return "第 " + Num(std::uint64_t{line}) + " 行第 " + Num(std::uint64_t{column}) + " 列";
}

// A row's LBA: a decimal text (as find writes it) or a number.
std::optional<std::int64_t> LbaField(const Json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) return TextToInt64(it->get<std::string>());
    return std::nullopt;
}

}  // namespace

PlanFileRows ReadPlanFile(const std::string& text, std::uint32_t sectorSize, bool quote) {
    PlanFileRows out;
    if (text.size() > MaxPlanFileSize) {
        out.error = "有 " + Num(std::uint64_t{text.size()}) + " 字节，超过计划文件的上限 " + Num(std::uint64_t{MaxPlanFileSize}) +
                    " 字节，不是 find --json 的输出";
        return out;
    }
    PlanShape shape(text);
    if (!shape.Read()) {
        const std::string at = Position(text, shape.errorAt);
        if (shape.tooDeep)
            out.error = at + "：嵌套超过 " + Num(std::uint64_t{MaxPlanDepth}) + " 层，不是 find --json 的输出";
        else  // syntax errors, and numbers too large for any type
            out.error = at + "：不是有效的JSON" + (quote ? "（" + shape.parserMessage + "）" : "");
        return out;
    }
    const auto keyAt = [&](const char* key) {
        const auto it = shape.keys.find(key);
        return it == shape.keys.end() ? std::string() : Position(text, it->second) + "：";
    };
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception&) {  // the pass above read it whole: not to be met
        out.error = "不是有效的JSON";
        return out;
    }
    if (!document.is_object() || !document.contains("rows") || !document["rows"].is_array()) {
        out.error = (document.is_object() ? keyAt("rows") : "") + "缺少 rows 数组（应为 find --json 的输出）";
        return out;
    }
    if (document.contains("sector_size") && document["sector_size"] != sectorSize) {
        out.error = keyAt("sector_size") + "计划是按" + (quote ? " " + document["sector_size"].dump() + " 字节" : "另一种") +
                    "扇区生成的，而磁盘的扇区为 " + Num(std::uint64_t{sectorSize}) + " 字节";
        return out;
    }
    // The search's stretches in doubt: what it could not read, and data that no row claims.
    for (const auto& [field, list] : {std::pair{"unread", &out.unread}, std::pair{"unclaimed", &out.unclaimed}}) {
        // Named apart: clang 14 does not let a lambda capture a structured binding.
        const char* const key = field;
        std::vector<LbaRange>* const ranges = list;
        const auto it = document.find(key);
        if (it == document.end()) continue;
        const auto bad = [&] {
            out.error = keyAt(key) + key + " 应为 [{\"first_lba\": ..., \"last_lba\": ...}, ...]";
            out.unread.clear();
            out.unclaimed.clear();
            return out;
        };
        if (!it->is_array()) return bad();
        for (const Json& range : *it) {
            if (!range.is_object()) return bad();
            const auto first = LbaField(range, "first_lba");
            const auto last = LbaField(range, "last_lba");
            if (!first || !last) return bad();
            ranges->push_back({*first, *last});
        }
    }
    std::size_t n = 0;
    // (the place of the table whose row it is, 0 for a row of no table; entry index) -> the row that
    // names it, from 1
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::size_t> entryRows;
    for (const Json& row : document["rows"]) {
        ++n;
        const auto bad = [&](const std::string& field, const std::string& why) {
            const std::string at = n <= shape.rows.size() ? Position(text, shape.rows[n - 1]) + "，" : std::string();
            out.error = at + "rows 的第 " + Num(std::uint64_t{n}) + " 项：" + field + (field.empty() ? "" : " ") + why;
            out.rows.clear();
        };
        // A field's text, where the file may be quoted.
        const auto quoted = [quote](const std::string& value) { return quote ? "“" + value + "”" : std::string(); };
        if (!row.is_object()) {
            bad("", "不是对象");
            return out;
        }
        FoundPartition f;
        f.sectorSize = sectorSize;
        const auto first = LbaField(row, "first_lba");
        const auto last = LbaField(row, "last_lba");
        if (!first) return bad("first_lba", "缺失或不是整数"), out;
        if (!last) return bad("last_lba", "缺失或不是整数"), out;
        f.firstLba = *first;
        f.lastLba = *last;
        const auto text = [&](const char* key) -> std::optional<std::string> {
            const auto it = row.find(key);
            if (it == row.end() || it->is_null()) return std::string();
            if (!it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const auto typeText = text("type_guid");
        const auto uniqueText = text("unique_guid");
        const auto name = text("partition_name");
        const auto attributes = text("attributes");
        if (!typeText) return bad("type_guid", "不是文本"), out;
        if (!uniqueText) return bad("unique_guid", "不是文本"), out;
        if (!name) return bad("partition_name", "不是文本"), out;
        if (!attributes) return bad("attributes", "不是文本"), out;
        if (!typeText->empty()) {
            const auto guid = GuidFromText(*typeText);
            if (!guid) return bad("type_guid", quoted(*typeText) + "不是GUID"), out;
            f.typeGuid = *guid;
        }
        if (!uniqueText->empty()) {
            const auto guid = GuidFromText(*uniqueText);
            if (!guid) return bad("unique_guid", quoted(*uniqueText) + "不是GUID"), out;
            f.uniqueGuid = *guid;
        }
        f.name = EntryNameFromText(*name);
        if (!attributes->empty()) {
            std::uint64_t value = 0;
            bool ok = attributes->size() <= 16;
            for (char c : *attributes) {
                const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                ok = ok && digit >= 0;
                value = value << 4 | static_cast<std::uint64_t>(digit & 15);
            }
            if (!ok) return bad("attributes", quoted(*attributes) + "不是16位十六进制数"), out;
            f.attributes = value;
        }
        const auto source = text("source");
        f.source = source && !source->empty() ? *source : "plan";
        if (row.contains("table_lba") && !row["table_lba"].is_null()) {
            const auto place = LbaField(row, "table_lba");
            if (!place || *place < 1) return bad("table_lba", "应为正整数或 null"), out;
            f.tableLba = static_cast<std::uint64_t>(*place);
        }
        if (const auto it = row.find("entry"); it != row.end() && !it->is_null()) {
            if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= EntryCount) return bad("entry", "应为 0–127 的整数或 null"), out;
            f.entryIndex = it->get<std::uint32_t>();
            // Two rows for one entry would leave one of them moved to a free entry without a word. The
            // rows of tables that disagree each number their own entries: one of the copies is chosen
            // before a plan is made of them.
            const std::uint64_t copy = TablePlaceOf(f).value_or(0);
            std::optional<std::size_t> earlier;
            for (const auto& [key, at] : entryRows)
                if (key.second == *f.entryIndex && (copy == 0 || key.first == 0 || key.first == copy)) earlier = at;
            if (earlier)
                return bad("entry", Num(std::uint64_t{*f.entryIndex}) + " 与第 " + Num(std::uint64_t{*earlier}) +
                                        " 项的 entry 相同：一个分区项只能放一个分区"
                                        "（删去其中一项，或把其中一项的 entry 改为 null）"),
                       out;
            entryRows.emplace(std::pair{copy, *f.entryIndex}, n);
        }
        const auto type = text("type");
        f.type = type ? *type : "";
        const auto label = text("label");
        f.label = label ? *label : "";
        // What the list shows of the row, as the search that wrote the plan showed it: its name column,
        // its size, the label's bytes as stored, and what the search knew of its place.
        const auto description = text("name");
        if (!description) return bad("name", "不是文本"), out;
        f.description = !description->empty() ? *description
                        : !f.entryIndex       ? (f.label.empty() ? f.type : f.type + " " + f.label)
                                              : PartitionNameText(f.name.data());
        if (const auto it = row.find("size_bytes"); it != row.end() && !it->is_null()) {
            if (!it->is_number_unsigned()) return bad("size_bytes", "不是非负整数"), out;
            f.sizeBytes = it->get<std::uint64_t>();
        } else if (f.lastLba >= f.firstLba) {
            f.sizeBytes = static_cast<std::uint64_t>(f.lastLba - f.firstLba + 1) * sectorSize;
        }
        const auto labelHex = text("label_hex");
        if (!labelHex) return bad("label_hex", "不是文本"), out;
        if (!labelHex->empty()) {
            const auto bytes = BytesOfHex(*labelHex);
            if (!bytes) return bad("label_hex", quoted(*labelHex) + "不是十六进制字节"), out;
            // A label that is no UTF-8 stands in "label" with its bad bytes replaced, and as it is
            // stored here; a label decoded from its bytes (a FAT's code page) keeps both.
            const auto replaced = [](const std::string& t) { return Json(t).dump(-1, ' ', false, Json::error_handler_t::replace); };
            if (!ValidUtf8(*bytes) && replaced(*bytes) == replaced(f.label)) f.label = *bytes;
            else f.labelBytes = *bytes;
        }
        if (const auto it = row.find("written_sector_size"); it != row.end() && !it->is_null()) {
            if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65536) return bad("written_sector_size", "不是扇区大小"), out;
            f.writtenSectorSize = it->get<std::uint32_t>();
        }
        if (const auto it = row.find("past_end"); it != row.end() && !it->is_null()) {
            if (!it->is_boolean()) return bad("past_end", "应为 true 或 false"), out;
            f.pastEnd = it->get<bool>();
        }
        out.rows.push_back(std::move(f));
    }
    return out;
}

std::string WritePlanFile(const std::vector<FoundPartition>& rows, const std::vector<LbaRange>* unread,
                          const std::vector<LbaRange>* unclaimed) {
    Json list = Json::array();
    std::uint32_t sectorSize = 512;
    std::size_t number = 0;
    for (const FoundPartition& f : rows) {
        sectorSize = f.sectorSize;
        Json row{{"number", Num(std::uint64_t{++number})},
                 {"first_lba", Num(f.firstLba)},
                 {"last_lba", Num(f.lastLba)},
                 {"attributes", AttributesText(f.attributes)},
                 {"name", f.description},
                 {"source", f.source},
                 {"type", f.type},
                 {"label", f.label},
                 {"size_bytes", f.sizeBytes},
                 {"type_guid", GuidText(f.typeGuid)},
                 {"unique_guid", GuidText(f.uniqueGuid)},
                 {"partition_name", PartitionNameText(f.name.data())},
                 {"entry", f.entryIndex ? Json(*f.entryIndex) : Json(nullptr)},
                 {"past_end", f.pastEnd}};
        if (!f.labelBytes.empty()) row["label_hex"] = HexBytes(f.labelBytes);
        else if (!ValidUtf8(f.label)) row["label_hex"] = HexBytes(f.label);
        if (f.writtenSectorSize) row["written_sector_size"] = f.writtenSectorSize;
        row["table_lba"] = f.tableLba ? Json(Num(*f.tableLba)) : Json(nullptr);
        list.push_back(std::move(row));
    }
    Json document{{"sector_size", sectorSize}, {"rows", list}};
    for (const auto& [key, given] : {std::pair{"unread", unread}, std::pair{"unclaimed", unclaimed}}) {
        if (!given) continue;
        Json ranges = Json::array();
        for (const LbaRange& r : *given) ranges.push_back({{"first_lba", Num(r.firstLba)}, {"last_lba", Num(r.lastLba)}});
        document[key] = std::move(ranges);
    }
    return document.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace gptmend
