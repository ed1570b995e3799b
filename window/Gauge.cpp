/*
 * Shows progress as a percentage: each setter stores its value, keeps minimum no greater than
 * maximum, as std::clamp requires, and ends in Apply.
 */
#include "Gauge.h"

#include <algorithm>

TGauge::TGauge(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
    Apply();
}

void TGauge::SetMax(int value) {
    max_ = value;
    if (min_ > max_) min_ = max_;
    Apply();
}

void TGauge::SetMin(int value) {
    min_ = value;
    if (max_ < min_) max_ = min_;
    Apply();
}

void TGauge::SetProgress(int value) {
    position_ = value;
    Apply();
}

void TGauge::Apply() {
    position_ = std::clamp(position_, min_, max_);
    setRange(min_, max_);
    setValue(position_);
    update();
}

int TGauge::Percent() const {
    if (max_ == min_) return 0;
    // Multiplied in 64 bits: 30,000,000 * 100 would already overflow a 32-bit int.
    return static_cast<int>(static_cast<long long>(position_ - min_) * 100 / (max_ - min_));
}

QString TGauge::text() const { return QString::number(Percent()) + QLatin1Char('%'); }
