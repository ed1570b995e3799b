// Measurements of the window, each printed as one "name value" line for bench/run.py:
//   window_bench startup bare|gptmend   exits at the first paint of the main window ("painted")
//   window_bench memory bare|gptmend URL  peak RSS of this process once the forum page has loaded
//   window_bench analysis IMAGE RUNS    median time from "分析内容" to "分析完毕!", and with a sink
//                                       that does nothing

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "workers/Scan.h"
#include "Unit1.h"

namespace {

// Event filter that ends the process at the first paint event of the object it is installed on, so
// the run lasts no longer than startup does.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            std::printf("painted\n");
            std::fflush(stdout);
            // quick_exit runs no destructors, which keeps teardown out of the measurement. It need
            // not flush stdio either, hence the fflush before it.
            std::quick_exit(0);
        }
        return false;
    }
};

// Takes the peak resident size from the VmHWM line of /proc/self/status; child processes are not
// counted. stol skips the blanks after the colon and stops at the unit, so "VmHWM:   2048 kB"
// gives 2048. Returns -1 when there is no such line.
long PeakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Takes the worker's output and drops it, so a run against it costs the analysis without any
// window work.
class NullSink : public gptmend::WorkerSink {
public:
    void AppendLog(const std::string&) override {}
    void SetStatusText(const std::string&) override {}
    void SetGaugeMax(int) override {}
    void SetGaugeMin(int) override {}
    void SetGaugeProgress(int) override {}
    void AppendRow(const gptmend::PartitionRow&) override {}
    std::optional<std::vector<gptmend::PartitionRow>> ReadRows() override { return std::vector<gptmend::PartitionRow>{}; }
    void ShowMessageBox(const std::string&, const std::string&, gptmend::BoxIcon) override {}
};

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 30 samples give v[15], the 16th smallest. v must hold at least one value.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    PrepareWebEngine();
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    // value() gives an empty string for an argument that is absent, so a missing mode falls
    // through to the usage line.
    const QString mode = args.value(1), kind = args.value(2);

    if (mode == "startup") {
        // Declared before window, so it is destroyed after the window it filters.
        FirstPaint paint;
        std::unique_ptr<QMainWindow> window;
        if (kind == "bare") {
            window = std::make_unique<QMainWindow>();
            window->resize(875, 647);
        } else {
            window = std::make_unique<TForm1>(QUrl());
        }
        // Installed before show(), or the first paint could pass unseen.
        window->installEventFilter(&paint);
        window->show();
        return app.exec();
    }

    if (mode == "memory") {
        const QUrl url(args.value(3));
        std::unique_ptr<QWidget> window;
        QWebEngineView* view = nullptr;
        if (kind == "bare") {
            view = new QWebEngineView;
            // window owns the view from here on; the raw pointer stays for calls that QWidget does
            // not offer.
            window.reset(view);
            window->resize(875, 647);
            window->show();
            view->load(url);
        } else {
            auto form = std::make_unique<TForm1>(url);
            form->show();
            QObject::connect(form.get(), &TForm1::harvestDone, [] {
                std::printf("peak_rss_kib %ld\n", PeakRssKiB());
                std::fflush(stdout);
                std::quick_exit(0);
            });
            // Moving the pointer leaves the form at its address, so the connection still holds,
            // and window keeps it alive while the event loop runs.
            window = std::move(form);
            return app.exec();
        }
        QObject::connect(view->page(), &QWebEnginePage::loadFinished, [view] {
            // The same script run as the window's harvest, so both did the same work.
            view->page()->runJavaScript(QStringLiteral("document.body.getElementsByTagName('*').length"), [](const QVariant&) {
                // Read in the script's callback, so the peak includes the work of running the
                // script.
                std::printf("peak_rss_kib %ld\n", PeakRssKiB());
                std::fflush(stdout);
                std::quick_exit(0);
            });
        });
        return app.exec();
    }

    if (mode == "analysis") {
        const std::string image = args.value(2).toStdString();
        const int runs = args.value(3, "30").toInt();
        std::vector<double> window, hidden, bare;
        TForm1 form{QUrl()};
        // Runs one analysis through the form's own controls and returns its time in milliseconds.
        // The log is cleared first, since the closing line of the previous run would end the wait
        // at once.
        const auto analyse = [&] {
            form.mmo1->clear();
            form.edt1->setText(QString::fromStdString(image));
            QElapsedTimer t;
            t.start();
            // The wait after this call keeps processing events, so that the window can handle its
            // updates while this function has not returned to an event loop.
            form.btn2Click();
            while (!form.mmo1->toPlainText().endsWith(QString::fromUtf8("分析完毕!")))
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            return t.nsecsElapsed() / 1e6;
        };
        for (int i = 0; i < runs; ++i) hidden.push_back(analyse());  // nothing painted: the hand-over alone
        form.show();
        // Windowed and null-sink runs alternate, so a drift in the machine's speed touches both
        // series alike.
        for (int i = 0; i < runs; ++i) {
            window.push_back(analyse());

            QElapsedTimer b;
            b.start();
            // The thread's start and join fall inside the timed span. Joining at once also keeps
            // the captured references valid for the whole run.
            std::thread([&] { gptmend::Thsca(std::make_shared<NullSink>(), image).Execute(); }).join();
            bare.push_back(b.nsecsElapsed() / 1e6);
        }
        std::printf("analysis_window_ms %.3f\nanalysis_hidden_window_ms %.3f\nanalysis_null_sink_ms %.3f\n", Median(window),
                    Median(hidden), Median(bare));
        std::fflush(stdout);
        std::quick_exit(0);
    }
    std::fprintf(stderr, "usage: window_bench startup|memory|analysis ...\n");
    return 64;
}
