#pragma once
// The application a window test runs in: the web engine set up as the program sets it up, without
// a GPU and without background traffic.

#include <QApplication>
#include <QtTest>

#include "Application.h"

inline int RunWindowTest(QObject& test, int argc, char* argv[]) {
    PrepareWebEngine();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking --no-proxy-server");
    QApplication app(argc, argv);
    SetUpApplication();
    return QTest::qExec(&test, argc, argv);
}
