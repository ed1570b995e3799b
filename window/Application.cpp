#include "Application.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <unistd.h>

void SetUpApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("gptmend"));
    static QTranslator qtChinese;
    if (qtChinese.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtChinese);
}

void PrepareWebEngine() {
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The web engine takes its language from the default locale when it starts: its own pages (an
    // unreachable site, a certificate error) in Chinese, like the rest of the program.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
