/*
 * Exercises the per-thread error slot behind SetErrorInfo and GetErrorInfo, and the standard error
 * object made by CreateErrorInfo. The slot tests put a reference-counting object in the slot and
 * follow its count as the slot takes, hands over, replaces or drops its reference. The object
 * tests write through ICreateErrorInfo, read back through IErrorInfo, and end by requiring the
 * last Release to return 0, which shows that the references balanced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

// An error object that counts its references, to see what the slot holds.
class CountedErrorInfo final : public IErrorInfo {
public:
    // A successful query adds a reference that the caller must release, and an unknown interface
    // yields a null pointer, as COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IErrorInfo) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IErrorInfo*>(this);
        AddRef();
        return S_OK;
    }
    // Both return the new count. Release does not delete at zero, because the tests keep these
    // objects on the stack.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The slot tests compare pointers and counts and do not read the contents, so the getters are
    // stubs.
    HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_NOTIMPL; }

    // Starts at 1 for the test that owns the object, so a count of 2 means the slot or a caller
    // holds one more.
    std::atomic<ULONG> refs{1};
};

// Takes ownership of the string and frees it, so a caller must not use it afterwards. A null
// string becomes "<null>", which keeps it distinct from an empty one.
std::wstring Text(BSTR text) {
    std::wstring result = text ? std::wstring(text, SysStringLen(text)) : L"<null>";
    SysFreeString(text);
    return result;
}

TEST(ErrorInfoSlot, IsPerThreadAndEmptiedByGetErrorInfo) {
    CountedErrorInfo info;
    ASSERT_EQ(SetErrorInfo(0, &info), S_OK);
    EXPECT_EQ(info.refs, 2u);

    std::thread other([] {
        // Starting from a non-null junk value proves that the call writes null when the slot is
        // empty.
        IErrorInfo* seen = reinterpret_cast<IErrorInfo*>(1);
        EXPECT_EQ(GetErrorInfo(0, &seen), S_FALSE);
        EXPECT_EQ(seen, nullptr);
    });
    other.join();

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(got, &info);
    EXPECT_EQ(info.refs, 2u);  // the slot's reference was handed over, not copied
    // Gives up the reference that came from the slot. The slot is now empty, so the next call
    // returns S_FALSE and resets got to null.
    got->Release();
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);
}

TEST(ErrorInfoSlot, SettingReplacesAndReleasesWhatItHeld) {
    CountedErrorInfo first;
    CountedErrorInfo second;
    ASSERT_EQ(SetErrorInfo(0, &first), S_OK);
    ASSERT_EQ(SetErrorInfo(0, &second), S_OK);
    // The count of first went from 1 to 2 when it was set and back to 1 when second took its
    // place. Setting null then empties the slot and does the same for second.
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 2u);
    ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
    EXPECT_EQ(second.refs, 1u);
    IErrorInfo* got = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

    // The reserved argument must be 0. A refused call must not take a reference, so the count of
    // first is still 1 at the end.
    EXPECT_EQ(SetErrorInfo(1, &first), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(1, &got), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(first.refs, 1u);
}

TEST(ErrorInfoSlot, EndingThreadReleasesItsSlot) {
    CountedErrorInfo info;
    // The thread ends with the object still in its slot, when the count is 2. Its exit must drop
    // that reference, and join makes the count readable and keeps info alive until then.
    std::thread failing([&] { SetErrorInfo(0, &info); });
    failing.join();
    EXPECT_EQ(info.refs, 1u);
}

TEST(ErrorInfoObject, KeepsWhatIsSetAndAnswersBothInterfaces) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);

    // Nothing set yet: the texts are null.
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(Text(text), L"<null>");

    constexpr GUID kInterface = MakeGUID("DA47883C-5E5E-432A-A2B6-0A994897825D");
    EXPECT_EQ(create->SetGUID(kInterface), S_OK);
    EXPECT_EQ(create->SetSource(const_cast<LPOLESTR>(L"KItemsLib.KItem")), S_OK);
    EXPECT_EQ(create->SetDescription(const_cast<LPOLESTR>(L"<exception>\u00e9</exception>")), S_OK);
    EXPECT_EQ(create->SetHelpFile(const_cast<LPOLESTR>(L"/help/file")), S_OK);
    EXPECT_EQ(create->SetHelpContext(77), S_OK);
    EXPECT_EQ(create->SetHelpFile(nullptr), S_OK);  // a later set replaces

    GUID guid{};
    DWORD context = 0;
    EXPECT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, kInterface);
    EXPECT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 77u);
    ASSERT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(Text(text), L"KItemsLib.KItem");
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(Text(text), L"<exception>\u00e9</exception>");
    ASSERT_EQ(info->GetHelpFile(&text), S_OK);
    EXPECT_EQ(Text(text), L"<null>");

    // COM identity: asking for IUnknown through either interface must give the same pointer, since
    // callers compare these to tell whether two interfaces belong to one object.
    IUnknown* unknownFromCreate = nullptr;
    IUnknown* unknownFromInfo = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknownFromCreate)),
              S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknownFromInfo)), S_OK);
    EXPECT_EQ(unknownFromCreate, unknownFromInfo);  // one identity
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(info->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(info->GetSource(nullptr), E_INVALIDARG);

    // Four references exist here: create, info and the two IUnknown pointers. Once three are
    // released, the last Release must return 0.
    unknownFromCreate->Release();
    unknownFromInfo->Release();
    info->Release();
    EXPECT_EQ(create->Release(), 0u);
}

TEST(ErrorInfoObject, MayBeFilledAndReadFromSeveralThreads) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::wstring mine = L"writer " + std::to_wstring(t);
            for (int i = 0; i < 500; ++i) {
                info->AddRef();
                create->SetDescription(mine.data());
                BSTR text = nullptr;
                info->GetDescription(&text);
                std::wstring seen = Text(text);
                // Another thread may replace the description between the set and the get, so any
                // writer's text is accepted. A torn, freed or null text would lack the prefix;
                // Text turns null into "<null>", which counts as a bad read.
                if (seen.rfind(L"writer ", 0) != 0) ++badReads;
                info->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(badReads, 0);
    info->Release();
    // The 2000 AddRef and Release pairs from the threads must cancel out exactly, or this last
    // count would not be 0.
    EXPECT_EQ(create->Release(), 0u);
}

}  // namespace
