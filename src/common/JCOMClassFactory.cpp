// The class-object cache. Fetching and creating run outside the lock, on a reference the
// calling thread holds itself, so a Clear on another thread never pulls one from under it.
#include "common/JCOMClassFactory.h"

#include "common/JCOMUtilities.h"
#include "common/JException.h"

CJCOMClassFactory::~CJCOMClassFactory() {
    JTRY { Clear(); }
    JCATCH_LOG(L"CJCOMClassFactory::~CJCOMClassFactory")
}

CComPtr<IUnknown> CJCOMClassFactory::CreateObject(REFCLSID clsid, const wchar_t* name) {
    JTRY {
        CComPtr<IClassFactory> factory;
        {
            CJLockHolder hold(m_Lock);
            auto it = m_ClassObjects.find(clsid);
            if (it != m_ClassObjects.end()) factory = it->second;
        }
        if (!factory) {
            IClassFactory* fetched = nullptr;
            if (SUCCEEDED(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                           reinterpret_cast<void**>(&fetched))) &&
                fetched) {
                factory.Attach(fetched);
                CJLockHolder hold(m_Lock);
                m_ClassObjects[clsid] = factory;
            }
        }
        if (factory) {
            CComPtr<IUnknown> result;
            if (SUCCEEDED(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&result))) && result)
                return result;
        }
        return CJCOMUtils::CreateObject(clsid, name, CLSCTX_ALL);
    }
    JCATCH(L"CJCOMClassFactory::CreateObject")
}

void CJCOMClassFactory::Clear() {
    JTRY {
        std::map<GUID, CComPtr<IClassFactory>> released;
        {
            CJLockHolder hold(m_Lock);
            released.swap(m_ClassObjects);
        }
        // released here, outside the lock: a class object's last release may unload code
    }
    JCATCH(L"CJCOMClassFactory::Clear")
}
