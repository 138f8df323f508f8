#include "support/FakeUser.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform/User.h"

namespace kestrune::fake {

namespace {
double fakeNow = 0.0;

struct ConsoleLog {
    bool active = false;
    std::vector<std::string> entries;
    std::string unfinished;  // written after the last newline
};
ConsoleLog consoleLog;

// Ends the capture and moves what standard output received into the log, line by line.
// A line still open when another entry comes stands before that entry as it was.
void TakeConsoleOutput() {
    consoleLog.unfinished += ::testing::internal::GetCapturedStdout();
    std::size_t start = 0;
    for (std::size_t end = consoleLog.unfinished.find('\n'); end != std::string::npos;
         start = end + 1, end = consoleLog.unfinished.find('\n', start)) {
        std::string line = consoleLog.unfinished.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        consoleLog.entries.push_back(std::move(line));
    }
    consoleLog.unfinished.erase(0, start);
    if (!consoleLog.unfinished.empty()) {
        consoleLog.entries.push_back(std::move(consoleLog.unfinished));
        consoleLog.unfinished.clear();
    }
}
}  // namespace

std::vector<std::string>& ErrorBoxes() {
    static std::vector<std::string> boxes;
    return boxes;
}

void SetMonotonicSeconds(double now) {
    fakeNow = now;
}

ScopedConsoleLog::ScopedConsoleLog() {
    consoleLog = {};
    consoleLog.active = true;
    ::testing::internal::CaptureStdout();
}

ScopedConsoleLog::~ScopedConsoleLog() {
    if (consoleLog.active) Finish();
}

std::vector<std::string> ScopedConsoleLog::Finish() {
    if (!consoleLog.active) return {};
    TakeConsoleOutput();
    consoleLog.active = false;
    return std::move(consoleLog.entries);
}

void LogEvent(const std::string& entry) {
    if (!consoleLog.active) return;
    TakeConsoleOutput();
    consoleLog.entries.push_back(entry);
    ::testing::internal::CaptureStdout();
}

}  // namespace kestrune::fake

namespace kestrune::platform {

void ShowErrorBox(const char* text) {
    fake::ErrorBoxes().emplace_back(text);
    fake::LogEvent(std::string("[box] ") + text);
}

double MonotonicSeconds() {
    return fake::fakeNow;
}

}  // namespace kestrune::platform
