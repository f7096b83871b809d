// The module as the engines meet it: registered into a fresh platform folder, created
// by class id and ProgID, gone after unregistration, and safe to use from many threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PluginTest.h"

namespace kitemplugins_test {
namespace {

// Exercises the registered module through COM, relying on the fixture to register it and create a
// factory before each test. Both ProgIDs must lead to the same class id, and unregistering must
// remove class and ProgID alike. The last test shares the fixture's one factory between threads
// that check good and broken files at once.
TEST_F(PluginTest, ProgIdNamesTheFactory) {
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"KItemPluginsLib.KItemPluginFactory", &clsid));
    EXPECT_EQ(CLSID_KItemPluginFactory, clsid);
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"KItemPluginsLib.KItemPluginFactory.1", &clsid));
    EXPECT_EQ(CLSID_KItemPluginFactory, clsid);
}

TEST_F(PluginTest, UnregisteredFactoryCannotBeCreated) {
    // Passing false unregisters. The factory made in SetUp is still held, so the test has to ask
    // for a new one.
    ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KItemPlugins"), false));
    CComPtr<IKItemPluginFactory> factory;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(CLSID_KItemPluginFactory, nullptr, CLSCTX_ALL,
                               IID_IKItemPluginFactory, reinterpret_cast<void**>(&factory)));
    CLSID clsid{};
    EXPECT_NE(S_OK, CLSIDFromProgID(L"KItemPluginsLib.KItemPluginFactory", &clsid));
}

TEST_F(PluginTest, ChecksFromManyThreadsAtOnceAgree) {
    std::string good = WriteFile("good.png", MinimalPng());
    Bytes brokenBytes = MinimalPng();
    // Offset 20 is the top byte of the IHDR height, after 8 signature, 8 chunk header and 4 width
    // bytes. The height turns from 1 into 0x40000001, which the stored CRC no longer matches.
    brokenBytes[20] ^= 0x40;
    std::string broken = WriteFile("broken.png", brokenBytes);
    std::string jpeg = WriteFile("good.jpg", MinimalJpeg());

    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    // One slot per thread, so counting needs no lock; the totals are read after the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int round = 0; round < kRounds; ++round) {
                if (Check(L"image/png", Wide(good)) != EKItemFileStatus_Usable) ++wrong[t];
                if (Check(L"image/png", Wide(broken)) != EKItemFileStatus_Corrupt) ++wrong[t];
                if (Check(L"", Wide(jpeg)) != EKItemFileStatus_Usable) ++wrong[t];
            }
            CoUninitialize();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), wrong);
}

}  // namespace
}  // namespace kitemplugins_test
