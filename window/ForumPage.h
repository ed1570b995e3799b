#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <functional>

// The forum's front page: the --forum-url option among arguments, else ForumFrontPageURL in the
// user's settings file (SettingsFilePath), else builtIn. An address that is no absolute URL is passed
// over.
QUrl ForumFrontPage(const QStringList& arguments, const QString& builtIn);

// The user's settings file, where ForumFrontPageURL is read.
QString SettingsFilePath();

// Whether url stays on this machine: a loopback address (localhost, 127.0.0.0/8, ::1) or no network
// at all (data:, qrc:, about:).
bool StaysOnThisMachine(const QUrl& url);

// Whether the forum tab may request url. Running as root, the web engine has no sandbox, so it then
// loads nothing from outside this machine; for a normal user everything may be requested.
bool MayRequest(const QUrl& url);

// Called with each request the forum tab refused; tests put a recorder here.
extern std::function<void(const QUrl&)> RequestRefused;

// The page shown in place of the forum: when its front page can't be reached (with a 重试 link), and
// when running as root. Both in Chinese, with the forum's address.
QString UnreachablePageHtml(const QUrl& forum);
QString RootPageHtml(const QUrl& forum);

// The forum tab's page. It reports every navigation that starts, of the page and of its frames
// (redirects excepted: they belong to the navigation that was answered with them), and every
// document that has finished loading, of the page and of each frame, with that document's address.
class ForumPage : public QWebEnginePage {
    Q_OBJECT

public:
    // Runs the page in Chinese (its own error pages, Accept-Language zh-CN), and, as root, refuses every
    // request that would leave this machine.
    explicit ForumPage(QObject* parent = nullptr);

signals:
    void navigationStarting(const QUrl& url);
    void documentComplete(const QUrl& url);
    // A navigation of the page failed to load (a navigation this page refused is not one).
    void loadFailed(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    // Links that ask for a new window (target="_blank") open in this tab.
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    // Frames report their completion through a console message that carries this run's token, so
    // that the page's own scripts can't pass for one.
    QString frameMarker_;
    bool refusedNavigation_ = false;  // the next failed load is the refusal's, not the network's
};
