/*
 * Recomputes the two CRC32 values of a GPT image, the entry array's and the header's, and writes
 * the image back in place. Execute reads the file into memory, RepairChecksums patches that
 * buffer, ReportChecksums logs what came of it, and only a Stored result goes on to the file
 * replacement and ReportChecksumWrite. The array's CRC has to come first, because the header
 * stores it and the header's own CRC covers it.
 */
#include "workers/CRC32.h"

#include <algorithm>
#include <vector>

#include "disk/FileAccess.h"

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
constexpr const char* ReadFailedLine = "读取失败：%1";
constexpr const char* TooLongLine = "文件过大（%1 字节），不是GPT镜像，未读取也未改动";

}  // namespace

// Changes the image only when the result is Stored; every earlier return leaves its bytes as they
// were. An array CRC of zero is reported ahead of a short image or a bad header size.
ChecksumOutcome RepairChecksums(std::span<std::uint8_t> image) {
    ChecksumOutcome outcome;
    // The array's bytes that the image holds, then zeros for the rest.
    const std::size_t held = image.size() > EntryArrayOffset ? std::min(image.size() - EntryArrayOffset, EntryArraySize) : 0;
    // The start is clamped so that subspan stays within an image that ends before the array; held
    // is then 0. The value carried between calls is the running one, inverted only after the last
    // byte.
    std::uint32_t crc = UpdateCRC32(0xFFFFFFFFu, image.subspan(std::min(image.size(), EntryArrayOffset), held));
    static constexpr std::uint8_t Zeros[4096] = {};
    // With 5000 bytes missing, for example, this feeds 4096 zeros and then 904.
    for (std::size_t done = held; done < EntryArraySize;) {
        const std::size_t count = std::min(sizeof Zeros, EntryArraySize - done);
        crc = UpdateCRC32(crc, {Zeros, count});
        done += count;
    }
    outcome.arrayCrc = ~crc;
    if (image.size() >= HeaderSizeOffset + 4) outcome.headerSize = Load32(image.data() + HeaderSizeOffset);
    if (outcome.arrayCrc == 0) {
        outcome.result = ChecksumResult::ArrayCrcZero;
        return outcome;
    }
    if (image.size() < HeadSize) {
        outcome.result = ChecksumResult::TooShort;
        return outcome;
    }
    // This bound has to hold before the copy below, whose buffer is MaxHeaderSize bytes.
    if (outcome.headerSize < MinHeaderSize || outcome.headerSize > MaxHeaderSize) {
        outcome.result = ChecksumResult::BadHeaderSize;
        return outcome;
    }
    std::uint8_t copy[MaxHeaderSize];
    std::copy_n(image.begin() + HeaderOffset, outcome.headerSize, copy);
    Store32(copy + PartitionEntryArrayCRC32Field, outcome.arrayCrc);
    // A GPT header's CRC is taken with its own field set to zero; working on a copy keeps the
    // image untouched until both values are known.
    Store32(copy + HeaderCRC32Field, 0);
    outcome.headerCrc = CalcCRC32({copy, outcome.headerSize});
    Store32(image.data() + HeaderCRC32Offset, outcome.headerCrc);
    Store32(image.data() + PartitionEntryArrayCRC32Offset, outcome.arrayCrc);
    outcome.result = ChecksumResult::Stored;
    return outcome;
}

void ReportChecksums(WorkerSink& sink, const std::string& path, const ChecksumOutcome& outcome) {
    sink.AppendLog(PathLine + path);
    sink.AppendLog(StartLine);
    // The log shows how far the repair got: a zero array CRC ends it here, while a short image or
    // bad header size still shows the array's CRC.
    if (outcome.result == ChecksumResult::ArrayCrcZero) return;
    sink.AppendLog(ArrayCrcLine + Crc32Text(outcome.arrayCrc));
    if (outcome.result != ChecksumResult::Stored) return;
    if (outcome.headerCrc != 0) sink.AppendLog(HeaderCrcLine + Crc32Text(outcome.headerCrc));
    sink.AppendLog(WritingLine);
}

void ReportChecksumWrite(WorkerSink& sink, bool written) { sink.AppendLog(written ? DoneLine : FailedLine); }

TCRC::TCRC(std::shared_ptr<WorkerSink> sink, std::string filePath)
    : FilePath(std::move(filePath)), sink_(std::move(sink)) {}

void TCRC::Execute() {
    // Replaced where it is, under its own name: a link in its place is refused, never written through.
    File file = File::OpenRead(FilePath, LastLink::Refuse);
    if (!file) {
        error_ = file.Error();
        return;
    }
    size_ = file.Size();
    // Checked before the buffer is allocated, since the file's size decides how much memory is
    // taken.
    if (size_ > MaxFixImageSize) {
        result_ = Outcome::TooLong;
        sink_->AppendLog(PathLine + FilePath);
        sink_->AppendLog(FillText(TooLongLine, {std::to_string(size_)}));
        return;
    }
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(size_), 0);
    const auto got = file.ReadAt(0, whole.data(), whole.size());
    if (!got) {
        result_ = Outcome::ReadFailed;
        error_ = file.Error();
        sink_->AppendLog(PathLine + FilePath);
        sink_->AppendLog(FillText(ReadFailedLine, {FileErrorText(error_)}));
        return;
    }
    // A read may return fewer bytes than asked for; the rest must not count as part of the image
    // or be written back.
    whole.resize(*got);

    // The read handle stays open until the replacement holds the file: a rebuild started meanwhile
    // can't put its FixImage in place only to have it overwritten by these older bytes. It fails
    // instead, and its own FixImage stays as it was.
    step_ = RepairChecksums(whole);
    ReportChecksums(*sink_, FilePath, step_);
    if (step_.result != ChecksumResult::Stored) {
        result_ = Outcome::NotStored;
        return;
    }

    File out = File::ReplaceHeld(std::move(file));
    const bool written = out && out.Write(whole.data(), whole.size()) && out.Commit();
    if (!written) error_ = out.Error();
    out.Close();
    result_ = written ? Outcome::Written : Outcome::WriteFailed;
    ReportChecksumWrite(*sink_, written);
}

}  // namespace gptmend
