// The device command, corvane-device: what it creates, lists and removes is what the
// factory then finds.
#include <algorithm>

#include "Command.h"
#include "TransferTestSupport.h"
#include "platform/Win32.h"

namespace ktransfertest {
namespace {

using Result = testsupport::CommandResult;

// Runs the command with the test's platform folder (inherited through the environment).
Result RunDevice(const std::string& arguments) {
    // Only the program's path is quoted. The arguments go in as they stand and are split at
    // spaces, so a test can pass several in one string, but none that contains a space itself.
    return testsupport::RunCommand(testsupport::ShellQuoted(CORVANE_BUILD_BIN_DIR "/corvane-device") +
                                   " " + arguments);
}

// Adds nothing to TransferTest; the type of its own gives these tests their own suite name.
class DeviceCommandTest : public TransferTest {};

TEST_F(DeviceCommandTest, CreatesTransfersTheFactoryFinds) {
    std::string store = ScratchDir() + "/store";
    // The folder has to exist before the command names it: RefusesBadUsageInOneLine shows that a
    // missing store folder is refused.
    ASSERT_TRUE(CreateDirectoryW(platform::FromUtf8(store).c_str(), nullptr));
    // Creates the transfer with nothing but defaults. It is element 0 in the lookup below and the
    // fully specified one is element 1.
    ASSERT_EQ(0, RunDevice("create SN-CMD").exitCode);
    Result created = RunDevice(
        "create SN-CMD --name vistrane --transfer-type vistrane --uid {0A1B2C3D-0000-4000-8000-000000000001} "
        "--product-code P-1 --accepted-types image/jpeg,image/png "
        "--capabilities 3,5 --store " +
        store);
    ASSERT_EQ(0, created.exitCode) << created.output;

    CComPtr<IKEnum> transfers = GetTransfers(L"SN-CMD");
    ASSERT_EQ(2, Count(transfers));
    CComPtr<IKTransfer> vistrane;
    ASSERT_EQ(S_OK, ElementAt(transfers, 1)
                        ->QueryInterface(IID_IKTransfer, reinterpret_cast<void**>(&vistrane)));
    CComPtr<IKTransferInfo> info;
    ASSERT_EQ(S_OK, vistrane->QueryInterface(IID_IKTransferInfo, reinterpret_cast<void**>(&info)));
    CComBSTR name, type;
    info->get_Name(&name);
    info->get_TransferType(&type);
    EXPECT_STREQ(L"vistrane", name);
    EXPECT_STREQ(L"vistrane", type);
    CComVariant accepted;
    info->get_AcceptedTypes(&accepted);
    EXPECT_EQ((std::vector<std::wstring>{L"image/jpeg", L"image/png"}), Strings(accepted));
    CComPtr<IKItem> configuration;
    info->get_Configuration(&configuration);
    EXPECT_STREQ(L"{0A1B2C3D-0000-4000-8000-000000000001}",
                 Get(configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS).bstrVal);
    EXPECT_STREQ(
        L"P-1",
        Get(configuration, TRANSFER_CONFIG_PROPERTY_PRODUCTCODE, TRANSFER_CONFIG_NS).bstrVal);
    // Asks for all seven capabilities, not just the two given, so that one switched on unasked
    // would show: with "3,5", only 3 and 5 may answer yes.
    for (LONG n = 1; n <= 7; ++n) {
        VARIANT_BOOL answer = VARIANT_FALSE;
        vistrane->QueryCapability(n, &answer);
        EXPECT_EQ(n == 3 || n == 5, answer != VARIANT_FALSE) << n;
    }
    // Its store is the folder named.
    ASSERT_EQ(S_OK, Control(vistrane)->PutDeviceItem(NewItem(L"{C1}")));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES,
              GetFileAttributesW(platform::FromUtf8(store + "/device.db").c_str()));

    // The default transfer: "sync", active, every type.
    CComPtr<IKTransfer> sync;
    ASSERT_EQ(
        S_OK,
        ElementAt(transfers, 0)->QueryInterface(IID_IKTransfer, reinterpret_cast<void**>(&sync)));
    VARIANT_BOOL active = VARIANT_FALSE;
    sync->QueryCapability(2, &active);
    EXPECT_EQ(VARIANT_TRUE, active);
}

TEST_F(DeviceCommandTest, ListsAndRemovesDevices) {
    ASSERT_EQ(0, RunDevice("create SN-1 --uid {0A1B2C3D-0000-4000-8000-00000000000A}").exitCode);
    ASSERT_EQ(0, RunDevice("create SN-1 --name vistrane").exitCode);
    ASSERT_EQ(0, RunDevice("create SN-2 --capabilities 3").exitCode);
    Result all = RunDevice("list");
    ASSERT_EQ(0, all.exitCode);
    // Matches the start of the line with its tabs, so the order of the fields is fixed as well.
    // The UID was given at creation, which makes it predictable here.
    EXPECT_NE(std::string::npos, all.output.find("SN-1\\sync\tname=sync\tuid={0A1B2C3D-0000-4000-8000-00000000000A}")) << all.output;
    EXPECT_NE(std::string::npos, all.output.find("SN-1\\vistrane")) << all.output;
    EXPECT_NE(std::string::npos, all.output.find("SN-2\\sync")) << all.output;
    EXPECT_NE(std::string::npos, all.output.find("capabilities=3")) << all.output;
    Result one = RunDevice("list SN-2");
    EXPECT_EQ(std::string::npos, one.output.find("SN-1")) << one.output;

    // Goes from narrow to wide: naming a transfer removes one of the two, naming only the device
    // removes what is left, and a third attempt finds nothing and exits with 1. SN-2 must come
    // through all of it untouched.
    EXPECT_EQ(0, RunDevice("remove SN-1 --transfer vistrane").exitCode);
    EXPECT_EQ(1, Count(GetTransfers(L"SN-1")));
    EXPECT_EQ(0, RunDevice("remove SN-1").exitCode);
    EXPECT_EQ(0, Count(GetTransfers(L"SN-1")));
    EXPECT_EQ(1, RunDevice("remove SN-1").exitCode);
    EXPECT_EQ(1, Count(GetTransfers(L"SN-2")));
}

TEST_F(DeviceCommandTest, RefusesBadUsageInOneLine) {
    // Each entry breaks one rule: no command, an unknown one, a missing serial, a capability above
    // 7, an unknown option, an option without its value, two malformed UIDs, a folder that does
    // not exist, and too few or too many arguments.
    const char* cases[] = {
        "",
        "frobnicate",
        "create",
        "create SN-1 --capabilities 8",
        "create SN-1 --colour blue",
        "create SN-1 --name",
        "create SN-1 --uid notaguid",
        "create SN-1 --uid {0A1B2C3D-0000-4000-8000}",
        "create SN-1 --store /no/such/folder",
        "remove",
        "list SN-1 SN-2",
    };
    for (const char* arguments : cases) {
        Result r = RunDevice(arguments);
        // Exit code 2 stands for a command line that was not accepted; 1 is kept for a well-formed
        // command that cannot be carried out, such as removing an absent device.
        EXPECT_EQ(2, r.exitCode) << arguments;
        EXPECT_NE(std::string::npos, r.output.find("--help shows the usage")) << arguments;
        EXPECT_EQ(1, std::count(r.output.begin(), r.output.end(), '\n')) << r.output;
    }
    // Most of the refused lines name SN-1, so this shows that a refusal leaves no half-made device
    // behind.
    EXPECT_EQ(0, Count(GetTransfers(L"SN-1")));
    Result help = RunDevice("--help");
    EXPECT_EQ(0, help.exitCode);
    // Position 0 means the help text has to begin with the usage line, not merely contain it.
    EXPECT_EQ(0u, help.output.find("usage: corvane-device create")) << help.output;
}

TEST_F(DeviceCommandTest, EveryOutcomeIsToldInOneLineWithItsExitCode) {
    std::string store = ScratchDir();
    // The steps share one platform folder and build on each other, so their order is part of the
    // test. For example, "SYNC" clashes with the "sync" created before it, which shows that case
    // is ignored, while the message repeats the spelling given. Removing the only transfer leaves
    // the device itself, so "remove SN-1" succeeds once more before it fails.
    struct Step {
        std::string arguments;
        int exitCode;
        std::string output;  // the whole of it
    } steps[] = {
        {"list", 0, "no devices\n"},
        {"list SN-1", 0, "no device SN-1\n"},
        {"create SN-1 --uid {0A1B2C3D-0000-4000-8000-000000000001} --store " + store, 0,
         "created SN-1\\sync\n"},
        {"create SN-1", 1,
         "corvane-device: SN-1\\sync exists already; give --replace to replace it and its UID\n"},
        {"create SN-1 --transfer SYNC", 1,
         "corvane-device: SN-1\\SYNC exists already; give --replace to replace it and its UID\n"},
        {"create SN-1 --replace --uid {0A1B2C3D-0000-4000-8000-000000000002}", 0,
         "replaced SN-1\\sync\n"},
        {"remove SN-1 --transfer other", 1, "corvane-device: no transfer SN-1\\other to remove\n"},
        {"remove SN-1 --transfer sync", 0, "removed SN-1\\sync\n"},
        {"remove SN-1", 0, "removed SN-1\n"},
        {"remove SN-1", 1, "corvane-device: no device SN-1 to remove\n"},
    };
    for (const Step& step : steps) {
        Result r = RunDevice(step.arguments);
        // Does not stop at a mismatch, so the later steps still run and report; the first failure
        // listed is the one to look at, as the following ones may only result from it.
        EXPECT_EQ(step.exitCode, r.exitCode) << step.arguments << ": " << r.output;
        EXPECT_EQ(step.output, r.output) << step.arguments;
    }
}

}  // namespace
}  // namespace ktransfertest
