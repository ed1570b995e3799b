/*
 * Lets the user pick one disk or image file and hands the choice to the caller. Data enters
 * through Show: the constructor, the refresh button and the image dialog each give it a vector of
 * entries, which it keeps in disks_ and turns into table rows in the same order. The selected row
 * number therefore indexes disks_, and Chosen, ChosenPath and the state of the OK button all
 * follow from it.
 */
#include "DiskChooser.h"

#include <QCheckBox>
#include <algorithm>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Show uses this to disable rows and to hold back a preselection, and Chosen applies it again, so
// they agree on which disks can be picked. An entry with an error text in unreadable still passes
// when needsAdmin is set.
bool Choosable(const DiskEntry& disk) { return disk.unreadable.empty() || disk.needsAdmin; }

}  // namespace

DiskChooser::DiskChooser(Purpose purpose, const QString& preselected, QWidget* parent) : QDialog(parent), purpose_(purpose) {
    // Indexed by the value of Purpose, as verbs is further down, so both arrays must follow the
    // order of its enumerators. A new purpose needs an entry in each, or the index runs past the
    // end.
    const char* titles[] = {"选择要搜索的磁盘", "选择要写入的磁盘", "选择要恢复的磁盘"};
    setWindowTitle(QString::fromUtf8(titles[static_cast<int>(purpose)]));
    setObjectName(QStringLiteral("diskChooser"));
    auto* layout = new QVBoxLayout(this);
    list = new QTableWidget(0, 6, this);
    list->setHorizontalHeaderLabels({QString::fromUtf8("设备"), QString::fromUtf8("型号"), QString::fromUtf8("大小"),
                                     QString::fromUtf8("扇区大小"), QString::fromUtf8("分区表"),
                                     QString::fromUtf8("使用情况")});
    list->verticalHeader()->hide();
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setWordWrap(false);
    list->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(list);

    hint = new QLabel(this);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setText(QString::fromUtf8(purpose == Purpose::Search
                                        ? "搜索只读取磁盘，不会写入。没有读取权限的磁盘，搜索时会询问管理员密码。"
                                        : "写入前会再次确认。没有写入权限的磁盘，写入时会询问管理员密码。"));
    layout->addWidget(hint);

    deepBox = new QCheckBox(QString::fromUtf8("深度搜索（每 4 KiB 检查一次，较慢）"), this);
    deepBox->setVisible(purpose == Purpose::Search);
    layout->addWidget(deepBox);

    auto* row = new QHBoxLayout;
    imageButton = new QPushButton(QString::fromUtf8("选择磁盘镜像文件…"), this);
    refreshButton = new QPushButton(QString::fromUtf8("刷新"), this);
    row->addWidget(imageButton);
    row->addWidget(refreshButton);
    row->addStretch();
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    const char* verbs[] = {"搜索", "下一步", "下一步"};
    buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8(verbs[static_cast<int>(purpose)]));
    buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromUtf8("取消"));
    row->addWidget(buttons);
    layout->addLayout(row);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(imageButton, &QPushButton::clicked, this, &DiskChooser::ChooseImage);
    // ChosenPath is evaluated before Show replaces the entries, so the choice survives a refresh.
    // That holds for a chosen image too: if ListDisks doesn't return it, Show adds it again from
    // its path.
    connect(refreshButton, &QPushButton::clicked, this, [this] { Show(ListDisks(), ChosenPath()); });
    connect(list, &QTableWidget::itemSelectionChanged, this, &DiskChooser::UpdateButtons);
    connect(list, &QTableWidget::cellDoubleClicked, this, [this] {
        if (buttons->button(QDialogButtonBox::Ok)->isEnabled()) accept();
    });

    resize(860, 380);
    // Comes last because Show fills the table and sets the state of the OK button, so both must
    // exist by then.
    Show(ListDisks(), preselected);
}

void DiskChooser::Show(std::vector<DiskEntry> disks, const QString& path) {
    const bool listed = std::any_of(disks.begin(), disks.end(), [&path](const DiskEntry& d) { return Q(d.device) == path; });
    if (!path.isEmpty() && !listed) disks.push_back(DescribeDisk(QFile::encodeName(path).toStdString()));
    disks_ = std::move(disks);
    list->setRowCount(0);
    // Row r must stay entry r of disks_, since Chosen goes straight from the row number to the
    // entry. Sorting the table would break that.
    for (const DiskEntry& disk : disks_) {
        const int r = list->rowCount();
        list->insertRow(r);
        const QString cells[] = {QFile::decodeName(QByteArray::fromStdString(disk.device)),
                                 disk.isImage ? QString::fromUtf8("磁盘镜像文件") : Q(disk.model),
                                 Q(SizeText(disk.sizeBytes)),
                                 QString::number(disk.sectorSize),
                                 disk.needsAdmin ? QString::fromUtf8("（授权后读取）")
                                 : disk.unreadable.empty() ? Q(TableText(disk)) : QString(),
                                 Q(UseText(disk))};
        for (int c = 0; c < 6; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            item->setToolTip(cells[c]);
            // A disk that can't be read can't be chosen; the row says why. One that only this user may
            // not open can: the helper reaches it with the administrator's password.
            if (!Choosable(disk)) item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
            list->setItem(r, c, item);
        }
        if (QFile::decodeName(QByteArray::fromStdString(disk.device)) == path && Choosable(disk)) list->selectRow(r);
    }
    list->resizeColumnsToContents();
    // Needed even when no row was selected above: filling the table alone sends no selection
    // signal, and in a new dialog OK would stay enabled with nothing chosen.
    UpdateButtons();
}

void DiskChooser::ChooseImage() {
    if (!imageDialog) {
        imageDialog = new QFileDialog(this, QString::fromUtf8("选择磁盘镜像文件"));
        imageDialog->setFileMode(QFileDialog::ExistingFile);
        imageDialog->setAcceptMode(QFileDialog::AcceptOpen);
        // The column widths below are set on the tree view inside Qt's own dialog; a native dialog
        // has no such child to find.
        imageDialog->setOption(QFileDialog::DontUseNativeDialog);
        imageDialog->setViewMode(QFileDialog::Detail);
        imageDialog->setDirectory(QDir::homePath());
        imageDialog->resize(900, 520);
        // Wide enough that names and sizes ("64.0 MiB", not "6...B") can be read.
        if (auto* view = imageDialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
            view->header()->resizeSection(0, 420);
            view->header()->resizeSection(1, 110);
            view->header()->resizeSection(2, 110);
        }
    }
    if (imageDialog->exec() != QDialog::Accepted || imageDialog->selectedFiles().isEmpty()) return;
    const QString image = imageDialog->selectedFiles().constFirst();
    // Entries marked as images are left out, so a newly picked image takes the place of an earlier
    // one: two disks and a.img become two disks and b.img.
    std::vector<DiskEntry> disks;
    for (const DiskEntry& d : disks_)
        if (!d.isImage) disks.push_back(d);
    Show(std::move(disks), image);
}

void DiskChooser::UpdateButtons() { buttons->button(QDialogButtonBox::Ok)->setEnabled(Chosen() != nullptr); }

// The pointer leads into disks_ and is good only until the next Show, which replaces the vector.
// Null means that no usable row is selected.
const DiskEntry* DiskChooser::Chosen() const {
    const auto rows = list->selectionModel()->selectedRows();
    if (rows.isEmpty()) return nullptr;
    const int r = rows.constFirst().row();
    // Show replaces disks_ before it empties the table, so for that moment a row number may have
    // no entry behind it.
    if (r < 0 || r >= static_cast<int>(disks_.size()) || !Choosable(disks_[r])) return nullptr;
    return &disks_[r];
}

QString DiskChooser::ChosenPath() const {
    const DiskEntry* disk = Chosen();
    return disk ? QFile::decodeName(QByteArray::fromStdString(disk->device)) : QString();
}

bool DiskChooser::Deep() const { return purpose_ == Purpose::Search && deepBox->isChecked(); }
