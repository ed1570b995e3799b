#include "Ticker.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineView>

#include "ForumPage.h"
#include "Unit1.h"

QString LastNavigateURL;
QStringList TickerTitles;
QStringList TickerLinks;
int TickerIndex = 0;
int TickerShownIndex = -1;
myLabel* TickerLabel = nullptr;
std::function<void(const QUrl&)> OpenLink = [](const QUrl& url) { QDesktopServices::openUrl(url); };

namespace {

const char* const Caption = "GPT分区表修复工具";
const char* const StartMarker = "查看新帖";
const char* const EndMarker = "在线会员";
const char* const SkipMarker = "最后发表";

// Walks every element inside the body in document order and returns the text and resolved link of
// each anchor: {"anchors": [[text, link], ...]}; {"error": text} when the document is no HTML
// document or an anchor has no anchor interface; null when there is no body.
const char* const HarvestScript = R"JS(
(function () {
  if (!(document instanceof HTMLDocument) && !(document.body instanceof HTMLElement))
    return {error: '当前文档不是HTML文档'};
  if (!document.body) return null;
  var all = document.body.getElementsByTagName('*');
  var n = all.length, anchors = [];
  for (var i = 0; i < n; ++i) {
    var e = all[i];
    if (String(e.tagName).toUpperCase() !== 'A') continue;
    if (!(e instanceof HTMLAnchorElement))
      return {error: '第 ' + i + ' 个元素 <' + e.tagName + '> 不是HTML超链接，不提供超链接接口'};
    anchors.push([e.innerText || '', e.href || '']);
  }
  return {anchors: anchors};
})()
)JS";

}  // namespace

void AppendTickerEntries(const QList<Anchor>& anchors, QStringList& titles, QStringList& links) {
    const QString start = QString::fromUtf8(StartMarker);
    const QString end = QString::fromUtf8(EndMarker);
    const QString skip = QString::fromUtf8(SkipMarker);
    bool collecting = false;
    for (const Anchor& a : anchors) {
        if (a.text.isEmpty()) continue;
        if (a.text == start) collecting = true;
        if (!collecting) continue;
        if (a.text == end) break;
        if (a.text.startsWith(skip)) continue;
        titles.append(a.text);
        links.append(a.link);
    }
}

void StartTicker(QStatusBar* bar, int left) {
    TickerLabel = new myLabel(bar);
    TickerLabel->setTextFormat(Qt::PlainText);
    TickerLabel->setFont(bar->font());
    // Placed for a title of one line in the status bar's font, centred in the bar; the label is still
    // empty here, and an empty label is shorter than a line.
    TickerLabel->setText(QString::fromUtf8("标题"));
    TickerLabel->adjustSize();
    TickerLabel->setText(QString());
    TickerLabel->move(left, (bar->height() - TickerLabel->height()) / 2);
    TickerLabel->show();
    TickerIndex = 0;
    TickerShownIndex = -1;
    TickerTitles.clear();
    TickerLinks.clear();
}

void TickerTick() {
    ++TickerIndex;
    if (TickerIndex > TickerTitles.size()) TickerIndex = 0;
    if (TickerIndex < TickerTitles.size()) {
        TickerLabel->setText(TickerTitles.at(TickerIndex));
        TickerLabel->adjustSize();
        TickerLabel->move(TickerLabel->x(), (TickerLabel->parentWidget()->height() - TickerLabel->height()) / 2);
        TickerShownIndex = TickerIndex;
    }
}

QWebEngineView* MakeForumView(QWidget* tab, const QUrl& forum) {
    auto* view = new QWebEngineView(tab);
    auto* page = new ForumPage(view);
    view->setPage(page);
    // A front page that can't be reached gets our own page in its place: no box, and nothing for
    // the ticker.
    QObject::connect(page, &ForumPage::loadFailed, page, [page, forum](const QUrl& url) {
        if (url.adjusted(QUrl::StripTrailingSlash) == forum.adjusted(QUrl::StripTrailingSlash))
            page->setHtml(UnreachablePageHtml(forum), QUrl(QStringLiteral("qrc:/gptmend/")));
    });
    if (!forum.isValid()) return view;
    if (MayRequest(forum))
        view->load(forum);
    else
        page->setHtml(RootPageHtml(forum), QUrl(QStringLiteral("qrc:/gptmend/")));
    return view;
}

void HarvestPage(QWebEnginePage* page, QWidget* owner, std::function<void()> done) {
    QPointer<QWidget> self(owner);
    page->runJavaScript(QString::fromUtf8(HarvestScript), QWebEngineScript::ApplicationWorld,
                        [self, done = std::move(done)](const QVariant& result) {
        if (!self) return;
        const QVariantMap map = result.toMap();
        if (map.contains(QStringLiteral("error"))) {
            // As any failed document operation: the application's error box, and nothing is kept.
            auto* box = new QMessageBox(QMessageBox::Critical, QString::fromUtf8(Caption),
                                        map.value(QStringLiteral("error")).toString(), QMessageBox::Ok, self);
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        } else if (map.contains(QStringLiteral("anchors"))) {
            QList<Anchor> anchors;
            for (const QVariant& pair : map.value(QStringLiteral("anchors")).toList()) {
                const QVariantList fields = pair.toList();
                anchors.append({fields.value(0).toString(), fields.value(1).toString()});
            }
            AppendTickerEntries(anchors, TickerTitles, TickerLinks);
        }
        if (done) done();
    });
}

void myLabel::enterEvent(QEnterEvent*) { CMMouseEnter(); }
void myLabel::leaveEvent(QEvent*) { CMMouseLeave(); }

void myLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) WMLBUTTONDOWN();
}

// A double click is a press (handled above) and then this event, which by default would press again.
void myLabel::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void myLabel::CMMouseEnter() {
    Form1->tmr1->stop();
    // Through a style sheet: the window's theme would otherwise paint over a palette colour.
    setStyleSheet(QStringLiteral("color: #ff0000;"));
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    if (!cursorSet_) {
        QApplication::setOverrideCursor(Qt::PointingHandCursor);
        cursorSet_ = true;
    }
}

void myLabel::CMMouseLeave() {
    Form1->tmr1->start();
    setStyleSheet(QString());
    QFont f = font();
    f.setUnderline(false);
    setFont(f);
    // Give the window's controls their own cursors back.
    if (cursorSet_) {
        QApplication::restoreOverrideCursor();
        cursorSet_ = false;
    }
}

void myLabel::WMLBUTTONDOWN() {
    // The post whose title the user sees.
    if (TickerShownIndex < 0 || TickerShownIndex >= TickerLinks.size()) return;
    const QUrl link(TickerLinks.at(TickerShownIndex), QUrl::StrictMode);
    const QString scheme = link.scheme().toLower();
    if (link.isValid() && !link.isRelative() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        OpenLink(link);
}
