/*
 * Runs the regsvr program as a child process and judges it by its exit code, its printed text and,
 * where registration matters, the class keys it leaves behind. A quoted module path goes through
 * RunRegsvr or a shell command, and ClassesRootText then reads the keys back, giving "<missing>"
 * where nothing is stored. Runs inside one test build on each other: a later step relies on the
 * registration that an earlier one wrote or removed, so their order is part of the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "../modules/plaincom/PlainComTestSupport.h"
#include "PlatformFolder.h"
#include "platform/Win32.h"

namespace {

using plaincom_test::ClassesRootText;
using plaincom_test::LibraryPath;
using plaincom_test::Quoted;
using plaincom_test::RunRegsvr;

class RegsvrTest : public testsupport::PlatformTest {
protected:
    // The path is relative to the classes root and has no trailing backslash, so callers append a
    // subkey that starts with one.
    static std::wstring ClassKey() { return std::wstring(L"CLSID\\") + kPlainCalculatorClsidText; }
};

TEST_F(RegsvrTest, RegistersAndUnregistersAModule) {
    std::string module = Quoted(LibraryPath(kPlainComFileName));
    auto run = RunRegsvr(module);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("DllRegisterServer"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("succeeded"), std::string::npos) << run.output;

    std::wstring path = platform::FromUtf8(plaincom_test::CanonicalLibraryPath(kPlainComFileName));
    // A null value name reads the default value of the key. The expected path is the canonical
    // one, because a path spelled another way to the same file would not compare equal.
    EXPECT_EQ(ClassesRootText(ClassKey() + L"\\InprocServer32", nullptr), path);
    EXPECT_EQ(ClassesRootText(ClassKey() + L"\\InprocServer32", L"ThreadingModel"), L"Free");
    EXPECT_EQ(ClassesRootText(ClassKey() + L"\\ProgID", nullptr), kPlainCalculatorProgId);
    EXPECT_EQ(ClassesRootText(std::wstring(kPlainCalculatorProgId) + L"\\CLSID", nullptr),
              kPlainCalculatorClsidText);

    // The first pass removes the registration, and the other two unregister a module that is
    // already gone and must still exit with 0. Together they cover slash and dash, both letter
    // cases and two options in one call.
    for (const char* option : {"/u /s", "-U", "/u"}) {
        run = RunRegsvr(std::string(option) + " " + module);
        EXPECT_EQ(run.exitCode, 0) << option << ": " << run.output;
        EXPECT_EQ(ClassesRootText(ClassKey() + L"\\InprocServer32", nullptr), L"<missing>");
        EXPECT_EQ(ClassesRootText(std::wstring(kPlainCalculatorProgId) + L"\\CLSID", nullptr),
                  L"<missing>");
    }
    // The keys were removed above, so finding them again is the proof that a run which prints
    // nothing did its work.
    run = RunRegsvr("-s " + module);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "");  // silent
    EXPECT_EQ(ClassesRootText(ClassKey() + L"\\InprocServer32", L"ThreadingModel"), L"Free");
}

TEST_F(RegsvrTest, ExitCodesTellTheFailuresApart) {
    std::string textFile = ScratchDir() + "/text.so";
    std::ofstream(textFile) << "not a library\n";
    std::string plaincom = Quoted(LibraryPath(kPlainComFileName));
    std::string broken = Quoted(LibraryPath(kPlainComBrokenFileName));
    // The exit code names the stage that failed: 1 for the command line, 3 for loading the module,
    // 4 for a missing entry point and 5 for an entry point that returned an error. Asking for help
    // is a success and gives 0.
    struct Case {
        std::string arguments;
        int exitCode;
        std::string output;  // a part of it
    } cases[] = {
        {"", 1, "no module given"},
        {plaincom + " " + broken, 1, "more than one module"},
        {"-x " + plaincom, 1, "unknown option -x"},
        {plaincom + " --silent", 1, "unknown option --silent"},
        {"--help", 0, "Exit codes"},
        {"/?", 0, "5  the entry point failed"},
        {Quoted(ScratchDir() + "/missing.so"), 3, "0x8007007E"},
        {Quoted(textFile), 3, "cannot load"},
        {Quoted(LibraryPath("libcorvane_platform.so")), 4, "does not export DllRegisterServer"},
        {"/u " + Quoted(LibraryPath("libcorvane_platform.so")), 4, "DllUnregisterServer"},
        {broken, 5, "0x80040201 (Failed to register or unregister a class)"},
        {"/s /u " + broken, 5, "DllUnregisterServer"},
    };
    for (const Case& c : cases) {
        auto run = RunRegsvr(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.output;
        EXPECT_NE(run.output.find(c.output), std::string::npos)
            << c.arguments << ": " << run.output;
        // A failure is told in one line, the help only when asked for.
        if (c.exitCode != 0) {
            // The count of line breaks must be exactly 1, which also holds for "/s /u": the silent
            // option does not hide a failure.
            EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1)
                << c.arguments << ": " << run.output;
        }
    }
}

TEST_F(RegsvrTest, ABareNameThatIsAFileHereIsThatFile) {
    std::ofstream(ScratchDir() + "/README.md") << "not a library\n";
    std::filesystem::copy_file(LibraryPath(kPlainComFileName), ScratchDir() + "/plaincom.so");
    // The cd takes effect only in the child shell, so the working directory of the test process
    // stays as it was.
    auto inScratch = [&](const std::string& arguments) {
        return testsupport::RunCommand("cd " + Quoted(ScratchDir()) + " && " +
                                       Quoted(CORVANE_BUILD_BIN_DIR "/regsvr") + " " + arguments);
    };
    auto run = inScratch("README.md");
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("The file is not a loadable library"), std::string::npos) << run.output;
    run = inScratch("plaincom.so");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The copy has the same content as the built module, so only the registered path can show that
    // the file in the working directory was the one loaded.
    std::wstring copy = platform::FromUtf8(std::filesystem::canonical(ScratchDir() + "/plaincom.so").string());
    EXPECT_EQ(ClassesRootText(ClassKey() + L"\\InprocServer32", nullptr), copy);
    run = inScratch("no-such-module.so");
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("0x8007007E"), std::string::npos) << run.output;
}

TEST_F(RegsvrTest, UnregisteringWhatIsNotRegisteredSucceeds) {
    // e2ecom has a type library as well as class keys.
    std::string module = Quoted(LibraryPath("e2ecom.so"));
    // The four runs unregister a module before this test has registered it, register it,
    // unregister it, and unregister it once more.
    for (const char* arguments : {"/u ", "", "/u ", "/u "}) {
        auto run = RunRegsvr(arguments + module);
        EXPECT_EQ(run.exitCode, 0) << arguments << ": " << run.output;
        EXPECT_NE(run.output.find("succeeded"), std::string::npos) << run.output;
    }
    EXPECT_EQ(ClassesRootText(L"E2ECom.Calculator.1\\CLSID", nullptr), L"<missing>");
}

}  // namespace
