#include "CRC32.h"

#include <new>
#include <vector>

#include "FileAccess.h"

namespace gptmend {

namespace {

// The repair's log lines. They carry no time stamp.
constexpr const char* PathLine = "文件路径:";
constexpr const char* StartLine = "开始计算分区表CRC32值......";
constexpr const char* ArrayCrcLine = "分区表CRC32值:";
constexpr const char* HeaderCrcLine = "表头CRC32值:";
constexpr const char* WritingLine = "准备写入......";
constexpr const char* DoneLine = "写入成功！";
constexpr const char* FailedLine = "写入失败！";

}  // namespace

std::uint32_t CalcCRC32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes) crc = CRCTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

TCRC::TCRC(std::shared_ptr<WorkerSink> sink, std::string filePath)
    : FilePath(std::move(filePath)), sink_(std::move(sink)) {}

void TCRC::Execute() {
    File file = File::OpenRead(FilePath);
    if (!file) return;

    std::vector<std::uint8_t> entries(EntryArraySize, 0);
    if (file.Seek(EntryArrayOffset)) file.Read(entries.data(), entries.size());

    sink_->AppendLog(PathLine + FilePath);
    sink_->AppendLog(StartLine);
    const std::uint32_t arrayCrc = CalcCRC32(entries);
    if (arrayCrc == 0) return;
    sink_->AppendLog(ArrayCrcLine + Crc32Text(arrayCrc));

    std::uint8_t header[SectorSize] = {};
    if (file.Seek(HeaderOffset)) file.Read(header, sizeof header);
    const std::uint32_t headerSize = Load32(header + HeaderSizeField);
    // A header size that can't hold the array CRC field or runs past the sector, or a file too short
    // to hold the whole header sector, leaves the file as it is.
    if (headerSize < MinHeaderSize || headerSize > MaxHeaderSize || file.Size() < HeadSize) return;

    std::uint8_t copy[SectorSize];
    std::copy(header, header + headerSize, copy);
    Store32(copy + PartitionEntryArrayCRC32Field, arrayCrc);
    Store32(copy + HeaderCRC32Field, 0);
    const std::uint32_t headerCrc = CalcCRC32({copy, headerSize});
    if (headerCrc != 0) sink_->AppendLog(HeaderCrcLine + Crc32Text(headerCrc));
    sink_->AppendLog(WritingLine);

    std::vector<std::uint8_t> whole;
    try {
        whole.assign(file.Size(), 0);
    } catch (const std::bad_alloc&) {
        sink_->AppendLog(FailedLine);
        return;
    }
    const bool readAll = file.Seek(0) && file.Read(whole.data(), whole.size()) == whole.size();
    file.Close();
    if (!readAll) {
        // Writing back a file that could not be read whole would lose its unread bytes.
        sink_->AppendLog(FailedLine);
        return;
    }
    Store32(whole.data() + HeaderCRC32Offset, headerCrc);
    Store32(whole.data() + PartitionEntryArrayCRC32Offset, arrayCrc);

    File out = File::CreateWrite(FilePath);
    const bool written = out && out.Write(whole.data(), whole.size()) && out.Commit();
    out.Close();
    sink_->AppendLog(written ? DoneLine : FailedLine);
}

}  // namespace gptmend
