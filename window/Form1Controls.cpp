// The main window's construction: every control made, placed and wired to its handler, and docked
// to its page. What the controls do is in Unit1.cpp.
#include "Unit1.h"

#include <QAction>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QWebEngineView>

#include "Skin.h"
#include "WindowSink.h"
#include "Form1Design.h"

// The pictures and the theme live in this static library; register them with Qt.
static void InitWindowResources() { Q_INIT_RESOURCE(resources); }

// The size is in pixels, not points, so that text keeps its proportion to the fixed pixel
// geometries below whatever the screen's DPI. Characters the first family lacks, such as the
// Chinese ones, can come from the second.
QFont form1::DesignFont(int pixelSize) {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(pixelSize);
    return font;
}

namespace {

// As in the three helpers that follow, placement is in the parent's coordinates, text is read as
// UTF-8, and the parent owns the new widget, so callers never delete it.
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

}  // namespace

TForm1::TForm1(QUrl forumUrl, QWidget* parent) : QMainWindow(parent), forumUrl_(std::move(forumUrl)) {
    Form1 = this;
    // Has to come before CreateControls, which loads the icons of btn2 and btn1 from :/gptmend.
    InitWindowResources();
    sink_ = std::make_shared<WindowSink>(this);
    CreateControls();
    // Runs last, when the controls exist and are connected to their handlers.
    FormCreate();
}

// The sink holds shared ownership and was given a plain pointer to this window, so it may outlive
// it. It is closed first, while the window's members still exist.
TForm1::~TForm1() {
    sink_->Close();
    // Another window made since then has put itself in Form1, and that pointer must survive the
    // end of this one.
    if (Form1 == this) Form1 = nullptr;
}

// Builds everything at its designed geometry, then lets DockControls fit it to the pages. Widgets
// made without a parent get one soon after: pgc1 from scroll->setWidget, the pages from addTab.
// The order matters for the findChildren loops further down: they see only the labels and buttons
// that exist by then, so a control added after them would miss the plain text format or the event
// filter.
void TForm1::CreateControls() {
    setWindowTitle(QString::fromUtf8(form1::Caption));
    // CustomizeWindowHint drops the default title bar buttons, leaving those named here. There is
    // no maximize button among them.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(form1::DesignFont(11));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    // Status bar, docked at the bottom: three panels of 100, 200 and 50 pixels.
    stat1 = new QStatusBar(this);
    stat1->setObjectName("stat1");
    stat1->setFixedHeight(28);
    stat1->setSizeGripEnabled(true);
    stat1->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    setStatusBar(stat1);
    // The labels are placed by hand as children of stat1 and not through addWidget, so the status
    // bar's own layout doesn't move them. Each left edge is the sum of the widths before it: 0,
    // then 100, then 100 + 200 = 300.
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
    edt1->setText(QString::fromUtf8(form1::PathPrompt));
    edt1->setReadOnly(true);
    {
        QFont font = form1::DesignFont(16);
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
    // Without this the log would take the Tab key for itself, and the focus order set below would
    // stop here.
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
    // The header items exist only once the labels have been set; before that horizontalHeaderItem
    // returns null. The loop's 5 must match the table's column count and the lengths of both
    // arrays in Form1Design.h.
    for (int c = 0; c < 5; ++c) {
        lv1->setColumnWidth(c, form1::ColumnWidths[c]);
        lv1->horizontalHeaderItem(c)->setTextAlignment(form1::ColumnAlignments[c] | Qt::AlignVCenter);
    }
    lv1->horizontalHeader()->setStretchLastSection(false);
    lv1->verticalHeader()->hide();
    lv1->verticalHeader()->setDefaultSectionSize(18);
    lv1->setShowGrid(true);
    lv1->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lv1->setSortingEnabled(false);
    lv1->setWordWrap(false);
    // Typing a character is not among the triggers, so a stray key press on the list doesn't
    // overwrite a cell. Editing takes a double click, the edit key or a click on a selected cell.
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
    // No browser view is made here. DockControls, called a few lines down, therefore has to test
    // the pointer before using it.
    wb1 = nullptr;

    pgc1->setCurrentIndex(0);
    // Docked controls follow their page's size, whatever size the tab widget gives its pages.
    for (QWidget* page : {ts1, ts3, ts2}) page->installEventFilter(this);
    DockControls();

    // Labels of outside texts never render markup.
    for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);

    // Keyboard focus order.
    setTabOrder(edt1, btn2);
    // Each call puts its second widget behind its first, so the calls have to go along the chain:
    // edt1, btn2, btn1, mmo1. Swapping calls could undo an earlier placement.
    setTabOrder(btn2, btn1);
    setTabOrder(btn1, mmo1);
    // A second chain, for the partition page. It differs from the order of creation: the read-only
    // number box edt4 was made first among the boxes but comes last here.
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
    // The connection to tmr1Timer follows later in this function. No tick is lost by that, since
    // the first is due after 3000 ms and needs the event loop to deliver it.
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
    // Asked afresh each time the menu opens, from the list or from its header, so the stop item
    // matches the search's state without anyone updating it when a search starts or ends.
    connect(pm1, &QMenu::aboutToShow, this, [this] { MenuItem3->setEnabled(FindRunning()); });
    connect(tmr1, &QTimer::timeout, this, &TForm1::tmr1Timer);
    // For a scrolling view like this one the signal gives the position within the viewport, which
    // begins below the header. Mapping it through lv1 itself would open the menu too high by the
    // header's height.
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

    // Room for the page control of 873 by 617 and the status bar of 28, with two pixels to spare
    // each way: 873 + 2 = 875 and 617 + 28 + 2 = 647. At this size the scroll area needs no scroll
    // bars.
    resize(875, 647);
    move(222, 64);
}

// Derives every position from the current page sizes, so it can be repeated after any resize.
// Groups are sized before the log and the list, which read their group's new width and height. The
// std::max calls keep a page smaller than its fixed parts from producing negative sizes.
void TForm1::DockControls() {
    // Page 0: the settings at the top, the gauge at the bottom, the log in between.
    const QSize p0 = ts1->size();
    grp1->setGeometry(0, 0, p0.width(), 113);
    g1->setGeometry(0, p0.height() - 32, p0.width(), 32);
    // On a page of 865 by 589 the log group gets 589 - 113 - 32 = 444 pixels of height, and the
    // log inside it 861 by 427: the designed values again.
    grp2->setGeometry(0, 113, p0.width(), std::max(0, p0.height() - 113 - 32));
    mmo1->setGeometry(2, 15, std::max(0, grp2->width() - 4), std::max(0, grp2->height() - 17));
    // Page 1: the editing boxes at the bottom, the list above them.
    const QSize p1 = ts3->size();
    grp4->setGeometry(0, p1.height() - 76, p1.width(), 76);
    // With the same page height of 589 the list's group gets 589 - 76 = 513, and the list 513 - 17
    // = 496.
    grp3->setGeometry(0, 0, p1.width(), std::max(0, p1.height() - 76));
    lv1->setGeometry(2, 15, std::max(0, grp3->width() - 4), std::max(0, grp3->height() - 17));
    // Page 2: the browser at the top, at its designed height.
    if (wb1) wb1->setGeometry(0, 0, ts2->width(), 589);
}
