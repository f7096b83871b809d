/*
 * Checks a scope object that brackets writes to a data store: construction begins a transaction,
 * Commit keeps the work, and leaving the scope ends it. The tests run a scope against a fake store
 * that logs its calls in order, then compare that log, the committed labels or the event log with
 * what is expected. The fixture gives each test a new store and log.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "FakeItems.h"
#include "KSynchronizationService/KDSTransaction.h"
#include "PlatformFolder.h"
#include "RecordingStore.h"
#include "platform/EventLog.h"

namespace {

using fakes::CallLog;
using fakes::RecordingStore;

// How many logged failures name the function.
int LoggedFailures(const std::wstring& function) {
    int count = 0;
    // The " (" after the name keeps a longer name with the same start from being counted.
    for (const auto& record : platform::ReadEventLog())
        for (const std::wstring& s : record.strings)
            count += s.find(L"Exception caught in " + function + L" (") != std::wstring::npos;
    return count;
}

class DSTransactionTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        m_store.Attach(new RecordingStore(log));
    }
    void TearDown() override {
        // Released by hand, because the member's own destructor would run only after COM is shut
        // down.
        m_store.Release();
        CoUninitialize();
    }
    RecordingStore& Store() { return *static_cast<RecordingStore*>(m_store.p); }
    IKDataStore* DS() { return m_store; }
    void Write(const wchar_t* label) {
        CComPtr<IKItem> stored;
        // The fake fails an add whose flags are not VT_I4. A failed ASSERT leaves only this
        // helper, not the test.
        ASSERT_EQ(DS()->Add(fakes::MakeItem(label, L"Item"), CComVariant(0, VT_I4), &stored), S_OK);
    }

    CallLog log;

private:
    CComPtr<IKDataStore> m_store;
};

TEST_F(DSTransactionTest, CommitThenTheEndOfTheScopeKeepsTheWork) {
    {
        CKDSTransaction scope(DS());
        Write(L"kept");
        scope.Commit();
    }
    EXPECT_EQ(log.Joined(), L"Begin Add:kept Commit End");
    EXPECT_EQ(Store().Committed()[L"kept"], 1);
}

TEST_F(DSTransactionTest, LeavingTheScopeThroughAnErrorEndsItWithoutCommitting) {
    try {
        CKDSTransaction scope(DS());
        Write(L"discarded");
        throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(log.Joined(), L"Begin Add:discarded End");
    EXPECT_TRUE(Store().Committed().empty());
}

TEST_F(DSTransactionTest, AFailedCommitReachesTheCallerAndTheScopeStillEnds) {
    // Ordinals count from 1, so this fails the first Commit.
    Store().failCommits = {1};
    try {
        CKDSTransaction scope(DS());
        Write(L"discarded");
        scope.Commit();
        ADD_FAILURE() << "no error";
    } catch (const CJException& e) {
        EXPECT_EQ(CJException::GetErrorCode(e.GetLastEntry(true)), E_FAIL);
        EXPECT_NE(e.ToXML().find(L"CKDSTransaction::Commit"), std::wstring::npos);
    }
    EXPECT_EQ(log.Joined(), L"Begin Add:discarded Commit! End");
    EXPECT_TRUE(Store().Committed().empty());
}

TEST_F(DSTransactionTest, AFailedBeginIsLoggedAndTheScopeGoesOn) {
    Store().failBegins = {1};
    {
        CKDSTransaction scope(DS());
        scope.Commit();
    }
    // The fake accepts a Commit without a begun transaction, so Commit and End still succeed and
    // the destructor has nothing to log.
    EXPECT_EQ(log.Joined(), L"Begin! Commit End");
    EXPECT_EQ(LoggedFailures(L"CKDSTransaction::CKDSTransaction"), 1);
    EXPECT_EQ(LoggedFailures(L"CKDSTransaction::~CKDSTransaction"), 0);
}

TEST_F(DSTransactionTest, AScopeWithoutAStoreLogsTwiceAndRaisesOnlyFromCommit) {
    {
        CKDSTransaction scope(nullptr);
        EXPECT_EQ(LoggedFailures(L"CKDSTransaction::CKDSTransaction"), 1);
        EXPECT_THROW(scope.Commit(), CJException);
    }
    // Still 1: the second failure is logged under the destructor's name.
    EXPECT_EQ(LoggedFailures(L"CKDSTransaction::CKDSTransaction"), 1);
    EXPECT_EQ(LoggedFailures(L"CKDSTransaction::~CKDSTransaction"), 1);
}

}  // namespace
