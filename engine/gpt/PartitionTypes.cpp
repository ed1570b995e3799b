/*
 * Resolves partition type GUIDs to names by a linear scan of one constant table. Both name
 * functions go through FindPartitionType and turn its null result into an empty string, while
 * PartitionTypes exposes the same rows for listing. The table is fixed at compile time, so
 * returned pointers and spans stay valid for the whole run.
 */
#include "gpt/PartitionTypes.h"

namespace gptmend {

namespace {

// Entry names are not unique: the recovery and basic data rows both carry "Basic data partition",
// so only the GUID identifies a type.
constexpr PartitionType Known[] = {
    {types::EfiSystem, "EFI system partition", "EFI system partition"},
    {types::MicrosoftReserved, "Microsoft reserved", "Microsoft reserved partition"},
    {types::BasicData, "Microsoft basic data", "Basic data partition"},
    {types::WindowsRecovery, "Windows recovery environment", "Basic data partition"},
    {GuidLiteral("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), "Windows LDM metadata", "LDM metadata partition"},
    {GuidLiteral("AF9B60A0-1431-4F62-BC68-3311714A69AD"), "Windows LDM data", "LDM data partition"},
    {GuidLiteral("21686148-6449-6E6F-744E-656564454649"), "BIOS boot partition", "BIOS boot partition"},
    {types::LinuxFilesystem, "Linux filesystem", "Linux filesystem"},
    {types::LinuxSwap, "Linux swap", "Linux swap"},
    {types::LinuxLvm, "Linux LVM", "Linux LVM"},
    {types::LinuxRaid, "Linux RAID", "Linux RAID"},
    {types::LinuxLuks, "Linux LUKS", "Linux LUKS"},
    {GuidLiteral("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"), "Linux x86-64 root (/)", "Linux x86-64 root (/)"},
    {GuidLiteral("933AC7E1-2EB4-4F13-B844-0E14E2AEF915"), "Linux /home", "Linux /home"},
    {GuidLiteral("BC13C2FF-59E6-4262-A352-B275FD6F7172"), "Linux extended boot", "Linux extended boot"},
    {types::AppleHfsPlus, "Apple HFS/HFS+", "Apple HFS/HFS+"},
    {types::AppleApfs, "Apple APFS", "Apple APFS"},
    {types::SolarisZfs, "Solaris /usr & Apple ZFS", "Solaris /usr & Apple ZFS"},
    {GuidLiteral("516E7CB4-6ECF-11D6-8FF8-00022D09712B"), "FreeBSD disklabel", "FreeBSD disklabel"},
};

}  // namespace

std::span<const PartitionType> PartitionTypes() { return Known; }

const PartitionType* FindPartitionType(const Guid& guid) {
    // Binding by reference matters: the address returned must be that of the table row, not of a
    // loop copy.
    for (const PartitionType& t : Known)
        if (t.guid == guid) return &t;
    return nullptr;
}

std::string PartitionTypeName(const Guid& guid) {
    const PartitionType* t = FindPartitionType(guid);
    // Test the pointer first, since a miss has no row to read.
    return t ? t->name : "";
}

std::string EntryNameOfType(const Guid& guid) {
    const PartitionType* t = FindPartitionType(guid);
    return t ? t->entryName : "";
}

}  // namespace gptmend
