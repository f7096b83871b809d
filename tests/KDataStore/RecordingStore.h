// A recording fake data store and a recording batcher callback for the tests of the
// data-store support. Both write to one ordered call log ("Begin", "Add:w0", "Commit",
// "End", "Added:w0", "Error:w2"; a failed call ends in "!"), with the time of each entry.
// The store fails chosen calls (the n-th write, every n-th write, a label's writes, the
// n-th Begin or Commit), keeps what its transactions committed, and answers each add or
// update with a new item that carries "Stored" = how often that item was written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeItems.h"
#include "KDataStore/KDatastoreBatcher.h"
#include "KDataStoreLib.h"

namespace fakes {

inline const std::wstring kTestNs = L"urn:test:batcher";

using Clock = std::chrono::steady_clock;

class CallLog {
public:
    struct Entry {
        std::wstring text;
        Clock::time_point time;
    };

    void Add(std::wstring text) {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back({std::move(text), Clock::now()});
        }
        m_changed.notify_all();
    }
    std::vector<std::wstring> Texts() const {
        std::lock_guard lock(m_mutex);
        std::vector<std::wstring> texts;
        for (const Entry& e : m_entries) texts.push_back(e.text);
        return texts;
    }
    std::vector<Entry> Entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // The entries joined by blanks, for comparing whole sequences.
    std::wstring Joined() const {
        std::wstring text;
        for (const std::wstring& e : Texts()) text += (text.empty() ? L"" : L" ") + e;
        return text;
    }
    // Runs of entries of one kind (the text before ':') collapsed to "Kind*count".
    std::wstring Runs() const {
        std::vector<std::pair<std::wstring, int>> runs;
        for (const std::wstring& e : Texts()) {
            std::wstring kind = e.substr(0, e.find(L':'));
            if (!runs.empty() && runs.back().first == kind) {
                ++runs.back().second;
            } else {
                runs.push_back({kind, 1});
            }
        }
        std::wstring text;
        for (const auto& [kind, count] : runs) {
            if (!text.empty()) text += L" ";
            text += count > 1 ? kind + L"*" + std::to_wstring(count) : kind;
        }
        return text;
    }
    static bool IsReport(const std::wstring& e) {
        for (const wchar_t* kind : {L"Added:", L"Updated:", L"Deleted:", L"Error:"})
            if (e.rfind(kind, 0) == 0) return true;
        return false;
    }
    std::size_t Reports() const {
        std::size_t n = 0;
        for (const std::wstring& e : Texts()) n += IsReport(e);
        return n;
    }
    // Waits (with a time limit) until at least n reports are in the log.
    bool WaitForReports(std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            std::size_t count = 0;
            for (const Entry& e : m_entries) count += IsReport(e.text);
            return count >= n;
        });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

class RecordingStore final : public IKDataStore,
                             public IKDataStoreInfo,
                             public IKDataStoreTransaction {
public:
    explicit RecordingStore(CallLog& log, std::wstring path = L"C:\\DATA\\STORE.DB")
        : m_log(log), m_path(std::move(path)) {}

    // Failure switches, set before the store is used.
    std::set<int> failWrites;  // ordinals (from 1) of write calls, counted over all kinds
    std::set<std::wstring> failLabels;
    std::set<int> failBegins;   // ordinals of Begin calls
    std::set<int> failCommits;  // ordinals of Commit calls
    int failEveryNthWrite = 0;  // 0: never
    int failEveryNthCommit = 0;
    int failEveryNthBegin = 0;

    // label -> how often a committed transaction (or a write outside one) stored it
    std::map<std::wstring, int> Committed() const {
        std::lock_guard lock(m_mutex);
        return m_committed;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IKDataStore) {
            *ppv = static_cast<IKDataStore*>(this);
        } else if (riid == IID_IKDataStoreInfo) {
            *ppv = static_cast<IKDataStoreInfo*>(this);
        } else if (riid == IID_IKDataStoreTransaction) {
            *ppv = static_cast<IKDataStoreTransaction*>(this);
        } else {
            return *ppv = nullptr, E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    FAKES_COUNTED_DISPATCH;

    // IKDataStore
    HRESULT STDMETHODCALLTYPE Open(VARIANT, VARIANT, VARIANT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Add(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override {
        return Write(L"Add", piItem, vFlags, ppiStored);
    }
    HRESULT STDMETHODCALLTYPE Update(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) override {
        return Write(L"Update", piItem, vFlags, ppiStored);
    }
    HRESULT STDMETHODCALLTYPE Delete(IUnknown* punkItems) override {
        CComQIPtr<IKItem> item(punkItems);
        if (!item) return E_INVALIDARG;
        return Write(L"Delete", item, CComVariant(), nullptr);
    }
    HRESULT STDMETHODCALLTYPE Query(BSTR, VARIANT, VARIANT, IKEnum**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Info(IKDataStoreInfo** ppiInfo) override {
        *ppiInfo = static_cast<IKDataStoreInfo*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Schema(IKDataStoreSchema** ppiSchema) override {
        *ppiSchema = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Transaction(IKDataStoreTransaction** ppiTransaction) override {
        *ppiTransaction = static_cast<IKDataStoreTransaction*>(this);
        AddRef();
        return S_OK;
    }

    // IKDataStoreInfo
    HRESULT STDMETHODCALLTYPE get_Path(BSTR* pVal) override {
        return CComBSTR(m_path.c_str()).CopyTo(pVal);
    }
    HRESULT STDMETHODCALLTYPE AddSchema(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_ID(BSTR* pVal) override {
        return CComBSTR(L"recording-store").CopyTo(pVal);
    }

    // IKDataStoreTransaction
    HRESULT STDMETHODCALLTYPE Begin() override {
        std::lock_guard lock(m_mutex);
        ++m_begins;
        bool fail = failBegins.count(m_begins) > 0 ||
                    (failEveryNthBegin && m_begins % failEveryNthBegin == 0);
        m_log.Add(fail ? L"Begin!" : L"Begin");
        if (fail) return E_FAIL;
        m_inTransaction = true;
        m_buffer.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit() override {
        std::lock_guard lock(m_mutex);
        ++m_commits;
        bool fail = failCommits.count(m_commits) > 0 ||
                    (failEveryNthCommit && m_commits % failEveryNthCommit == 0);
        m_log.Add(fail ? L"Commit!" : L"Commit");
        if (fail) return E_FAIL;
        for (const std::wstring& label : m_buffer) ++m_committed[label];
        m_buffer.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE End() override {
        std::lock_guard lock(m_mutex);
        m_log.Add(L"End");
        m_inTransaction = false;
        m_buffer.clear();  // discards whatever was not committed
        return S_OK;
    }

private:
    HRESULT Write(const wchar_t* kind, IKItem* piItem, const VARIANT& vFlags, IKItem** ppiStored) {
        if (ppiStored) *ppiStored = nullptr;
        std::wstring label = GuidOf(piItem);
        std::lock_guard lock(m_mutex);
        ++m_writes;
        bool fail = failWrites.count(m_writes) > 0 || failLabels.count(label) > 0 ||
                    (failEveryNthWrite && m_writes % failEveryNthWrite == 0);
        if (ppiStored && vFlags.vt != VT_I4) fail = true;  // the batcher always passes VT_I4 flags
        m_log.Add(std::wstring(kind) + L":" + label + (fail ? L"!" : L""));
        if (fail) return E_FAIL;
        if (m_inTransaction) {
            m_buffer.push_back(label);
        } else {
            ++m_committed[label];
        }
        if (ppiStored) {
            CComVariant vMissing;
            vMissing.vt = VT_ERROR;
            vMissing.scode = DISP_E_PARAMNOTFOUND;
            CComPtr<IKItem> stored;
            piItem->Clone(vMissing, &stored);
            CComPtr<IKProperties> bag;
            stored->get_Properties(&bag);
            CComBSTR name(L"Stored"), ns(kTestNs.c_str());
            bag->Add(CComVariant(++m_stored[label], VT_I4), name, ns);
            *ppiStored = stored.Detach();
        }
        return S_OK;
    }

    CallLog& m_log;
    std::wstring m_path;
    mutable std::mutex m_mutex;
    int m_writes = 0, m_begins = 0, m_commits = 0;
    bool m_inTransaction = false;
    std::vector<std::wstring> m_buffer;
    std::map<std::wstring, int> m_committed;
    std::map<std::wstring, int> m_stored;
};

// Logs every report, keeps the last item reported per label and how often each label
// was reported; can fail chosen reports, hold one report until released, and queue a
// write into a batcher from a report.
class RecordingCallback : public CKDatastoreBatcherCallback {
public:
    explicit RecordingCallback(CallLog& log) : m_log(log) {}

    std::set<std::wstring> throwOn;  // labels whose report raises
    // A report of this label waits until Release().
    std::wstring holdOn;
    // A report of this label queues an add of followLabel into follower.
    std::wstring queueOn, followLabel;
    CKDatastoreBatcher* follower = nullptr;

    void OnItemAdded(CComPtr<IKItem> piItem) override { Record(L"Added", piItem); }
    void OnItemUpdated(CComPtr<IKItem> piItem) override { Record(L"Updated", piItem); }
    void OnItemDeleted(CComPtr<IKItem> piItem) override { Record(L"Deleted", piItem); }
    void OnItemError(CComPtr<IKItem> piItem, const CJException& error) override {
        {
            std::lock_guard lock(m_mutex);
            m_errors[GuidOf(piItem)] = error;
        }
        Record(L"Error", piItem);
    }

    bool WaitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_held; });
    }
    void Release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

    std::map<std::wstring, int> Counts() const {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }
    CComPtr<IKItem> Last(const std::wstring& label) const {
        std::lock_guard lock(m_mutex);
        auto found = m_last.find(label);
        return found == m_last.end() ? nullptr : found->second;
    }
    CJException Error(const std::wstring& label) const {
        std::lock_guard lock(m_mutex);
        auto found = m_errors.find(label);
        return found == m_errors.end() ? CJException() : found->second;
    }
    // The outcome of the write queued from a report: 0 queued, else the error code.
    LONG FollowResult() const {
        std::lock_guard lock(m_mutex);
        return m_followResult;
    }

private:
    void Record(const wchar_t* kind, IKItem* piItem) {
        std::wstring label = GuidOf(piItem);
        {
            std::unique_lock lock(m_mutex);
            ++m_counts[label];
            m_last[label] = piItem;
            if (label == holdOn) {
                m_held = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released; });
            }
        }
        // Queued before the report is logged, so that a test that saw the report sees
        // the outcome too.
        if (label == queueOn && follower) {
            LONG result = 0;
            try {
                follower->Add(MakeItem(followLabel, L"Item"), 0);
            } catch (const CJException& e) {
                result = CJException::GetErrorCode(e.GetLastEntry(true));
            }
            std::lock_guard lock(m_mutex);
            m_followResult = result;
        }
        m_log.Add(std::wstring(kind) + L":" + label);
        if (throwOn.count(label)) throw std::runtime_error("report refused");
    }

    CallLog& m_log;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false, m_released = false;
    LONG m_followResult = -1;
    std::map<std::wstring, int> m_counts;
    std::map<std::wstring, CComPtr<IKItem>> m_last;
    std::map<std::wstring, CJException> m_errors;
};

}  // namespace fakes
