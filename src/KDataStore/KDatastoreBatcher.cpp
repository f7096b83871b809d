// The data-store batcher. Writers append copies to a pending list; the thread moves up to
// a batch of them to its working list, runs them in one transaction and reports each after
// the commit. Three rules keep every queued write reported exactly once: a write is
// accepted only if it is appended while the batcher is open (tested under the queue lock,
// so it is either part of the final drain or refused); a failure that ends a run reports
// every write of that run still unfinished through OnItemError; and a Flush or Clear that
// finds writes left behind by a thread that ended on a failure runs threads until they
// are drained.
#include "KDataStore/KDatastoreBatcher.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/JFileUtilities.h"
#include "common/JLogging.h"
#include "common/JRegistry.h"

namespace {

const wchar_t kDataStoresKey[] = L"HKEY_CURRENT_USER\\Software\\Quarrin\\Corvane\\DataStores\\";
const wchar_t kDelayValue[] = L"WFTransectionDelay";

}  // namespace

CKDatastoreBatcher::CKDatastoreBatcher() : CJWorkerThreadHost(L"") {
    JTRY {
        Init(nullptr, 10, 1000, nullptr);
    }
    JCATCH_LOG(L"CKDatastoreBatcher::CKDatastoreBatcher")
}

CKDatastoreBatcher::~CKDatastoreBatcher() {
    JTRY {
        Clear();
    }
    JCATCH_LOG(L"CKDatastoreBatcher::~CKDatastoreBatcher")
}

void CKDatastoreBatcher::Init(IKDataStore* piDS, DWORD dwBatchSize, DWORD dwWaitTimeout,
                              CKDatastoreBatcherCallback* pCallback) {
    JTRY {
        CJLockHolder control(m_ThreadLock);
        CJLockHolder queue(m_QueueLock);
        m_piDS = piDS;
        // A slice of no writes would never advance.
        m_dwBatchSize = std::max<DWORD>(dwBatchSize, 1);
        m_dwWaitTimeout = dwWaitTimeout;
        m_pCallback = pCallback;
        m_bClosed = false;
        m_bOpen = m_piDS != nullptr;
    }
    JCATCH(L"CKDatastoreBatcher::Init")
}

void CKDatastoreBatcher::Add(IKItem* piItem, LONG nParam) {
    JTRY {
        AddOp(SKDatastoreOp::Add, piItem, nParam);
    }
    JCATCH(L"CKDatastoreBatcher::Add")
}

void CKDatastoreBatcher::Update(IKItem* piItem, LONG nParam) {
    JTRY {
        AddOp(SKDatastoreOp::Update, piItem, nParam);
    }
    JCATCH(L"CKDatastoreBatcher::Update")
}

void CKDatastoreBatcher::Delete(IKItem* piItem) {
    JTRY {
        AddOp(SKDatastoreOp::Delete, piItem, 0);
    }
    JCATCH(L"CKDatastoreBatcher::Delete")
}

void CKDatastoreBatcher::AddOp(LONG nOpCode, IKItem* piItem, LONG nParam) {
    JTRY {
        auto accepting = [this] { return m_piDS && !m_bClosed && !IsStopRequested(); };
        if (!m_bOpen || IsStopRequested()) JTHROW_CODE(ERR_UNDEFINED, L"CKDatastoreBatcher::AddOp");
        if (!piItem) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CKDatastoreBatcher::AddOp");

        // The copy is taken outside the lock: the thread must not wait for the item library.
        VARIANT vMissing;
        VariantInit(&vMissing);
        vMissing.vt = VT_ERROR;
        vMissing.scode = DISP_E_PARAMNOTFOUND;
        CComPtr<IKItem> piCopy;
        HRESULT hr = piItem->Clone(vMissing, &piCopy);
        if (FAILED(hr)) _com_issue_errorex(hr, piItem, IID_IKItem);
        if (!piCopy) _com_issue_error(E_POINTER);

        {
            CJLockHolder queue(m_QueueLock);
            // Tested again at the append: a Flush or Clear may have begun meanwhile, and a
            // write appended after its drain would never be executed.
            if (!accepting()) JTHROW_CODE(ERR_UNDEFINED, L"CKDatastoreBatcher::AddOp");
            m_PendingOps.push_back(SKDatastoreOp{nOpCode, std::move(piCopy), nParam});
        }
        // Queuing never wakes a waiting thread: a new write waits for the current wait.
        StartIfIdle();
    }
    JCATCH(L"CKDatastoreBatcher::AddOp")
}

void CKDatastoreBatcher::StartIfIdle() {
    JTRY {
        // The batcher's own thread always sees itself running, so a report that queues
        // never reaches the thread lock, which a Flush may hold while it waits for that
        // very thread.
        if (IsWorkerRunning()) return;
        CJLockHolder control(m_ThreadLock);
        if (IsWorkerRunning()) return;
        {
            CJLockHolder queue(m_QueueLock);
            // Another writer's thread or a Flush may have executed the writes meanwhile.
            if (m_PendingOps.empty() || m_bClosed) return;
        }
        StartWorkerThread(0);
    }
    // The write is queued either way: the next write, Flush or Clear executes it.
    JCATCH_LOG(L"CKDatastoreBatcher::StartIfIdle")
}

void CKDatastoreBatcher::Flush() {
    JTRY {
        CJLockHolder control(m_ThreadLock);
        CComPtr<IKDataStore> piDS = m_piDS;
        DWORD dwBatchSize = m_dwBatchSize;
        DWORD dwWaitTimeout = m_dwWaitTimeout;
        CKDatastoreBatcherCallback* pCallback = m_pCallback;
        Clear();
        Init(piDS, dwBatchSize, dwWaitTimeout, pCallback);
    }
    JCATCH(L"CKDatastoreBatcher::Flush")
}

void CKDatastoreBatcher::Clear() {
    JTRY {
        CJLockHolder control(m_ThreadLock);
        {
            CJLockHolder queue(m_QueueLock);
            m_bClosed = true;
            m_bOpen = false;
        }
        auto pendingCount = [this] {
            CJLockHolder queue(m_QueueLock);
            return m_PendingOps.size();
        };
        try {
            StopWorkerThread();
            // Writes left behind by a thread that ended on a failure: each further thread
            // drains them, or reports at least the batch whose failure ended it.
            for (std::size_t before = pendingCount(); before > 0;) {
                StartWorkerThread(0);
                StopWorkerThread();
                std::size_t after = pendingCount();
                if (after >= before) {
                    CJException error;
                    {
                        CJLockHolder hold(m_ErrorLock);
                        error = m_WorkerError;
                    }
                    if (error.IsEmpty()) JTHROW_CODE(ERR_UNDEFINED, L"CKDatastoreBatcher::Clear");
                    throw error;
                }
                before = after;
            }
        } catch (const CJException& error) {
            std::list<SKDatastoreOp> unexecuted;
            {
                CJLockHolder queue(m_QueueLock);
                unexecuted.swap(m_PendingOps);
                m_piDS.Release();
            }
            for (const SKDatastoreOp& op : unexecuted) Report(op, &error);
            throw;
        }
        CJLockHolder queue(m_QueueLock);
        m_piDS.Release();
        m_PendingOps.clear();
    }
    JCATCH(L"CKDatastoreBatcher::Clear")
}

void CKDatastoreBatcher::WorkerProc(LONG /*param*/) {
    JTRY {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::size_t n = 0;
        {
            CJLockHolder queue(m_QueueLock);
            n = m_PendingOps.size();
        }
        for (;;) {
            // A full batch goes on at once, without looking at a stop request: a stop that
            // comes while much is queued is seen once less than a batch remains.
            if (n < m_dwBatchSize && !ContinueWorking(m_dwWaitTimeout)) break;
            {
                CJLockHolder queue(m_QueueLock);
                if (m_PendingOps.empty()) continue;
                auto last = m_PendingOps.begin();
                std::advance(last, std::min<std::size_t>(m_PendingOps.size(), m_dwBatchSize));
                m_WorkingOps.splice(m_WorkingOps.end(), m_PendingOps, m_PendingOps.begin(), last);
            }
            // Without the lock, so that writers can queue meanwhile.
            try {
                DoTransactions(m_WorkingOps);
            } catch (...) {
                CJLockHolder queue(m_QueueLock);
                m_WorkingOps.clear();  // DoTransactions reported every one of them
                throw;
            }
            CJLockHolder queue(m_QueueLock);
            m_WorkingOps.clear();
            n = m_PendingOps.size();
        }
        // The final drain holds the lock throughout, reports included. It takes the list
        // out first, so that a write a report queues after a failed wait stays pending
        // instead of being emptied away unexecuted.
        CJLockHolder queue(m_QueueLock);
        std::list<SKDatastoreOp> drain;
        drain.swap(m_PendingOps);
        if (!drain.empty()) DoTransactions(std::move(drain));
    }
    JCATCH(L"CKDatastoreBatcher::WorkerProc")
}

void CKDatastoreBatcher::DoTransactions(std::list<SKDatastoreOp> list) {
    std::vector<SKDatastoreOp> ops;
    std::size_t start = 0;
    try {
        JTRY {
            ops.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
            list.clear();
            const DWORD dwDelay = ReadTransactionDelay();
            std::size_t slice = m_dwBatchSize;
            while (start < ops.size()) {
                const std::size_t end = std::min(start + slice, ops.size());
                RunTransactionStep(ETransactionStep::Begin);

                std::size_t done = 0;
                std::optional<CJException> writeError;
                try {
                    JTRY {
                        for (; start + done < end; ++done) Execute(ops[start + done]);
                    }
                    JCATCH(L"CKDatastoreBatcher::DoTransactions")
                } catch (const CJException& e) {
                    writeError = e;
                }
                if (writeError) {
                    RunTransactionStep(ETransactionStep::End);
                    Report(ops[start + done], &*writeError);
                    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(start + done));
                    // The writes before the failing one run again on their own, now with
                    // the items the store returned; after a failing first write the next
                    // transaction is a full slice from the following one.
                    if (done > 0) slice = done;
                    continue;
                }

                std::optional<CJException> commitError;
                try {
                    JTRY {
                        RunTransactionStep(ETransactionStep::Commit);
                    }
                    JCATCH(L"CKDatastoreBatcher::DoTransactions")
                } catch (const CJException& e) {
                    commitError = e;
                }
                if (commitError) {
                    // Every write of the slice ran, so none of them is known to be the
                    // culprit: the slice fails as a whole, and the next one is untouched.
                    RunTransactionStep(ETransactionStep::End);
                    for (std::size_t i = start; i < end; ++i) Report(ops[i], &*commitError);
                    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(start),
                              ops.begin() + static_cast<std::ptrdiff_t>(end));
                    slice = m_dwBatchSize;
                    continue;
                }

                for (std::size_t i = start; i < end; ++i) {
                    Report(ops[i], nullptr);
                    // Never needed again: a long drain does not keep every stored item.
                    ops[i].piItem.Release();
                }
                start = end;
                slice = m_dwBatchSize;
                Sleep(dwDelay);
            }
        }
        JCATCH(L"CKDatastoreBatcher::DoTransactions")
    } catch (const CJException& error) {
        // A failure outside the recovery ends the run; the writes it leaves unfinished
        // still get their one report.
        for (std::size_t i = start; i < ops.size(); ++i) Report(ops[i], &error);
        throw;
    }
}

DWORD CKDatastoreBatcher::ReadTransactionDelay() {
    JTRY {
        CComPtr<IKDataStoreInfo> piInfo;
        HRESULT hr = m_piDS->get_Info(&piInfo);
        if (FAILED(hr)) _com_issue_errorex(hr, m_piDS, IID_IKDataStore);
        if (!piInfo) _com_issue_error(E_POINTER);
        CComBSTR bstrPath;
        hr = piInfo->get_Path(&bstrPath);
        if (FAILED(hr)) _com_issue_errorex(hr, piInfo, IID_IKDataStoreInfo);

        std::wstring name = CJFileUtilities::GetShortFilePath(
            std::wstring_view(bstrPath ? static_cast<BSTR>(bstrPath) : L"", bstrPath.Length()));
        _wcslwr(name.data());
        std::replace(name.begin(), name.end(), L'\\', L'_');
        std::replace(name.begin(), name.end(), L'/', L'_');
        const std::wstring key = kDataStoresKey + name;
        if (!CJRegistry::Exists(key, kDelayValue)) return 0;
        return CJRegistry::GetDWORDValue(key, kDelayValue, 0);
    }
    JCATCH(L"CKDatastoreBatcher::ReadTransactionDelay")
}

void CKDatastoreBatcher::RunTransactionStep(ETransactionStep step) {
    JTRY {
        // The store's one transaction is fetched anew for every step.
        CComPtr<IKDataStoreTransaction> piTransaction;
        HRESULT hr = m_piDS->get_Transaction(&piTransaction);
        if (FAILED(hr)) _com_issue_errorex(hr, m_piDS, IID_IKDataStore);
        if (!piTransaction) _com_issue_error(E_POINTER);
        switch (step) {
            case ETransactionStep::Begin:
                hr = piTransaction->Begin();
                break;
            case ETransactionStep::Commit:
                hr = piTransaction->Commit();
                break;
            case ETransactionStep::End:
                hr = piTransaction->End();
                break;
        }
        if (FAILED(hr)) _com_issue_errorex(hr, piTransaction, IID_IKDataStoreTransaction);
    }
    JCATCH(L"CKDatastoreBatcher::RunTransactionStep")
}

void CKDatastoreBatcher::Execute(SKDatastoreOp& op) {
    JTRY {
        VARIANT vFlags;
        VariantInit(&vFlags);
        vFlags.vt = VT_I4;
        vFlags.lVal = op.nParam;
        CComPtr<IKItem> piStored;
        HRESULT hr = S_OK;
        switch (op.nOpCode) {
            case SKDatastoreOp::Add:
                hr = m_piDS->Add(op.piItem, vFlags, &piStored);
                break;
            case SKDatastoreOp::Update:
                hr = m_piDS->Update(op.piItem, vFlags, &piStored);
                break;
            case SKDatastoreOp::Delete:
                hr = m_piDS->Delete(op.piItem);
                break;
            default:
                JTHROW_CODE(ERR_INVALID_PARAMETER, L"CKDatastoreBatcher::Execute");
        }
        if (FAILED(hr)) _com_issue_errorex(hr, m_piDS, IID_IKDataStore);
        if (piStored) op.piItem = piStored;
    }
    JCATCH(L"CKDatastoreBatcher::Execute")
}

void CKDatastoreBatcher::Report(const SKDatastoreOp& op, const CJException* pError) {
    JTRY {
        if (!m_pCallback) return;
        if (pError) {
            m_pCallback->OnItemError(op.piItem, *pError);
            return;
        }
        switch (op.nOpCode) {
            case SKDatastoreOp::Add:
                m_pCallback->OnItemAdded(op.piItem);
                break;
            case SKDatastoreOp::Update:
                m_pCallback->OnItemUpdated(op.piItem);
                break;
            case SKDatastoreOp::Delete:
                m_pCallback->OnItemDeleted(op.piItem);
                break;
        }
    }
    // A failing report costs only itself: the commit stands and the next report goes on.
    JCATCH_LOG(L"CKDatastoreBatcher::Report")
}
