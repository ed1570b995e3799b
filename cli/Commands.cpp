#include "Commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "workers/CRC32.h"
#include "disk/Disk.h"
#include "disk/FileAccess.h"
#include "recover/Find.h"
#include "recover/Plan.h"
#include "workers/Save.h"
#include "workers/Scan.h"
#include "gpt/DiskTables.h"
#include "gpt/Verify.h"

namespace gptmend::cli {

void Err(const std::string& text) {
    const std::string line = Shown(text) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string Shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escaped = [&out](unsigned value) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[(value >> 4) & 15];
        out += digits[value & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) escaped(lead);
            else out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length from the lead byte, then no overlong form, no surrogate,
        // nothing past U+10FFFF.
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        std::uint32_t code = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        valid = valid && !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
                !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
        if (!valid) {
            escaped(lead);
            ++i;
            continue;
        }
        if (code < 0xA0) escaped(code);  // a C1 control
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

namespace {

using Json = nlohmann::json;

void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A JSON text (valid UTF-8) with DEL and the C1 controls written as \u escapes as well: the library
// escapes the C0 controls only. The document read back is the same; a terminal showing it is safe.
std::string JsonShown(const std::string& json) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0u;
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
            out += "\\u00";
            out += digits[next >> 4];
            out += digits[next & 15];
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Prints a document with four-space indents, keys in order, text that is no valid UTF-8 mended with
// U+FFFD rather than refused, and every control character escaped.
void OutJson(const Json& document) { Out(JsonShown(document.dump(4, ' ', false, Json::error_handler_t::replace)) + "\n"); }

// Says why path could not be opened.
void CannotOpen(const std::string& path, int error) {
    Err("gptmend-cli: 无法打开“" + path + "”：" + FileErrorText(error));
}

void CannotRead(const std::string& path, int error) {
    Err("gptmend-cli: 无法读取“" + path + "”：" + FileErrorText(error));
}

void CannotWrite(const std::string& path, int error) {
    Err("gptmend-cli: 无法写入“" + path + "”：" + FileErrorText(error));
}

// A row as scan and find print it in JSON; find adds what it knows of the row's source.
Json RowJson(const PartitionRow& r) {
    return {{"number", r.number}, {"first_lba", r.firstLba}, {"last_lba", r.lastLba}, {"attributes", r.attributes},
            {"name", r.name}};
}

// Rows as tab-separated lines: number, first LBA, last LBA, attributes, name (a tab or a line break in
// it escaped, as every control character is).
void OutRows(const std::vector<PartitionRow>& rows) {
    for (const auto& r : rows)
        Out(r.number + "\t" + r.firstLba + "\t" + r.lastLba + "\t" + r.attributes + "\t" + Shown(r.name) + "\n");
}

// Runs the analysis; nothing when the image can't be analysed (status says why).
std::optional<std::vector<PartitionRow>> Analyse(const std::string& image, int& status) {
    auto sink = std::make_shared<CliSink>();
    Thsca worker(sink, image);
    worker.Execute();
    switch (worker.Result()) {
        case Thsca::Outcome::Listed: return std::move(sink->rows);
        case Thsca::Outcome::WrongLength: status = WrongLength; break;
        case Thsca::Outcome::Unopenable: CannotOpen(image, worker.Error()); status = Unreadable; break;
        case Thsca::Outcome::ReadFailed: status = Unreadable; break;  // the box said why
    }
    return std::nullopt;
}

// The name of a rows file's column, counted from 1.
std::string ColumnName(int column) {
    static const char* const names[] = {"编号", "起始LBA", "结束LBA", "属性"};
    return column >= 1 && column <= 4 ? names[column - 1] : "名称";
}

// Where rows came from, for messages: the rows file, or standard input; and whether their text may be
// quoted (File::Private()).
struct RowsSource {
    std::string name;
    bool isPrivate = false;
};

// Reads the rows file at path, or standard input without one. Returns nothing (after saying why) when
// it can't be read or a row is not whole. What the file holds is never printed here, only where it
// fails: a rows file may be anything the user names, a file only root may read included.
std::optional<std::vector<PartitionRow>> ReadRowsFile(const std::optional<std::string>& path, RowsSource& source) {
    RowsOutcome read = path ? LoadRowsFile(*path) : LoadRowsStream(STDIN_FILENO);
    const std::string file = path ? "分区行文件“" + *path + "”" : "标准输入的分区行";
    source = {file, read.isPrivate};
    const std::string where = "gptmend-cli: " + file + "第 " + std::to_string(read.row + 1) + " 行";
    switch (read.result) {
        case RowsResult::Read: return std::move(read.rows);
        case RowsResult::Unreadable: Err("gptmend-cli: 无法读取" + file + "：" + FileErrorText(read.error)); break;
        case RowsResult::TooLarge:
            Err("gptmend-cli: " + file + "超过 " + std::to_string(MaxRowsTextSize) + " 字节，不是分区行，未读取");
            break;
        case RowsResult::MissingField:
            Err(where + "少于 3 个字段（编号、起始LBA、结束LBA）：缺少第 " + std::to_string(read.column) + " 列（" +
                ColumnName(read.column) + "）");
            break;
        case RowsResult::EmptyField:
            Err(where + "第 " + std::to_string(read.column) + " 列（" + ColumnName(read.column) +
                "）为空“”：两个制表符之间缺少字段");
            break;
    }
    return std::nullopt;
}

// Says why the rebuild step refused the rows; rows are counted from 1, as in a rows file. The field is
// quoted only where the rows may be.
void RowsRefused(const RebuildOutcome& outcome, const RowsSource& source) {
    if (outcome.result == RebuildResult::TooManyRows) {
        Err("gptmend-cli: 共 " + std::to_string(outcome.rows) + " 个分区行，多于GPT的 " + std::to_string(EntryCount) +
            " 个分区项");
    } else if (outcome.result == RebuildResult::BadLba) {
        Err("gptmend-cli: " + source.name + "第 " + std::to_string(outcome.row + 1) + " 行第 " + std::to_string(outcome.column) +
            " 列（" + (outcome.column == 2 ? "起始LBA" : "结束LBA") + "）" +
            (source.isPrivate ? "" : "“" + outcome.value + "”") + "不是十进制整数");
    }
}

int RebuildRows(const std::string& image, std::vector<PartitionRow> rows, const RowsSource& source) {
    auto sink = std::make_shared<CliSink>();
    sink->rows = std::move(rows);
    Tsave worker(sink, image);
    worker.Execute();
    switch (worker.Result()) {
        case Tsave::Outcome::Written: return Ok;
        case Tsave::Outcome::Unopenable: CannotOpen(image, worker.Error()); return Unreadable;
        case Tsave::Outcome::ReadFailed: return Unreadable;  // the box said why
        case Tsave::Outcome::RowsRefused: RowsRefused(worker.Step(), source); return Failed;
        case Tsave::Outcome::CreateFailed:
        case Tsave::Outcome::WriteFailed: CannotWrite(FixImagePath(image), worker.Error()); return Failed;
        case Tsave::Outcome::NoWindow: break;
    }
    return Failed;
}

// Says why the checksum step stored nothing.
void NotStored(const ChecksumOutcome& outcome) {
    switch (outcome.result) {
        case ChecksumResult::Stored: break;
        case ChecksumResult::ArrayCrcZero: Err("gptmend-cli: 分区表的CRC32值为 0，按规则不写入"); break;
        case ChecksumResult::TooShort: Err("gptmend-cli: 文件不足 1024 字节，没有完整的GPT表头"); break;
        case ChecksumResult::BadHeaderSize:
            Err("gptmend-cli: GPT表头大小为 " + std::to_string(outcome.headerSize) + "，不在 92–512 之间（表头不是GPT表头？）");
            break;
    }
}

// The signature bytes as text: each byte one character, as Latin-1 reads them.
std::string Latin1Text(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string Revision(std::uint32_t revision) {
    return std::to_string(revision >> 16) + "." + std::to_string(revision & 0xFFFF);
}

Json CrcJson(const CrcCheck& c) {
    return {{"stored", Crc32Text(c.stored)},
            {"computed", c.computed ? Json(Crc32Text(*c.computed)) : Json(nullptr)},
            {"ok", c.ok()}};
}

Json HeaderJson(const GptHeader& h) {
    return {{"signature", Latin1Text(h.signature)},
            {"signature_ok", h.signatureOk},
            {"revision", Revision(h.revision)},
            {"header_size", h.headerSize},
            {"header_size_ok", h.headerSizeOk},
            {"header_crc", CrcJson(h.headerCrc)},
            {"my_lba", std::to_string(h.myLba)},
            {"alternate_lba", std::to_string(h.alternateLba)},
            {"first_usable_lba", std::to_string(h.firstUsableLba)},
            {"last_usable_lba", std::to_string(h.lastUsableLba)},
            {"disk_guid", GuidText(h.diskGuid)},
            {"entries_lba", std::to_string(h.entriesLba)},
            {"entry_count", h.entryCount},
            {"entry_size", h.entrySize},
            {"entries_crc", CrcJson(h.entriesCrc)},
            {"layout_ok", h.layoutIsRebuilds}};
}

std::string Mark(bool ok) { return ok ? "（正确）" : "（错误）"; }

std::string CrcLine(const char* what, const CrcCheck& c) {
    return std::string(what) + "：存储 " + Crc32Text(c.stored) + "，计算 " +
           (c.computed ? Crc32Text(*c.computed) : std::string("无法计算")) + Mark(c.ok());
}

// How verify chose the sector size it read with: the JSON word and the text line's explanation.
struct SectorSizeChoice {
    std::uint32_t size = 512;
    const char* code = "default";
    const char* text = "（没有找到GPT表头，按 512 字节检查）";
};

SectorSizeChoice ChooseSectorSize(const Disk& disk, GptSource& source, std::optional<std::uint32_t> forced) {
    if (forced) return {*forced, "option", "（由 --sector-size 指定）"};
    if (disk.IsBlockDevice()) return {disk.SectorSize(), "device", "（块设备报告的逻辑扇区大小）"};
    if (const auto found = FindSectorSize(source)) return {*found, "header", "（按GPT表头所在的位置判断）"};
    return {};
}

const char* CopyCode(GptCopy copy) { return copy == GptCopy::Primary ? "primary" : "backup"; }

void PrintReport(const std::string& path, const VerifyReport& r, const SectorSizeChoice& sectors) {
    const GptHeader& h = r.header;
    std::string text;
    const auto line = [&text](const std::string& s) { text += Shown(s) + "\n"; };
    line("文件：" + path + "（" + std::to_string(r.size) + " 字节）");
    line("扇区大小：" + std::to_string(sectors.size) + " 字节" + sectors.text);
    line("签名：" + Latin1Text(h.signature) + Mark(h.signatureOk));
    line("修订版本：" + Revision(h.revision));
    line("表头大小：" + std::to_string(h.headerSize) + Mark(h.headerSizeOk));
    line(CrcLine("表头CRC32", h.headerCrc));
    line("表头位置：MyLBA " + std::to_string(h.myLba) + "，AlternateLBA " + std::to_string(h.alternateLba));
    line("分区表：LBA " + std::to_string(h.entriesLba) + " 起 " + std::to_string(h.entryCount) + " 项 × " +
         std::to_string(h.entrySize) + " 字节" + (h.layoutIsRebuilds ? "（与重建布局一致）" : "（与重建布局不同）"));
    line(CrcLine("分区表CRC32", h.entriesCrc));
    line("可用LBA：" + std::to_string(h.firstUsableLba) + "–" + std::to_string(h.lastUsableLba));
    for (const auto& p : r.partitions) {
        line("分区 " + std::to_string(p.index + 1) + "：类型 " + GuidText(p.typeGuid) +
             (p.typeName.empty() ? "" : "（" + p.typeName + "）") + "，唯一GUID " + GuidText(p.uniqueGuid) + "，LBA " +
             std::to_string(p.firstLba) + "–" + std::to_string(p.lastLba) + "，属性 " + AttributesText(p.attributes) +
             "，名称“" + p.name + "”");
    }
    if (!r.backup.present)
        line("备份：文件中没有备份GPT（只有磁盘开头的扇区）");
    else if (r.backup.header && r.backup.header->signatureOk)
        line("备份：LBA " + std::to_string(r.backup.lba) + " 处有备份GPT");
    else
        line("备份：磁盘最后一个 LBA " + std::to_string(r.backup.lba) + " 处没有备份GPT");
    for (const auto& problem : r.problems) {
        line("问题 [" + problem.code + "]：" + problem.message + "（" + SeverityText(problem.severity) + "）");
        line("  建议：" + problem.remedy);
    }
    if (r.problems.empty()) line("未发现问题");
    Out(text);
}

}  // namespace

int Scan(const std::string& image, bool json) {
    int status = Ok;
    const auto rows = Analyse(image, status);
    if (!rows) return status;
    if (json) {
        Json list = Json::array();
        for (const auto& r : *rows) list.push_back(RowJson(r));
        OutJson({{"rows", list}});
    } else {
        OutRows(*rows);
    }
    return Ok;
}

int Rebuild(const std::string& image, const std::optional<std::string>& rowsFile) {
    RowsSource source;
    auto rows = ReadRowsFile(rowsFile, source);
    if (!rows) return Unreadable;
    return RebuildRows(image, std::move(*rows), source);
}

int Crc(const std::string& image) {
    const std::string fix = FixImagePath(image);
    auto sink = std::make_shared<CliSink>();
    TCRC worker(sink, fix);
    worker.Execute();
    switch (worker.Result()) {
        case TCRC::Outcome::Written: return Ok;
        case TCRC::Outcome::Unopenable: CannotOpen(fix, worker.Error()); return Unreadable;
        case TCRC::Outcome::ReadFailed: return Unreadable;  // its line said why
        case TCRC::Outcome::NotStored: NotStored(worker.Step()); return Failed;
        case TCRC::Outcome::TooLong: return Failed;         // its line said why
        case TCRC::Outcome::WriteFailed: CannotWrite(fix, worker.Error()); return Failed;
    }
    return Failed;
}

// The three steps in memory, and the FixImage replaced once: the analysis (unless rows come from a
// file), the rebuild and the checksum repair.
int Repair(const std::string& image, const std::optional<std::string>& rowsFile) {
    std::optional<std::vector<PartitionRow>> rows;
    RowsSource source;
    if (rowsFile) {
        rows = ReadRowsFile(rowsFile, source);
        if (!rows) return Unreadable;
    }
    // Taken only under its own name, as the rebuild takes it: the FixImage is made beside it.
    File file = File::OpenRead(image, LastLink::Refuse);
    if (!file) {
        CannotOpen(image, file.Error());
        return Unreadable;
    }
    const std::uint32_t fixMode = FixImageMode(file.Mode());
    CliSink sink;
    // Without rows the image must be one whole; with them only its head is used, as the rebuild does.
    std::vector<std::uint8_t> bytes(rows ? HeadSize : ImageSize, 0);
    if (!rows && file.Size() != ImageSize) {
        Thsca(std::make_shared<CliSink>(), image).Execute();  // shows the length box
        return WrongLength;
    }
    if (!file.ReadAt(0, bytes.data(), bytes.size())) {
        CannotRead(image, file.Error());
        return Unreadable;
    }
    file.Close();
    if (!rows) {
        const ScanOutcome scanned = AnalyseImage(bytes);
        // The rows as the analysis reports them, kept by the sink as the window's list keeps them.
        sink.rows.reserve(scanned.entries.size());
        ReportAnalysis(sink, image, scanned);
        rows = std::move(sink.rows);
    }

    RebuildOutcome rebuilt = RebuildImage(bytes, *rows);
    if (rebuilt.result != RebuildResult::Built) {
        ReportRebuildFailure(sink);
        RowsRefused(rebuilt, source);
        return Failed;
    }
    const std::string fix = FixImagePath(image);
    const ChecksumOutcome sealed = RepairChecksums(rebuilt.image);
    ReportChecksums(sink, fix, sealed);
    if (sealed.result != ChecksumResult::Stored) {
        NotStored(sealed);
        return Failed;
    }
    // One flush, as a durable copy makes: the FixImage is made again from the dump at any time, and a
    // crash still leaves the earlier file or the whole new one.
    File out = File::CreateWrite(fix, true, fixMode);
    const bool written = out && out.Write(rebuilt.image.data(), rebuilt.image.size()) && out.Commit(File::Flush::FileOnly);
    ReportChecksumWrite(sink, written);
    if (!written) {
        CannotWrite(fix, out.Error());
        return Failed;
    }
    return Ok;
}

int Verify(const std::string& path, bool json, std::optional<std::uint32_t> sectorSize) {
    const Disk disk = Disk::Open(path, false);
    if (!disk) {
        Err("gptmend-cli: 无法打开“" + path + "”：" + FileErrorText(disk.Error()));
        return Unreadable;
    }
    if (disk.Size() < HeadSize) {
        Err("gptmend-cli: “" + path + "”只有 " + std::to_string(disk.Size()) + " 字节，不足以容纳GPT表头（1024 字节）");
        return WrongLength;
    }
    DiskSource source(disk);
    const SectorSizeChoice sectors = ChooseSectorSize(disk, source, sectorSize);
    const VerifyReport r = VerifyGpt(source, sectors.size);
    if (!json) {
        PrintReport(path, r, sectors);
        return r.problems.empty() ? Ok : Failed;
    }
    Json partitions = Json::array();
    for (const auto& p : r.partitions)
        partitions.push_back({{"index", p.index},
                              {"type_guid", GuidText(p.typeGuid)},
                              {"type_name", p.typeName.empty() ? Json(nullptr) : Json(p.typeName)},
                              {"unique_guid", GuidText(p.uniqueGuid)},
                              {"first_lba", std::to_string(p.firstLba)},
                              {"last_lba", std::to_string(p.lastLba)},
                              {"attributes", AttributesText(p.attributes)},
                              {"name", p.name}});
    Json problems = Json::array();
    for (const auto& p : r.problems)
        problems.push_back({{"code", p.code},
                            {"severity", SeverityCode(p.severity)},
                            {"copy", CopyCode(p.copy)},
                            {"message", p.message},
                            {"remedy", p.remedy}});
    Json backup{{"present", r.backup.present}};
    if (r.backup.present) backup["lba"] = std::to_string(r.backup.lba);
    if (r.backup.header) backup["header"] = HeaderJson(*r.backup.header);
    OutJson({{"file", path},
             {"size", r.size},
             {"sector_size", sectors.size},
             {"sector_size_from", sectors.code},
             {"header", HeaderJson(r.header)},
             {"partitions", partitions},
             {"problems", problems},
             {"backup", backup}});
    return r.problems.empty() ? Ok : Failed;
}

int Find(const std::string& disk, bool deep, bool json, std::optional<std::uint32_t> sectorSize) {
    auto sink = std::make_shared<CliSink>();
    const bool terminal = ::isatty(STDERR_FILENO);
    if (terminal) {
        // The bar is drawn on its own line and wiped before any log line.
        sink->progressBar = [](int value, int max) {
            if (max <= 0) return;
            const int width = 40;
            const int done = static_cast<int>(static_cast<long long>(value) * width / max);
            std::fprintf(stderr, "\r[%s%s] %3d%%\r", std::string(static_cast<std::size_t>(done), '#').c_str(),
                         std::string(static_cast<std::size_t>(width - done), '.').c_str(),
                         static_cast<int>(static_cast<long long>(value) * 100 / max));
            std::fflush(stderr);
        };
    }
    Tfind worker(sink, disk, deep);
    worker.SectorSizeGiven = sectorSize;
    worker.Execute();
    if (terminal) std::fputs("\r\033[K", stderr);
    // A disk of a sector size other than 512 or 4096 bytes is one this tool can't read.
    if (worker.Result() == Tfind::Outcome::Unreadable || worker.Result() == Tfind::Outcome::Unsupported) return Unreadable;
    const auto& found = worker.Found();
    if (json) {
        // The plan file's form: recover --plan reads it back, edited or not.
        Out(JsonShown(WritePlanFile(found, &worker.Unread(), &worker.Unclaimed())));
    } else {
        OutRows(sink->rows);
    }
    // A search that could not read the whole disk may have missed partitions: the log named where.
    return found.empty() || !worker.Unread().empty() ? Failed : Ok;
}

}  // namespace gptmend::cli
