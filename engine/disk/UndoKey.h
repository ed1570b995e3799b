#pragma once
// The machine's undo key: 32 random bytes that only root can read, made once in /var/lib/gptmend
// (folder 0700, key 0600, both root's). Undo files that root makes carry an HMAC-SHA-256 under it, so
// that root, when it puts sectors back, can tell a file that one of its own writes made from one that
// someone made up. The place is fixed: a program run as root (through sudo or pkexec) takes no word
// from its caller's environment about where its key lies.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace gptmend {

using UndoKey = std::array<std::uint8_t, 32>;
using UndoMac = std::array<std::uint8_t, 32>;

// The folder and the key's name in it.
inline constexpr const char* UndoKeyFolder = "/var/lib/gptmend";
inline constexpr const char* UndoKeyName = "undo.key";

// The key. With create, one is made where there is none yet (two processes racing both end with the
// one that was linked in first). Nothing, with errno set, when it can't be read or made, or when what
// is there is not root's alone (a folder or a key that another user could read or change, a symbolic
// link, a key of the wrong size): such a key proves nothing. Needs root. Once read, the key is kept
// for the life of the process.
std::optional<UndoKey> MachineUndoKey(bool create);

// HMAC-SHA-256 of bytes under key (OpenSSL's libcrypto); nothing when the library fails.
std::optional<UndoMac> HmacSha256(const UndoKey& key, std::span<const std::uint8_t> bytes);

// Whether two MACs are equal, in a time that does not depend on where they differ.
bool SameMac(const UndoMac& a, const UndoMac& b);

}  // namespace gptmend
