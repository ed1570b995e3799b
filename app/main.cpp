#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <clocale>

#include "ForumPage.h"
#include "Unit1.h"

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

    TForm1 form(QUrl(QStringLiteral(GPTMEND_FORUM_URL)));
    form.show();
    return app.exec();
}
