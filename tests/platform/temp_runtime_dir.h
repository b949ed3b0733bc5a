// SPDX-License-Identifier: MIT
// Points the backend's runtime directory ($XDG_RUNTIME_DIR) at a fresh private folder for the
// life of the object, and removes the folder afterwards.
#ifndef LINEBOX_TESTS_PLATFORM_TEMP_RUNTIME_DIR_H
#define LINEBOX_TESTS_PLATFORM_TEMP_RUNTIME_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>

class TempRuntimeDir {
public:
    TempRuntimeDir() {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        char pattern[] = "/tmp/linebox-test-XXXXXX";
        path_ = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~TempRuntimeDir() {
        if (hadOld_) {
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempRuntimeDir(const TempRuntimeDir&) = delete;
    TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

#endif  // LINEBOX_TESTS_PLATFORM_TEMP_RUNTIME_DIR_H
