#pragma once
// A fresh folder that is the working directory for the fixture's life, for test programs
// that must not link SDL (they check which SDL libraries are loaded, or load none).

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kestrune::testing {

class ScopedFolder {
public:
    ScopedFolder() : previous_(std::filesystem::current_path()) {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("kestrune-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
        std::filesystem::current_path(path_);
    }
    ~ScopedFolder() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace kestrune::testing
