#pragma once
// The user group of the platform seam, faked: error boxes are recorded instead of shown,
// and the clock reads what the test sets. While a ScopedConsoleLog lives, the console
// lines and the boxes also go into one log, in the order in which the user would see them.

#include <string>
#include <vector>

namespace kestrune::fake {

// Every error box text, in order.
std::vector<std::string>& ErrorBoxes();

void SetMonotonicSeconds(double now);

// One ordered log of what reached the user: each console line as it was written to
// standard output, each box as "[box] <text>", and what the test adds with LogEvent.
// Standard output is captured while the log lives, so the test must not capture it
// itself meanwhile. Before each new entry the output written so far is taken in (stdio
// flushed first), so a line printed before a box stands before it however stdio buffered
// it. One thread at a time.
class ScopedConsoleLog {
public:
    ScopedConsoleLog();
    ~ScopedConsoleLog();
    ScopedConsoleLog(const ScopedConsoleLog&) = delete;
    ScopedConsoleLog& operator=(const ScopedConsoleLog&) = delete;

    // Ends the capture and hands over the log.
    std::vector<std::string> Finish();
};

// Adds `entry` after what standard output has received so far; nothing while no log lives.
void LogEvent(const std::string& entry);

}  // namespace kestrune::fake
