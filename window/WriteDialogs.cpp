/*
 * Builds the modal dialogs that stand between a planned change to a disk's partition table and the
 * change itself. Nothing here writes to the disk: each dialog turns the data it is handed into
 * text and rows, and the caller reads the answer from exec() and the getters. A write confirmation
 * is constructed first, then given its optional warnings through the Show… methods, then run; each
 * warning with a tick box holds the write button back until it is ticked. An undo confirmation
 * instead decodes the saved sectors in memory, to list the partitions that will come back.
 */
#include "WriteDialogs.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gpt/Layout.h"
#include "gpt/Verify.h"

using namespace gptmend;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString U(std::uint64_t v) { return QString::number(v); }

// Joins the known details in one pair of brackets after the device path. An empty model is left
// out, so no stray comma appears, and the image remark is added only for image files.
QString DiskText(const DiskEntry& disk) {
    // The device path is kept as raw file name bytes, so it is decoded as a file name, not as
    // UTF-8 text like the other strings.
    QString text = QString::fromUtf8("磁盘：") + QFile::decodeName(QByteArray::fromStdString(disk.device));
    QStringList details;
    if (!disk.model.empty()) details << Q(disk.model);
    if (disk.isImage) details << QString::fromUtf8("磁盘镜像文件");
    details << Q(SizeText(disk.sizeBytes)) + QString::fromUtf8("（%1 字节）").arg(U(disk.sizeBytes));
    details << QString::fromUtf8("扇区 %1 字节").arg(disk.sectorSize);
    return text + QString::fromUtf8("（") + details.join(QString::fromUtf8("，")) + QString::fromUtf8("）");
}

// The six headings and the order of cells in AddRow must change together: cells are placed by
// column number alone.
QTableWidget* MakeRows(QWidget* parent) {
    auto* rows = new QTableWidget(0, 6, parent);
    rows->setHorizontalHeaderLabels({QString::fromUtf8("编号"), QString::fromUtf8("起始LBA"), QString::fromUtf8("结束LBA"),
                                     QString::fromUtf8("大小"), QString::fromUtf8("类型"), QString::fromUtf8("名称")});
    rows->verticalHeader()->hide();
    rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
    rows->setSelectionMode(QAbstractItemView::NoSelection);
    rows->setWordWrap(false);
    rows->horizontalHeader()->setStretchLastSection(true);
    return rows;
}

// Appends one row at the end. The type text comes from the caller, because plan rows and
// partitions read from an undo file carry it differently.
void AddRow(QTableWidget* rows, const GptEntry& e, std::uint32_t sectorSize, const QString& type) {
    const int r = rows->rowCount();
    rows->insertRow(r);
    // Both LBAs belong to the partition, hence the + 1: LBA 2048–4095 is 2048 sectors, which at
    // 512 bytes each gives 1048576 bytes. The cast comes before the multiplication, so that the
    // product is taken in 64 bits.
    const std::uint64_t bytes = static_cast<std::uint64_t>(e.lastLba - e.firstLba + 1) * sectorSize;
    // Entry indexes count from 0 and people count partitions from 1, so index 0 is shown as 1.
    const QString cells[] = {U(e.index + 1), QString::number(e.firstLba), QString::number(e.lastLba),
                             Q(SizeText(bytes)), type, Q(PartitionNameText(e.name.data()))};
    for (int c = 0; c < 6; ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        // Column 4 shows the type as a name, so its tooltip gives the GUID behind it. The other
        // tooltips repeat the cell, for text cut off by a narrow column.
        item->setToolTip(c == 4 ? Q(GuidText(e.typeGuid)) : cells[c]);
        rows->setItem(r, c, item);
    }
}

// Labels show text that comes from disks and files, such as partition names. Plain format keeps a
// name like <b>x</b> as typed; with Qt's automatic detection it could be rendered as markup. Word
// wrap makes a label's height depend on its width, which the dialogs allow for when they size
// themselves.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QString EntryText(const GptEntry& e) {
    // The four values go into one arg() call, which replaces all the markers in one pass. With
    // chained calls, a partition name containing "%1" could itself be filled in.
    return QString::fromUtf8("分区 %1：LBA %2–%3 “%4”")
        .arg(U(e.index + 1), QString::number(e.firstLba), QString::number(e.lastLba), Q(PartitionNameText(e.name.data())));
}

}  // namespace

// Only the last part of the path is used, so /dev/sdb gives sdb-yyyyMMdd-HHmmss.gptmend-undo with
// the current local time filled in. The seconds keep successive writes to one disk from being
// offered the same name.
QString DefaultUndoPath(const QString& diskPath) {
    return QDir::home().filePath(QFileInfo(diskPath).fileName() + QLatin1Char('-') +
                                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                                 QStringLiteral(".gptmend-undo"));
}

// Cancelling leaves edit as it was. Accepting sets its text, and the resulting textChanged signal
// lets the calling dialog decide again whether its action button is enabled.
void BrowseUndoPath(QWidget* parent, QLineEdit* edit) {
    QFileDialog dialog(parent, QString::fromUtf8("撤销文件保存为"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(900, 520);
    dialog.setDirectory(QFileInfo(edit->text()).absolutePath());
    dialog.selectFile(QFileInfo(edit->text()).fileName());
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) edit->setText(dialog.selectedFiles().constFirst());
}

WriteConfirm::WriteConfirm(const DiskEntry& disk, const Plan& plan,
                           const std::optional<std::vector<TableChange>>& changes, bool privileged, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("确认写入分区表"));
    setObjectName(QStringLiteral("writeConfirm"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PlainLabel(QString::fromUtf8("将把下面 %1 个分区写入磁盘的GPT：").arg(plan.rows.size()), this));
    rows = MakeRows(this);
    // Sizes are counted in the sector size of the planned table, the unit in which the rows' LBAs
    // are given.
    const std::uint32_t ss = plan.table.geometry.sectorSize;
    for (const PlanRow& row : plan.rows) AddRow(rows, row.entry, ss, Q(row.type));
    rows->resizeColumnsToContents();
    layout->addWidget(rows);
    diskLabel = PlainLabel(DiskText(disk), this);
    layout->addWidget(diskLabel);

    // The ranges are shown with both ends included, hence the - 1: 34 head sectors would read LBA
    // 0–33. All the figures come from the plan's geometry, so they match the table to be written.
    const GptGeometry& g = plan.table.geometry;
    overwriteLabel = PlainLabel(
        QString::fromUtf8("将覆盖：LBA 0–%1（保护性MBR、主GPT表头和分区表），LBA %2–%3（备份GPT分区表和表头）。"
                          "分区里的数据不会被改动。")
            .arg(U(g.HeadSectors() - 1), U(g.BackupArrayLba()), U(g.LastLba())),
        this);
    layout->addWidget(overwriteLabel);

    // Stays hidden, and takes no room in the layout, unless ShowTableChoice fills it.
    tableLabel = PlainLabel(QString(), this);
    tableLabel->hide();
    layout->addWidget(tableLabel);
    changesLabel = PlainLabel(QString(), this);
    changesBox = new QCheckBox(QString::fromUtf8("我确认要改动磁盘上完好的分区表"), this);
    // Three cases: no value means the existing table could not be read, an empty list means no
    // intact partition changes, and a filled list names each change. Only the last leaves the box
    // visible and asks for a tick.
    if (!changes) {
        changesLabel->setText(QString::fromUtf8("无法在写入前读出磁盘上现有的分区表；如果磁盘上有完好的分区表，"
                                                "gptmend-helper 会拒绝改动它，磁盘不变。"));
        // Hiding the box is more than cosmetic: the write button's condition takes a hidden box as
        // a question that was not asked.
        changesBox->hide();
    } else if (changes->empty()) {
        changesLabel->setText(QString::fromUtf8("磁盘上没有会被改动的完好分区表。"));
        changesBox->hide();
    } else {
        QStringList lines{QString::fromUtf8("注意：磁盘上有完好的分区表，写入会改动或删除其中的这些分区：")};
        for (const TableChange& c : *changes)
            lines << EntryText(c.before) + QString::fromUtf8(" → ") +
                         (c.after ? EntryText(*c.after) : QString::fromUtf8("删除"));
        changesLabel->setText(lines.join(QLatin1Char('\n')));
    }
    layout->addWidget(changesLabel);
    layout->addWidget(changesBox);
    // A search that could not read all of the disk may have missed partitions that this write would
    // leave out for good: said here, and written only once the user has ticked that they know.
    unreadLabel = PlainLabel(QString(), this);
    unreadLabel->setStyleSheet(QStringLiteral("color: #b00000"));
    unreadBox = new QCheckBox(QString::fromUtf8("我知道搜索没有读完整个磁盘，仍要写入"), this);
    unreadLabel->hide();
    unreadBox->hide();
    layout->addWidget(unreadLabel);
    layout->addWidget(unreadBox);
    // Data that none of the rows covers: a partition the search did not recognise, which the write
    // would leave looking like free space. Said, and written only once the user has ticked.
    unclaimedLabel = PlainLabel(QString(), this);
    unclaimedLabel->setStyleSheet(QStringLiteral("color: #b00000"));
    unclaimedBox = new QCheckBox(QString::fromUtf8("我知道有数据不属于任何分区，仍要写入"), this);
    unclaimedLabel->hide();
    unclaimedBox->hide();
    layout->addWidget(unclaimedLabel);
    layout->addWidget(unclaimedBox);
    if (privileged)
        layout->addWidget(PlainLabel(QString::fromUtf8("您没有写入此磁盘的权限：将通过 pkexec 以管理员身份运行 gptmend-helper "
                                                       "写入，系统会要求输入管理员密码。"),
                                     this));

    auto* undoRow = new QHBoxLayout;
    undoRow->addWidget(PlainLabel(QString::fromUtf8("撤销文件："), this), 0);
    undoEdit = new QLineEdit(DefaultUndoPath(QFile::decodeName(QByteArray::fromStdString(disk.device))), this);
    undoRow->addWidget(undoEdit, 1);
    undoButton = new QPushButton(QString::fromUtf8("浏览…"), this);
    undoRow->addWidget(undoButton);
    layout->addLayout(undoRow);
    layout->addWidget(PlainLabel(QString::fromUtf8("写入前会把将被覆盖的扇区保存到撤销文件，之后可用“撤销写入…”恢复。"), this));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    writeButton = new QPushButton(QString::fromUtf8("写入"), this);
    cancelButton = new QPushButton(QString::fromUtf8("取消"), this);
    // Pressing Enter when the dialog opens cancels; writing takes a deliberate choice of the other
    // button.
    cancelButton->setDefault(true);
    buttons->addWidget(writeButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);

    // The write button needs an undo path and a tick in every box that is not hidden. With the
    // path filled in and changesBox shown but unticked, the result is false. isHidden() matters
    // here: isVisible() is false for every child until the dialog itself is shown, so a test on it
    // in the constructor would pass over an unanswered question.
    const auto update = [this] {
        writeButton->setEnabled(!undoEdit->text().isEmpty() && (changesBox->isHidden() || changesBox->isChecked()) &&
                                (unreadBox->isHidden() || unreadBox->isChecked()) &&
                                (unclaimedBox->isHidden() || unclaimedBox->isChecked()));
    };
    connect(changesBox, &QCheckBox::toggled, this, update);
    connect(unreadBox, &QCheckBox::toggled, this, update);
    connect(unclaimedBox, &QCheckBox::toggled, this, update);
    connect(undoEdit, &QLineEdit::textChanged, this, update);
    connect(undoButton, &QPushButton::clicked, this, [this] { BrowseUndoPath(this, undoEdit); });
    connect(writeButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // No signal has fired yet, so the button's first state has to be set by hand.
    update();
    resize(820, 560);
}

// Returned as typed. The dialog checks only that it is not empty; whether the file can be created
// comes out when the write starts.
QString WriteConfirm::UndoPath() const { return undoEdit->text(); }
// False both when the user left the box unticked and when there was nothing to ask, so false alone
// does not mean a refusal.
bool WriteConfirm::ChangesConfirmed() const { return !changesBox->isHidden() && changesBox->isChecked(); }

// Call it after construction and before exec(). Showing a box emits no toggled signal, so the
// button is disabled here directly; ticking the box then runs the full condition, which still
// waits for the other visible boxes.
void WriteConfirm::ShowUnread(const QString& text) {
    unreadLabel->setText(text);
    unreadLabel->show();
    unreadBox->show();
    writeButton->setEnabled(false);
}

// Also false when ShowUnread was never called, so the caller has to test this only if it showed
// the warning.
bool WriteConfirm::UnreadAccepted() const { return !unreadBox->isHidden() && unreadBox->isChecked(); }

// Works as ShowUnread does, with a box of its own: when both warnings are shown, ticking one
// leaves the write button disabled.
void WriteConfirm::ShowUnclaimed(const QString& text) {
    unclaimedLabel->setText(text);
    unclaimedLabel->show();
    unclaimedBox->show();
    writeButton->setEnabled(false);
}

bool WriteConfirm::UnclaimedAccepted() const { return !unclaimedBox->isHidden() && unclaimedBox->isChecked(); }

// For information only: the choice was made in an earlier dialog, so no box is shown and the write
// button is not touched.
void WriteConfirm::ShowTableChoice(const QString& text) {
    tableLabel->setText(text);
    tableLabel->show();
}

// Static, so that the write flow can use the same names in its log and in the confirmation. A
// choice by LBA leaves the switch and is named by its number: 5000 gives "LBA 5000 处的GPT".
QString TableChoiceDialog::ChoiceName(const TableChoice& choice) {
    switch (choice.place) {
        case TableChoice::Place::Primary: return QString::fromUtf8("主GPT");
        case TableChoice::Place::Backup: return QString::fromUtf8("备份GPT");
        case TableChoice::Place::Lba: break;
    }
    return QString::fromUtf8("LBA %1 处的GPT").arg(choice.lba);
}

TableChoiceDialog::TableChoiceDialog(const std::vector<std::string>& differences, const std::vector<gptmend::FoundPartition>& rows,
                                     QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("选择要保留的分区表"));
    setObjectName(QStringLiteral("tableChoice"));
    auto* layout = new QVBoxLayout(this);
    QStringList lines{QString::fromUtf8("磁盘上有几份完好的GPT，内容不同，不会合并。"
                                        "请选定要保留的一份：它的全部分区项照原样写入，其他几份中与之不同的分区项被替换；"
                                        "列表中与它的分区重叠的其他行不写入。"),
                      QString()};
    for (const std::string& line : differences) lines << Q(line);
    text = PlainLabel(lines.join(QLatin1Char('\n')), this);
    layout->addWidget(text);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // One button for each table place found among the rows. The rows are needed only during
    // construction, since each button keeps its own copy of its choice.
    for (const std::uint64_t place : gptmend::TablePlaces(rows)) {
        const TableChoice choice = gptmend::ChoiceOfPlace(rows, place);
        QString name = ChoiceName(choice);
        // A place that counts as the backup but is not the BackupPlace value gets its number
        // added, so its button can be told from one with the plain backup name.
        if (choice.place == TableChoice::Place::Backup && place != gptmend::BackupPlace) name += QString::fromUtf8("（LBA %1）").arg(place);
        auto* button = new QPushButton(QString::fromUtf8("保留") + name, this);
        if (choice.place == TableChoice::Place::Primary) primaryButton = button;
        if (choice.place == TableChoice::Place::Backup) backupButton = button;
        placeButtons.push_back(button);
        buttons->addWidget(button);
        // choice is captured by value because it is local to this turn of the loop, and the click
        // comes long after. It is stored before accept(), so Choice() is filled by the time exec()
        // returns; cancelling leaves it empty.
        connect(button, &QPushButton::clicked, this, [this, choice] {
            choice_ = choice;
            accept();
        });
    }
    cancelButton = new QPushButton(QString::fromUtf8("取消"), this);
    // No copy is known to be the right one: nothing is chosen by pressing Enter.
    cancelButton->setDefault(true);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    constexpr int Width = 760;
    // Activating the layout first brings its size hints up to date. The wrapped text then needs a
    // height worked out for this width, which the plain size hint would not give.
    layout->activate();
    resize(Width, layout->hasHeightForWidth() ? layout->totalHeightForWidth(Width) : layout->totalSizeHint().height());
}

UndoConfirm::UndoConfirm(const DiskEntry& disk, const QString& undoFile, const UndoRecord& record, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("确认撤销写入"));
    setObjectName(QStringLiteral("undoConfirm"));
    auto* layout = new QVBoxLayout(this);
    // The dialog is made just tall enough for its lines; room it is given on top goes below the last
    // line (the stretch there), never between the lines.
    const auto line = [this, layout](const QString& text) {
        QLabel* label = PlainLabel(text, this);
        layout->addWidget(label);
        return label;
    };
    // A record without a sector size is read as 512-byte sectors, which also keeps the divisions
    // below from dividing by zero.
    const std::uint32_t ss = record.disk.sectorSize ? record.disk.sectorSize : 512;
    // The record holds bytes and the text speaks of LBAs: a head of 17408 bytes at 512 is 34
    // sectors, shown as LBA 0–33.
    const std::uint64_t headSectors = record.head.size() / ss;
    const std::uint64_t tailSectors = record.tail.size() / ss;
    QStringList lines;
    lines << QString::fromUtf8("撤销文件：") + undoFile;
    lines << QString::fromUtf8("它记录的磁盘：%1 字节，扇区 %2 字节%3")
                 .arg(U(record.disk.sizeBytes), U(ss),
                      record.disk.serial.empty() ? QString() : QString::fromUtf8("，序列号 ") + Q(record.disk.serial));
    lines << DiskText(disk);
    // The counts are unsigned, so a count of zero is tested before 1 is taken off; otherwise it
    // would wrap to a huge LBA. A tail of 33 sectors at LBA 1000 reads 1000–1032.
    lines << QString::fromUtf8("将恢复：LBA 0–%1 和 LBA %2–%3 原来的内容。")
                 .arg(U(headSectors ? headSectors - 1 : 0), U(record.tailLba), U(record.tailLba + (tailSectors ? tailSectors - 1 : 0)));
    text = line(lines.join(QLatin1Char('\n')));

    rows = MakeRows(this);
    // The table is read from the saved bytes, not from the disk, so the list shows what the undo
    // brings back and not what is there now.
    BytesSource source(record.head);
    std::vector<std::uint8_t> entries;
    // The header lies in LBA 1, so the head must hold at least two sectors, 1024 bytes at 512. A
    // shorter one leaves an empty header and is not read.
    const GptHeader header = record.head.size() >= 2 * ss ? ReadHeader(source, 1, &entries, ss) : GptHeader{};
    // The signature and both checksums must hold before anything is listed; damaged entries would
    // show partitions that do not exist.
    const bool table = header.signatureOk && header.headerCrc.ok() && header.entriesCrc.ok();
    if (table) {
        line(QString::fromUtf8("恢复后磁盘上的分区表："));
        // Each partition is copied into a GptEntry so that AddRow serves both dialogs. A type
        // without a known name is shown by its GUID.
        for (const GptPartition& p : ListPartitions(header, entries)) {
            GptEntry e;
            e.index = p.index;
            e.typeGuid = p.typeGuid;
            e.firstLba = p.firstLba;
            e.lastLba = p.lastLba;
            e.name = p.nameBytes;
            AddRow(rows, e, ss, p.typeName.empty() ? Q(GuidText(p.typeGuid)) : Q(p.typeName));
        }
        rows->resizeColumnsToContents();
        // As tall as its rows, up to a dozen; more scroll.
        int height = rows->horizontalHeader()->sizeHint().height() + 2 * rows->frameWidth();
        for (int r = 0; r < std::min(rows->rowCount(), 12); ++r) height += rows->rowHeight(r);
        // Equal minimum and maximum fix the height, so extra room goes to the stretch below and
        // not into the table.
        rows->setMinimumHeight(height);
        rows->setMaximumHeight(height);
        layout->addWidget(rows);
    } else {
        line(QString::fromUtf8("恢复后磁盘开头没有完好的主GPT（写入前就没有）。"));
        // Here the table is in no layout. Left visible, it would be drawn over the lines in the
        // dialog's top left corner.
        rows->hide();
    }

    auto* undoRow = new QHBoxLayout;
    undoRow->addWidget(PlainLabel(QString::fromUtf8("恢复前的扇区保存到："), this), 0);
    // The undo saves the sectors it replaces as well, to a file named after the chosen disk and
    // the present time, apart from the undo file being read.
    undoEdit = new QLineEdit(DefaultUndoPath(QFile::decodeName(QByteArray::fromStdString(disk.device))), this);
    undoRow->addWidget(undoEdit, 1);
    auto* browse = new QPushButton(QString::fromUtf8("浏览…"), this);
    undoRow->addWidget(browse);
    layout->addLayout(undoRow);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    restoreButton = new QPushButton(QString::fromUtf8("恢复"), this);
    cancelButton = new QPushButton(QString::fromUtf8("取消"), this);
    cancelButton->setDefault(true);
    buttons->addWidget(restoreButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);
    connect(browse, &QPushButton::clicked, this, [this] { BrowseUndoPath(this, undoEdit); });
    // The path is the only condition here. No first call is needed: the default path is never
    // empty, so the button rightly starts enabled.
    connect(undoEdit, &QLineEdit::textChanged, this, [this] { restoreButton->setEnabled(!undoEdit->text().isEmpty()); });
    connect(restoreButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // Wide enough for a path on one line; as tall as the lines need at that width.
    constexpr int Width = 760;
    layout->activate();
    resize(Width, layout->hasHeightForWidth() ? layout->totalHeightForWidth(Width) : layout->totalSizeHint().height());
}

QString UndoConfirm::UndoPath() const { return undoEdit->text(); }
