// The event subscriber and its scope holder: the inner listener's life (created on the
// first advise, detached before any unadvise, released with the last source), the map of
// advised sources, and the order that keeps OnEvent quiet from the detach on.
#include "KEvent/KEventListener.h"

#include "common/JCOMUtilities.h"
#include "common/JException.h"
#include "common/JLogging.h"

CKEventListener::~CKEventListener() {
    JTRY {
        Clear();
    }
    JCATCH_LOG(L"CKEventListener::~CKEventListener")
}

CComPtr<IKInnerEventListener> CKEventListener::GetInnerListener() {
    JTRY {
        if (!m_piInnerListener) {
            CComPtr<IUnknown> created = CJCOMUtils::CreateObject(
                CLSID__KInnerEventListener, L"KEventLib::_KInnerEventListener", CLSCTX_ALL);
            CComPtr<IKInnerEventListener> piInner;
            created.QueryInterface(&piInner);
            if (!piInner) _com_issue_error(E_POINTER);
            HRESULT hr = piInner->SetListener(this);
            // Kept only once it knows this address, so a failed hand-over is retried.
            if (FAILED(hr)) _com_issue_errorex(hr, piInner, IID_IKInnerEventListener);
            m_piInnerListener = piInner;
        }
        return m_piInnerListener;
    }
    JCATCH(L"CKEventListener::GetInnerListener")
}

void CKEventListener::Advise(CComPtr<IUnknown> piSource) {
    JTRY {
        // A second connection would deliver every event twice and could never be ended.
        if (piSource && m_mapSources.count(piSource.p) != 0) return;
        CComPtr<IKInnerEventListener> piInner = GetInnerListener();
        DWORD dwCookie = 0;
        HRESULT hr = AtlAdvise(piSource, piInner, IID_IKEventSink, &dwCookie);
        if (FAILED(hr)) JTHROW_HR(hr, L"CKEventListener::Advise");
        try {
            m_mapSources.emplace(piSource.p, SourceEntry{dwCookie, piSource});
        } catch (...) {
            AtlUnadvise(piSource, IID_IKEventSink, dwCookie);
            throw;
        }
    }
    JCATCH(L"CKEventListener::Advise")
}

void CKEventListener::Unadvise(CComPtr<IUnknown> piSource) {
    JTRY {
        if (!piSource) return;
        auto it = m_mapSources.find(piSource.p);
        if (it == m_mapSources.end()) return;
        DWORD dwCookie = it->second.dwCookie;
        m_mapSources.erase(it);
        HRESULT hr = AtlUnadvise(piSource, IID_IKEventSink, dwCookie);
        if (FAILED(hr)) JTHROW_HR(hr, L"CKEventListener::Unadvise");
        if (m_mapSources.empty()) Clear();
    }
    JCATCH(L"CKEventListener::Unadvise")
}

void CKEventListener::Clear() {
    JTRY {
        std::map<IUnknown*, SourceEntry> copy = m_mapSources;
        // First, so that no event reaches OnEvent while the sources are let go, even from
        // a source that is still delivering.
        if (m_piInnerListener) {
            HRESULT hr = m_piInnerListener->SetListener(nullptr);
            if (FAILED(hr)) _com_issue_errorex(hr, m_piInnerListener, IID_IKInnerEventListener);
        }
        for (auto& [punkKey, entry] : copy) {
            try {
                Unadvise(entry.piSource);
            } catch (const CJException& e) {
                CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", e.GetFullText());
            }
        }
        m_mapSources.clear();
        m_piInnerListener.Release();
    }
    JCATCH(L"CKEventListener::Clear")
}

CKAdviseHolder::CKAdviseHolder(CComPtr<IUnknown> piSource, CKEventListener* pListener) {
    JTRY {
        m_piSource = piSource;
        m_pListener = pListener;
        if (!m_pListener) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CKAdviseHolder::CKAdviseHolder");
        m_pListener->Advise(m_piSource);
    }
    JCATCH_LOG(L"CKAdviseHolder::CKAdviseHolder")
}

CKAdviseHolder::~CKAdviseHolder() {
    JTRY {
        Clear();
    }
    JCATCH_LOG(L"CKAdviseHolder::~CKAdviseHolder")
}

void CKAdviseHolder::Clear() {
    JTRY {
        if (m_piSource && m_pListener) m_pListener->Unadvise(m_piSource);
        m_piSource.Release();
    }
    JCATCH(L"CKAdviseHolder::Clear")
}
