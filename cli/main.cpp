// gptmend-cli: the analysis, the rebuild and the checksum repair from the shell, through the same
// workers as the window, a read-only verify report, and apply and undo, which write to a disk. main only wires the subcommands to their
// functions in Commands.cpp.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "Commands.h"
#include "recover/Plan.h"
#include "disk/Disk.h"
#include "disk/WriteSession.h"

using namespace gptmend::cli;

namespace {

const char* const Description =
    "修复GPT分区表：读取磁盘前34个扇区（LBA 0-33，17408 字节）的镜像。";

const char* const Footer =
    "-- 之后的参数都是文件参数（用于以 - 开头的路径），选项写在它前面。\n"
    "退出状态：0 成功；1 失败、发现问题、拒绝写入或没有找到分区；2 无法读取或不支持的磁盘；3 长度错误或文件太短；64 用法错误";

const char* const CommandNames[] = {"scan", "rebuild", "crc", "repair", "verify", "find", "apply", "recover", "undo"};

const char* const UsageLine =
    "用法：gptmend-cli scan|rebuild|crc|repair|verify|find FILE [--json] [--rows FILE] [--deep] [--sector-size 512|4096]，"
    "gptmend-cli apply FIXIMAGE DISK --undo UNDOFILE [--yes]，gptmend-cli recover DISK --undo UNDOFILE [--table primary|backup|lba:N] [--yes]，"
    "gptmend-cli undo UNDOFILE DISK [--yes]（详见 --help）";

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Says in the program's language what CLI11 rejected: app is the command line's own level, or the
// subcommand that was being read.
std::string WhyInChinese(const CLI::ParseError& e, const CLI::App& app, const CLI::App* command) {
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) return "选项缺少值";
    if (dynamic_cast<const CLI::ExcludesError*>(&e)) return "--table 与 --plan 不能同时使用：计划文件里的行已经选定";
    if (dynamic_cast<const CLI::ValidationError*>(&e))
        return std::string_view(e.what()).find("--table") != std::string_view::npos ? "--table 只能是 primary、backup 或 lba:N（N 为GPT表头所在的 LBA）"
                                                                                   : "--sector-size 只能是 512 或 4096";
    const std::vector<std::string> extras = app.remaining(true);
    if (!command) {
        if (!extras.empty() && extras.front().rfind('-', 0) != 0) return "未知命令：" + extras.front();
        return extras.empty() ? "缺少命令" : "未知选项：" + Joined(extras);
    }
    const std::string name = command->get_name();
    if (dynamic_cast<const CLI::RequiredError*>(&e))
        return name == "apply"     ? "命令 apply 需要两个文件参数和 --undo UNDOFILE"
               : name == "undo"    ? "命令 undo 需要两个文件参数"
               : name == "recover" ? "命令 recover 需要一个磁盘参数和 --undo UNDOFILE"
                                   : "命令 " + name + " 需要一个文件参数";
    if (!extras.empty() && extras.front().rfind('-', 0) == 0) return "命令 " + name + " 不接受 " + Joined(extras);
    if (!extras.empty()) return "命令 " + name + " 需要一个文件参数，多余的参数：" + Joined(extras);
    return "参数错误";
}

// CLI11's layout in Chinese, with each command listed by its synopsis ("scan IMAGE [--json]").
class Formatter : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        const auto it = synopses.find(sub->get_name());
        CLI::detail::format_help(out, sub->get_name() + (it == synopses.end() ? "" : " " + it->second),
                                 sub->get_description(), get_column_width());
        return out.str();
    }
    std::map<std::string, std::string> synopses;
};

const std::shared_ptr<Formatter>& SharedFormatter() {
    static const auto formatter = [] {
        auto f = std::make_shared<Formatter>();
        for (const auto& [key, text] : {std::pair{"Usage", "用法"}, {"OPTIONS", "选项"}, {"SUBCOMMAND", "命令"},
                                        {"SUBCOMMANDS", "命令"}, {"Positionals", "参数"}, {"REQUIRED", "必需"},
                                        {"TEXT", "文本"}, {"FILE", "文件"}})
            f->label(key, text);
        f->column_width(34);
        return f;
    }();
    return formatter;
}

void Localise(CLI::App& app) {
    app.formatter(SharedFormatter());
    app.option_defaults()->group("选项");
    app.set_help_flag("-h,--help", "显示本帮助并退出");
}

// One subcommand with its file argument; the file is kept as the bytes that were given.
CLI::App* Command(CLI::App& app, const char* name, const char* synopsis, const char* help, const char* fileHelp,
                  std::string& file) {
    SharedFormatter()->synopses[name] = synopsis;
    CLI::App* sub = app.add_subcommand(name, help);
    Localise(*sub);
    sub->group("命令");
    sub->add_option("FILE", file, fileHelp)->required()->type_name("FILE");
    return sub;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A standard stream that the caller closed must not be the number of a file or disk opened later.
    gptmend::OpenMissingStandardStreams();
    // The user's locale where output depends on it: the log's date and time, the system's error texts
    // and their character set. Numbers stay in the C locale, whatever the user's (the JSON is read by
    // scripts), and the other categories are not loaded at all: each is a file to open at start-up.
    for (const int category : {LC_CTYPE, LC_MESSAGES, LC_TIME}) std::setlocale(category, "");
    CLI::App app(Description, "gptmend-cli");
    Localise(app);
    app.footer(Footer);
    app.set_version_flag("--version", "gptmend-cli " GPTMEND_VERSION, "显示版本并退出");
    app.require_subcommand(1);
    // A command line that starts with a command's name gets that command alone: building all of them
    // is a good part of the start-up. The help, the version and a mistyped command see them all.
    const std::string_view named = argc > 1 ? argv[1] : "";
    const bool namesOne = std::find(std::begin(CommandNames), std::end(CommandNames), named) != std::end(CommandNames);
    const auto wanted = [&](std::string_view name) { return !namesOne || name == named; };

    std::string file;
    std::optional<std::string> rows;
    bool json = false;
    std::optional<std::uint32_t> sectorSize;
    bool deep = false;
    std::string disk, undoFile;
    std::optional<std::string> plan, newUndo;
    WriteOptions write;
    const auto sectorSizeOption = [&](CLI::App* command, const char* help) {
        command->add_option("--sector-size", sectorSize, help)->check(CLI::IsMember({512u, 4096u}))->type_name("512|4096");
    };
    // The options of every command that writes to a disk.
    const auto writeOptions = [&](CLI::App* command) {
        command->add_flag("--yes", write.yes, "不询问，直接写入");
        command->add_flag("--force", write.force,
                          "与 --yes 一起：允许改动磁盘上完好的分区表、替换带有自己分区的MBR（混合MBR）（recover：搜索有无法读取的扇区时仍然写入；undo：允许覆盖之后的改动，允许无法确认属于该磁盘的撤销文件；以 root 运行时也允许没有本机签名的撤销文件，其来源无法证明，可能把任意内容写到磁盘开头和末尾的扇区上）");
        sectorSizeOption(command, "镜像文件的逻辑扇区大小（默认按GPT表头所在位置判断）");
    };

    CLI::App *scan = nullptr, *rebuild = nullptr, *crc = nullptr, *repair = nullptr, *verify = nullptr, *find = nullptr,
             *apply = nullptr, *recover = nullptr, *undo = nullptr;
    if (wanted("scan")) {
        scan = Command(app, "scan", "IMAGE [--json]", "列出镜像中已用的分区项", "镜像文件", file);
        scan->add_flag("--json", json, "以JSON输出");
    }
    if (wanted("rebuild")) {
        rebuild = Command(app, "rebuild", "IMAGE [--rows FILE]", "按分区行（scan 的输出格式，默认读标准输入）写出 IMAGE-Fix",
                          "镜像文件", file);
        rebuild->add_option("--rows", rows, "分区行文件（默认读标准输入）")->type_name("FILE");
    }
    if (wanted("crc")) crc = Command(app, "crc", "IMAGE", "计算并写入 IMAGE-Fix 的两个CRC32校验值", "镜像文件", file);
    if (wanted("repair")) {
        repair = Command(app, "repair", "IMAGE [--rows FILE]", "rebuild 之后 crc；没有 --rows 时使用 scan 列出的分区行",
                         "镜像文件", file);
        repair->add_option("--rows", rows, "分区行文件（默认使用 scan 列出的分区行）")->type_name("FILE");
    }
    if (wanted("verify")) {
        verify = Command(app, "verify", "FILE [--json] [--sector-size 512|4096]", "按UEFI规范只读检查GPT",
                         "34扇区镜像、整盘镜像或块设备", file);
        verify->add_flag("--json", json, "以JSON输出");
        sectorSizeOption(verify, "按此逻辑扇区大小读取（默认：块设备报告的大小，镜像按GPT表头的位置判断）");
    }
    if (wanted("find")) {
        find = Command(app, "find", "DISK [--deep] [--json]",
                       "在整盘镜像或块设备上搜索丢失的分区，按 scan 的格式输出分区行（可直接用于 rebuild --rows）",
                       "整盘镜像文件或块设备", file);
        find->add_flag("--deep", deep, "每 4 KiB 检查一次（较慢）；默认每 1 MiB、传统的 63 扇区对齐处、LBA 40 及每个卷之后的 4 KiB 边界");
        find->add_flag("--json", json, "以JSON输出，附每行的来源、类型、卷标、字节数和分区项（可作为 recover --plan 的计划）");
        sectorSizeOption(find, "镜像文件的逻辑扇区大小（默认按GPT表头所在位置判断）");
    }
    if (wanted("apply")) {
        apply = Command(app, "apply", "FIXIMAGE DISK --undo UNDOFILE [--yes] [--force]",
                        "把 FIXIMAGE 的分区表按 DISK 的大小写成主GPT和备份GPT，先把将被覆盖的扇区存入 UNDOFILE",
                        "修复后的镜像（IMAGE-Fix）", file);
        apply->add_option("DISK", disk, "整盘镜像文件或块设备")->required()->type_name("DISK");
        apply->add_option("--undo", undoFile, "撤销文件（必须是新文件）")->required()->type_name("UNDOFILE");
        writeOptions(apply);
    }
    if (wanted("recover")) {
        recover = Command(app, "recover", "DISK --undo UNDOFILE [--plan FILE] [--deep] [--table primary|backup|lba:N] [--yes] [--force]",
                          "从幸存的分区表和找到的文件系统重建 DISK 的分区表并写入（每个分区保留原来的编号、类型、唯一GUID和名称）",
                          "整盘镜像文件或块设备", file);
        recover->add_option("--undo", undoFile, "撤销文件（必须是新文件）")->required()->type_name("UNDOFILE");
        CLI::Option* planOption = recover->add_option("--plan", plan, "按此计划写入：find --json 的输出，可以修改")->type_name("FILE");
        recover->add_flag("--deep", deep, "每 4 KiB 查找一次（较慢）");
        recover->add_option("--table", write.table,
                            "几份完好的分区表内容不同时，按位置整份采用哪一份：primary（LBA 1）、backup（磁盘最后一个扇区；"
                            "那里没有时为主GPT所指之处）或 lba:N（文件系统只补在它的空闲处）")
            ->check(CLI::Validator(
                [](const std::string& text) { return gptmend::ParseTableChoice(text) ? std::string() : std::string("--table"); },
                "primary|backup|lba:N"))
            ->excludes(planOption)
            ->type_name("primary|backup|lba:N");
        writeOptions(recover);
    }
    if (wanted("undo")) {
        undo = Command(app, "undo", "UNDOFILE DISK [--undo UNDOFILE2] [--yes] [--force]",
                       "用 apply 或 recover 保存的撤销文件恢复 DISK 上被覆盖的扇区", "apply 或 recover 写出的撤销文件", file);
        undo->add_option("DISK", disk, "整盘镜像文件或块设备")->required()->type_name("DISK");
        undo->add_option("--undo", newUndo, "先把将被覆盖的扇区存入此新文件（默认在撤销文件旁边）")->type_name("UNDOFILE2");
        writeOptions(undo);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const std::string help = app.help();
        std::fwrite(help.data(), 1, help.size(), stdout);
        return Ok;
    } catch (const CLI::CallForVersion& e) {
        std::puts(e.what());
        return Ok;
    } catch (const CLI::ParseError& e) {
        const CLI::App* command = nullptr;
        for (const CLI::App* sub : app.get_subcommands())
            if (sub->parsed()) command = sub;
        std::fprintf(stderr, "gptmend-cli: %s\n%s\n", WhyInChinese(e, command ? *command : app, command).c_str(),
                     UsageLine);
        return Usage;
    }

    const auto parsed = [](const CLI::App* command) { return command && command->parsed(); };
    if (parsed(scan)) return Scan(file, json);
    if (parsed(rebuild)) return Rebuild(file, rows);
    if (parsed(crc)) return Crc(file);
    if (parsed(repair)) return Repair(file, rows);
    // A disk may be named by the links that udev keeps for it (/dev/disk/by-id/...): root's, in root's
    // folders, so they are followed here once; any other link in a disk's place is refused when opened.
    if (parsed(verify) || parsed(find) || parsed(recover)) file = gptmend::TrustedDiskPath(file);
    if (parsed(apply) || parsed(undo)) disk = gptmend::TrustedDiskPath(disk);
    if (parsed(verify)) return Verify(file, json, sectorSize);
    if (parsed(find)) return Find(file, deep, json, sectorSize);
    write.sectorSize = sectorSize;
    // From here on no limit or signal that the caller can set or send leaves a disk with one new GPT
    // and one old: the limits are lifted as far as they may be, and a signal that would end or stop the
    // process waits for the sector writes to end (one the caller ignores, as nohup does, stays ignored).
    if (parsed(apply) || parsed(recover) || parsed(undo)) {
        gptmend::ResetLimitsAndSignals(true);
        gptmend::DeferTerminationSignals();
    }
    if (parsed(apply)) return Apply(file, disk, undoFile, write);
    if (parsed(recover)) return Recover(file, undoFile, plan, deep, write);
    if (parsed(undo)) return Undo(file, disk, newUndo, write);
    return Usage;
}
