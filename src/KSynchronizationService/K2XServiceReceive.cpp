// TEMPORARY: the K2X receive path is built as a separate piece and replaces this file
// whole. Until then every receive-path member fails with E_NOTIMPL, so that a received
// item is logged and not stored, and the end of a run deletes nothing.
#include "KSynchronizationService/K2XService.h"

void CK2XService::OnItemReceived(CComPtr<IKItem> /*piEvent*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::OnItemReceived");
    }
    JCATCH(L"CK2XService::OnItemReceived")
}

void CK2XService::HandleImageFromKC(CComPtr<IKItem> /*piItem*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::HandleImageFromKC");
    }
    JCATCH_LOG(L"CK2XService::HandleImageFromKC")
}

CComPtr<IUnknown> CK2XService::GetPlugin(CComPtr<IKItem> /*piItem*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::GetPlugin");
    }
    JCATCH(L"CK2XService::GetPlugin")
}

CComPtr<IKItem> CK2XService::GetAlbum(const std::wstring& /*title*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::GetAlbum");
    }
    JCATCH(L"CK2XService::GetAlbum")
}

CComPtr<IKEnum> CK2XService::GetExistingLinks(CComPtr<IKItem> /*piItem*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::GetExistingLinks");
    }
    JCATCH(L"CK2XService::GetExistingLinks")
}

CComPtr<IKEnum> CK2XService::GetLinkedCalendarItems(CComPtr<IKItem> /*piItem*/,
                                                    LONG /*nCalendarType*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::GetLinkedCalendarItems");
    }
    JCATCH(L"CK2XService::GetLinkedCalendarItems")
}

double CK2XService::GetLatestDate(CComPtr<IKEnum> /*piEnum*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::GetLatestDate");
    }
    JCATCH(L"CK2XService::GetLatestDate")
}

void CK2XService::HandleExistingItem(CComPtr<IKItem> /*piItem*/) {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::HandleExistingItem");
    }
    JCATCH(L"CK2XService::HandleExistingItem")
}

void CK2XService::HandleRemovedItems() {
    JTRY {
        JTHROW_HR(E_NOTIMPL, L"CK2XService::HandleRemovedItems");
    }
    JCATCH(L"CK2XService::HandleRemovedItems")
}
