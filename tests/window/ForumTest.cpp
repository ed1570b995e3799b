// The forum tab and the status-bar ticker, against pages served from 127.0.0.1 by the test itself.

#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <unistd.h>
#include <QWebEngineHistory>
#include <QWebEngineView>
#include <QtTest>

#include "ForumPage.h"
#include "TestApp.h"
#include "Unit1.h"

namespace {

// A minimal HTTP/1.0 server: each path answers with a status, extra headers and a body.
class PageServer : public QObject {
public:
    // The defaults describe an empty page that succeeds. headers is pasted into the reply as it
    // stands, so every line in it must end with \r\n, as the Location line of the redirect test
    // does.
    struct Page {
        int status = 200;
        QByteArray headers;
        QByteArray body;
    };

    // No port is given to listen, so the system picks a free one. Url reads it back, which is why
    // addresses can be built only once the server exists.
    PageServer() {
        QVERIFY(server_.listen(QHostAddress::LocalHost));
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // The socket is also the context object of both connections, so they end with it.
                // It deletes itself after disconnecting.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // The path goes in last, so a percent sequence in it is not taken for a placeholder.
    QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path); }
    // Pages are looked up when a request is answered, so serving a path again changes what the
    // next load gets. The key is the whole request target: "/forum.php?mod=guide" is a different
    // entry from "/forum.php".
    void Serve(const QString& path, Page page) { pages_[path] = std::move(page); }
    void Serve(const QString& path, const QByteArray& html) { pages_[path] = {200, {}, html}; }
    // The latest request for path, as it came (request line and headers).
    QByteArray Request(const QString& path) const { return requests_.value(path); }

private:
    void Answer(QTcpSocket* socket) {
        // A request may arrive in several pieces. They are gathered per socket until the blank
        // line that ends the headers; nothing is answered before that.
        buffers_[socket] += socket->readAll();
        if (!buffers_[socket].contains("\r\n\r\n")) return;
        const QByteArray raw = buffers_.take(socket);
        // "GET /zh HTTP/1.1" split at the spaces gives "GET", "/zh" and the rest, so item 1 is the
        // path. A missing item falls back to "/".
        const QList<QByteArray> request = raw.split(' ');
        const QString path = request.value(1).isEmpty() ? QStringLiteral("/") : QString::fromLatin1(request.value(1));
        requests_[path] = raw;
        const Page page = pages_.value(path, Page{404, {}, "not here"});
        // Content-Length counts the bytes of the encoded body, not its characters, which differ
        // for the Chinese pages.
        QByteArray reply = "HTTP/1.0 " + QByteArray::number(page.status) + " X\r\n" +
                           "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           QByteArray::number(page.body.size()) + "\r\n" + page.headers + "Connection: close\r\n\r\n" +
                           page.body;
        socket->write(reply);
        // The close takes effect after the pending bytes are written, so the reply still goes out
        // whole.
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QString, Page> pages_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QHash<QString, QByteArray> requests_;
};

// The page's HTML, once it is to be had.
QString Html(QWebEnginePage* page) {
    QString html;
    bool done = false;
    // toHtml hands over its result later through the callback, so the loop below keeps events
    // running in steps of 20 ms. After about 5 seconds the result is an empty string, which
    // callers that poll simply see as "not yet".
    page->toHtml([&](const QString& h) {
        html = h;
        done = true;
    });
    for (int waited = 0; !done && waited < 5000; waited += 20) QTest::qWait(20);
    return html;
}

// Builds a page from text and address pairs, in order. The text is escaped, so markup in a title
// stays text; the address and extra go in raw, and blankTargetLinksOpenInTheTab uses that to add
// an attribute.
QByteArray Anchors(const QList<QPair<QString, QString>>& anchors, const QByteArray& extra = {}) {
    QByteArray html = "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>";
    for (const auto& [text, href] : anchors) {
        // A null address gives an anchor without href; an empty but non-null one would give
        // href="".
        html += href.isNull() ? QByteArray("<a>") : "<a href=\"" + href.toUtf8() + "\">";
        html += text.toHtmlEscaped().toUtf8() + "</a>\n";
    }
    return html + extra + "</body></html>";
}

// The two marker texts between which titles are collected. As the filter cases show, the start
// marker itself becomes a title while the end marker does not.
const QString Start = QStringLiteral("查看新帖");
const QString End = QStringLiteral("在线会员");

}  // namespace

class ForumTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<PageServer> server;
    std::unique_ptr<TForm1> form;
    // Filled by the OpenLink replacement set in initTestCase and emptied before each test.
    QList<QUrl> opened;

    // Watches form, so it is declared after it and goes first on destruction; cleanup keeps the
    // same order.
    std::unique_ptr<QSignalSpy> harvests;

    // Shows a window whose forum tab starts at path, and waits for its first completed load. A small
    // local page can finish loading within the poll that first sees the browser, before a spy on
    // loadFinished exists: a page no longer loading whose current entry comes from our server (path,
    // or where path redirected) has finished too.
    void Open(const QString& path) {
        form = std::make_unique<TForm1>(QUrl(server->Url(path)));
        // The spy is attached before the window is shown, so that a harvest from a very quick
        // first load is counted too.
        harvests = std::make_unique<QSignalSpy>(form.get(), &TForm1::harvestDone);
        form->show();
        QTRY_VERIFY_WITH_TIMEOUT(form->wb1 != nullptr, 5000);
        QSignalSpy loaded(form->wb1, &QWebEngineView::loadFinished);
        QWebEnginePage* page = form->wb1->page();
        const auto origin = [](const QUrl& url) {
            return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        };
        const QUrl ours = origin(QUrl(server->Url(path)));
        // Not loading is no proof by itself, since that is also true before the first navigation
        // starts. The address of the current history entry tells the two apart.
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() > 0 || (!page->isLoading() &&
                                                        origin(page->history()->currentItem().url()) == ours),
                                 20000);
    }
    // Waits until the current window has harvested n times in all.
    void WaitHarvests(int n) { QTRY_COMPARE_WITH_TIMEOUT(harvests->count(), n, 20000); }

    // Calls the timer's handler directly, so a test can step the ticker without waiting for real
    // periods.
    void Tick(int times = 1) {
        for (int i = 0; i < times; ++i) form->tmr1Timer();
    }

private slots:
    void initTestCase() {
        server = std::make_unique<PageServer>();
        // Clicks on the ticker are recorded here instead of being passed to the desktop, so the
        // tests can compare exactly what would have been opened.
        OpenLink = [this](const QUrl& url) { opened << url; };
    }
    void init() { opened.clear(); }
    void cleanup() {
        harvests.reset();
        form.reset();
    }

    void filterTakesTheAnchorsBetweenTheMarkers_data() {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("titles");
        // Traced: the first "" comes before the start marker and is dropped, the marker and "A"
        // are taken, the text beginning with 最后发表 and the second "" are skipped, "B" is taken, and
        // the end marker stops it before "C".
        QTest::newRow("example page") << QStringList{"", Start, "A", "最后发表 2026-12-15", "", "B", End, "C"}
                                      << QStringList{Start, "A", "B"};
        QTest::newRow("no start marker") << QStringList{"A", End, "B"} << QStringList{};
        // An end marker counts only once collecting has begun; here it is passed over like "A".
        QTest::newRow("end before start stops nothing") << QStringList{End, "A", Start, "B"} << QStringList{Start, "B"};
        QTest::newRow("no end marker") << QStringList{Start, "A", "B"} << QStringList{Start, "A", "B"};
        QTest::newRow("start marker again is taken again") << QStringList{Start, "A", Start, "B"}
                                                           << QStringList{Start, "A", Start, "B"};
        // Markers must match exactly. The first two texts do not start the collecting, and the end
        // marker with a trailing space is collected as an ordinary title.
        QTest::newRow("markers with more text") << QStringList{" " + Start, Start + "!", Start, End + " ", "A", End}
                                                << QStringList{Start, End + " ", "A"};
        // 最后发表 is matched as a prefix: the bare text and the one with ":x" go, while the shorter
        // 最后发 and the text that has it further on stay.
        QTest::newRow("skip marker only at the start")
            << QStringList{Start, "最后发表", "最后发", "回复 最后发表", "最后发表:x"}
            << QStringList{Start, "最后发", "回复 最后发表"};
        QTest::newRow("case matters") << QStringList{Start, "a", "A"} << QStringList{Start, "a", "A"};
    }
    void filterTakesTheAnchorsBetweenTheMarkers() {
        QFETCH(QStringList, texts);
        QFETCH(QStringList, titles);
        QList<Anchor> anchors;
        // Each link is derived from its text, so a filter that dropped a title but kept its link
        // would show up as a mismatch below.
        for (const QString& text : texts) anchors.append({text, "link:" + text});
        // An entry from before the call proves that the function appends and does not replace. The
        // checks below skip it, with mid(1) and by starting at 1.
        QStringList gotTitles{"earlier"}, gotLinks{"http://earlier"};
        AppendTickerEntries(anchors, gotTitles, gotLinks);
        QCOMPARE(gotTitles.mid(1), titles);
        QCOMPARE(gotLinks.size(), gotTitles.size());
        for (int i = 1; i < gotTitles.size(); ++i) QCOMPARE(gotLinks[i], "link:" + gotTitles[i]);  // still paired
    }

    void harvestsAForumFrontPage() {
        QFile page(QStringLiteral(GPTMEND_TEST_DATA "/forum/forum.php"));
        QVERIFY(page.open(QIODevice::ReadOnly));
        server->Serve("/forum.php", page.readAll());
        Open("/forum.php");
        QTRY_COMPARE_WITH_TIMEOUT(TickerTitles.size(), 5, 20000);
        QCOMPARE(TickerTitles, (QStringList{Start, "GPT分区表损坏后如何用34扇区镜像修复", "移动硬盘分区消失，求助",
                                            "sgdisk -e 重建备份GPT的注意事项", "<b>CRC32</b> 校验值为什么会不一致"}));
        // The port is known only at run time, so these addresses must have been resolved against
        // the page's own.
        QCOMPARE(TickerLinks.first(), server->Url("/forum.php?mod=guide&view=newthread"));
        QCOMPARE(TickerLinks.at(1), server->Url("/thread-1021-1-1.html"));
        QCOMPARE(LastNavigateURL, server->Url("/forum.php"));

        // The title shows as the characters it is made of, never as markup.
        Tick(4);
        // Ticking starts from index 0 and moves on before showing, so four ticks reach index 4,
        // the fifth title.
        QCOMPARE(TickerLabel->text(), QString("<b>CRC32</b> 校验值为什么会不一致"));
        QCOMPARE(TickerLabel->textFormat(), Qt::PlainText);
        QCOMPARE(TickerLabel->x(), 304);

        // The same page completing again under the recorded address appends it all again.
        const int before = harvests->count();
        // Completing again does not clear or merge duplicates: 5 titles become 10, the second half
        // equal to the first.
        form->wb1->load(QUrl(server->Url("/forum.php")));
        WaitHarvests(before + 1);
        QCOMPARE(TickerTitles.size(), 10);
        QCOMPARE(TickerTitles.mid(5), TickerTitles.mid(0, 5));
    }

    void harvestsOnlyAnchors() {
        // The extra elements carry text or links but are not anchors, except the last: HTML tag
        // names ignore case, so the upper-case A counts.
        server->Serve("/tags.php", Anchors({{Start, "/s"}, {"title", "/t"}, {"no link", QString()}},
                                           "<abbr>abbr</abbr><map name='m'><area href='/area' alt='area'></map>"
                                           "<span>span</span><A HREF='/upper'>upper</A>"));
        Open("/tags.php");
        QTRY_COMPARE_WITH_TIMEOUT(TickerTitles.size(), 4, 20000);
        QCOMPARE(TickerTitles, (QStringList{Start, "title", "no link", "upper"}));
        // The anchor without href keeps an empty link in its place, so titles and links stay
        // aligned by index.
        QCOMPARE(TickerLinks, (QStringList{server->Url("/s"), server->Url("/t"), QString(), server->Url("/upper")}));
    }

    void redirectedLoadIsNotHarvested_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("another page") << "/elsewhere.php";
        // The recorded and the completed address are compared with regard to case, so this too
        // counts as another page.
        QTest::newRow("letter case only") << "/FORUM.php";
    }
    void redirectedLoadIsNotHarvested() {
        QFETCH(QString, target);
        const QByteArray page = Anchors({{Start, "/s"}, {"title", "/t"}});
        server->Serve("/forum.php", {302, "Location: " + server->Url(target).toUtf8() + "\r\n", {}});
        // The target holds a start marker and a title, so an empty ticker can come only from the
        // redirect and not from a page with nothing to take.
        server->Serve(target, page);
        Open("/forum.php");
        QCOMPARE(form->wb1->url().toString(), server->Url(target));
        // That something does not happen can't be polled for, so a harvest gets 300 ms to show up
        // before the count is checked.
        QTest::qWait(300);
        QCOMPARE(harvests->count(), 0);
        QCOMPARE(LastNavigateURL, server->Url("/forum.php"));
        QVERIFY(TickerTitles.isEmpty());
    }

    void frameThatCompletesLastHarvestsTheWholePage() {
        server->Serve("/frame.php", Anchors({{"inside the frame", "/f"}}));
        // Two documents complete here, the frame first. The one harvest reads the outer page's
        // anchors, though the recorded address is the frame's.
        server->Serve("/framed.php", Anchors({{Start, "/s"}, {"outer", "/o"}}, "<iframe src='/frame.php'></iframe>"));
        Open("/framed.php");
        WaitHarvests(1);
        QTest::qWait(300);
        QCOMPARE(harvests->count(), 1);  // the frame's completion; the page's own is not harvested
        QCOMPARE(LastNavigateURL, server->Url("/frame.php"));
        QCOMPARE(TickerTitles, (QStringList{Start, "outer"}));
    }

    void failedDocumentOperationShowsTheErrorBoxAndKeepsNothing() {
        // A link inside SVG is an "a" element but not an HTML anchor. Failing on it discards the
        // whole harvest, including the two good anchors before it.
        server->Serve("/svg.php", Anchors({{Start, "/s"}, {"title", "/t"}},
                                          "<svg xmlns='http://www.w3.org/2000/svg'><a href='/svg'><text>x</text></a></svg>"));
        Open("/svg.php");
        QMessageBox* box = nullptr;
        // The box appears some time after the load, so each poll looks it up anew and keeps the
        // pointer for the checks below.
        QTRY_VERIFY_WITH_TIMEOUT((box = form->findChild<QMessageBox*>()) != nullptr, 20000);
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QVERIFY(box->text().contains(QString::fromUtf8("不是HTML超链接")));
        QVERIFY(TickerTitles.isEmpty());
        box->close();
    }

    // --- the ticker, driven tick by tick ---

    void rotation_data() {
        QTest::addColumn<int>("titles");
        QTest::addColumn<QList<int>>("indexAfterTick");
        QTest::addColumn<QStringList>("shownAfterTick");
        // With no titles the index must stay at 0.
        QTest::newRow("none") << 0 << QList<int>{0, 0, 0} << QStringList{"", "", ""};
        // A round takes one tick more than there are titles. With one title, index 1 lies past the
        // end and leaves the label as it was (empty at first), then index 0 shows t0.
        QTest::newRow("one") << 1 << QList<int>{1, 0, 1, 0} << QStringList{"", "t0", "t0", "t0"};
        // Index 3 is past the end, so t2 stays for a second period before the wrap to t0. The
        // first title is therefore first seen on the fourth tick.
        QTest::newRow("three") << 3 << QList<int>{1, 2, 3, 0, 1, 2, 3, 0}
                               << QStringList{"t1", "t2", "t2", "t0", "t1", "t2", "t2", "t0"};
    }
    void rotation() {
        QFETCH(int, titles);
        QFETCH(QList<int>, indexAfterTick);
        QFETCH(QStringList, shownAfterTick);
        form = std::make_unique<TForm1>(QUrl());
        QCOMPARE(TickerLabel->text(), QString());
        for (int i = 0; i < titles; ++i) {
            TickerTitles << QStringLiteral("t%1").arg(i);
            TickerLinks << QStringLiteral("http://forum.test/t%1").arg(i);
        }
        for (int tick = 0; tick < indexAfterTick.size(); ++tick) {
            Tick();
            QCOMPARE(TickerIndex, indexAfterTick[tick]);
            QCOMPARE(TickerLabel->text(), shownAfterTick[tick]);
            // A press opens the post on show, or nothing while no title is shown.
            opened.clear();
            // On the extra tick the index points past the list, yet the press must open the title
            // still on show, t2 in the case of three.
            QTest::mouseClick(TickerLabel, Qt::LeftButton);
            const QList<QUrl> expected = shownAfterTick[tick].isEmpty()
                                             ? QList<QUrl>{}
                                             : QList<QUrl>{QUrl("http://forum.test/" + shownAfterTick[tick])};
            QCOMPARE(opened, expected);
        }
    }

    void laterHarvestRunsOnFromTheCurrentPosition() {
        form = std::make_unique<TForm1>(QUrl());
        TickerTitles << "a" << "b";
        TickerLinks << "http://forum.test/a" << "http://forum.test/b";
        Tick(2);  // index 2: "b" on show for its second period
        QCOMPARE(TickerIndex, 2);
        // The new "c" lands at index 2, where the ticker already stands. The press still opens
        // "b", and the next tick moves to index 3, so "c" is passed over in this round.
        TickerTitles << "c" << "d";
        TickerLinks << "http://forum.test/c" << "http://forum.test/d";
        QTest::mouseClick(TickerLabel, Qt::LeftButton);
        QCOMPARE(opened, QList<QUrl>{QUrl("http://forum.test/b")});
        Tick();
        QCOMPARE(TickerLabel->text(), QString("d"));
    }

    void onlyWebLinksAreOpened_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");
        QTest::newRow("http") << "http://forum.test/t" << true;
        QTest::newRow("https upper case") << "HTTPS://forum.test/t" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("ftp") << "ftp://forum.test/t" << false;
        QTest::newRow("relative") << "/thread-1.html" << false;
        // Containing a web address is not enough: the scheme of the whole link decides.
        QTest::newRow("command") << "xdg-open http://x" << false;
    }
    void onlyWebLinksAreOpened() {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        form = std::make_unique<TForm1>(QUrl());
        // The first tick shows index 1, so the link under test goes second and the first entry is
        // a filler.
        TickerTitles << "t0" << "t1";
        TickerLinks << "http://forum.test/0" << link;
        Tick();
        QTest::mouseClick(TickerLabel, Qt::LeftButton);
        QCOMPARE(opened.size(), opens ? 1 : 0);
        if (opens) QCOMPARE(opened.first(), QUrl(link));
    }

    // A double click is a press and a double click: the post opens once. The title sits centred in
    // the status bar.
    void doubleClickOpensThePostOnceAndTheTitleIsCentred() {
        form = std::make_unique<TForm1>(QUrl());
        form->show();
        TickerTitles << "t0" << "长标题 t1";
        TickerLinks << "http://forum.test/0" << "http://forum.test/1";
        Tick();
        // What a double click delivers: a press and release, then the double click in place of the
        // second press.
        QTest::mouseClick(TickerLabel, Qt::LeftButton);
        QTest::mouseDClick(TickerLabel, Qt::LeftButton);
        QCOMPARE(opened, QList<QUrl>{QUrl("http://forum.test/1")});
        // One pixel of difference is allowed, because the centres are rounded to whole pixels.
        const int centre = TickerLabel->geometry().center().y();
        QVERIFY2(qAbs(centre - form->stat1->rect().center().y()) <= 1,
                 qPrintable(QString("title centre %1, bar centre %2").arg(centre).arg(form->stat1->rect().center().y())));
    }

    // The web engine speaks Chinese: its language and the Accept-Language it sends.
    void webEngineRunsInChinese() {
        server->Serve("/zh", Anchors({{Start, "/t"}}));
        Open("/zh");
        // The leading line break ties the match to the start of a header line. The second argument
        // prints the whole request on failure.
        QVERIFY2(server->Request("/zh").contains("\r\nAccept-Language: zh-CN"), server->Request("/zh").constData());
        QVariant language;
        // The script's result arrives through a callback, so the variable is polled until it holds
        // the language.
        form->wb1->page()->runJavaScript(QStringLiteral("navigator.language"), [&](const QVariant& v) { language = v; });
        QTRY_COMPARE(language.toString(), QString("zh-CN"));
    }

    // A front page that can't be reached: our own page, with the address and a 重试 link; no box,
    // nothing for the ticker.
    void unreachableFrontPageShowsOurPage() {
        // Listening and closing again yields a port that was free a moment ago, so the connection
        // is refused at once instead of timing out.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString url = QStringLiteral("http://127.0.0.1:%1/forum.php").arg(closed.serverPort());
        closed.close();
        form = std::make_unique<TForm1>(QUrl(url));
        harvests = std::make_unique<QSignalSpy>(form.get(), &TForm1::harvestDone);
        form->show();
        QTRY_VERIFY_WITH_TIMEOUT(form->wb1 != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(Html(form->wb1->page()).contains("无法连接论坛"), 20000);
        const QString html = Html(form->wb1->page());
        QVERIFY(html.contains(url));
        QVERIFY(html.contains(QStringLiteral("<a href=\"%1\">重试</a>").arg(url)));
        QVERIFY(html.contains("--forum-url"));
        QTest::qWait(300);
        QVERIFY(TickerTitles.isEmpty());
        // A message box may be a window of its own, so all top-level widgets are looked through
        // and not just the form's children.
        for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<QMessageBox*>(w) || !w->isVisible());
    }

    // The address comes from --forum-url, else the settings file, else the build.
    void forumAddressIsSettable() {
        QTemporaryDir config;
        // Must come before settings are first opened, so that the user's own file is neither read
        // nor changed.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
        const QString built = "http://127.0.0.1:1/built.php";
        QCOMPARE(ForumFrontPage({"gptmend"}, built), QUrl(built));
        QCOMPARE(ForumFrontPage({"gptmend", "--forum-url", "http://127.0.0.1:2/a.php"}, built), QUrl("http://127.0.0.1:2/a.php"));
        {
            // The block ends the object's life before the address is read, and its destructor
            // writes the value to disk.
            QSettings settings(QStringLiteral("gptmend"), QStringLiteral("gptmend"));
            settings.setValue("ForumFrontPageURL", "http://127.0.0.1:3/s.php");
        }
        QVERIFY(SettingsFilePath().startsWith(config.path()));
        QCOMPARE(ForumFrontPage({"gptmend"}, built), QUrl("http://127.0.0.1:3/s.php"));
        // The form with "=" works as well, unrelated arguments are passed over, and the command
        // line wins over the settings file.
        QCOMPARE(ForumFrontPage({"gptmend", "--forum-url=http://127.0.0.1:2/a.php", "-platform", "offscreen"}, built),
                 QUrl("http://127.0.0.1:2/a.php"));
        // An unusable address on the command line is ignored, and the choice falls to the next
        // source, the settings file, not straight to the built-in address.
        QCOMPARE(ForumFrontPage({"gptmend", "--forum-url", "not a url"}, built), QUrl("http://127.0.0.1:3/s.php"));
    }

    // Links that ask for a new window open in the tab itself, and what they open is harvested.
    void blankTargetLinksOpenInTheTab() {
        // The quote inside the address closes href early, which makes the anchor <a href="/second"
        // target="_blank">.
        server->Serve("/blank", Anchors({{"next", "/second\" target=\"_blank"}}));
        server->Serve("/second", Anchors({{Start, "/s"}, {"第二页", "/p2"}, {End, "/e"}}));
        Open("/blank");
        // This page has no start marker and gives no titles, but its harvest still counts, so the
        // second page's is number 2.
        WaitHarvests(1);
        form->wb1->page()->runJavaScript(QStringLiteral("document.querySelector('a').click()"));
        QTRY_COMPARE_WITH_TIMEOUT(form->wb1->url().path(), QString("/second"), 20000);
        WaitHarvests(2);
        QCOMPARE(LastNavigateURL, server->Url("/second"));
        QVERIFY(TickerTitles.contains("第二页"));
    }

    // As root the web engine runs without its sandbox: nothing from outside this machine is loaded.
    void asRootNothingLeavesThisMachine() {
        if (::geteuid() != 0) QSKIP("only as root");
        QList<QUrl> refused;
        RequestRefused = [&](const QUrl& url) { refused << url; };
        // A remote front page is not requested: our page says why.
        form = std::make_unique<TForm1>(QUrl("http://forum.gptmend.invalid/forum.php"));
        form->show();
        QTRY_VERIFY_WITH_TIMEOUT(form->wb1 != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(Html(form->wb1->page()).contains("以 root 身份运行时不显示论坛"), 20000);
        QVERIFY(Html(form->wb1->page()).contains("http://forum.gptmend.invalid/forum.php"));
        QVERIFY(Html(form->wb1->page()).contains("disk"));
        form.reset();
        // A page on the loopback loads; what it would fetch or open from outside is refused.
        server->Serve("/local", Anchors({{Start, "/t"}, {"外部", "http://forum.gptmend.invalid/x"}, {End, "/e"}},
                                        "<img src=\"http://forum.gptmend.invalid/logo.png\">"));
        Open("/local");
        WaitHarvests(1);
        QTRY_VERIFY(refused.contains(QUrl("http://forum.gptmend.invalid/logo.png")));
        // Item 1 is the second anchor, the one that points outside. The refusal must leave the tab
        // where it was, as the path check below confirms.
        form->wb1->page()->runJavaScript(QStringLiteral("document.querySelectorAll('a')[1].click()"));
        QTRY_VERIFY(refused.contains(QUrl("http://forum.gptmend.invalid/x")));
        QTest::qWait(300);
        QCOMPARE(form->wb1->url().path(), QString("/local"));
        // The hook refers to the local list refused, so it is replaced before that list goes out
        // of scope.
        RequestRefused = [](const QUrl&) {};
    }

    // Renders the widget off screen and looks for one clearly red pixel. The wide limits allow for
    // smoothed glyph edges, whose colours are mixed with the background.
    static bool ShowsRed(QWidget* w) {
        const QImage image = w->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 80 && c.blue() < 80) return true;
            }
        return false;
    }

    void hoverHoldsTheRotationAndLeaveRestartsIt() {
        form = std::make_unique<TForm1>(QUrl());
        TickerTitles << "t0" << "t1" << "t2";
        TickerLinks << "" << "" << "";
        Tick();
        QVERIFY(form->tmr1->isActive());
        // The events are sent by hand, so the test does not depend on where the real pointer is.
        // sendEvent returns after they are handled, and the checks can follow directly.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(TickerLabel, &enter);
        QVERIFY(!form->tmr1->isActive());
        QVERIFY(ShowsRed(TickerLabel));
        QVERIFY(TickerLabel->font().underline());
        QVERIFY(QApplication::overrideCursor());
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::PointingHandCursor);
        QTest::qWait(50);
        QCOMPARE(TickerLabel->text(), QString("t1"));

        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(TickerLabel, &leave);
        QVERIFY(form->tmr1->isActive());
        QVERIFY(form->tmr1->remainingTime() > 2500);  // a fresh full period (a coarse timer may fire 5 % early)
        QVERIFY(!TickerLabel->font().underline());
        QVERIFY(!ShowsRed(TickerLabel));
        // The override cursor applies to the whole application, so leaving the label has to take
        // it back.
        QVERIFY(!QApplication::overrideCursor());  // the edit fields have their own cursors again
    }
};

int main(int argc, char* argv[]) {
    // The object is empty at this point: the server is made in initTestCase and the windows in the
    // tests, once RunWindowTest has taken over.
    ForumTest test;
    return RunWindowTest(test, argc, argv);
}

#include "ForumTest.moc"
