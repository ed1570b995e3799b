#pragma once

#include <QProgressBar>

// A horizontal bar whose text is the share done: (position - minimum) * 100 / (maximum - minimum)
// per cent, rounded down, and 0 per cent when minimum and maximum are equal.
class TGauge : public QProgressBar {
public:
    explicit TGauge(QWidget* parent);
    // The position is held between minimum and maximum.
    void SetMax(int value);
    void SetMin(int value);
    void SetProgress(int value);
    int Percent() const;
    QString text() const override;

private:
    void Apply();
    int min_ = 0;
    int max_ = 100;
    int position_ = 0;
};
