#pragma once
// What the window's rooms (Unit1.cpp, SearchControl.cpp, WriteFlow.cpp) share: text conversions, where
// a row of lv1 keeps its entry, the captions of the write boxes.

#include <QFile>
#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "gpt/Layout.h"
#include "recover/Find.h"

namespace form1 {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

// Paths go to the engine as the file system's bytes.
inline std::string PathBytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Where a row of lv1 keeps its entry: in its number cell. A row of 分析内容 keeps the dump's entry
// apart, so that it is never taken for a row that a search found.
inline constexpr int EntryRole = Qt::UserRole + 1;
inline constexpr int DumpRole = Qt::UserRole + 2;

// The entry of a row added by hand: a basic data partition, with a unique GUID of its own.
inline gptmend::FoundPartition BasicDataEntry() {
    gptmend::FoundPartition entry;
    entry.source = "manual";
    entry.type = "Basic data";
    entry.typeGuid = gptmend::types::BasicData;
    entry.uniqueGuid = gptmend::RandomGuidV4();
    entry.name = gptmend::EntryNameFromText(gptmend::EntryNameOfType(gptmend::types::BasicData));
    entry.description = gptmend::EntryNameOfType(gptmend::types::BasicData);
    return entry;
}

inline const char* const WriteCaption = "写入磁盘";
inline const char* const UndoCaption = "撤销写入";
inline const char* const RefusedCaption = "拒绝写入";

// Whether the user lacks the rights to open the disk at path for writing (root never does).
inline bool NeedsPrivileges(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}
}  // namespace form1
