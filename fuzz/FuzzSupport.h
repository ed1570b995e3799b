#pragma once
// Shared pieces of the fuzz targets: a sink that keeps what a worker reports, the reader of inputs
// that write their runs of zeros short, and the check that stops the fuzzer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "workers/WorkerSink.h"

namespace gptmend::fuzz {

class KeepingSink : public WorkerSink {
public:
    void AppendLog(const std::string& text) override { logs.push_back(text); }
    void SetStatusText(const std::string&) override {}
    void SetGaugeMax(int) override {}
    void SetGaugeMin(int) override {}
    void SetGaugeProgress(int) override {}
    void AppendRow(const PartitionRow& row) override { rows.push_back(row); }
    std::optional<std::vector<PartitionRow>> ReadRows() override { return rowsToHand; }
    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        boxes.push_back(caption + ": " + text);
    }

    std::vector<std::string> logs;
    std::vector<PartitionRow> rows;
    std::vector<std::string> boxes;
    std::vector<PartitionRow> rowsToHand;
};

// The bytes of a disk or image from an input that writes its runs of zeros short: a zero byte
// followed by k stands for one zero when k is 0 and for k × 64 zeros otherwise; any other byte stands
// for itself. A GPT (mostly zeros) is then an input of a few hundred bytes, which the fuzzer mutates
// and compares far faster than the 17 KiB it stands for. The bytes stop at maxBytes; the buffer is
// reused from one input to the next, and the caller may change it in place.
inline std::vector<std::uint8_t>& Expand(const std::uint8_t* data, std::size_t size, std::size_t maxBytes) {
    static std::vector<std::uint8_t> bytes;
    bytes.clear();
    std::size_t i = 0;
    while (i < size && bytes.size() < maxBytes) {
        // The bytes up to the next zero stand for themselves.
        const void* zero = std::memchr(data + i, 0, size - i);
        const std::size_t end = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) : size;
        const std::size_t literal = std::min(end - i, maxBytes - bytes.size());
        bytes.insert(bytes.end(), data + i, data + i + literal);
        i += literal;
        if (i >= size || bytes.size() >= maxBytes) break;
        const std::size_t k = i + 1 < size ? data[i + 1] : 0;
        i += 2;
        bytes.resize(std::min(maxBytes, bytes.size() + (k == 0 ? 1 : k * 64)), 0);
    }
    return bytes;
}

// Stops the fuzzer with a finding when a property does not hold.
inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace gptmend::fuzz
