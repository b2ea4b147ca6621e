/*
 * Gives Qt tests a shared core application and a scratch directory that also holds their
 * configuration.
 */
#pragma once

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace wexlo::testing {

// Created on the first call and never deleted; argc and argv are static because Qt keeps referring
// to them.
inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "integration-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// A private directory removed at the end of the test; XDG_CONFIG_HOME points into it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wexlo-integration-XXXXXX").string();
        // mkdtemp writes the final name over the XXXXXX, so it needs a writable string.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        std::filesystem::create_directories(path_ / "config");
        setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
    }
    ~TemporaryDirectory() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace wexlo::testing
