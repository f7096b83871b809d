// The data-store transaction scope. It leans on the store's meaning of End: after a
// successful Commit it leaves the committed work in place, without one it discards the
// work since Begin, so that the destructor can end the transaction unconditionally.
#include "KSynchronizationService/KDSTransaction.h"

#include "common/JException.h"

CKDSTransaction::CKDSTransaction(IKDataStore* piDS)
    : m_piDS(piDS){JTRY{CComPtr<IKDataStoreTransaction> piTransaction = GetTransaction();
HRESULT hr = piTransaction->Begin();
if (FAILED(hr)) _com_issue_errorex(hr, piTransaction, IID_IKDataStoreTransaction);
}
JCATCH_LOG(L"CKDSTransaction::CKDSTransaction")
}

CKDSTransaction::~CKDSTransaction() {
    JTRY {
        CComPtr<IKDataStoreTransaction> piTransaction = GetTransaction();
        HRESULT hr = piTransaction->End();
        if (FAILED(hr)) _com_issue_errorex(hr, piTransaction, IID_IKDataStoreTransaction);
    }
    JCATCH_LOG(L"CKDSTransaction::~CKDSTransaction")
    m_piDS.Release();
}

void CKDSTransaction::Commit(){
    JTRY{CComPtr<IKDataStoreTransaction> piTransaction = GetTransaction();
HRESULT hr = piTransaction->Commit();
if (FAILED(hr)) _com_issue_errorex(hr, piTransaction, IID_IKDataStoreTransaction);
}
JCATCH(L"CKDSTransaction::Commit")
}

CComPtr<IKDataStoreTransaction> CKDSTransaction::GetTransaction() {
    JTRY {
        if (!m_piDS) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CKDSTransaction::GetTransaction");
        CComPtr<IKDataStoreTransaction> piTransaction;
        HRESULT hr = m_piDS->get_Transaction(&piTransaction);
        if (FAILED(hr)) _com_issue_errorex(hr, m_piDS, IID_IKDataStore);
        if (!piTransaction) _com_issue_error(E_POINTER);
        return piTransaction;
    }
    JCATCH(L"CKDSTransaction::GetTransaction")
}
