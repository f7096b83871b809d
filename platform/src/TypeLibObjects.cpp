// ITypeLib and ITypeInfo over a type-library table. The objects only read the table
// (shared, immutable), so they need no lock except for the descriptions they hand out
// (TYPEATTR, FUNCDESC, VARDESC), which each type info keeps until they are released.
// References to user-defined types (HREFTYPE) number the distinct referenced types of
// the library in order of first use; a reference resolves to a type of the same library
// by name, else to a type of a table registered in the process by GUID.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "platform/Text.h"
#include "platform/TypeLib.h"

namespace platform::typelib {
namespace {

BSTR AllocBstr(const std::wstring& s) {
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// A member id for the n-th enumerator or constant, as the interface compiler numbers them.
constexpr MEMBERID kFirstVarId = 0x40000000;

bool IsDispatchView(const TypeDef& t) {
    return t.kind == TKIND_DISPATCH || (t.kind == TKIND_INTERFACE && (t.flags & TYPEFLAG_FDUAL));
}

// The vtable slot of an interface's first method: after IUnknown's three or IDispatch's
// seven, as the topmost base of the chain in the library names its root.
size_t FirstSlot(const Library& lib, const TypeDef& t) {
    const TypeDef* top = &t;
    for (int depth = 0; depth < 64 && !top->impls.empty(); ++depth) {
        const TypeDef* base = FindInterface(lib, top->impls.front().iid);
        if (!base) break;
        top = base;
    }
    return !top->impls.empty() && top->impls.front().iid == IID_IDispatch ? 7 : 3;
}

TYPEKIND ViewKind(const TypeDef& t) {
    return IsDispatchView(t) ? TKIND_DISPATCH : t.kind;
}

bool IsInterfaceKind(const TypeDef& t) {
    return t.kind == TKIND_INTERFACE || t.kind == TKIND_DISPATCH;
}

class TypeLibObject;

class TypeInfoObject final : public ITypeInfo {
public:
    TypeInfoObject(TypeLibObject* owner, UINT index);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
            *ppv = static_cast<ITypeInfo*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) override;
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames,
                                       UINT* pcNames) override;
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames,
                                            MEMBERID* pMemId) override;
    HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                     EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName,
                                               BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                               BSTR* pBstrHelpFile) override;
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pBstrDllName, BSTR* pBstrName,
                                          WORD* pwOrdinal) override {
        if (pBstrDllName) *pBstrDllName = nullptr;
        if (pBstrName) *pBstrName = nullptr;
        if (pwOrdinal) *pwOrdinal = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID* ppvObj) override {
        if (ppvObj) *ppvObj = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* pBstrMops) override {
        if (pBstrMops) *pBstrMops = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { Forget(pTypeAttr); }
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { Forget(pFuncDesc); }
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) override { Forget(pVarDesc); }

private:
    ~TypeInfoObject();

    struct Block {
        virtual ~Block() = default;
    };
    struct AttrBlock : Block {
        TYPEATTR attr{};
    };
    struct FuncBlock : Block {
        FUNCDESC desc{};
        std::vector<ELEMDESC> params;
        std::deque<TYPEDESC> pointees;
        std::deque<PARAMDESCEX> defaults;
        ~FuncBlock() override {
            for (PARAMDESCEX& d : defaults) VariantClear(&d.varDefaultValue);
        }
    };
    struct VarBlock : Block {
        VARDESC desc{};
        VARIANT value;
        VarBlock() { VariantInit(&value); }
        ~VarBlock() override { VariantClear(&value); }
    };

    template <class B, class D>
    D* Keep(std::unique_ptr<B> block, D* desc) {
        std::lock_guard guard(m_lock);
        m_handedOut.emplace(desc, std::move(block));
        return desc;
    }
    void Forget(const void* desc) {
        std::unique_ptr<Block> block;
        std::lock_guard guard(m_lock);
        auto it = m_handedOut.find(desc);
        if (it == m_handedOut.end()) return;
        block = std::move(it->second);
        m_handedOut.erase(it);
    }
    void Describe(TYPEDESC& out, const Type& type, std::deque<TYPEDESC>& pool) const;
    const Library& Lib() const;

    std::atomic<ULONG> m_refs{1};
    TypeLibObject* m_owner;
    UINT m_index;
    const TypeDef& m_type;
    // Interfaces seen through IDispatch list their bases' methods too.
    std::vector<const Method*> m_methods;
    std::mutex m_lock;  // guards m_handedOut
    std::map<const void*, std::unique_ptr<Block>> m_handedOut;
};

class TypeLibObject final : public ITypeLib {
public:
    explicit TypeLibObject(std::shared_ptr<const Library> library) : m_lib(std::move(library)) {
        for (const TypeDef& t : m_lib->types) {
            for (const ImplType& i : t.impls) Reference(i.name, i.iid);
            for (const Method& m : t.methods) {
                Reference(m.result);
                for (const Param& p : m.params) Reference(p.type);
            }
        }
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeLib) {
            *ppv = static_cast<ITypeLib*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

    UINT STDMETHODCALLTYPE GetTypeInfoCount() override {
        return static_cast<UINT>(m_lib->types.size());
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_INVALIDARG;
        *ppTInfo = nullptr;
        if (index >= m_lib->types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *ppTInfo = new TypeInfoObject(this, index);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
        if (!pTKind) return E_INVALIDARG;
        if (index >= m_lib->types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pTKind = ViewKind(m_lib->types[index]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
        if (!ppTinfo) return E_INVALIDARG;
        *ppTinfo = nullptr;
        if (guid == GUID_NULL) return TYPE_E_ELEMENTNOTFOUND;
        for (size_t i = 0; i < m_lib->types.size(); ++i)
            if (m_lib->types[i].guid == guid) return GetTypeInfo(static_cast<UINT>(i), ppTinfo);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
        if (!ppTLibAttr) return E_INVALIDARG;
        auto* a = new TLIBATTR{};
        a->guid = m_lib->libid;
        a->lcid = m_lib->lcid;
        a->syskind = m_lib->syskind;
        a->wMajorVerNum = m_lib->major;
        a->wMinorVerNum = m_lib->minor;
        a->wLibFlags = m_lib->flags;
        *ppTLibAttr = a;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext,
                                               BSTR* pBstrHelpFile) override {
        const std::wstring* name;
        const std::wstring* help;
        if (index == -1) {
            name = &m_lib->name;
            help = &m_lib->help;
        } else if (index >= 0 && static_cast<size_t>(index) < m_lib->types.size()) {
            name = &m_lib->types[index].name;
            help = &m_lib->types[index].help;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        if (pBstrName) *pBstrName = AllocBstr(*name);
        if (pBstrDocString) *pBstrDocString = help->empty() ? nullptr : AllocBstr(*help);
        if (pdwHelpContext) *pdwHelpContext = 0;
        if (pBstrHelpFile) *pBstrHelpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
        if (!szNameBuf || !pfName) return E_INVALIDARG;
        *pfName = FALSE;
        std::wstring_view wanted(szNameBuf);
        auto match = [&](const std::wstring& name) {
            if (name.empty() || CompareNoCase(name, wanted) != 0) return false;
            // The stored spelling goes back to the caller; folding keeps the length.
            std::copy(name.begin(), name.end(), szNameBuf);
            *pfName = TRUE;
            return true;
        };
        for (const TypeDef& t : m_lib->types) {
            if (match(t.name)) return S_OK;
            for (const Member& m : t.members)
                if (match(m.name)) return S_OK;
            for (const Method& m : t.methods) {
                if (match(m.name)) return S_OK;
                for (const Param& p : m.params)
                    if (match(p.name)) return S_OK;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*,
                                       USHORT* pcFound) override {
        if (pcFound) *pcFound = 0;
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

    const Library& Lib() const { return *m_lib; }

    HREFTYPE RefOf(const std::wstring& name, const GUID& guid) const {
        for (size_t i = 0; i < m_refs_.size(); ++i)
            if (m_refs_[i].name == name && m_refs_[i].iid == guid) return static_cast<HREFTYPE>(i);
        return static_cast<HREFTYPE>(-1);
    }
    const ImplType* Ref(HREFTYPE h) const { return h < m_refs_.size() ? &m_refs_[h] : nullptr; }

private:
    ~TypeLibObject() = default;

    void Reference(const Type& t) {
        if (t.vt == VT_USERDEFINED) Reference(t.refName, t.refGuid);
    }
    void Reference(const std::wstring& name, const GUID& guid) {
        if (RefOf(name, guid) == static_cast<HREFTYPE>(-1)) m_refs_.push_back({name, guid, 0});
    }

    std::atomic<ULONG> m_refs{1};
    std::shared_ptr<const Library> m_lib;
    std::vector<ImplType> m_refs_;  // referenced types by HREFTYPE (flags unused)
};

TypeInfoObject::TypeInfoObject(TypeLibObject* owner, UINT index)
    : m_owner(owner), m_index(index), m_type(owner->Lib().types[index]) {
    m_owner->AddRef();
    if (IsDispatchView(m_type)) {
        m_methods = InterfaceMethods(owner->Lib(), m_type);
    } else {
        for (const Method& m : m_type.methods) m_methods.push_back(&m);
    }
}

TypeInfoObject::~TypeInfoObject() {
    m_handedOut.clear();
    m_owner->Release();
}

const Library& TypeInfoObject::Lib() const {
    return m_owner->Lib();
}

void TypeInfoObject::Describe(TYPEDESC& out, const Type& type, std::deque<TYPEDESC>& pool) const {
    TYPEDESC* at = &out;
    for (WORD i = 0; i < type.indirection; ++i) {
        at->vt = VT_PTR;
        at->lptdesc = &pool.emplace_back();
        at = at->lptdesc;
    }
    at->vt = type.vt;
    if (type.vt == VT_USERDEFINED) at->hreftype = m_owner->RefOf(type.refName, type.refGuid);
}

HRESULT TypeInfoObject::GetTypeAttr(TYPEATTR** ppTypeAttr) {
    if (!ppTypeAttr) return E_INVALIDARG;
    auto block = std::make_unique<AttrBlock>();
    TYPEATTR& a = block->attr;
    a.guid = m_type.guid;
    a.lcid = Lib().lcid;
    a.memidConstructor = MEMBERID_NIL;
    a.memidDestructor = MEMBERID_NIL;
    a.typekind = ViewKind(m_type);
    a.cFuncs = static_cast<WORD>(m_methods.size());
    a.cVars = static_cast<WORD>(m_type.members.size());
    a.cImplTypes = static_cast<WORD>(m_type.impls.size());
    a.cbAlignment = alignof(void*);
    a.wTypeFlags = m_type.flags;
    a.tdescAlias.vt = VT_EMPTY;
    if (IsInterfaceKind(m_type)) {
        a.cbSizeInstance = sizeof(void*);
        size_t slots = m_type.kind == TKIND_DISPATCH
                           ? 7
                           : FirstSlot(Lib(), m_type) + InterfaceMethods(Lib(), m_type).size();
        a.cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
    }
    *ppTypeAttr = Keep(std::move(block), &a);
    return S_OK;
}

HRESULT TypeInfoObject::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    if (!ppFuncDesc) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (index >= m_methods.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Method& m = *m_methods[index];
    auto block = std::make_unique<FuncBlock>();
    FUNCDESC& d = block->desc;
    d.memid = m.id;
    d.funckind = m_type.kind == TKIND_DISPATCH ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    d.invkind = m.kind;
    d.callconv = CC_STDCALL;
    d.cParams = static_cast<SHORT>(m.params.size());
    block->params.resize(m.params.size());
    for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        ELEMDESC& e = block->params[i];
        Describe(e.tdesc, p.type, block->pointees);
        e.paramdesc.wParamFlags = p.flags;
        e.paramdesc.pparamdescex = nullptr;
        if (p.flags & PARAMFLAG_FOPT) ++d.cParamsOpt;
        if (p.flags & PARAMFLAG_FHASDEFAULT) {
            PARAMDESCEX& ex = block->defaults.emplace_back();
            ex.cBytes = sizeof(PARAMDESCEX);
            ValueToVariant(p.defaultValue, &ex.varDefaultValue);
            e.paramdesc.pparamdescex = &ex;
        }
    }
    d.lprgelemdescParam = block->params.empty() ? nullptr : block->params.data();
    if (m_type.kind == TKIND_INTERFACE) {
        std::vector<const Method*> all = InterfaceMethods(Lib(), m_type);
        size_t position = std::find(all.begin(), all.end(), &m) - all.begin();
        d.oVft = static_cast<SHORT>((FirstSlot(Lib(), m_type) + position) * sizeof(void*));
    }
    Describe(d.elemdescFunc.tdesc, m.result, block->pointees);
    *ppFuncDesc = Keep(std::move(block), &d);
    return S_OK;
}

HRESULT TypeInfoObject::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
    if (!ppVarDesc) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    if (index >= m_type.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    auto block = std::make_unique<VarBlock>();
    VARDESC& d = block->desc;
    d.memid = kFirstVarId + static_cast<MEMBERID>(index);
    d.varkind = VAR_CONST;
    HRESULT hr = ValueToVariant(m_type.members[index].value, &block->value);
    if (FAILED(hr)) return hr;
    d.lpvarValue = &block->value;
    d.elemdescVar.tdesc.vt = block->value.vt;
    *ppVarDesc = Keep(std::move(block), &d);
    return S_OK;
}

HRESULT TypeInfoObject::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
    if (!rgBstrNames || !pcNames) return E_INVALIDARG;
    *pcNames = 0;
    std::vector<const std::wstring*> names;
    for (const Method* m : m_methods) {
        if (m->id != memid) continue;
        names.push_back(&m->name);
        for (const Param& p : m->params)
            if (!p.name.empty()) names.push_back(&p.name);
        break;
    }
    if (names.empty() && memid >= kFirstVarId &&
        static_cast<size_t>(memid - kFirstVarId) < m_type.members.size())
        names.push_back(&m_type.members[memid - kFirstVarId].name);
    if (names.empty()) return TYPE_E_ELEMENTNOTFOUND;
    UINT n = std::min<UINT>(cMaxNames, static_cast<UINT>(names.size()));
    for (UINT i = 0; i < n; ++i) rgBstrNames[i] = AllocBstr(*names[i]);
    *pcNames = n;
    return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
    if (!pRefType) return E_INVALIDARG;
    if (index >= m_type.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = m_owner->RefOf(m_type.impls[index].name, m_type.impls[index].iid);
    return S_OK;
}

HRESULT TypeInfoObject::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
    if (!pImplTypeFlags) return E_INVALIDARG;
    if (index >= m_type.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = m_type.impls[index].flags;
    return S_OK;
}

HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
    if (!IsInterfaceKind(m_type)) {
        for (UINT i = 0; pMemId && i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
        return DISP_E_UNKNOWNNAME;
    }
    return MemberIdsOfNames(Lib(), m_type, rgszNames, cNames, pMemId);
}

HRESULT TypeInfoObject::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags,
                               DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                               UINT* puArgErr) {
    if (!pvInstance) return E_INVALIDARG;
    if (!IsInterfaceKind(m_type)) return DISP_E_MEMBERNOTFOUND;
    auto* self = static_cast<IUnknown*>(pvInstance);
    for (const Method* m : m_methods)
        if (m->invoke)
            return InvokeMember(self, Lib(), m_type, memid, wFlags, pDispParams, pVarResult,
                                pExcepInfo, puArgErr);
    // A library read from bytes: the bindings are those of the module that binds the id.
    const TypeDef* bound = nullptr;
    if (auto lib = FindBindingLibrary(m_type.guid, &bound))
        return InvokeMember(self, *lib, *bound, memid, wFlags, pDispParams, pVarResult, pExcepInfo,
                            puArgErr);
    return DISP_E_MEMBERNOTFOUND;
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                         DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
    const std::wstring* name = nullptr;
    const std::wstring* help = nullptr;
    static const std::wstring none;
    if (memid == MEMBERID_NIL) {
        name = &m_type.name;
        help = &m_type.help;
    } else {
        for (const Method* m : m_methods) {
            if (m->id == memid) {
                name = &m->name;
                help = &m->help;
                break;
            }
        }
        if (!name && memid >= kFirstVarId &&
            static_cast<size_t>(memid - kFirstVarId) < m_type.members.size()) {
            name = &m_type.members[memid - kFirstVarId].name;
            help = &none;
        }
    }
    if (!name) return TYPE_E_ELEMENTNOTFOUND;
    if (pBstrName) *pBstrName = AllocBstr(*name);
    if (pBstrDocString) *pBstrDocString = help->empty() ? nullptr : AllocBstr(*help);
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    const ImplType* ref = m_owner->Ref(hRefType);
    if (!ref) return TYPE_E_ELEMENTNOTFOUND;
    const auto& types = Lib().types;
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i].name == ref->name) return m_owner->GetTypeInfo(static_cast<UINT>(i), ppTInfo);
    UINT index = 0;
    if (auto lib = FindLibraryOfType(ref->iid, &index)) {
        ITypeLib* other = nullptr;
        HRESULT hr = CreateTypeLib(std::move(lib), &other);
        if (FAILED(hr)) return hr;
        hr = other->GetTypeInfo(index, ppTInfo);
        other->Release();
        return hr;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (ppTLib) {
        m_owner->AddRef();
        *ppTLib = m_owner;
    }
    if (pIndex) *pIndex = m_index;
    return S_OK;
}

}  // namespace

HRESULT CreateTypeLib(std::shared_ptr<const Library> library, ITypeLib** pptlib) {
    if (!pptlib) return E_POINTER;
    *pptlib = nullptr;
    if (!library) return E_INVALIDARG;
    try {
        *pptlib = new TypeLibObject(std::move(library));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace platform::typelib
