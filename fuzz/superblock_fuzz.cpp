// The superblock readers on any bytes: they never read past the window, every size and every start
// they name is a whole number of 512-byte sectors, and only the formats that record no size of their
// own (LUKS, a UDF without an ISO 9660 bridge, an LVM label without a device size) or keep it beyond
// the window (BitLocker) report none. The FAT root directory reader takes the same bytes as a
// directory; what is read beyond the window (BitLocker's metadata, an NTFS's MFT records) is read
// from the same bytes too, each read bounded.

#include "FuzzSupport.h"
#include "recover/Superblocks.h"

using namespace gptmend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input is one window exactly, so that ASan sees any read past it.
    auto found = RecogniseSuperblock({data, size});
    if (found) {
        fuzz::Require(!found->type.empty(), "a recognised filesystem has a type");
        fuzz::Require(found->sizeBytes % 512 == 0, "sizes are whole sectors");
        fuzz::Require(found->startBack % 512 == 0, "starts are whole sectors");
        fuzz::Require(found->sizeBytes != 0 || found->type == "crypto_LUKS" || found->type == "udf" ||
                          found->type == "LVM2_member" || found->type == "BitLocker",
                      "only a format that records no size has none");
        fuzz::Require(!found->entryName.empty() && found->typeGuid != Guid{}, "every format has an entry type");
        fuzz::Require(found->rootBytes == 0 || found->type == "vfat", "only FAT asks for its root directory");
        // Beyond the window: the input again, from its start, wherever the format asks.
        std::uint64_t asked = 0;
        const VolumeRead read = [&](std::uint64_t, std::size_t count) -> std::optional<std::vector<std::uint8_t>> {
            asked += count;
            fuzz::Require(asked <= (4u << 20), "what is read beyond the window is bounded");
            if (count > size) return std::nullopt;
            return std::vector<std::uint8_t>(data, data + count);
        };
        ReadBeyond(*found, {data, size}, read);
        fuzz::Require(found->sizeBytes % 512 == 0, "sizes read beyond the window are whole sectors too");
    }
    Superblock fat;
    ReadFatRoot(fat, {data, size});
    // The label's 11 bytes are code page 850; as UTF-8 each may take up to three.
    fuzz::Require(fat.labelBytes.size() <= 11, "a FAT label is at most 11 bytes");
    std::size_t characters = 0;
    for (char c : fat.label) characters += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    fuzz::Require(characters <= 11 && fat.label.size() <= 33, "a FAT label is at most 11 characters");
    return 0;
}
