#pragma once
// The forum tab's browser and the status bar's ticker: the titles harvested from the forum's pages,
// shown one after another in a label that opens the post on show.

#include <QLabel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

class QStatusBar;
class QWebEnginePage;
class QWebEngineView;

// The status bar's ticker label: lights up while the pointer is over it, and a press of the left
// button opens the post whose title is on show.
class myLabel : public QLabel {
public:
    using QLabel::QLabel;
    void CMMouseEnter();
    void CMMouseLeave();
    void WMLBUTTONDOWN();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool cursorSet_ = false;
};

// The forum ticker's state, program-wide and touched on the UI thread only.
extern QString LastNavigateURL;   // address of the latest navigation start in the forum tab
extern QStringList TickerTitles;  // harvested post titles, only ever appended to
extern QStringList TickerLinks;   // their links, entry for entry
extern int TickerIndex;           // position of the title due to be shown
extern int TickerShownIndex;      // position of the title on show, or -1
extern myLabel* TickerLabel;

// Opens a post's link in the user's web browser; tests put a recorder here.
extern std::function<void(const QUrl&)> OpenLink;

// One anchor of a page: its rendered text and its resolved link.
struct Anchor {
    QString text;
    QString link;
};

// Appends to titles and links the anchors between the start marker "查看新帖" (taken itself) and the
// end marker "在线会员", skipping empty texts and texts that begin with "最后发表".
void AppendTickerEntries(const QList<Anchor>& anchors, QStringList& titles, QStringList& links);

// Makes TickerLabel in bar at left, centred for one line of the bar's font, and empties the ticker.
void StartTicker(QStatusBar* bar, int left);

// One tick of the ticker's timer: moves to the next title and shows it.
void TickerTick();

// Makes the forum tab's browser in tab and sends it to forum (or to our own page in its place: as
// root, and when the front page can't be reached).
QWebEngineView* MakeForumView(QWidget* tab, const QUrl& forum);

// Harvests page's anchors into the ticker lists; a page that is no HTML document gets the
// application's error box over owner. done runs when the harvest has ended, unless owner has gone.
void HarvestPage(QWebEnginePage* page, QWidget* owner, std::function<void()> done);
