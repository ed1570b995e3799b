#pragma once
// What the main window's construction (Form1Controls.cpp) and its handlers (Unit1.cpp) share of its
// design: the partition list's columns, the texts shown before any handler has run, the font.

#include <QFont>
#include <Qt>

namespace form1 {

inline const char* const Caption = "GPT分区表修复工具";
inline const char* const PathPrompt = "双击打开GPT0-33号扇区镜像";
inline const char* const ReadyStatus = "就绪";

// The partition list's columns: number, first LBA, last LBA, attributes, name.
inline constexpr int ColumnWidths[] = {60, 90, 90, 180, 200};
inline constexpr Qt::Alignment ColumnAlignments[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignLeft,
                                                     Qt::AlignHCenter, Qt::AlignHCenter};

// The designed font, or where it is missing the CJK face at the same pixel size.
QFont DesignFont(int pixelSize);

}  // namespace form1
