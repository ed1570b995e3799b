#pragma once
// The application a window test runs in: the web engine set up as the program sets it up, without
// a GPU and without background traffic.

#include <QApplication>
#include <QMessageBox>
#include <QTableWidget>
#include <QtTest>

#include "Application.h"

inline int RunWindowTest(QObject& test, int argc, char* argv[]) {
    PrepareWebEngine();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking --no-proxy-server");
    QApplication app(argc, argv);
    SetUpApplication();
    return QTest::qExec(&test, argc, argv);
}

// The boxes the window showed for workers and the helper, oldest first.
inline QList<QMessageBox*> Boxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "workerBox" && box->isVisible()) boxes << box;
    return boxes;
}

inline void CloseBoxes() {
    for (QMessageBox* box : Boxes()) box->close();
    QCoreApplication::processEvents();
}

// The list's rows, each its cells joined by '|'.
inline QStringList Rows(const QTableWidget* list) {
    QStringList rows;
    for (int r = 0; r < list->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < list->columnCount(); ++c) cells << (list->item(r, c) ? list->item(r, c)->text() : QString());
        rows << cells.join('|');
    }
    return rows;
}
