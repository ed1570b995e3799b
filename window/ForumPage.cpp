#include "ForumPage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QUuid>
#include <unistd.h>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

void SetUpApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("gptmend"));
    static QTranslator qtChinese;
    if (qtChinese.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtChinese);
}

void PrepareWebEngine() {
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

ForumPage::ForumPage(QObject* parent)
    : QWebEnginePage(parent),
      frameMarker_(QStringLiteral("gptmend-frame-complete:") + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                   QLatin1Char(':')) {
    QWebEngineScript frames;
    frames.setName(QStringLiteral("gptmend-frames"));
    frames.setWorldId(QWebEngineScript::ApplicationWorld);
    frames.setInjectionPoint(QWebEngineScript::DocumentCreation);
    frames.setRunsOnSubFrames(true);
    frames.setSourceCode(QStringLiteral("if (window !== window.top) window.addEventListener('load', function () {"
                                        "  console.log(%1 + document.URL); });")
                             .arg(QLatin1Char('"') + frameMarker_ + QLatin1Char('"')));
    scripts().insert(frames);
    connect(this, &QWebEnginePage::loadFinished, this, [this] { emit documentComplete(url()); });
}

bool ForumPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    Q_UNUSED(isMainFrame);
    if (type != NavigationTypeRedirect) emit navigationStarting(url);
    return true;
}

void ForumPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) {
    if (message.startsWith(frameMarker_)) emit documentComplete(QUrl(message.mid(frameMarker_.size())));
}
