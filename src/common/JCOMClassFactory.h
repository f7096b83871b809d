// A per-owner cache of class objects by class id: each class object is fetched once and
// further instances are made through it. Used by all threads of its owner at once.
#pragma once

#include <map>

#include "atl/Base.h"
#include "common/JLock.h"

class CJCOMClassFactory {
public:
    CJCOMClassFactory() = default;
    virtual ~CJCOMClassFactory();
    CJCOMClassFactory(const CJCOMClassFactory&) = delete;
    CJCOMClassFactory& operator=(const CJCOMClassFactory&) = delete;

    // A new object through the cached class object, falling back to CJCOMUtils.
    CComPtr<IUnknown> CreateObject(REFCLSID clsid, const wchar_t* name);
    void Clear();

private:
    CJCOMLock m_Lock;  // guards m_ClassObjects; a leaf lock, never held across a call out
    std::map<GUID, CComPtr<IClassFactory>> m_ClassObjects;
};
