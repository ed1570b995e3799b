#pragma once

#include <QString>
#include <QWebEnginePage>

// Sets the application up as gptmend runs, once its object exists: its name (and no display name:
// on X11 and Wayland Qt would append one to every window's caption, "路径错误 — GPT分区表修复工具"),
// and Qt's own buttons and dialogs in Chinese.
void SetUpApplication();

// Sets what the web engine needs before the application object is made. Chromium's sandbox can't
// run as root, so it is switched off then (and only then).
void PrepareWebEngine();

// The forum tab's page. It reports every navigation that starts, of the page and of its frames
// (redirects excepted: they belong to the navigation that was answered with them), and every
// document that has finished loading, of the page and of each frame, with that document's address.
class ForumPage : public QWebEnginePage {
    Q_OBJECT

public:
    explicit ForumPage(QObject* parent = nullptr);

signals:
    void navigationStarting(const QUrl& url);
    void documentComplete(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    // Frames report their completion through a console message that carries this run's token, so
    // that the page's own scripts can't pass for one.
    QString frameMarker_;
};
