// Fixture and record builders for the engine's tests: each test gets a fresh platform
// folder and a store folder inside it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "PlatformFolder.h"
#include "engine/Store.h"
#include "engine/StoreError.h"
#include "engine/Value.h"
#include "platform/Host.h"

namespace kdstest {

inline constexpr const wchar_t* MD = L"http://software.quarrin.example/Zel";
inline constexpr const wchar_t* SYNC = L"http://www.quarrin.example/Ke2e/ns/sync";
inline constexpr const wchar_t* NOSTORE = L"http://www.quarrin.example/Ke2e/ns/datastore#nostore";

struct Prop {
    const wchar_t* name;
    kdatastore::Value value;
    const wchar_t* ns = MD;
};

inline kdatastore::Record MakeRecord(std::wstring schemaType, std::wstring guid,
                                     std::initializer_list<Prop> props) {
    kdatastore::Record record;
    record.schemaType = std::move(schemaType);
    record.guid = std::move(guid);
    for (const auto& p : props) record.Set(p.name, p.ns, p.value);
    return record;
}

inline kdatastore::Value S(const wchar_t* text) {
    return kdatastore::Value::String(text);
}

// A GUID text whose last digits are n, lower case in braces.
inline std::wstring G(int n) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{00000000-0000-4000-8000-%012d}", n);
    return text;
}

// The HRESULT a call fails with, or S_OK when it does not fail.
template <class F>
HRESULT FailureOf(F&& call, std::wstring* message = nullptr) {
    try {
        call();
    } catch (const kdatastore::Error& e) {
        if (message) *message = e.Message();
        return e.Code();
    }
    return S_OK;
}

// Signals once; waits with a time-out.
class Flag {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_set = true;
        }
        m_changed.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, timeout, [&] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};

class StoreTest : public testsupport::PlatformTest {
protected:
    std::wstring Folder() const { return platform::FromUtf8(ScratchDir() + "/store"); }
};

}  // namespace kdstest
