// What only the Linux side of the seam does (the error box without and with a display),
// and its column of PlatformFacts; PlatformTest.cpp holds what both sides do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "music/SongLibrary.h"
#include "music/SongLoading.h"
#include "platform/User.h"
#include "state/MusicState.h"
#include "support/MusicStateReset.h"
#include "support/TestAudio.h"
#include "support/platform/PlatformFacts.h"

namespace kestrune::testing {

const PlatformFacts kPlatformFacts{
    .pathSeparator = '/',
    .trailingSeparatorSpellings = {"Resources/"},
    .audioDeviceMayCloseAtUnload = true,
};

}  // namespace kestrune::testing

namespace kestrune::platform {

namespace {

namespace fs = std::filesystem;

// Sets environment variables (nullopt unsets one) for a scope and puts them back after.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* previous = std::getenv(name.c_str());
            previous_[name] =
                previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
            Set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : previous_) Set(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void Set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> previous_;
};

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the listing's own
}

// No display anywhere, and a PATH on which no dialog program can be found.
std::map<std::string, std::optional<std::string>> Headless(const fs::path& emptyFolder) {
    return {{"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PATH", emptyFolder.string()}};
}

TEST(ErrorBoxTest, WithoutADisplayTheTextGoesToStandardError) {
    testing::ScopedWorkingFolder folder;
    const ScopedEnvironment environment(Headless(folder.Path()));
    ::testing::internal::CaptureStderr();
    ShowErrorBox("Cannot find song Resources/readme.txt");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kestrune: Cannot find song Resources/readme.txt\n");
}

// Each box once cost two descriptors where no box could show, until songs listed later
// could not be opened any more.
TEST(ErrorBoxTest, RefusedSongsLeaveNoDescriptorOpen) {
    constexpr int kJunk = 300;
    testing::ScopedWorkingFolder folder;
    const testing::ScopedAudioDevice audio;
    ASSERT_TRUE(audio.IsOpen());
    testing::ResetMusicState();
    fs::create_directories("Resources");
    fs::create_directories("empty");
    for (int i = 0; i < kJunk; ++i) {
        std::ofstream("Resources/junk" + std::to_string(i) + ".ogg") << "not a song";
    }
    testing::WriteWav("Resources/Stage1.wav", 441);
    const ScopedEnvironment environment(Headless(folder.Path() / "empty"));

    const int before = OpenDescriptors();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    music::LoadSongs();
    const std::string boxes = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(OpenDescriptors(), before);

    std::istringstream lines(boxes);
    int boxCount = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("Kestrune: Cannot find song Resources/junk", 0), 0U) << line;
        ++boxCount;
    }
    EXPECT_EQ(boxCount, kJunk);
    EXPECT_NE(musicState.songs.Find("Stage1"), nullptr);
    testing::ResetMusicState();
}

// Where a display is named the box goes to SDL, which shows it through a dialog program
// for Wayland: here one that records what it was asked to show.
TEST(ErrorBoxTest, WhereADisplayIsNamedTheBoxIsShown) {
    testing::ScopedWorkingFolder folder;
    const fs::path asked = folder.Path() / "asked";
    std::ofstream(folder.Path() / "zenity")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << asked.string() << "'\n";
    fs::permissions(folder.Path() / "zenity", fs::perms::owner_all);
    const ScopedEnvironment environment({{"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", "kestrune-test"},
                                         {"PATH", folder.Path().string()}});

    ::testing::internal::CaptureStderr();
    ShowErrorBox("Cannot find song Resources/readme.txt");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::ifstream in(asked);
    std::set<std::string> arguments;
    for (std::string line; std::getline(in, line);) arguments.insert(line);
    EXPECT_EQ(arguments.count("Kestrune"), 1U);
    EXPECT_EQ(arguments.count("Cannot find song Resources/readme.txt"), 1U);
}

// A display is named but no box can show on it (no server, no dialog program): the first
// try may cost what SDL leaves behind; the boxes after it go to standard error at once and
// cost nothing. In a child process, as that first failure stays for the process's life.
TEST(ErrorBoxDeathTest, AfterABoxFailedTheRestGoToStandardErrorAndLeaveNoDescriptor) {
    testing::ScopedWorkingFolder folder;
    EXPECT_EXIT(
        {
            const ScopedEnvironment environment({{"DISPLAY", ":4093"},
                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"PATH", folder.Path().string()}});
            ShowErrorBox("Cannot find song Resources/first.txt");
            const int open = OpenDescriptors();
            for (int i = 0; i < 50; ++i) {
                ShowErrorBox(("Cannot find song Resources/junk" + std::to_string(i)).c_str());
            }
            std::exit(OpenDescriptors() == open ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Kestrune: Cannot find song Resources/junk49\n$");
}

}  // namespace
}  // namespace kestrune::platform
