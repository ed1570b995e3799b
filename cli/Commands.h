#pragma once
// The subcommands of gptmend-cli, one function each. Each returns the process's exit status; data goes
// to standard output, the log lines and boxes that the window would show go to standard error.

#include <optional>
#include <string>

namespace gptmend::cli {

enum Status { Ok = 0, Failed = 1, Unreadable = 2, WrongLength = 3, Usage = 64 };

// Lists the used entries of a 34-sector image: tab-separated rows, or a JSON document.
int Scan(const std::string& image, bool json);

// Writes IMAGE-Fix from rows in scan's form, read from rowsFile or, without one, standard input.
int Rebuild(const std::string& image, const std::optional<std::string>& rowsFile);

// Stores both checksums in IMAGE-Fix.
int Crc(const std::string& image);

// Rebuild, then crc; without rowsFile the rows that scan lists.
int Repair(const std::string& image, const std::optional<std::string>& rowsFile);

// A read-only report of a dump or a whole-disk image, as UEFI defines the GPT.
int Verify(const std::string& path, bool json);

}  // namespace gptmend::cli
