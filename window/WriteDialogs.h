#pragma once
// The dialogs of 写入磁盘… and 撤销写入…: what will be written (or restored), to which disk, what it
// overwrites and where the undo file goes.

#include <QDialog>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "disk/DiskList.h"
#include "recover/Plan.h"
#include "disk/WriteSession.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// The undo file a write to disk offers by default: in the user's home folder, named after the disk
// and the date and time.
QString DefaultUndoPath(const QString& diskPath);

// Confirms a write: the plan's rows, the disk, what will be overwritten, the rows of an intact table
// that change (which need a second confirmation), and the undo file.
class WriteConfirm : public QDialog {
    Q_OBJECT

public:
    // changes: the intact table's rows that change; nothing when they could not be read (privileged).
    WriteConfirm(const DiskEntry& disk, const gptmend::Plan& plan,
                 const std::optional<std::vector<gptmend::TableChange>>& changes, bool privileged, QWidget* parent);

    QString UndoPath() const;
    bool ChangesConfirmed() const;
    // The search that found the rows left stretches unread (text says which): shown, and the write
    // waits until the user ticks that they know.
    void ShowUnread(const QString& text);
    bool UnreadAccepted() const;
    // The rows leave out stretches that hold data (text says which): shown, and the write waits until
    // the user ticks that they know.
    void ShowUnclaimed(const QString& text);
    bool UnclaimedAccepted() const;
    // The user chose one of two tables that disagree (text says which, and what becomes of the other).
    void ShowTableChoice(const QString& text);

    QTableWidget* rows;
    QLabel* diskLabel;
    QLabel* overwriteLabel;
    QLabel* changesLabel;
    QCheckBox* changesBox;  // shown when an intact table changes
    QLabel* tableLabel;     // shown when the user chose one of two tables that disagree
    QLabel* unreadLabel;    // shown when the search left stretches unread
    QCheckBox* unreadBox;
    QLabel* unclaimedLabel;  // shown when data lies outside every row
    QCheckBox* unclaimedBox;
    QLineEdit* undoEdit;
    QPushButton* undoButton;  // 浏览…
    QPushButton* writeButton;
    QPushButton* cancelButton;
};

// Asks which of the intact tables that disagree to keep, showing what differs (one line each, as the
// search logged it), one button for each table among rows, named by its place. Choice(): the copy
// chosen, nothing when the user cancelled.
class TableChoiceDialog : public QDialog {
    Q_OBJECT

public:
    TableChoiceDialog(const std::vector<std::string>& differences, const std::vector<gptmend::FoundPartition>& rows, QWidget* parent);

    // The name of a choice for people: "主GPT", "备份GPT", "LBA N 处的GPT".
    static QString ChoiceName(const gptmend::TableChoice& choice);

    std::optional<gptmend::TableChoice> Choice() const { return choice_; }

    QLabel* text;
    QPushButton* primaryButton = nullptr;  // the table at LBA 1, where rows hold one
    QPushButton* backupButton = nullptr;   // the backup (the last place), where rows hold one
    std::vector<QPushButton*> placeButtons;  // every table's, LBA 1 first
    QPushButton* cancelButton;

private:
    std::optional<gptmend::TableChoice> choice_;
};

// Confirms an undo: the disk, what the undo file puts back and where, and the undo file of the undo.
class UndoConfirm : public QDialog {
    Q_OBJECT

public:
    UndoConfirm(const DiskEntry& disk, const QString& undoFile, const gptmend::UndoRecord& record, QWidget* parent);

    QString UndoPath() const;

    QLabel* text;
    QTableWidget* rows;  // the partitions of the table restored, where it holds one
    QLineEdit* undoEdit;
    QPushButton* restoreButton;
    QPushButton* cancelButton;
};

// Asks for a file name to save an undo file under, starting at edit's text; puts the choice in edit.
void BrowseUndoPath(QWidget* parent, QLineEdit* edit);
