// A small host for the error-box test: loads Kestrune.dll as the mod loader does and runs
// Init in the working folder, whose Resources the module scans. A watcher thread reports
// every box titled "Kestrune" that appears, with the text Windows shows in it, so the
// script that dismisses the boxes can check what they said and where they came in the
// module's console lines. Prints "HOST: INIT RETURNED" once Init is back.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The static control that holds a message box's text has this id on Windows and Wine.
constexpr int kMessageBoxTextId = 0xFFFF;

std::string Utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string utf8(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::string WindowText(HWND window) {
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, static_cast<int>(sizeof text / sizeof text[0]));
    return Utf8(text);
}

void WatchBoxes(const std::atomic<bool>& stop) {
    HWND reported = nullptr;
    while (!stop.load()) {
        // #32770 is the dialog class that message boxes are made of.
        HWND box = FindWindowW(L"#32770", L"Kestrune");
        if (box != nullptr && box != reported) {
            HWND text = GetDlgItem(box, kMessageBoxTextId);
            // The text is set while the box is built; wait until it is there.
            if (text != nullptr && GetWindowTextLengthW(text) > 0) {
                std::printf("HOST: BOX caption=%s text=%s\n", WindowText(box).c_str(),
                            WindowText(text).c_str());
                std::fflush(stdout);
                reported = box;
            }
        }
        Sleep(20);
    }
}

std::wstring ModulePath() {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    path.erase(path.find_last_of(L"\\/") + 1);
    const std::string relative = KESTRUNE_MODULE_FROM_TEST;
    for (char c : relative) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

}  // namespace

int main() {
    HMODULE module = LoadLibraryExW(ModulePath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        std::printf("HOST: cannot load the module (error %lu)\n", GetLastError());
        return 2;
    }
    auto init =
        reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "Init")));
    if (init == nullptr) {
        std::printf("HOST: the module has no Init\n");
        return 2;
    }
    std::atomic<bool> stop{false};
    std::thread watcher(WatchBoxes, std::cref(stop));
    init();
    stop = true;
    watcher.join();
    std::printf("HOST: INIT RETURNED\n");
    std::fflush(stdout);
    return 0;
}
