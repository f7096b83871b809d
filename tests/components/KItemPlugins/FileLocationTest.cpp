// Which "URI"s the plug-ins open: local paths and file URIs of this machine are
// checked; every other URI is unusable without being opened, even where a file that
// would pass the check lies at the place a careless reading would look.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "PluginTest.h"

namespace kitemplugins_test {
namespace {

// Asks the plug-ins for the status of many spellings of a file's location. UriCases holds
// functions that build each URI from the scratch folder, UriCheck lays out the files those URIs
// could reach, and one parameterised test compares the status with the expected one. The fixture
// also changes the current folder of the whole process, so it has to put it back after each case.
// A separate test covers a FIFO, where a plain open would block.
constexpr LONG kUsable = EKItemFileStatus_Usable;
constexpr LONG kMissing = EKItemFileStatus_Missing;

// Encodes byte by byte, so a space becomes %20 and the two UTF-8 bytes of the accented letter
// become %C3%A9. The slash stays plain to keep the path's segments. The unsigned char matters: a
// negative char would print as more than two hex digits.
std::string PercentEncoded(const std::string& utf8Path) {
    std::string out;
    for (unsigned char c : utf8Path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '_' || c == '.';
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        out += plain ? std::string(1, static_cast<char>(c)) : std::string(escape);
    }
    return out;
}

std::string Backslashed(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Each URI is made from the scratch folder and the name of a valid PNG in it.
struct UriCase {
    const char* name;
    // A function rather than a string, because the scratch folder is known only once the fixture
    // is set up, after the cases are listed.
    std::function<std::string(const std::string& dir, const std::string& file)> uri;
    LONG expected;
};

// GoogleTest prints a failing parameter through this operator; without it the message would show
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const UriCase& c) {
    return out << c.name;
}

const std::string kFile = "a b \xC3\xA9.png";  // a space and a non-ASCII letter

// Most of the missing cases contain the path of a valid PNG, so a wrongly accepted URI shows up as
// usable. DotSegments needs the scratch folder to be named "scratch", since it steps out and back
// in by that name. NoUri makes an item with no URI property at all, because Item leaves out empty
// values.
std::vector<UriCase> UriCases() {
    using S = const std::string&;
    return {
        {"AbsolutePath", [](S d, S f) { return d + "/" + f; }, kUsable},
        {"BackslashPath", [](S d, S f) { return Backslashed(d + "/" + f); }, kUsable},
        {"LongPathPrefix", [](S d, S f) { return "\\\\?\\" + Backslashed(d + "/" + f); }, kUsable},
        {"DotSegments", [](S d, S f) { return d + "/./../scratch/" + f; }, kUsable},
        {"FileUri", [](S d, S f) { return "file://" + PercentEncoded(d + "/" + f); }, kUsable},
        {"FileUriOfLocalhost",
         [](S d, S f) { return "file://localhost" + PercentEncoded(d + "/" + f); }, kUsable},
        {"FileUriUpperCaseScheme", [](S d, S f) { return "FILE://" + PercentEncoded(d + "/" + f); },
         kUsable},
        {"FileUriWithOneSlash", [](S d, S f) { return "file:" + PercentEncoded(d + "/" + f); },
         kUsable},
        {"FileUriWithRawSpaceAndLetter", [](S d, S f) { return "file://" + d + "/" + f; }, kUsable},
        {"FileUriWithFragment",
         [](S d, S f) { return "file://" + PercentEncoded(d + "/" + f) + "#page"; }, kUsable},

        {"NoSuchFile", [](S d, S) { return d + "/absent.png"; }, kMissing},
        {"Folder", [](S d, S) { return d; }, kMissing},
        {"NoUri", [](S, S) { return std::string(); }, kMissing},
        {"FileUriWithBadEscape",
         [](S d, S f) { return "file://" + PercentEncoded(d + "/" + f) + "%2"; }, kMissing},
        {"FileUriWithEncodedNul",
         [](S d, S f) { return "file://" + PercentEncoded(d + "/" + f) + "%00"; }, kMissing},
        {"FileUriOfAnotherHost",
         [](S d, S f) { return "file://fileserver" + PercentEncoded(d + "/" + f); }, kMissing},
        {"FileUriWithoutPath", [](S, S) { return std::string("file://localhost"); }, kMissing},
        {"HttpUri", [](S d, S f) { return "http://localhost" + PercentEncoded(d + "/" + f); },
         kMissing},
        {"OtherSchemeOverAbsolutePath", [](S d, S f) { return "smb:" + d + "/" + f; }, kMissing},
        // With the current folder at the scratch folder, "http:/decoy/x.png" exists there.
        {"HttpUriOverARelativeDecoy", [](S, S) { return std::string("http://decoy/x.png"); },
         kMissing},
        {"RelativePath", [](S, S f) { return f; }, kMissing},
        {"UncPath", [](S d, S f) { return "\\\\localhost" + Backslashed(d + "/" + f); }, kMissing},
        {"DeviceNamespace", [](S d, S f) { return "\\\\.\\" + Backslashed(d + "/" + f); },
         kMissing},
        {"DriveLetterPath", [](S, S) { return std::string("C:\\pictures\\x.png"); }, kMissing},
        // Were these opened, the image check would read them and call them corrupt.
        {"DeviceFile", [](S, S) { return std::string("/dev/zero"); }, kMissing},
        {"DeviceFileThroughDotDot", [](S d, S) { return d + "/../../../../../../../../dev/zero"; },
         kMissing},
        {"DeviceFileThroughSymlink", [](S d, S) { return d + "/zero-link.png"; }, kMissing},
        {"ProcFile", [](S, S) { return std::string("/proc/self/cmdline"); }, kMissing},
    };
}

class UriCheck : public PluginTest, public ::testing::WithParamInterface<UriCase> {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        m_dir = ScratchDir();
        WriteFile(kFile, MinimalPng());
        ASSERT_EQ(0, ::mkdir((m_dir + "/http:").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((m_dir + "/http:/decoy").c_str(), 0700));
        WriteFile("http:/decoy/x.png", MinimalPng());
        ASSERT_EQ(0, ::symlink("/dev/zero", (m_dir + "/zero-link.png").c_str()));
        // With a null buffer getcwd allocates the result itself, so it must be released with free.
        // The root folder stands in if the call fails.
        char* previous = ::getcwd(nullptr, 0);
        m_previousDir = previous ? previous : "/";
        std::free(previous);
        // From here on relative names resolve in the scratch folder, so RelativePath names a file
        // that does exist and must still be reported missing.
        ASSERT_EQ(0, ::chdir(m_dir.c_str()));
    }
    // Leaves the scratch folder before the base class cleans up, so that later tests do not
    // inherit it as their current folder.
    void TearDown() override {
        EXPECT_EQ(0, ::chdir(m_previousDir.c_str()));
        PluginTest::TearDown();
    }

    std::string m_dir;
    std::string m_previousDir;
};

// The item type is image/png in every case, whatever the URI names, so the location alone decides
// between usable and missing.
TEST_P(UriCheck, ChecksOnlyLocalFiles) {
    const UriCase& c = GetParam();
    std::string uri = c.uri(m_dir, kFile);
    EXPECT_EQ(c.expected, Check(L"image/png", Wide(uri))) << uri;
}

INSTANTIATE_TEST_SUITE_P(Uris, UriCheck, ::testing::ValuesIn(UriCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening a FIFO for reading normally blocks until some process opens it for writing, and here
// none does. Two item types are tried because an image type and a plain file type are served by
// different plug-ins.
TEST_F(PluginTest, FifoIsMissingWithoutWaitingForAWriter) {
    std::string fifo = ScratchDir() + "/pipe.png";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    for (const wchar_t* type : {L"image/png", L"text/plain"}) {
        // Runs on another thread so that this one can time the check. The future's destructor
        // waits for the thread too, so a stuck check cannot simply be abandoned.
        auto check = std::async(std::launch::async, [&] { return Check(type, Wide(fifo)); });
        if (check.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the check waits on the FIFO";
            // Let the blocked open go on, so that the test can end.
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // O_NONBLOCK makes the open fail instead of hanging when nobody is reading, hence the
            // test for a negative descriptor. Closing it at once gives a released reader an end of
            // file.
            if (writer >= 0) ::close(writer);
        }
        // Waits for the thread in either case; it must end within this round, since the lambda
        // refers to the loop's type by reference.
        EXPECT_EQ(kMissing, check.get()) << type;
    }
}

}  // namespace
}  // namespace kitemplugins_test
