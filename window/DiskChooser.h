#pragma once
// The dialog in which the user picks a disk: the machine's disks with what each holds now, or an
// image file chosen in a file dialog.

#include <QDialog>
#include <vector>

#include "disk/DiskList.h"

class QCheckBox;
class QDialogButtonBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QTableWidget;

class DiskChooser : public QDialog {
    Q_OBJECT

public:
    enum class Purpose { Search, Write, Undo };

    // Lists the machine's disks; preselected is selected where it is among them (an image file is
    // added to the list).
    DiskChooser(Purpose purpose, const QString& preselected, QWidget* parent);

    // The chosen disk (after exec() returned Accepted).
    const DiskEntry* Chosen() const;
    QString ChosenPath() const;
    // Search only: whether the user asked for the deep search.
    bool Deep() const;

    // Lists disks in place of what is listed, then path (if not among them) and selects it.
    void Show(std::vector<DiskEntry> disks, const QString& path = {});

    QTableWidget* list;
    QPushButton* imageButton;    // 选择磁盘镜像文件…
    QPushButton* refreshButton;  // 刷新
    QCheckBox* deepBox;          // Search only
    QLabel* hint;
    QDialogButtonBox* buttons;
    QFileDialog* imageDialog = nullptr;  // made on first use

private:
    void ChooseImage();
    void UpdateButtons();
    const Purpose purpose_;
    std::vector<DiskEntry> disks_;
};
