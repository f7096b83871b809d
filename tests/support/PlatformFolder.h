// A fresh, empty platform folder for each test: the registry, the event log and the
// lock files of a test never meet those of another test or of the user.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Makes a new temporary folder, points CORVANE_PLATFORM_DIR at it and removes it again.
class ScopedPlatformFolder {
public:
    ScopedPlatformFolder();
    ~ScopedPlatformFolder();
    ScopedPlatformFolder(const ScopedPlatformFolder&) = delete;
    ScopedPlatformFolder& operator=(const ScopedPlatformFolder&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
};

// Fixture base: every test runs with its own platform folder and a scratch folder.
class PlatformTest : public ::testing::Test {
protected:
    const std::string& PlatformDir() const { return m_platform.Path(); }
    // A folder of its own for the test's files (inside the platform folder).
    std::string ScratchDir() const;

private:
    ScopedPlatformFolder m_platform;
};

}  // namespace testsupport
