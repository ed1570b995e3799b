#include <QApplication>
#include <clocale>

#include "Application.h"
#include "ForumPage.h"
#include "Unit1.h"

// The forum's front page when neither --forum-url nor the settings file names one: a build setting
// (GPTMEND_FORUM_URL).
static const char* const ForumFrontPageURL = GPTMEND_FORUM_URL;

int main(int argc, char* argv[]) {
    PrepareWebEngine();
    QApplication app(argc, argv);
    // Log time stamps follow the user's date and time formats.
    std::setlocale(LC_ALL, "");
    SetUpApplication();

    TForm1 form(ForumFrontPage(QApplication::arguments(), QString::fromUtf8(ForumFrontPageURL)));
    form.show();
    return app.exec();
}
