#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QWebEngineView>

#include "workers/CRC32.h"
#include "DiskChooser.h"
#include "disk/FileAccess.h"
#include "workers/DiskWrite.h"
#include "recover/Find.h"
#include "ForumPage.h"
#include "Ticker.h"
#include "workers/Save.h"
#include "workers/Scan.h"
#include "Skin.h"
#include "WindowSink.h"
#include "WriteDialogs.h"

#include <QPointer>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TForm1* Form1 = nullptr;

// The pictures and the theme live in this static library; register them with Qt.
static void InitWindowResources() { Q_INIT_RESOURCE(resources); }

namespace {

const char* const Caption = "GPT分区表修复工具";
const char* const PathPrompt = "双击打开GPT0-33号扇区镜像";
const char* const PathErrorText = "请打开要生成的GPT分区0-34号扇区镜像";
const char* const PathErrorCaption = "路径错误";
const char* const EmptyCaption = "内容为空";
const char* const CannotAddText = "修改内容为空无法增加";
const char* const CannotModifyText = "修改内容为空无法修改";
const char* const NotFoundText = "末能找到条件符合的选项";
const char* const NotFoundCaption = "条件不符合";
const char* const ModifiedText = "修改成功，请保存!";
const char* const ModifiedCaption = "修改成功";
const char* const ReadyStatus = "就绪";

// The partition list's columns: number, first LBA, last LBA, attributes, name.
const int ColumnWidths[] = {60, 90, 90, 180, 200};
const Qt::Alignment ColumnAlignments[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignLeft, Qt::AlignHCenter,
                                          Qt::AlignHCenter};

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Paths go to the engine as the file system's bytes.
std::string PathBytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The designed font, or where it is missing the CJK face at the same pixel size.
QFont DesignFont(int pixelSize) {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(pixelSize);
    return font;
}

QLabel* MakeLabel(QWidget* parent, const char* text, QRect placement) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setGeometry(placement);
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, QRect placement) {
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(placement);
    return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* text, QRect placement) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setGeometry(placement);
    return button;
}

QGroupBox* MakeGroup(QWidget* parent, const char* title, QRect placement) {
    auto* group = new QGroupBox(QString::fromUtf8(title), parent);
    group->setGeometry(placement);
    return group;
}

// Where a row of lv1 keeps its entry: in its number cell.
constexpr int EntryRole = Qt::UserRole + 1;

// The entry of a row added by hand: a basic data partition, with a unique GUID of its own.
gptmend::FoundPartition BasicDataEntry() {
    gptmend::FoundPartition entry;
    entry.source = "manual";
    entry.type = "Basic data";
    entry.typeGuid = gptmend::types::BasicData;
    entry.uniqueGuid = gptmend::RandomGuidV4();
    entry.name = gptmend::EntryNameFromText("Basic data partition");
    entry.description = "Basic data partition";
    return entry;
}

const char* const WriteCaption = "写入磁盘";
const char* const UndoCaption = "撤销写入";
const char* const RefusedCaption = "拒绝写入";

// Whether the user lacks the rights to open the disk at path for writing (root never does).
bool NeedsPrivileges(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

// The typed characters that the row boxes take: digits, the full stop and backspace.
bool IsRowBoxCharacter(QChar key) {
    return (key >= QLatin1Char('0') && key <= QLatin1Char('9')) || key == QLatin1Char('.') || key == QChar(8);
}

}  // namespace

TForm1::TForm1(QUrl forumUrl, QWidget* parent) : QMainWindow(parent), forumUrl_(std::move(forumUrl)) {
    Form1 = this;
    InitWindowResources();
    sink_ = std::make_shared<WindowSink>(this);
    CreateControls();
    FormCreate();
}

TForm1::~TForm1() {
    sink_->Close();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::CreateControls() {
    setWindowTitle(QString::fromUtf8(Caption));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(DesignFont(11));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    // Status bar, docked at the bottom: three panels of 100, 200 and 50 pixels.
    stat1 = new QStatusBar(this);
    stat1->setObjectName("stat1");
    stat1->setFixedHeight(28);
    stat1->setSizeGripEnabled(true);
    stat1->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    setStatusBar(stat1);
    const auto panel = [this](int left, int width, const QString& text) {
        auto* label = new QLabel(text, stat1);
        label->setGeometry(left, 2, width, 24);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setTextFormat(Qt::PlainText);
        label->setIndent(2);
        return label;
    };
    stat1Panel0 = panel(0, 100, QString());
    stat1Panel1 = panel(100, 200, QStringLiteral("gptmend " GPTMEND_VERSION));
    stat1Panel2 = panel(300, 50, QString());

    // The page control keeps its designed size; the client area scrolls when it is smaller.
    scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(false);
    setCentralWidget(scroll);
    pgc1 = new QTabWidget;
    pgc1->setObjectName("pgc1");
    pgc1->setFixedSize(873, 617);
    scroll->setWidget(pgc1);

    // Page 0: settings, log and gauge.
    ts1 = new QWidget;
    pgc1->addTab(ts1, QString::fromUtf8("程序部分"));
    grp1 = MakeGroup(ts1, "设置区", {0, 0, 865, 113});
    lbl1 = MakeLabel(grp1, "GPT文件路径：", {16, 32, 82, 13});
    edt1 = MakeEdit(grp1, {96, 22, 745, 28});
    edt1->setText(QString::fromUtf8(PathPrompt));
    edt1->setReadOnly(true);
    {
        QFont font = DesignFont(16);
        edt1->setFont(font);
        QPalette palette = edt1->palette();
        palette.setColor(QPalette::Text, Qt::red);
        edt1->setPalette(palette);
    }
    btn2 = MakeButton(grp1, "分析内容", {160, 56, 193, 43});
    btn2->setIcon(QIcon(QStringLiteral(":/gptmend/analyse.svg")));
    btn2->setIconSize({48, 48});
    btn1 = MakeButton(grp1, "生成CRC32校验", {530, 56, 193, 43});
    btn1->setIcon(QIcon(QStringLiteral(":/gptmend/key.svg")));
    btn1->setIconSize({48, 48});
    grp2 = MakeGroup(ts1, "日志", {0, 113, 865, 444});
    mmo1 = new QPlainTextEdit(grp2);
    mmo1->setGeometry(2, 15, 861, 427);
    mmo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mmo1->setTabChangesFocus(true);
    g1 = new TGauge(ts1);
    g1->setObjectName("g1");
    g1->setGeometry(0, 557, 865, 32);

    // Page 1: the partition list and its editing boxes.
    ts3 = new QWidget;
    pgc1->addTab(ts3, QString::fromUtf8("GPT分区表"));
    grp3 = MakeGroup(ts3, "分析结果", {0, 0, 865, 513});
    lv1 = new QTableWidget(0, 5, grp3);
    lv1->setGeometry(2, 15, 861, 496);
    lv1->setHorizontalHeaderLabels({QString::fromUtf8("分区编号"), QString::fromUtf8("起始LBA"),
                                    QString::fromUtf8("结束LBA"), QString::fromUtf8("属性Bits"),
                                    QString::fromUtf8("分区名称")});
    for (int c = 0; c < 5; ++c) {
        lv1->setColumnWidth(c, ColumnWidths[c]);
        lv1->horizontalHeaderItem(c)->setTextAlignment(ColumnAlignments[c] | Qt::AlignVCenter);
    }
    lv1->horizontalHeader()->setStretchLastSection(false);
    lv1->verticalHeader()->hide();
    lv1->verticalHeader()->setDefaultSectionSize(18);
    lv1->setShowGrid(true);
    lv1->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lv1->setSortingEnabled(false);
    lv1->setWordWrap(false);
    lv1->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                         QAbstractItemView::SelectedClicked);
    lv1->setContextMenuPolicy(Qt::CustomContextMenu);
    // Tab moves on to the editing boxes rather than from cell to cell.
    lv1->setTabKeyNavigation(false);
    lv1->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);

    grp4 = MakeGroup(ts3, "修改或增加", {0, 513, 865, 76});
    lbl4 = MakeLabel(grp4, "分区编号：", {8, 20, 60, 13});
    edt4 = MakeEdit(grp4, {72, 16, 121, 21});
    edt4->setReadOnly(true);
    lbl3 = MakeLabel(grp4, "属性Bits：", {208, 20, 53, 13});
    edt3 = MakeEdit(grp4, {272, 16, 121, 21});
    lbl5 = MakeLabel(grp4, "起始LBA：", {8, 44, 56, 13});
    edt5 = MakeEdit(grp4, {72, 40, 121, 21});
    lbl2 = MakeLabel(grp4, "结束LBA：", {208, 44, 56, 13});
    edt2 = MakeEdit(grp4, {272, 40, 121, 21});
    btn4 = MakeButton(grp4, "增加", {424, 24, 89, 25});
    btn5 = MakeButton(grp4, "修改", {536, 24, 89, 25});
    btn3 = MakeButton(grp4, "保存", {648, 24, 89, 25});

    // Page 2: the forum.
    ts2 = new QWidget;
    pgc1->addTab(ts2, QString::fromUtf8("论坛"));
    wb1 = nullptr;

    pgc1->setCurrentIndex(0);
    // Docked controls follow their page's size, whatever size the tab widget gives its pages.
    for (QWidget* page : {ts1, ts3, ts2}) page->installEventFilter(this);
    DockControls();

    // Labels of outside texts never render markup.
    for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);

    // Keyboard focus order.
    setTabOrder(edt1, btn2);
    setTabOrder(btn2, btn1);
    setTabOrder(btn1, mmo1);
    setTabOrder(lv1, edt5);
    setTabOrder(edt5, edt2);
    setTabOrder(edt2, edt3);
    setTabOrder(edt3, btn4);
    setTabOrder(btn4, btn5);
    setTabOrder(btn5, btn3);
    setTabOrder(btn3, edt4);

    dlgOpen1 = nullptr;  // made on first use: a file dialog is costly to build

    tmr1 = new QTimer(this);
    tmr1->setInterval(3000);
    tmr1->start();

    pm1 = new QMenu(this);
    MenuItem1 = pm1->addAction(QString::fromUtf8("显示所选内容"));
    MenuItem2 = pm1->addAction(QString::fromUtf8("搜索磁盘上的分区…"));
    MenuItem3 = pm1->addAction(QString::fromUtf8("停止搜索"));
    MenuItem3->setEnabled(false);
    MenuItem4 = pm1->addAction(QString::fromUtf8("删除所选行"));
    pm1->addSeparator();
    MenuItem5 = pm1->addAction(QString::fromUtf8("写入磁盘…"));
    MenuItem6 = pm1->addAction(QString::fromUtf8("撤销写入…"));

    SkinData1 = new SkinData(this);
    SkinData1->Activate(this);

    connect(btn2, &QPushButton::clicked, this, &TForm1::btn2Click);
    connect(btn1, &QPushButton::clicked, this, &TForm1::btn1Click);
    connect(btn3, &QPushButton::clicked, this, &TForm1::btn3Click);
    connect(btn4, &QPushButton::clicked, this, &TForm1::btn4Click);
    connect(btn5, &QPushButton::clicked, this, &TForm1::btn5Click);
    connect(MenuItem1, &QAction::triggered, this, &TForm1::MenuItem1Click);
    connect(MenuItem2, &QAction::triggered, this, &TForm1::MenuItem2Click);
    connect(MenuItem3, &QAction::triggered, this, &TForm1::MenuItem3Click);
    connect(MenuItem4, &QAction::triggered, this, &TForm1::MenuItem4Click);
    connect(MenuItem5, &QAction::triggered, this, &TForm1::MenuItem5Click);
    connect(MenuItem6, &QAction::triggered, this, &TForm1::MenuItem6Click);
    connect(pm1, &QMenu::aboutToShow, this, [this] { MenuItem3->setEnabled(FindRunning()); });
    connect(tmr1, &QTimer::timeout, this, &TForm1::tmr1Timer);
    connect(lv1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pm1->popup(lv1->viewport()->mapToGlobal(at)); });
    connect(lv1->horizontalHeader(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pm1->popup(lv1->horizontalHeader()->mapToGlobal(at)); });
    // Return and Enter press the focused push button, as Space does.
    for (QPushButton* button : findChildren<QPushButton*>()) button->installEventFilter(this);
    edt1->installEventFilter(this);
    for (QLineEdit* box : {edt2, edt3, edt4, edt5}) {
        box->installEventFilter(this);
        // Input methods would bring in characters that no key filter sees.
        box->setAttribute(Qt::WA_InputMethodEnabled, false);
    }

    resize(875, 647);
    move(222, 64);
}

void TForm1::DockControls() {
    // Page 0: the settings at the top, the gauge at the bottom, the log in between.
    const QSize p0 = ts1->size();
    grp1->setGeometry(0, 0, p0.width(), 113);
    g1->setGeometry(0, p0.height() - 32, p0.width(), 32);
    grp2->setGeometry(0, 113, p0.width(), std::max(0, p0.height() - 113 - 32));
    mmo1->setGeometry(2, 15, std::max(0, grp2->width() - 4), std::max(0, grp2->height() - 17));
    // Page 1: the editing boxes at the bottom, the list above them.
    const QSize p1 = ts3->size();
    grp4->setGeometry(0, p1.height() - 76, p1.width(), 76);
    grp3->setGeometry(0, 0, p1.width(), std::max(0, p1.height() - 76));
    lv1->setGeometry(2, 15, std::max(0, grp3->width() - 4), std::max(0, grp3->height() - 17));
    // Page 2: the browser at the top, at its designed height.
    if (wb1) wb1->setGeometry(0, 0, ts2->width(), 589);
}

void TForm1::FormCreate() {
    stat1Panel0->setText(QString::fromUtf8(ReadyStatus));
    // The browser is docked and sent to the forum once the window has painted (paintEvent).

    StartTicker(stat1, stat1Panel0->width() + stat1Panel1->width() + 4);
}

void TForm1::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    // Starting the web engine takes a while: it starts once the window has painted itself.
    if (!browserStarted_) {
        browserStarted_ = true;
        QTimer::singleShot(0, this, &TForm1::StartBrowser);
    }
}

void TForm1::StartBrowser() {
    wb1 = MakeForumView(ts2, forumUrl_);
    DockControls();
    wb1->show();
    auto* page = static_cast<ForumPage*>(wb1->page());
    connect(page, &ForumPage::navigationStarting, this, &TForm1::wb1BeforeNavigate2);
    connect(page, &ForumPage::documentComplete, this, &TForm1::wb1DocumentComplete);
}

// --- the forum page and the ticker ---

void TForm1::wb1BeforeNavigate2(const QUrl& url) { LastNavigateURL = url.toString(); }

void TForm1::wb1DocumentComplete(const QUrl& url) {
    if (url.toString() != LastNavigateURL) return;
    Harvest();
}

void TForm1::Harvest() {
    HarvestPage(wb1->page(), this, [this] { emit harvestDone(); });
}

void TForm1::tmr1Timer() { TickerTick(); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && (watched == ts1 || watched == ts3 || watched == ts2)) DockControls();
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat() &&
            key->modifiers() == Qt::NoModifier) {
            button->animateClick();
            return true;
        }
    }
    if (watched == edt1 && event->type() == QEvent::MouseButtonDblClick) {
        edt1DblClick();
        return true;
    }
    if (event->type() == QEvent::KeyPress && (watched == edt2 || watched == edt3 || watched == edt4 || watched == edt5)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Keys that type no character (arrows, Delete, Home, End) and focus moves are not filtered.
        if (key->text().isEmpty() || key->key() == Qt::Key_Delete || key->key() == Qt::Key_Tab ||
            key->key() == Qt::Key_Backtab)
            return false;
        const QChar typed = key->text().at(0);
        const bool accepted = (watched == edt5 || watched == edt3) ? edt3KeyPress(typed) : edt4KeyPress(typed);
        return !accepted;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TForm1::edt3KeyPress(QChar key) { return IsRowBoxCharacter(key); }
bool TForm1::edt4KeyPress(QChar key) { return IsRowBoxCharacter(key); }

void TForm1::closeEvent(QCloseEvent* event) {
    // Workers waiting on the window return at once from here on, and open boxes go with the window;
    // a search stops within a block.
    StopFind();
    sink_->Close();
    QMainWindow::closeEvent(event);
    QCoreApplication::quit();
}

// --- choosing the image and starting the workers ---

void TForm1::edt1DblClick() {
    if (!dlgOpen1) {
        dlgOpen1 = new QFileDialog(this);
        dlgOpen1->setFileMode(QFileDialog::AnyFile);
        dlgOpen1->setAcceptMode(QFileDialog::AcceptOpen);
        dlgOpen1->setOption(QFileDialog::DontUseNativeDialog);
    }
    dlgOpen1->selectFile(dlgOpen1FileName_);
    if (dlgOpen1->exec() == QDialog::Accepted && !dlgOpen1->selectedFiles().isEmpty())
        dlgOpen1FileName_ = dlgOpen1->selectedFiles().constFirst();
    if (dlgOpen1FileName_.isEmpty()) {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(PathErrorCaption), QString::fromUtf8(PathErrorText),
                        QMessageBox::Ok);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
        return;
    }
    edt1->setText(dlgOpen1FileName_);
}

void TForm1::btn2Click() {
    StopFind();
    lv1->setRowCount(0);
    gptmend::TThread::Start(std::make_unique<gptmend::Thsca>(sink_, PathBytes(edt1->text())));
    pgc1->setCurrentIndex(1);
}

void TForm1::btn3Click() {
    gptmend::TThread::Start(std::make_unique<gptmend::Tsave>(sink_, PathBytes(edt1->text())));
}

void TForm1::btn1Click() {
    gptmend::TThread::Start(
        std::make_unique<gptmend::TCRC>(sink_, gptmend::FixImagePath(PathBytes(edt1->text()))));
}

// --- searching a disk ---

void TForm1::MenuItem2Click() {
    DiskChooser chooser(DiskChooser::Purpose::Search, findDisk_, this);
    if (chooser.exec() != QDialog::Accepted || chooser.ChosenPath().isEmpty()) return;
    StartFind(chooser.ChosenPath(), chooser.Deep());
}

void TForm1::MenuItem3Click() { StopFind(); }

bool TForm1::FindRunning() const { return find_.running->load(); }

void TForm1::StopFind() {
    find_.cancelled->store(true);
    ++findGeneration_;
}

void TForm1::StartFind(const QString& diskPath, bool deep) {
    StopFind();
    find_ = FindControl{};
    find_.running->store(true);
    findDisk_ = diskPath;
    lv1->setRowCount(0);
    auto sink = std::make_shared<FindSink>(sink_, findGeneration_);
    auto worker = std::make_unique<gptmend::Tfind>(sink, PathBytes(diskPath), deep, find_.cancelled);
    worker->OnFound = [sink](const gptmend::FoundPartition& found) { sink->Found(found); };
    // Ends on the worker's thread: only the flag is touched there, never the window.
    gptmend::TThread::Start(std::move(worker), [running = find_.running] { running->store(false); });
}

void TForm1::AppendFoundRow(std::uint64_t generation, const gptmend::PartitionRow& row,
                            const gptmend::FoundPartition& found) {
    if (generation != findGeneration_) return;
    // A table's row shows the name its entry holds, empty where it is empty, as the write confirmation
    // shows it and the write keeps it. A filesystem's row has no partition name yet: it keeps the
    // filesystem's type and label, by which the user knows it, until it is written.
    gptmend::PartitionRow shown = row;
    if (found.source != "filesystem") shown.name = gptmend::PartitionNameText(found.name.data());
    AppendRow(shown);
    lv1->item(lv1->rowCount() - 1, 0)->setData(EntryRole, QVariant::fromValue(found));
}

std::optional<gptmend::FoundPartition> TForm1::RowEntry(int row) const {
    const QTableWidgetItem* item = lv1->item(row, 0);
    if (!item) return std::nullopt;
    const QVariant entry = item->data(EntryRole);
    if (!entry.canConvert<gptmend::FoundPartition>()) return std::nullopt;
    return entry.value<gptmend::FoundPartition>();
}

// --- row editing ---

void TForm1::MenuItem1Click() {
    const auto selected = lv1->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    int row = selected.constFirst().row();
    for (const QModelIndex& index : selected) row = std::min(row, index.row());
    const auto text = [this, row](int column) {
        const QTableWidgetItem* item = lv1->item(row, column);
        return item ? item->text() : QString();
    };
    edt5->setText(text(1));
    edt2->setText(text(2));
    edt3->setText(text(3));
    edt4->setText(text(0));
}

void TForm1::btn4Click() {
    if (edt3->text().isEmpty() || edt2->text().isEmpty() || edt5->text().isEmpty()) {
        ShowBox(CannotAddText, EmptyCaption, gptmend::BoxIcon::Error);
        return;
    }
    edt4->setText(QString::number(lv1->rowCount() + 1));
    AppendRow({S(edt4->text()), S(edt5->text()), S(edt2->text()), S(edt3->text()), std::string()});
    lv1->item(lv1->rowCount() - 1, 0)->setData(EntryRole, QVariant::fromValue(BasicDataEntry()));
}

void TForm1::MenuItem4Click() {
    QList<int> rows;
    for (const QModelIndex& index : lv1->selectionModel()->selectedRows()) rows << index.row();
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (int row : rows) lv1->removeRow(row);
    // The rows below take the numbers up.
    for (int row = 0; row < lv1->rowCount(); ++row)
        if (QTableWidgetItem* number = lv1->item(row, 0)) number->setText(QString::number(row + 1));
}

void TForm1::btn5Click() {
    if (edt4->text().isEmpty() || edt3->text().isEmpty() || edt2->text().isEmpty() || edt5->text().isEmpty()) {
        ShowBox(CannotModifyText, EmptyCaption, gptmend::BoxIcon::Error);
        return;
    }
    for (int row = 0; row < lv1->rowCount(); ++row) {
        const QTableWidgetItem* number = lv1->item(row, 0);
        if (!number || number->text() != edt4->text()) continue;
        lv1->item(row, 1)->setText(edt5->text());
        lv1->item(row, 2)->setText(edt2->text());
        lv1->item(row, 3)->setText(edt3->text());
        ShowBox(ModifiedText, ModifiedCaption, gptmend::BoxIcon::Information);
        return;
    }
    ShowBox(NotFoundText, NotFoundCaption, gptmend::BoxIcon::Error);
}

// --- writing the list to a disk, and undoing it ---

std::optional<std::vector<gptmend::FoundPartition>> TForm1::RowsForWriting(std::uint32_t sectorSize) {
    std::vector<gptmend::FoundPartition> rows;
    for (int r = 0; r < lv1->rowCount(); ++r) {
        const auto text = [this, r](int c) { return lv1->item(r, c) ? lv1->item(r, c)->text().trimmed() : QString(); };
        gptmend::FoundPartition row;
        if (const auto entry = RowEntry(r)) {
            row = *entry;
        } else {
            // A row of the dump: a basic data partition with its name.
            row = BasicDataEntry();
            row.source = "dump";
            row.name = gptmend::EntryNameFromText(S(text(4)));
            row.description = S(text(4));
        }
        bool firstOk = false, lastOk = false, attributesOk = true;
        row.firstLba = text(1).toLongLong(&firstOk);
        row.lastLba = text(2).toLongLong(&lastOk);
        row.attributes = text(3).isEmpty() ? 0 : text(3).toULongLong(&attributesOk, 16);
        const char* column = !firstOk ? "起始LBA" : !lastOk ? "结束LBA" : !attributesOk ? "属性Bits" : nullptr;
        if (column) {
            const int c = !firstOk ? 1 : !lastOk ? 2 : 3;
            ShowBox(S(QString::fromUtf8("第 %1 行的%2“%3”不是一个数，没有写入").arg(r + 1).arg(QString::fromUtf8(column), text(c))),
                    WriteCaption, gptmend::BoxIcon::Error);
            return std::nullopt;
        }
        row.sectorSize = sectorSize;
        row.sizeBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.lastLba - row.firstLba + 1)) * sectorSize;
        rows.push_back(std::move(row));
    }
    return rows;
}

void TForm1::MenuItem5Click() {
    if (lv1->rowCount() == 0) {
        ShowBox("列表中没有分区，没有可写入的内容", WriteCaption, gptmend::BoxIcon::Error);
        return;
    }
    if (FindRunning()) {
        ShowBox("搜索还在进行：请等它结束，或先停止搜索", WriteCaption, gptmend::BoxIcon::Error);
        return;
    }
    DiskChooser chooser(DiskChooser::Purpose::Write, findDisk_, this);
    if (chooser.exec() != QDialog::Accepted || !chooser.Chosen()) return;
    const DiskEntry disk = *chooser.Chosen();
    const QString path = chooser.ChosenPath();
    const std::optional<std::uint32_t> sectorSize =
        disk.isImage ? std::optional<std::uint32_t>(disk.sectorSize) : std::nullopt;
    std::optional<gptmend::WriteSession> session;
    session.emplace(gptmend::WriteSession::Open(PathBytes(path), sectorSize));
    const bool privileged = session->Outcome() != gptmend::WriteOutcome::Written && NeedsPrivileges(PathBytes(path));
    if (session->Outcome() != gptmend::WriteOutcome::Written && !privileged) {
        ShowBox(gptmend::RefusalsText(session->Refusals()), RefusedCaption, gptmend::BoxIcon::Error);
        return;
    }
    const gptmend::GptGeometry geometry =
        privileged ? gptmend::GptGeometry{disk.sectorSize, disk.sizeBytes / disk.sectorSize} : session->Geometry();
    const auto rows = RowsForWriting(geometry.sectorSize);
    if (!rows) return;
    gptmend::PlanDisk planDisk{geometry, std::nullopt, {}};
    if (!privileged) {
        if (const auto intact = session->IntactTable()) planDisk.diskGuid = intact->diskGuid;
        if (const auto lba0 = session->TheDisk().ReadBytes(0, geometry.sectorSize)) planDisk.mbrKeep = gptmend::MbrKeep(lba0->data());
    }
    const gptmend::Plan plan = gptmend::PlanFromRows(*rows, planDisk);
    if (plan.outcome != gptmend::PlanOutcome::Ready) {
        std::string text = "这些行不能组成一个分区表，没有写入：";
        for (const auto& problem : plan.problems) text += "\n" + problem.message;
        if (plan.outcome == gptmend::PlanOutcome::Nothing) text = "没有可写入的分区";
        ShowBox(text, RefusedCaption, gptmend::BoxIcon::Error);
        return;
    }
    std::optional<std::vector<gptmend::TableChange>> changes;
    if (!privileged) changes = session->ChangesToIntactTable(plan.table);
    WriteConfirm confirm(disk, plan, changes, privileged, this);
    if (confirm.exec() != QDialog::Accepted) return;
    // The worker takes the disk itself.
    session.reset();
    pgc1->setCurrentIndex(0);
    if (privileged) {
        WriteThroughPkexec(path, *rows, confirm.UndoPath());
        return;
    }
    gptmend::TThread::Start(std::make_unique<gptmend::Twrite>(sink_, PathBytes(path), plan.table, PathBytes(confirm.UndoPath()),
                                                              confirm.ChangesConfirmed(), sectorSize));
}

void TForm1::WriteThroughPkexec(const QString& diskPath, const std::vector<gptmend::FoundPartition>& rows,
                                const QString& undoPath) {
    // A folder only the user can enter, and a plan file only the user can read: pkexec's program
    // reads it as root.
    auto dir = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/gptmend-XXXXXX"));
    const QString planPath = dir->filePath(QStringLiteral("plan.json"));
    const std::string plan = gptmend::WritePlanFile(rows);
    const int fd = dir->isValid() ? ::open(PathBytes(planPath).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    const bool written = fd >= 0 && ::write(fd, plan.data(), plan.size()) == static_cast<ssize_t>(plan.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
        ShowBox("无法保存写入计划的临时文件，磁盘未改动", WriteCaption, gptmend::BoxIcon::Error);
        return;
    }
    const QStringList arguments{QCoreApplication::applicationDirPath() + QStringLiteral("/gptmend-cli"),
                                QStringLiteral("recover"), diskPath, QStringLiteral("--plan"), planPath,
                                QStringLiteral("--undo"), undoPath, QStringLiteral("--yes")};
    AppendLog(gptmend::LogLine(S(QString::fromUtf8("通过 pkexec 写入：pkexec ") + arguments.join(QLatin1Char(' ')))));
    QPointer<TForm1> self(this);
    RunPrivileged(QStringLiteral("pkexec"), arguments, [self, dir, undoPath](int status, const QString& output) {
        if (!self) return;
        for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) self->AppendLog(gptmend::LogLine(S(line)));
        if (status == 0) {
            self->ShowBox(S(QString::fromUtf8("已通过 gptmend-cli 写入分区表。\n撤销文件：") + undoPath), "写入成功",
                          gptmend::BoxIcon::Information);
        } else if (status == 126 || status == 127) {
            self->ShowBox(S(QString::fromUtf8("未获授权，磁盘未改动（pkexec 退出状态 %1）\n").arg(status) + output.trimmed()),
                          "写入失败", gptmend::BoxIcon::Error);
        } else {
            self->ShowBox(S(QString::fromUtf8("gptmend-cli 没有写入（退出状态 %1）：\n").arg(status) + output.trimmed()),
                          "写入失败", gptmend::BoxIcon::Error);
        }
    });
}

void TForm1::MenuItem6Click() {
    QFileDialog dialog(this, QString::fromUtf8("选择撤销文件"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(QDir::homePath());
    dialog.setNameFilters({QString::fromUtf8("gptmend 撤销文件 (*.gptmend-undo)"), QString::fromUtf8("所有文件 (*)")});
    dialog.resize(900, 520);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString undoFile = dialog.selectedFiles().constFirst();
    // Through the file layer: a FIFO or a device chosen here is refused without waiting on it, and
    // nothing past the cap is read. An undo file is 136 header bytes, the head and tail sectors of one
    // GPT and a CRC: about 34 KiB on a disk of 512-byte sectors, 44 KiB on 4096-byte ones. A mebibyte
    // is ample, and the limit the CLI's undo keeps too.
    constexpr std::size_t MaxUndoFileSize = std::size_t{1} << 20;
    int error = 0;
    const auto bytes = gptmend::ReadWholeFile(PathBytes(undoFile), MaxUndoFileSize, error);
    if (!bytes) {
        ShowBox(S(QString::fromUtf8("撤销文件“%1”无法读取：%2，没有写入")
                      .arg(undoFile, error == EFBIG ? QString::fromUtf8("大于 1 MiB，不是 gptmend 的撤销文件")
                                                    : Q(gptmend::FileErrorText(error)))),
                UndoCaption, gptmend::BoxIcon::Error);
        return;
    }
    const auto record = gptmend::DecodeUndo(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    if (!record) {
        ShowBox(S(QString::fromUtf8("撤销文件“%1”无法读取、已损坏或不是 gptmend 的撤销文件，没有写入").arg(undoFile)), UndoCaption,
                gptmend::BoxIcon::Error);
        return;
    }
    DiskChooser chooser(DiskChooser::Purpose::Undo, findDisk_, this);
    if (chooser.exec() != QDialog::Accepted || !chooser.Chosen()) return;
    UndoConfirm confirm(*chooser.Chosen(), undoFile, *record, this);
    if (confirm.exec() != QDialog::Accepted) return;
    pgc1->setCurrentIndex(0);
    gptmend::TThread::Start(std::make_unique<gptmend::Twrite>(sink_, PathBytes(chooser.ChosenPath()), *record,
                                                              PathBytes(confirm.UndoPath()), false));
}

// --- what the workers do to the window ---

void TForm1::AppendLog(const std::string& text) {
    mmo1->appendPlainText(Q(text));
    mmo1->verticalScrollBar()->setValue(mmo1->verticalScrollBar()->maximum());
}

void TForm1::SetStatusText(const std::string& text) { stat1Panel0->setText(Q(text)); }
void TForm1::SetGaugeMax(int value) { g1->SetMax(value); }
void TForm1::SetGaugeMin(int value) { g1->SetMin(value); }
void TForm1::SetGaugeProgress(int value) { g1->SetProgress(value); }

void TForm1::AppendRow(const gptmend::PartitionRow& row) {
    // Rows can come in fast, one per call of a worker: the list is repainted at most every 40 ms
    // rather than after each of them.
    if (lv1->updatesEnabled()) {
        lv1->setUpdatesEnabled(false);
        QTimer::singleShot(40, lv1, [list = lv1] { list->setUpdatesEnabled(true); });
    }
    const int r = lv1->rowCount();
    lv1->insertRow(r);
    const std::string* texts[] = {&row.number, &row.firstLba, &row.lastLba, &row.attributes, &row.name};
    for (int c = 0; c < 5; ++c) {
        auto* item = new QTableWidgetItem(Q(*texts[c]));
        item->setTextAlignment(ColumnAlignments[c] | Qt::AlignVCenter);
        // Only the number can be edited in place.
        if (c != 0) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        lv1->setItem(r, c, item);
    }
}

std::optional<std::vector<gptmend::PartitionRow>> TForm1::ReadRows() {
    std::vector<gptmend::PartitionRow> rows;
    for (int r = 0; r < lv1->rowCount(); ++r) {
        const auto text = [this, r](int c) {
            const QTableWidgetItem* item = lv1->item(r, c);
            return item ? S(item->text()) : std::string();
        };
        rows.push_back({text(0), text(1), text(2), text(3), text(4)});
    }
    return rows;
}

void TForm1::ShowMessageBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon) {
    ShowBox(text, caption, icon);
}

void TForm1::ShowBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon,
                     std::function<void()> done) {
    auto* box = new QMessageBox(icon == gptmend::BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                                Q(caption), Q(text), QMessageBox::Ok, nullptr);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("workerBox"));
    if (done) connect(box, &QObject::destroyed, box, [done = std::move(done)] { done(); });
    // Owned by no window, so it goes when the window does.
    connect(this, &QObject::destroyed, box, &QObject::deleteLater);
    box->show();
}
