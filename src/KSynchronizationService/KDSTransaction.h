// CKDSTransaction ties one transaction of a data store to a scope: the constructor begins
// it, Commit commits it, and the destructor always ends it, so that the work done in the
// scope is discarded unless Commit was reached. The constructor and the destructor never
// raise (their failures are logged); Commit raises. One scope is used by one thread.
#pragma once

#include "KDataStoreLib.h"
#include "atl/Base.h"

class CKDSTransaction {
public:
    explicit CKDSTransaction(IKDataStore* piDS);
    virtual ~CKDSTransaction();
    CKDSTransaction(const CKDSTransaction&) = delete;
    CKDSTransaction& operator=(const CKDSTransaction&) = delete;

    void Commit();

private:
    // The store's one transaction is fetched anew for every step; the scope keeps none.
    CComPtr<IKDataStoreTransaction> GetTransaction();

    CComPtr<IKDataStore> m_piDS;
};
