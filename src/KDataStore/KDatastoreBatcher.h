// CKDatastoreBatcher takes data-store writes (add, update or delete of one item each)
// from any thread, queues a private copy of each (IKItem::Clone), and executes them on a
// thread of its own, up to a batch size of writes per transaction. Every write
// that was queued ends in exactly one report to the callback, on the batcher's thread:
// its success after its transaction was committed, or OnItemError when it failed (the
// other writes of its transaction are then redone without it). Writers never wait for
// the store.
//
// Add, Update and Delete may come from any thread, and from the callback itself; they
// raise 1006 "Undefined error." without a data store and while a Flush or Clear is under
// way. Init, Flush, Clear and the destructor belong to the owner. Flush and Clear return
// once every earlier write has been executed and reported.
#pragma once

#include <atomic>
#include <list>

#include "KDataStoreLib.h"
#include "atl/Base.h"
#include "common/JException.h"
#include "common/JLock.h"
#include "common/JWorkerThreadHost.h"

// What the batcher reports, on its own thread, once per queued write. The batcher does
// not own its callback, which must stay valid until the batcher has been cleared.
class CKDatastoreBatcherCallback {
public:
    CKDatastoreBatcherCallback() = default;

    // An add was committed; the item is the one the data store returned.
    virtual void OnItemAdded(CComPtr<IKItem> /*piItem*/) {}
    // An update was committed; the item is the one the data store returned.
    virtual void OnItemUpdated(CComPtr<IKItem> /*piItem*/) {}
    // A delete was committed; the item is the batcher's copy.
    virtual void OnItemDeleted(CComPtr<IKItem> /*piItem*/) {}
    // A write failed and was left out.
    virtual void OnItemError(CComPtr<IKItem> /*piItem*/, const CJException& /*error*/) {}

protected:
    ~CKDatastoreBatcherCallback() = default;  // never deleted through this interface
};

// One queued write, copied by value.
struct SKDatastoreOp {
    enum : LONG { Add = 0, Update = 1, Delete = 2 };
    LONG nOpCode = Add;
    // The batcher's own copy; for an add or update, the item the store returned once the
    // write has run.
    CComPtr<IKItem> piItem;
    // The data store's flags of an add or update; 0 for a delete.
    LONG nParam = 0;
};

class CKDatastoreBatcher : public CJWorkerThreadHost {
public:
    CKDatastoreBatcher();
    ~CKDatastoreBatcher() override;

    // Stores the settings; starts nothing. Called while no thread runs (after
    // construction, Flush or Clear). A batch size of 0 counts as 1.
    void Init(IKDataStore* piDS, DWORD dwBatchSize, DWORD dwWaitTimeout,
              CKDatastoreBatcherCallback* pCallback);

    void Add(IKItem* piItem, LONG nParam);
    void Update(IKItem* piItem, LONG nParam);
    void Delete(IKItem* piItem);

    // Ends the thread after it has executed and reported every queued write; the batcher
    // then accepts writes again with the same settings.
    void Flush();
    // As Flush, but the batcher is left without a data store: writes fail until Init.
    void Clear();

protected:
    void WorkerProc(LONG param) override;
    void AddOp(LONG nOpCode, IKItem* piItem, LONG nParam);
    // Runs the writes in transactions of at most the batch size and reports each; a
    // write's items are let go once it is reported.
    void DoTransactions(std::list<SKDatastoreOp> ops);

private:
    enum class ETransactionStep { Begin, Commit, End };

    DWORD ReadTransactionDelay();
    void RunTransactionStep(ETransactionStep step);
    void Execute(SKDatastoreOp& op);
    void Report(const SKDatastoreOp& op, const CJException* pError);
    void StartIfIdle();

    // Read by the thread without a lock: they change only through Init, while no thread
    // runs.
    CComPtr<IKDataStore> m_piDS;
    DWORD m_dwWaitTimeout = 1000;
    DWORD m_dwBatchSize = 10;
    CKDatastoreBatcherCallback* m_pCallback = nullptr;

    std::list<SKDatastoreOp> m_PendingOps;  // queued, not yet taken by the thread
    std::list<SKDatastoreOp> m_WorkingOps;  // the cycle the thread is executing
    // Set from the start of a Flush or Clear until the next Init: writers are refused,
    // so that none can slip in after the final drain.
    bool m_bClosed = false;
    // m_piDS set and m_bClosed clear, written under m_QueueLock: lets a writer refuse at
    // once, before its copy, without taking the lock. The test under the lock decides.
    std::atomic<bool> m_bOpen{false};

    // Guards m_PendingOps, m_WorkingOps, m_bClosed and the writers' view of m_piDS. Held
    // by writers only to test and append, by the thread to count and move a batch, and
    // for the whole final drain (reports included). Second in the lock order; the owner's
    // object lock may be held when it is taken.
    CJMutexLock m_QueueLock;
    // Guards starting and stopping the thread and Init, so that racing writers start at
    // most one thread and none starts while a Flush or Clear stops it. First in the lock
    // order: never taken while m_QueueLock is held, and never by the batcher's thread.
    CJCOMLock m_ThreadLock;
};
