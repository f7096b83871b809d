// The IEnumVARIANT of IKProperties::_NewEnum: a fixed list of VT_UNKNOWN VARIANTs (the
// IKProperty objects of the moment it was made) and a cursor. Clones share the list and
// start at the cursor's place. Free-threaded; the cursor has its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "atl/Atl.h"
#include "atl/ComVariant.h"

class ATL_NO_VTABLE CKPropertyEnum : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IEnumVARIANT {
public:
    using Elements = std::vector<CComVariant>;

    BEGIN_COM_MAP(CKPropertyEnum)
    COM_INTERFACE_ENTRY(IEnumVARIANT)
    END_COM_MAP()

    static HRESULT Create(std::shared_ptr<const Elements> elements, size_t next,
                          IEnumVARIANT** ppEnum);

    STDMETHOD(Next)(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override;
    STDMETHOD(Skip)(ULONG celt) override;
    STDMETHOD(Reset)() override;
    STDMETHOD(Clone)(IEnumVARIANT** ppEnum) override;

private:
    std::shared_ptr<const Elements> m_elements;  // set before the object is handed out
    std::mutex m_lock;                           // guards m_next; a leaf lock
    size_t m_next = 0;
};
