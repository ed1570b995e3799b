/*
 * Finds the address the forum tab opens, decides what the tab may request, and reports how its
 * loads go. MayRequest is the one test behind both gates: acceptNavigationRequest asks it for
 * navigations, RequestGuard for requests that reach the profile, and each refusal goes to
 * RequestRefused. Completion arrives by two routes, loadFinished for the page and a marked console
 * line for its frames, and both end in documentComplete.
 */
#include "ForumPage.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QUuid>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>
#include <unistd.h>
#include <utility>

// Does nothing by default, so it can be called without a test. A replacement must be callable too,
// as calling an empty std::function throws.
std::function<void(const QUrl&)> RequestRefused = [](const QUrl&) {};

namespace {

// Refuses, for the whole process, what MayRequest refuses: the sub-resources of a page too, not only
// its navigations.
class RequestGuard : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (MayRequest(info.requestUrl())) return;
        info.block(true);
        RequestRefused(info.requestUrl());
    }
};

// Both values are escaped because they land in HTML. If the resource can't be opened the result is
// an empty string.
QString Page(const char* resource, const QUrl& forum) {
    QFile file(QString::fromLatin1(resource));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString html = QString::fromUtf8(file.readAll());
    html.replace(QStringLiteral("%ADDRESS%"), forum.toString().toHtmlEscaped());
    html.replace(QStringLiteral("%SETTINGS%"), SettingsFilePath().toHtmlEscaped());
    return html;
}

}  // namespace

QUrl ForumFrontPage(const QStringList& arguments, const QString& builtIn) {
    // Turns text that is no absolute URL into an invalid QUrl, so that the next source is tried:
    // "forum.html" has no scheme and is passed over.
    const auto usable = [](const QString& text) {
        const QUrl url(text, QUrl::StrictMode);
        return url.isValid() && !url.isRelative() ? url : QUrl();
    };
    QCommandLineParser parser;
    const QCommandLineOption option(QStringLiteral("forum-url"), QString(), QStringLiteral("URL"));
    parser.addOption(option);
    parser.parse(arguments);  // other options belong to Qt or to nobody: they don't stop this one
    if (const QUrl url = usable(parser.value(option)); url.isValid()) return url;
    const QSettings settings(QStringLiteral("gptmend"), QStringLiteral("gptmend"));
    if (const QUrl url = usable(settings.value(QStringLiteral("ForumFrontPageURL")).toString()); url.isValid()) return url;
    return usable(builtIn);
}

QString SettingsFilePath() { return QSettings(QStringLiteral("gptmend"), QStringLiteral("gptmend")).fileName(); }

bool StaysOnThisMachine(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("qrc") || scheme == QLatin1String("about"))
        return true;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool MayRequest(const QUrl& url) { return ::geteuid() != 0 || StaysOnThisMachine(url); }

QString UnreachablePageHtml(const QUrl& forum) { return Page(":/gptmend/forum_unreachable.html", forum); }
QString RootPageHtml(const QUrl& forum) { return Page(":/gptmend/forum_root.html", forum); }

ForumPage::ForumPage(QObject* parent)
    : QWebEnginePage(parent),
      frameMarker_(QStringLiteral("gptmend-frame-complete:") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                   QLatin1Char(':')) {
    QWebEngineScript frames;
    frames.setName(QStringLiteral("gptmend-frames"));
    frames.setWorldId(QWebEngineScript::ApplicationWorld);
    // Early enough for the listener to be in place before the frame's load event fires.
    frames.setInjectionPoint(QWebEngineScript::DocumentCreation);
    frames.setRunsOnSubFrames(true);
    frames.setSourceCode(QStringLiteral("if (window !== window.top) window.addEventListener('load', function () {"
                                        "  console.log(%1 + document.URL); });")
                             .arg(QLatin1Char('"') + frameMarker_ + QLatin1Char('"')));
    scripts().insert(frames);
    profile()->setHttpAcceptLanguage(QStringLiteral("zh-CN"));
    static RequestGuard* guard = new RequestGuard;  // the profile outlives every page: never deleted
    profile()->setUrlRequestInterceptor(guard);
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        emit documentComplete(url());
        // std::exchange stands first so that the flag is cleared by every finished load,
        // successful or not; otherwise an old refusal could hide a later network failure.
        if (!std::exchange(refusedNavigation_, false) && !ok) emit loadFailed(requestedUrl());
    });
}

bool ForumPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    Q_UNUSED(isMainFrame);
    if (!MayRequest(url)) {
        RequestRefused(url);
        if (isMainFrame) refusedNavigation_ = true;
        return false;
    }
    if (type != NavigationTypeRedirect) emit navigationStarting(url);
    return true;
}

QWebEnginePage* ForumPage::createWindow(WebWindowType) { return this; }

void ForumPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) {
    // What follows the marker is the frame's document.URL, as the injected script wrote it.
    if (message.startsWith(frameMarker_)) emit documentComplete(QUrl(message.mid(frameMarker_.size())));
}
