// The three spellings the system may give a path to the platform's file functions: the
// POSIX text, the Windows form with "\" separators, and that form behind the "\\?\"
// long-path prefix. File tests run once per spelling.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "PlatformFolder.h"
#include "platform/Host.h"

namespace testsupport {

enum class PathForm { Posix, Windows, LongPrefix };

inline std::wstring InForm(const std::string& posixPath, PathForm form) {
    std::wstring path = platform::FromUtf8(posixPath);
    if (form == PathForm::Posix) return path;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return form == PathForm::LongPrefix ? L"\\\\?\\" + path : path;
}

inline std::string PathFormName(const ::testing::TestParamInfo<PathForm>& info) {
    switch (info.param) {
        case PathForm::Posix:
            return "Posix";
        case PathForm::Windows:
            return "Windows";
        case PathForm::LongPrefix:
            return "LongPrefix";
    }
    return "Unknown";
}

inline void WriteBytes(const std::string& posixPath, const std::string& bytes) {
    std::ofstream out(posixPath, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << posixPath;
}

inline std::string ReadBytes(const std::string& posixPath) {
    std::ifstream in(posixPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch folder and the spelling under test.
class PathFormTest : public PlatformTest, public ::testing::WithParamInterface<PathForm> {
protected:
    std::string Posix(const std::string& name) const { return ScratchDir() + "/" + name; }
    std::wstring Path(const std::string& name) const { return InForm(Posix(name), GetParam()); }
};

}  // namespace testsupport

#define CORVANE_ALL_PATH_FORMS(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(                                                               \
        AllForms, suite,                                                                    \
        ::testing::Values(::testsupport::PathForm::Posix, ::testsupport::PathForm::Windows, \
                          ::testsupport::PathForm::LongPrefix),                             \
        ::testsupport::PathFormName)
