#include "gpt/Layout.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <sys/random.h>

namespace gptmend {

std::string LbaText(std::int64_t lba) {
    return std::to_string(lba);
}

std::string AttributesText(std::uint64_t attributes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(attributes));
    return text;
}

std::string Crc32Text(std::uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(crc));
    return text;
}

namespace {

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string PartitionNameText(const std::uint8_t* nameBytes) {
    std::array<char16_t, PartitionNameUnits> units{};
    std::size_t count = 0;
    while (count < PartitionNameUnits && (units[count] = Load16(nameBytes + 2 * count)) != 0) ++count;
    std::string out;
    out.reserve(3 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = units[i];
        if (IsHighSurrogate(u) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            out += '?';
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::optional<std::int64_t> TextToInt64(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulate the magnitude as unsigned so that the most negative value still fits.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string FixImagePath(std::string_view imagePath) {
    return std::string(imagePath) + std::string(FixSuffix);
}

std::uint32_t FixImageMode(std::uint32_t sourceMode) {
    const std::uint32_t mode = (sourceMode & 0644) | 0200;
    return (sourceMode & 0004) != 0 ? mode : mode & 0600;
}

std::vector<Guid> RandomGuidsV4(std::size_t count) {
    static_assert(sizeof(Guid) == GuidSize, "GUIDs lie back to back");
    std::vector<Guid> guids(count);
    auto* bytes = reinterpret_cast<std::uint8_t*>(guids.data());
    const std::size_t size = count * sizeof(Guid);
    // The kernel's generator, one call for all of them. std::random_device asks the processor for
    // each four bytes instead (RDSEED), which a virtual machine may trap or keep refusing: a table of
    // 128 GUIDs took longer than the rest of the rebuild. It stays as the fallback where getrandom fails.
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // Four bytes a draw from the last whole four (size is a multiple of 16), so a short read
            // before the failure never has the fallback write past the end.
            static thread_local std::random_device device;
            for (filled -= filled % 4; filled < size; filled += 4) Store32(bytes + filled, device());
        }
    }
    for (Guid& g : guids) {
        // The version sits in the high nibble of the third group, which is stored little-endian at
        // bytes 6 and 7; the variant in the first byte of the fourth group.
        g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);
        g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);
    }
    return guids;
}

Guid RandomGuidV4() {
    return RandomGuidsV4(1).front();
}

std::string FillText(std::string_view format, std::initializer_list<std::string> texts) {
    std::string out;
    out.reserve(format.size());
    std::size_t i = 0;
    while (i < format.size()) {
        const std::size_t mark = format.find('%', i);
        if (mark == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, mark - i));
        const std::size_t n = mark + 1 < format.size() ? static_cast<std::size_t>(format[mark + 1] - '1') : texts.size();
        if (n < texts.size() && n < 9) {
            out += *(texts.begin() + n);
            i = mark + 2;
        } else {
            out += '%';
            i = mark + 1;
        }
    }
    return out;
}

}  // namespace gptmend
