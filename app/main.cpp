#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <clocale>

#include "ForumPage.h"
#include "Unit1.h"

// The forum's front page, shown in the forum tab: a build setting (GPTMEND_FORUM_URL).
static const char* const ForumFrontPageURL = GPTMEND_FORUM_URL;

int main(int argc, char* argv[]) {
    PrepareWebEngine();
    QApplication app(argc, argv);
    // Log time stamps follow the user's date and time formats.
    std::setlocale(LC_ALL, "");
    QApplication::setApplicationName(QStringLiteral("gptmend"));
    QApplication::setApplicationDisplayName(QString::fromUtf8("GPT分区表修复工具"));

    // Qt's own buttons and dialogs in Chinese.
    QTranslator qtChinese;
    if (qtChinese.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtChinese);

    TForm1 form(QUrl(QString::fromUtf8(ForumFrontPageURL)));
    form.show();
    return app.exec();
}
