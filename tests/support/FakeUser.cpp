#include "support/FakeUser.h"

#include "platform/Platform.h"

namespace kestrune::fake {

namespace {
double fakeNow = 0.0;
}

std::vector<std::string>& ErrorBoxes() {
    static std::vector<std::string> boxes;
    return boxes;
}

void SetMonotonicSeconds(double now) {
    fakeNow = now;
}

}  // namespace kestrune::fake

namespace kestrune::platform {

void ShowErrorBox(const char* text) {
    fake::ErrorBoxes().emplace_back(text);
}

double MonotonicSeconds() {
    return fake::fakeNow;
}

}  // namespace kestrune::platform
