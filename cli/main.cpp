// gptmend-cli: the analysis, the rebuild and the checksum repair from the shell, through the same
// workers as the window, and a read-only verify report. Standard output carries data only; the
// workers' log lines and boxes go to standard error as the window would show them.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QTranslator>
#include <clocale>
#include <cstdio>
#include <memory>

#include "CRC32.h"
#include "FileAccess.h"
#include "Save.h"
#include "Scan.h"
#include "Verify.h"

using namespace gptmend;

namespace {

enum Status { Ok = 0, Failed = 1, Unreadable = 2, WrongLength = 3, Usage = 64 };

void Err(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
}

void Out(const QByteArray& bytes) { std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout); }

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Stands in for the window: log lines and boxes to standard error, rows collected.
class CliSink : public WorkerSink {
public:
    void AppendLog(const std::string& text) override {
        Err(text);
        lastLog = text;
    }
    void SetStatusText(const std::string&) override {}
    void SetGaugeMax(int) override {}
    void SetGaugeMin(int) override {}
    void SetGaugeProgress(int) override {}
    void AppendRow(const PartitionRow& row) override { rows.push_back(row); }
    std::optional<std::vector<PartitionRow>> ReadRows() override { return rows; }
    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        Err(caption + ": " + text);
        captions.push_back(caption);
    }

    std::vector<PartitionRow> rows;
    std::vector<std::string> captions;
    std::string lastLog;
};

// Reports a file that can't be opened for reading; returns whether it can.
bool CanOpen(const std::string& path) {
    File probe = File::OpenRead(path);
    if (probe) return true;
    Err("gptmend-cli: 无法打开“" + path + "”：" + FileErrorText(probe.Error()));
    return false;
}

// A row text for a tab-separated line: tabs and line breaks in a name would break the line up.
std::string TsvField(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

int Scan(const std::string& image, bool json, std::vector<PartitionRow>* rowsOut = nullptr) {
    if (!CanOpen(image)) return Unreadable;
    auto sink = std::make_shared<CliSink>();
    Thsca(sink, image).Execute();
    if (!sink->captions.empty()) return WrongLength;
    if (rowsOut) {
        *rowsOut = sink->rows;
        return Ok;
    }
    if (json) {
        QJsonArray rows;
        for (const auto& r : sink->rows)
            rows.append(QJsonObject{{"number", Q(r.number)},
                                    {"first_lba", Q(r.firstLba)},
                                    {"last_lba", Q(r.lastLba)},
                                    {"attributes", Q(r.attributes)},
                                    {"name", Q(r.name)}});
        Out(QJsonDocument(QJsonObject{{"rows", rows}}).toJson(QJsonDocument::Indented));
    } else {
        for (const auto& r : sink->rows) {
            const std::string line = r.number + "\t" + r.firstLba + "\t" + r.lastLba + "\t" + r.attributes + "\t" +
                                     TsvField(r.name) + "\n";
            std::fputs(line.c_str(), stdout);
        }
    }
    return Ok;
}

// Reads rows in the form that scan prints. Returns nothing (after saying why) when the file can't
// be read or a line has fewer than three fields.
std::optional<std::vector<PartitionRow>> ReadRowsFile(const QString& path) {
    QFile file;
    const bool opened = path.isEmpty() ? file.open(stdin, QIODevice::ReadOnly)
                                       : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        Err("gptmend-cli: 无法读取分区行文件“" + path.toStdString() + "”：" + file.errorString().toStdString());
        return std::nullopt;
    }
    QByteArray text = file.readAll();
    if (text.endsWith('\n')) text.chop(1);
    std::vector<PartitionRow> rows;
    if (text.isEmpty()) return rows;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QByteArray line = lines[n];
        if (line.endsWith('\r')) line.chop(1);
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < 3) {
            Err("gptmend-cli: 分区行第 " + std::to_string(n + 1) + " 行少于 3 个字段");
            return std::nullopt;
        }
        PartitionRow row{fields[0].toStdString(), fields[1].toStdString(), fields[2].toStdString(), {}, {}};
        if (fields.size() > 3) row.attributes = fields[3].toStdString();
        if (fields.size() > 4) row.name = fields[4].toStdString();
        rows.push_back(std::move(row));
    }
    return rows;
}

int Rebuild(const std::string& image, std::vector<PartitionRow> rows) {
    if (!CanOpen(image)) return Unreadable;
    auto sink = std::make_shared<CliSink>();
    sink->rows = std::move(rows);
    Tsave(sink, image).Execute();
    if (sink->captions.empty()) return Unreadable;  // the image went away after it was checked
    return sink->captions.back() == "写入成功" ? Ok : Failed;
}

int Crc(const std::string& image) {
    const std::string fix = FixImagePath(image);
    if (!CanOpen(fix)) return Unreadable;
    auto sink = std::make_shared<CliSink>();
    TCRC(sink, fix).Execute();
    return sink->lastLog == "写入成功！" ? Ok : Failed;
}

class FileSource : public GptSource {
public:
    explicit FileSource(File& file) : file_(file), size_(file.Size()) {}
    std::uint64_t Size() const override { return size_; }
    std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::uint64_t count) override {
        if (offset > size_ || count > size_ - offset) return std::nullopt;
        std::vector<std::uint8_t> bytes(count);
        if (!file_.Seek(offset) || file_.Read(bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
        return bytes;
    }

private:
    File& file_;
    std::uint64_t size_;
};

QJsonObject CrcJson(const CrcCheck& c) {
    return {{"stored", Q(Crc32Text(c.stored))},
            {"computed", c.computed ? QJsonValue(Q(Crc32Text(*c.computed))) : QJsonValue()},
            {"ok", c.ok()}};
}

QString Lba(std::uint64_t v) { return QString::number(v); }

QJsonObject HeaderJson(const GptHeader& h) {
    return {{"signature", QString::fromLatin1(h.signature.data(), static_cast<qsizetype>(h.signature.size()))},
            {"signature_ok", h.signatureOk},
            {"revision", QStringLiteral("%1.%2").arg(h.revision >> 16).arg(h.revision & 0xFFFF)},
            {"header_size", static_cast<qint64>(h.headerSize)},
            {"header_size_ok", h.headerSizeOk},
            {"header_crc", CrcJson(h.headerCrc)},
            {"my_lba", Lba(h.myLba)},
            {"alternate_lba", Lba(h.alternateLba)},
            {"first_usable_lba", Lba(h.firstUsableLba)},
            {"last_usable_lba", Lba(h.lastUsableLba)},
            {"disk_guid", Q(GuidText(h.diskGuid))},
            {"entries_lba", Lba(h.entriesLba)},
            {"entry_count", static_cast<qint64>(h.entryCount)},
            {"entry_size", static_cast<qint64>(h.entrySize)},
            {"entries_crc", CrcJson(h.entriesCrc)},
            {"layout_ok", h.layoutIsRebuilds}};
}

std::string Mark(bool ok) { return ok ? "（正确）" : "（错误）"; }

std::string CrcLine(const char* what, const CrcCheck& c) {
    return std::string(what) + "：存储 " + Crc32Text(c.stored) + "，计算 " +
           (c.computed ? Crc32Text(*c.computed) : std::string("无法计算")) + Mark(c.ok());
}

void PrintReport(const std::string& path, const VerifyReport& r) {
    const GptHeader& h = r.header;
    std::string text;
    const auto line = [&text](const std::string& s) { text += s + "\n"; };
    line("文件：" + path + "（" + std::to_string(r.size) + " 字节）");
    line("签名：" + QString::fromLatin1(h.signature.data(), 8).toStdString() + Mark(h.signatureOk));
    line("修订版本：" + std::to_string(h.revision >> 16) + "." + std::to_string(h.revision & 0xFFFF));
    line("表头大小：" + std::to_string(h.headerSize) + Mark(h.headerSizeOk));
    line(CrcLine("表头CRC32", h.headerCrc));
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
    else
        line("备份：LBA " + std::to_string(h.alternateLba) + " 处有备份GPT");
    for (const auto& problem : r.problems) line("问题 [" + problem.code + "]：" + problem.message);
    if (r.problems.empty()) line("未发现问题");
    std::fputs(text.c_str(), stdout);
}

int Verify(const std::string& path, bool json) {
    File file = File::OpenRead(path);
    if (!file) {
        Err("gptmend-cli: 无法打开“" + path + "”：" + FileErrorText(file.Error()));
        return Unreadable;
    }
    if (file.Size() < HeadSize) {
        Err("gptmend-cli: “" + path + "”只有 " + std::to_string(file.Size()) + " 字节，不足以容纳GPT表头（1024 字节）");
        return WrongLength;
    }
    FileSource source(file);
    const VerifyReport r = VerifyGpt(source);
    if (json) {
        QJsonArray partitions;
        for (const auto& p : r.partitions)
            partitions.append(QJsonObject{{"index", static_cast<qint64>(p.index)},
                                          {"type_guid", Q(GuidText(p.typeGuid))},
                                          {"type_name", p.typeName.empty() ? QJsonValue() : QJsonValue(Q(p.typeName))},
                                          {"unique_guid", Q(GuidText(p.uniqueGuid))},
                                          {"first_lba", QString::number(p.firstLba)},
                                          {"last_lba", QString::number(p.lastLba)},
                                          {"attributes", Q(AttributesText(p.attributes))},
                                          {"name", Q(p.name)}});
        QJsonArray problems;
        for (const auto& p : r.problems) problems.append(QJsonObject{{"code", Q(p.code)}, {"message", Q(p.message)}});
        QJsonObject backup{{"present", r.backup.present}};
        if (r.backup.header) backup.insert("header", HeaderJson(*r.backup.header));
        Out(QJsonDocument(QJsonObject{{"file", QString::fromLocal8Bit(path)},
                                      {"size", static_cast<qint64>(r.size)},
                                      {"header", HeaderJson(r.header)},
                                      {"partitions", partitions},
                                      {"problems", problems},
                                      {"backup", backup}})
                .toJson(QJsonDocument::Indented));
    } else {
        PrintReport(path, r);
    }
    return r.problems.empty() ? Ok : Failed;
}

const char* const Description =
    "修复GPT分区表：读取磁盘前34个扇区（LBA 0-33，17408 字节）的镜像。\n\n"
    "命令：\n"
    "  scan IMAGE [--json]            列出镜像中已用的分区项\n"
    "  rebuild IMAGE [--rows FILE]    按分区行（scan 的输出格式，默认读标准输入）写出 IMAGE-Fix\n"
    "  crc IMAGE                      计算并写入 IMAGE-Fix 的两个CRC32校验值\n"
    "  repair IMAGE [--rows FILE]     rebuild 之后 crc；没有 --rows 时使用 scan 列出的分区行\n"
    "  verify FILE [--json]           按UEFI规范只读检查GPT\n\n"
    "退出状态：0 成功；1 失败或发现问题；2 无法读取；3 长度错误或文件太短；64 用法错误";

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    std::setlocale(LC_ALL, "");
    QCoreApplication::setApplicationName(QStringLiteral("gptmend-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GPTMEND_VERSION));
    QTranslator qtChinese;
    if (qtChinese.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtChinese);

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(Description));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption jsonOption(QStringLiteral("json"), QString::fromUtf8("以JSON输出（scan、verify）"));
    const QCommandLineOption rowsOption(QStringLiteral("rows"), QString::fromUtf8("分区行文件（rebuild、repair）"),
                                        QStringLiteral("FILE"));
    parser.addOption(jsonOption);
    parser.addOption(rowsOption);
    parser.addPositionalArgument(QStringLiteral("command"), QString::fromUtf8("scan、rebuild、crc、repair 或 verify"));
    parser.addPositionalArgument(QStringLiteral("file"), QString::fromUtf8("镜像或磁盘文件"));

    const auto usage = [&parser](const QString& why) {
        Err("gptmend-cli: " + why.toStdString());
        Err("用法：gptmend-cli scan|rebuild|crc|repair|verify FILE [--json] [--rows FILE]（详见 --help）");
        return Usage;
    };
    if (!parser.parse(QCoreApplication::arguments())) return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        Out(parser.helpText().toUtf8());
        return Ok;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        Out(QByteArray("gptmend-cli " GPTMEND_VERSION "\n"));
        return Ok;
    }

    const QStringList args = parser.positionalArguments();
    if (args.isEmpty()) return usage(QString::fromUtf8("缺少命令"));
    const QString command = args.first();
    const bool takesJson = command == "scan" || command == "verify";
    const bool takesRows = command == "rebuild" || command == "repair";
    if (!takesJson && !takesRows && command != "crc") return usage(QString::fromUtf8("未知命令：") + command);
    if (args.size() != 2) return usage(QString::fromUtf8("命令 %1 需要一个文件参数").arg(command));
    if (parser.isSet(jsonOption) && !takesJson) return usage(QString::fromUtf8("命令 %1 不接受 --json").arg(command));
    if (parser.isSet(rowsOption) && !takesRows) return usage(QString::fromUtf8("命令 %1 不接受 --rows").arg(command));

    // Paths stay the bytes that were given, even where they are not valid text.
    std::string file = QFile::encodeName(args[1]).toStdString();
    for (int i = 1; i < argc; ++i)
        if (QString::fromLocal8Bit(argv[i]) == args[1]) file = argv[i];
    const bool json = parser.isSet(jsonOption);

    if (command == "scan") return Scan(file, json);
    if (command == "crc") return Crc(file);
    if (command == "verify") return Verify(file, json);

    std::vector<PartitionRow> rows;
    if (parser.isSet(rowsOption) || command == "rebuild") {
        auto read = ReadRowsFile(parser.value(rowsOption));
        if (!read) return Unreadable;
        rows = std::move(*read);
    } else if (int status = Scan(file, false, &rows); status != Ok) {
        return status;
    }
    const int rebuilt = Rebuild(file, std::move(rows));
    if (rebuilt != Ok || command == "rebuild") return rebuilt;
    return Crc(file);
}
