#pragma once
// The partition types gptmend knows, in one table: each type's GUID, the name people see for it, and
// the name an entry of that type gets when gptmend makes one. Everything that names or chooses a type
// (the reader's listing, the search, the plan, the window) looks here.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gpt/Layout.h"

namespace gptmend {

// Returns the GUID whose canonical text (upper case, with dashes) is text, in UEFI byte order:
// the first three groups little-endian, the last two as they are written. For constants.
consteval Guid GuidLiteral(const char (&text)[37]) {
    auto nibble = [](char c) {
        return c <= '9' ? c - '0' : c - 'A' + 10;
    };
    std::array<std::uint8_t, 16> big{};  // the bytes in the order the text writes them
    for (std::size_t i = 0, k = 0; k < 16; ++k) {
        if (text[i] == '-') ++i;
        big[k] = static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1]));
        i += 2;
    }
    return Guid{big[3], big[2], big[1], big[0], big[5], big[4], big[7], big[6],
                big[8], big[9], big[10], big[11], big[12], big[13], big[14], big[15]};
}

// The types gptmend gives or looks for by name.
namespace types {
inline constexpr Guid EfiSystem = GuidLiteral("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
inline constexpr Guid MicrosoftReserved = GuidLiteral("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
inline constexpr Guid BasicData = GuidLiteral("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
inline constexpr Guid WindowsRecovery = GuidLiteral("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
inline constexpr Guid LinuxFilesystem = GuidLiteral("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
inline constexpr Guid LinuxSwap = GuidLiteral("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
inline constexpr Guid LinuxLvm = GuidLiteral("E6D6D379-F507-44C2-A23C-238F2A3DF928");
inline constexpr Guid LinuxRaid = GuidLiteral("A19D880F-05FC-4D3B-A006-743F0F84911E");
inline constexpr Guid LinuxLuks = GuidLiteral("CA7D7CCB-63ED-4C53-861C-1742536059CC");
inline constexpr Guid AppleHfsPlus = GuidLiteral("48465300-0000-11AA-AA11-00306543ECAC");
inline constexpr Guid AppleApfs = GuidLiteral("7C3457EF-0000-11AA-AA11-00306543ECAC");
inline constexpr Guid SolarisZfs = GuidLiteral("6A898CC3-1DD2-11B2-99A6-080020736631");  // Solaris /usr, as ZFS pools use
}  // namespace types

// The attributes Windows gives its recovery environment's partition: required by the platform (bit 0)
// and no drive letter (bit 63).
inline constexpr std::uint64_t WindowsRecoveryAttributes = 0x8000000000000001;

struct PartitionType {
    Guid guid;
    const char* name;       // for people, as GPT fdisk lists it
    const char* entryName;  // the partition name an entry of this type gets when gptmend makes one
};

// Every known type, once.
std::span<const PartitionType> PartitionTypes();

// The known type guid, or nothing.
const PartitionType* FindPartitionType(const Guid& guid);

// The name people see for a type; empty when it is not a known one.
std::string PartitionTypeName(const Guid& guid);

// The name an entry of this type gets when gptmend makes one; empty for an unknown type.
std::string EntryNameOfType(const Guid& guid);

}  // namespace gptmend
