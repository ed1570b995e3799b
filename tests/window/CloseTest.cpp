// Closing the window while workers wait on open boxes ends the program at once, with status 0.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "Application.h"
#include "workers/Thread.h"
#include "Unit1.h"

int main(int argc, char* argv[]) {
    PrepareWebEngine();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("short.img"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(100, 'x')) != 100) return 2;
    file.close();

    TForm1 form{QUrl()};
    form.show();
    form.edt1->setText(path);
    for (int i = 0; i < 3; ++i) {
        form.btn2Click();  // each waits on the length box
        form.btn3Click();  // each waits on the success box (or the error box, as the FixImage is held)
    }
    QElapsedTimer sinceClose;
    int waiting = 0;
    QTimer::singleShot(500, &form, [&] {
        waiting = gptmend::TThread::Running();
        sinceClose.start();
        form.close();
    });
    const int status = app.exec();
    std::printf("workers waiting at close: %d; event loop ended %lld ms after the close\n", waiting,
                static_cast<long long>(sinceClose.elapsed()));
    if (waiting != 6) return 3;
    // A hang guard, not a speed target: a stuck worker would keep the loop for good.
    if (sinceClose.elapsed() > 5000) return 4;
    return status;
}
