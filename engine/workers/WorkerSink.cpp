/*
 * Stamps log text with local time, formatting the clock through one helper.
 */
#include "workers/WorkerSink.h"

#include <ctime>

namespace gptmend {

namespace {

std::string Now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[128];
    // Gives 0 when the text and its terminator exceed 128 bytes; the result is then empty.
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

}  // namespace

std::string LogLine(std::string_view text) {
    std::string date = Now("%x");
    std::string time = Now("%X");
    return "[" + date + " " + time + "]" + std::string(text);
}

}  // namespace gptmend
