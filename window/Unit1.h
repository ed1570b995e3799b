#pragma once
// The main window: the path box and the three start buttons, the log, the partition list with its
// editing boxes, the forum tab and the status bar.

#include <QLabel>
#include <QPointer>
#include <QMainWindow>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/DiskList.h"
#include "recover/Find.h"
#include "recover/Plan.h"
#include "Gauge.h"
#include "HelperRun.h"
#include "Ticker.h"
#include "workers/WorkerSink.h"

class QAction;
class QFileDialog;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class QTimer;
class QWidget;
class QWebEngineView;
class ForumPage;
class SkinData;
class WindowSink;

// The main window. Workers report to it through its WindowSink (Sink()), which carries each of their
// calls to the eight operations below on the UI thread.
Q_DECLARE_METATYPE(gptmend::FoundPartition)

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // forumUrl: the forum front page that the forum tab shows.
    explicit TForm1(QUrl forumUrl, QWidget* parent = nullptr);
    ~TForm1() override;

    // The sink that workers started by this window report through.
    std::shared_ptr<WindowSink> Sink() const { return sink_; }

    // What a worker may do to the window (see gptmend::WorkerSink); on the UI thread only. A box shown
    // through ShowMessageBox is not waited for here; the sink waits on ShowBox's done callback instead.
    void AppendLog(const std::string& text);
    void SetStatusText(const std::string& text);
    void SetGaugeMax(int value);
    void SetGaugeMin(int value);
    void SetGaugeProgress(int value);
    void AppendRow(const gptmend::PartitionRow& row);
    std::optional<std::vector<gptmend::PartitionRow>> ReadRows();
    void ShowMessageBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon);

    // Appends a row that a search found, keeping the entry it stands for, unless generation is no
    // longer the current search's (the search was stopped or replaced since).
    void AppendFoundRow(std::uint64_t generation, const gptmend::PartitionRow& row, const gptmend::FoundPartition& found);
    // The entry that row of lv1 stands for: what a search found (LBAs and attributes as found, before
    // any correction), a basic data partition for a row added with 增加; nothing for a row of the
    // analysed dump.
    std::optional<gptmend::FoundPartition> RowEntry(int row) const;
    // The dump's entry that a row of 分析内容 stands for, exactly as stored (LBAs in the dump's
    // 512-byte sectors); nothing for other rows, or before the analysis has handed its entries over.
    std::optional<gptmend::FoundPartition> DumpEntry(int row) const;

    // Shows a box with one OK button, owned by no window and modal to nothing; done runs when the
    // user has closed it (or the window has gone).
    void ShowBox(const std::string& text, const std::string& caption, gptmend::BoxIcon icon,
                 std::function<void()> done = {});

    // The controls, public so that tests drive them as a user would.
    QStatusBar* stat1;
    QLabel* stat1Panel0;  // status text
    QLabel* stat1Panel1;  // program and version
    QLabel* stat1Panel2;
    QScrollArea* scroll;  // gives the client area scroll bars when the window is made small
    QTabWidget* pgc1;
    QWidget* ts1;
    TGauge* g1;
    QGroupBox* grp1;
    QLabel* lbl1;
    QLineEdit* edt1;
    QPushButton* btn2;
    QPushButton* btn1;
    QGroupBox* grp2;
    QPlainTextEdit* mmo1;
    QWidget* ts3;
    QGroupBox* grp3;
    QTableWidget* lv1;
    QGroupBox* grp4;
    QLabel* lbl4;
    QLineEdit* edt4;
    QLabel* lbl3;
    QLineEdit* edt3;
    QLabel* lbl5;
    QLineEdit* edt5;
    QLabel* lbl2;
    QLineEdit* edt2;
    QPushButton* btn4;
    QPushButton* btn5;
    QPushButton* btn3;
    QWidget* ts2;
    QWebEngineView* wb1;  // made on the first turn of the event loop after the window shows
    QFileDialog* dlgOpen1;  // made on the first double-click of the path box
    QTimer* tmr1;
    QMenu* pm1;
    QAction* MenuItem1;
    QAction* MenuItem2;  // 搜索磁盘上的分区…
    QAction* MenuItem3;  // 停止搜索, while a search runs
    QAction* MenuItem4;  // 删除所选行
    QAction* MenuItem5;  // 写入磁盘…
    QAction* MenuItem6;  // 撤销写入…
    SkinData* SkinData1;

public slots:
    void edt1DblClick();
    void btn2Click();
    void btn3Click();
    void btn1Click();
    void MenuItem1Click();
    void MenuItem2Click();
    void MenuItem3Click();
    void MenuItem4Click();
    void MenuItem5Click();
    void MenuItem6Click();
    void btn4Click();
    void btn5Click();
    void tmr1Timer();
    void wb1BeforeNavigate2(const QUrl& url);
    void wb1DocumentComplete(const QUrl& url);

public:
    // Clears the list as 分析内容 does and searches the disk (an image file or a device) at diskPath
    // for lost partitions (deep: at every 4 KiB); the rows found land in lv1. A search still running
    // is stopped first.
    void StartFind(const QString& diskPath, bool deep = false);
    // Whether a search started here is still running.
    bool FindRunning() const;

    // The list's rows as entries to write to a disk of sectorSize-byte sectors: each row's entry (the
    // dump's as stored, what a search found, or a basic data partition added by hand) with the LBAs
    // and attributes that its cells say now, counted in the sectors the row came with (the dump's
    // 512 bytes, the searched disk's; a row added by hand in the target's): the recovery converts
    // them. Nothing, after an error box naming the row and the cell, when a cell does not read as a
    // number.
    std::optional<std::vector<gptmend::FoundPartition>> RowsForWriting(std::uint32_t sectorSize);
    // Searches a disk that the user may not open through `pkexec gptmend-helper search`: its log and
    // progress lines reach the log and the gauge, its rows (read in sectorSize-byte sectors) land in
    // lv1 as a direct search's do. StopFind closes its standard input, which stops it.
    void StartHelperFind(const QString& diskPath, bool deep, std::uint32_t sectorSize);
    // Writes rows (in the disk's own sectors) to the disk at diskPath through `pkexec gptmend-helper
    // write`, saves the undo bytes it hands back at undoPath as the user, and reports.
    void WriteThroughHelper(const QString& diskPath, const std::vector<gptmend::FoundPartition>& rows,
                            const QString& undoPath, std::optional<gptmend::TableChoice> table);
    // Puts an undo file's bytes back on the disk at diskPath through `pkexec gptmend-helper undo`, and
    // saves what it overwrites at undoPath as the user.
    void UndoThroughHelper(const QString& diskPath, const QByteArray& undoBytes, const QString& undoPath);

    // The status bar and the gauge while pkexec waits for the administrator's password.
    void AwaitPassword();
    // Says what pkexec answered, when it did not run the helper (the box, the log and the status bar);
    // false when the helper ran. failedCaption: the box's caption where it is a failure.
    bool ReportPkexecAnswer(const HelperRun::Result& result, const char* failedCaption);

    // 写入磁盘…'s second half, on the UI thread once a worker has opened the disk and planned the rows
    // on it: shows why not, or asks with the confirmation dialog and starts the write.
    struct WritePrepared;
    void ConfirmAndWrite(const DiskEntry& disk, const QString& path, const std::shared_ptr<WritePrepared>& prepared);
    // The stretches that the search of generation could not read (none for a whole search), and those
    // where it found data that no row covered.
    void SetFindUnread(std::uint64_t generation, std::vector<gptmend::LbaRange> unread, std::vector<gptmend::LbaRange> unclaimed);
    // Gives the rows of 分析内容 the dump's entries, in the order the analysis listed them, unless the
    // list has changed since (generation) or holds another number of rows.
    void AttachDumpEntries(std::uint64_t generation, const std::vector<gptmend::FoundPartition>& entries);

    // Key filters of the four row boxes. Return false to discard the typed character.
    static bool edt3KeyPress(QChar key);
    static bool edt4KeyPress(QChar key);

signals:
    // A harvest of the forum page has ended (whether or not it added anything).
    void harvestDone();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void CreateControls();
    void FormCreate();
    // Places the controls docked to an edge of their page, or filling it, for the page's size.
    void DockControls();
    // Docks the browser at the top of its tab and sends it to the forum's front page.
    void StartBrowser();
    void Harvest();
    // Stops the running search: none of its rows reaches the list from here on. A search through the
    // helper whose pkexec still waits for the password ends that pkexec, and its dialog.
    void StopFind();

    bool browserStarted_ = false;
    QString dlgOpen1FileName_;  // the latest confirmed choice of dlgOpen1
    QUrl forumUrl_;
    std::shared_ptr<WindowSink> sink_;
    // The running search: set cancelled to stop it; running turns false when it has ended.
    struct FindControl {
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    } find_;
    // Writes and undos under way (a worker or pkexec), from their start until the disk is released:
    // the window does not close meanwhile.
    std::shared_ptr<std::atomic<int>> writesRunning_ = std::make_shared<std::atomic<int>>(0);
    QPointer<HelperRun> findHelper_;    // the running search through the helper, if any
    std::uint64_t findGeneration_ = 0;  // the current search's; rows of any other are dropped
    QString findDisk_;                  // the disk searched last
    std::vector<gptmend::LbaRange> findUnread_;  // what the search of findDisk_ could not read
    std::vector<gptmend::LbaRange> findUnclaimed_;  // where it found data that no row covered
};

// The one main window, reachable program-wide from the start of its construction.
extern TForm1* Form1;
