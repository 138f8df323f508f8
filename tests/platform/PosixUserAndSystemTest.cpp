#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/Platform.h"
#include "support/TestAudio.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

void Collect(void* context, const char* name) {
    static_cast<std::multiset<std::string>*>(context)->insert(name);
}

TEST(ListDirectoryTest, HandsOverEveryEntryOnce) {
    testing::ScopedWorkingFolder folder;
    fs::create_directories("Resources/sub");
    std::ofstream("Resources/Stage1.ogg") << "x";
    std::ofstream("Resources/.hidden") << "x";
    std::ofstream("Resources/\xC3\x89tape.ogg") << "x";

    std::multiset<std::string> names;
    EXPECT_EQ(ListDirectory("Resources", Collect, &names), ListingResult::Complete);
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", ".hidden", "Stage1.ogg", "sub",
                                                 "\xC3\x89tape.ogg"}));
}

TEST(ListDirectoryTest, AMissingFolderOrAFileIsNotListable) {
    testing::ScopedWorkingFolder folder;
    std::ofstream("plain") << "x";
    std::multiset<std::string> names;
    EXPECT_EQ(ListDirectory("Resources", Collect, &names), ListingResult::NotListable);
    EXPECT_EQ(ListDirectory("plain", Collect, &names), ListingResult::NotListable);
    EXPECT_TRUE(names.empty());
}

TEST(PathSeparatorTest, IsTheSystemsOwn) {
    EXPECT_EQ(PathSeparator(), '/');
}

TEST(ErrorBoxTest, WithoutADisplayTheTextGoesToStandardError) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ::testing::internal::CaptureStderr();
    ShowErrorBox("Cannot find song Resources/readme.txt");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kestrune: Cannot find song Resources/readme.txt\n");
}

TEST(MonotonicSecondsTest, NeverGoesBack) {
    const double first = MonotonicSeconds();
    const double second = MonotonicSeconds();
    EXPECT_LE(first, second);
}

}  // namespace
}  // namespace kestrune::platform
