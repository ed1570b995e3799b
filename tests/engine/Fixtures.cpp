/*
 * Turns a worker's run into text that tests can compare, and builds the disk images and undo
 * records they start from. Sink calls end in Record, which appends one line under mutex_, so a
 * worker on another thread can write while a test takes copies through Calls and Rows. An image
 * begins with EmptyImage and gets its partitions from SetEntry; neither stores a checksum, so a
 * test that needs valid ones has them computed afterwards.
 */
#include "Fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>


namespace gptmend::test {

void RecordingSink::Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void RecordingSink::AppendLog(const std::string& text) {
    // Matches only a bracket at the start with a space inside: "[2024-01-01 10:00:00]x" becomes
    // "[T]x", while "[abc]x" stays as it is.
    static const std::regex stamp(R"(^\[[^ \]]+ [^\]]+\])");
    Record("log " + std::regex_replace(text, stamp, "[T]", std::regex_constants::format_first_only));
}

void RecordingSink::AppendRow(const PartitionRow& row) {
    {
        // The inner scope frees the mutex before Record locks it again; std::mutex isn't
        // recursive, so holding it across that call would deadlock.
        std::lock_guard lock(mutex_);
        rows_.push_back(row);
    }
    Record("row " + row.number + "|" + row.firstLba + "|" + row.lastLba + "|" + row.attributes + "|" + row.name);
}

std::optional<std::vector<PartitionRow>> RecordingSink::ReadRows() {
    Record("rows");
    return rowsToHand;
}

void RecordingSink::ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
    Record(std::string("box ") + (icon == BoxIcon::Error ? "error " : "info ") + caption + ": " + text);
    // Runs after the box is recorded and with no lock held, so the callback can itself look at
    // Calls and Rows.
    if (whileBoxOpen) whileBoxOpen();
}

std::vector<std::string> RecordingSink::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<PartitionRow> RecordingSink::Rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

std::vector<std::uint8_t> EmptyImage() {
    std::vector<std::uint8_t> image(ImageSize, 0);
    // Protective MBR: one partition of type 0xEE over the disk, and the boot signature.
    image[446 + 4] = 0xEE;
    Store32(image.data() + 446 + 8, 1);
    Store32(image.data() + 446 + 12, 2097151);
    image[510] = 0x55;
    image[511] = 0xAA;
    std::uint8_t* h = image.data() + HeaderOffset;
    std::copy_n("EFI PART", 8, h);
    Store32(h + 8, 0x00010000);   // revision 1.0
    Store32(h + 12, 92);          // header size
    Store64(h + 24, 1);           // this header's LBA
    Store64(h + 32, 2097151);     // backup header's LBA
    Store64(h + 40, 34);          // first usable LBA
    // The disk's last LBA, 2097151, less 33 sectors: one for the backup header and 32 for its
    // array (128 * 128 / 512).
    Store64(h + 48, 2097118);     // last usable LBA
    // Gives 0x11, 0x22 up to 0xFF; the last product, 0x110, is cut to 0x10, so all sixteen bytes
    // differ.
    for (int i = 0; i < 16; ++i) h[56 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));  // disk GUID
    Store64(h + 72, 2);           // entry array LBA
    Store32(h + 80, 128);         // number of entries
    Store32(h + 84, 128);         // entry size
    return image;
}

void SetEntry(std::vector<std::uint8_t>& image, std::size_t index, const EntrySpec& spec) {
    std::uint8_t* e = image.data() + EntryArrayOffset + index * EntrySize;
    // Clears the old entry first, or a shorter name would keep the tail of the one before. The
    // index isn't checked against the array's size.
    std::fill_n(e, EntrySize, 0);
    std::copy(spec.type.begin(), spec.type.end(), e + PartitionTypeGUIDField);
    // Entry 0 gets bytes 1 to 16, entry 1 gets 2 to 17, so entries of one table have distinct and
    // repeatable GUIDs.
    for (std::size_t i = 0; i < GuidSize; ++i) e[UniquePartitionGUIDField + i] = static_cast<std::uint8_t>(index + i + 1);
    Store64(e + StartingLBAField, static_cast<std::uint64_t>(spec.first));
    Store64(e + EndingLBAField, static_cast<std::uint64_t>(spec.last));
    Store64(e + AttributesField, spec.attributes);
    for (std::size_t i = 0; i < spec.name.size() && i < PartitionNameUnits; ++i)
        Store16(e + PartitionNameField + 2 * i, spec.name[i]);
}

std::vector<std::uint8_t> EntryBytes(const std::vector<std::uint8_t>& image, std::size_t index) {
    const auto begin = image.begin() + static_cast<long>(EntryArrayOffset + index * EntrySize);
    return {begin, begin + static_cast<long>(EntrySize)};
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Stream buffer iterators take the bytes raw; formatted extraction would skip those that look
    // like white space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gptmend-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so path_ is set only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int Shell(const std::string& command, std::string* output) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    // Comes after reading to the end of output, so a talkative command can't block on a full pipe.
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int OpenDescriptorCount() {
    int n = 0;
    // The iterator's own descriptor is counted too, so compare two counts instead of relying on
    // one.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

MadeUpUndos MakeUpUndos(const UndoRecord& genuine, const UndoKey& key) {
    MadeUpUndos out{genuine, genuine, genuine};
    out.forged.signature.reset();
    std::fill(out.forged.tail.begin(), out.forged.tail.end(), 'T');
    // Copied once the tail is replaced, so forged and borrowed differ in the signature alone.
    out.borrowed = out.forged;
    out.borrowed.signature = genuine.signature;
    std::fill_n(out.bootCode.head.begin(), MbrBootCodeBytes, 0xEB);
    out.bootCode.head[510] = 0x55;
    out.bootCode.head[511] = 0xAA;
    // Signed last, so that the signature is made from the finished head.
    out.bootCode.signature = UndoSignature(out.bootCode, key);
    return out;
}

}  // namespace gptmend::test
