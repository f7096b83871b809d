// IDispatch over a type-library table: member lookup by dispatch id and invoke kind, the
// checks and ordering of DISPPARAMS (arguments arrive last first; the value of a property
// put is the named argument DISPID_PROPERTYPUT), left-out optional arguments, and the
// conversions the bindings use. Conversions go through VariantChangeType, so a call
// through IDispatch accepts what any automation client would send (a string for a number,
// a by-reference argument for a value).
#include <new>

#include "platform/Com.h"
#include "platform/Text.h"
#include "platform/TypeLib.h"

namespace platform::typelib {
namespace {

// Turns names into dispatch ids and dispatch calls into calls of a table entry's invoke function.
// InterfaceMethods supplies the same member list to both, and InvokeMember then lines the
// arguments up in parameter order, fills the gaps and passes a CallFrame on. A left-out argument
// is represented throughout by a VT_ERROR variant holding DISP_E_PARAMNOTFOUND. Failures return by
// two routes: a failed argument index in the frame, or the thread's error information, which is
// moved into EXCEPINFO. The functions in detail each work on a single argument or type.
bool IsMissing(const VARIANT& v) {
    return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND;
}

void MakeMissing(VARIANT& v) {
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
}

const Method* FindMethod(const std::vector<const Method*>& methods, DISPID id, WORD wFlags) {
    // A method call may also read a property (DISPATCH_METHOD | DISPATCH_PROPERTYGET, as
    // scripting clients send it); the method wins when both exist.
    static const WORD kinds[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT,
                                 DISPATCH_PROPERTYPUTREF};
    // Kinds form the outer loop, so precedence follows this list and not the table's order; with
    // both put flags set, a plain put is found before a putref. The equality test works because
    // the INVOKE_ and DISPATCH_ constants share their values.
    for (WORD kind : kinds) {
        if (!(wFlags & kind)) continue;
        for (const Method* m : methods)
            if (m->id == id && m->kind == kind) return m;
    }
    return nullptr;
}

// The strings fetched here pass to whoever receives ei, who frees them with SysFreeString.
void FillExcepInfo(EXCEPINFO* ei, IErrorInfo* info, HRESULT hr) {
    *ei = EXCEPINFO{};
    info->GetSource(&ei->bstrSource);
    info->GetDescription(&ei->bstrDescription);
    info->GetHelpFile(&ei->bstrHelpFile);
    info->GetHelpContext(&ei->dwHelpContext);
    ei->scode = hr;
}

}  // namespace

const TypeDef* FindInterface(const Library& library, const IID& iid) {
    for (const TypeDef& t : library.types)
        if ((t.kind == TKIND_INTERFACE || t.kind == TKIND_DISPATCH) && t.guid == iid) return &t;
    return nullptr;
}

// Walks from the interface to its root, then lists the members root first. Searches take the first
// match, so a base member comes before a derived one with the same id or name. The pointers refer
// into library, which must outlive the result.
std::vector<const Method*> InterfaceMethods(const Library& library, const TypeDef& iface) {
    std::vector<const TypeDef*> chain{&iface};
    // Bounded, so that a table whose bases form a cycle cannot hang a call.
    while (chain.size() < 64 && !chain.back()->impls.empty()) {
        const TypeDef* base = FindInterface(library, chain.back()->impls.front().iid);
        // A base that the library does not describe just ends the chain; its members are absent
        // from the list.
        if (!base) break;
        chain.push_back(base);
    }
    std::vector<const Method*> methods;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const Method& m : (*it)->methods) methods.push_back(&m);
    return methods;
}

// The first name is the member and the others are its parameters, whose ids are their zero-based
// positions. For a member with parameters x and y, asking for the member and "y" yields the
// member's id and 1.
HRESULT MemberIdsOfNames(const Library& library, const TypeDef& iface, LPOLESTR* rgszNames,
                         UINT cNames, DISPID* rgDispId) {
    if (!rgszNames || !rgDispId) return E_INVALIDARG;
    if (cNames == 0) return E_INVALIDARG;
    std::vector<const Method*> methods = InterfaceMethods(library, iface);
    HRESULT hr = S_OK;
    const Method* member = nullptr;
    if (rgszNames[0]) {
        for (const Method* m : methods) {
            if (CompareNoCase(m->name, rgszNames[0]) == 0) {
                member = m;
                break;
            }
        }
    }
    rgDispId[0] = member ? member->id : DISPID_UNKNOWN;
    if (!member) hr = DISP_E_UNKNOWNNAME;
    // Goes on after a failure so that every entry of rgDispId is set; one unknown name is enough
    // to make the whole result DISP_E_UNKNOWNNAME.
    for (UINT i = 1; i < cNames; ++i) {
        rgDispId[i] = DISPID_UNKNOWN;
        if (member && rgszNames[i]) {
            // The parameter may belong to either side of a property (get and put share the id).
            for (const Method* m : methods) {
                if (m->id != member->id) continue;
                for (size_t p = 0; p < m->params.size(); ++p) {
                    if (!m->params[p].name.empty() &&
                        CompareNoCase(m->params[p].name, rgszNames[i]) == 0) {
                        rgDispId[i] = static_cast<DISPID>(p);
                        break;
                    }
                }
                if (rgDispId[i] != DISPID_UNKNOWN) break;
            }
        }
        if (rgDispId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT InvokeMember(IUnknown* self, const Library& library, const TypeDef& iface,
                     DISPID dispIdMember, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                     EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!self || !pDispParams) return E_INVALIDARG;
    const DISPPARAMS& dp = *pDispParams;
    if ((dp.cArgs && !dp.rgvarg) || (dp.cNamedArgs && !dp.rgdispidNamedArgs) ||
        dp.cNamedArgs > dp.cArgs)
        return E_INVALIDARG;

    std::vector<const Method*> methods = InterfaceMethods(library, iface);
    const Method* m = FindMethod(methods, dispIdMember, wFlags);
    if (!m || !m->invoke) return DISP_E_MEMBERNOTFOUND;

    bool put = (m->kind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF)) != 0;
    // The one named argument accepted is the value of a put. A put whose value arrives as an
    // ordinary positional argument passes too.
    if (dp.cNamedArgs > 0 &&
        (!put || dp.cNamedArgs != 1 || dp.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))
        return DISP_E_NONAMEDARGS;

    const size_t total = m->params.size();
    // A trailing return-value parameter is not an argument: it is left out of count and delivered
    // through pVarResult.
    const bool retval = total > 0 && (m->params.back().flags & PARAMFLAG_FRETVAL);
    const UINT count = static_cast<UINT>(total - (retval ? 1 : 0));
    if (dp.cArgs > count) return DISP_E_BADPARAMCOUNT;
    const UINT positional = dp.cArgs - dp.cNamedArgs;

    // Parameter order, with where each argument sits in rgvarg (none for a left-out one).
    constexpr UINT kNotGiven = ~0u;
    std::vector<VARIANT*> args(count);
    std::vector<UINT> given(count, kNotGiven);
    std::vector<VARIANT> filled(count);
    for (VARIANT& v : filled) VariantInit(&v);
    // VARIANT has no destructor, so defaults that own memory must be cleared by hand. Being
    // declared after filled, this runs first, and on every way out.
    struct Clear {
        std::vector<VARIANT>& v;
        ~Clear() {
            for (VARIANT& x : v) VariantClear(&x);
        }
    } clear{filled};

    // Maps parameter order to the reversed rgvarg. Three positional arguments sit at 2, 1, 0. For
    // a put with three parameters but only one index and the value, parameter 0 takes rgvarg[1],
    // parameter 1 is left out and parameter 2, the value, takes rgvarg[0].
    for (UINT i = 0; i < count; ++i) {
        if (dp.cNamedArgs == 1 && i == count - 1)
            given[i] = 0;
        else if (i < positional)
            given[i] = dp.cArgs - 1 - i;
        VARIANT* a = given[i] != kNotGiven ? &dp.rgvarg[given[i]] : nullptr;
        // A client may also pass the missing marker explicitly, which is treated like an argument
        // not sent.
        if (a && !IsMissing(*a)) {
            args[i] = a;
            continue;
        }
        const Param& p = m->params[i];
        if (!(p.flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT))) return DISP_E_PARAMNOTOPTIONAL;
        HRESULT hr = S_OK;
        // A declared default takes precedence over the marker when a parameter has both flags.
        if (p.flags & PARAMFLAG_FHASDEFAULT)
            hr = ValueToVariant(p.defaultValue, &filled[i]);
        else
            MakeMissing(filled[i]);
        if (FAILED(hr)) return hr;
        args[i] = &filled[i];
    }

    // Initialised and not cleared, because the caller's variant may hold uninitialised memory.
    // Earlier returns leave it untouched.
    if (pVarResult) VariantInit(pVarResult);
    CallFrame frame{args.data(), m->params.data(), count, retval, pVarResult};
    HRESULT hr;
    try {
        hr = m->invoke(self, frame);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (frame.failed != ~0u) {
        // puArgErr counts in rgvarg order: with three positional arguments, a failure in parameter
        // 0 is reported as 2. A filled-in argument has no such position, so nothing is written.
        if (puArgErr && frame.failed < count && given[frame.failed] != kNotGiven)
            *puArgErr = given[frame.failed];
        return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
    }
    // Without pExcepInfo the error information stays in the thread's slot, where the caller can
    // still fetch it.
    if (FAILED(hr) && hr != DISP_E_BADCALLEE && pExcepInfo) {
        IErrorInfo* info = nullptr;
        // This empties the slot and hands its reference over, hence the Release below.
        if (GetErrorInfo(0, &info) == S_OK && info) {
            FillExcepInfo(pExcepInfo, info, hr);
            info->Release();
            return DISP_E_EXCEPTION;
        }
    }
    return hr;
}

namespace detail {

// Several automation types share one C++ type, such as VT_BOOL and VT_I2, so the declared type
// decides between them. It counts only at the expected indirection and for these known pairs;
// otherwise natural stands.
VARTYPE ScalarVt(const Type& declared, WORD indirection, VARTYPE natural) {
    if (declared.indirection != indirection) return natural;
    switch (natural) {
        case VT_I2:
            return declared.vt == VT_BOOL ? VARTYPE(VT_BOOL) : natural;
        case VT_R8:
            return declared.vt == VT_DATE ? VARTYPE(VT_DATE) : natural;
        case VT_I4:
            return declared.vt == VT_INT || declared.vt == VT_ERROR ? declared.vt : natural;
        case VT_UI4:
            return declared.vt == VT_UINT ? VARTYPE(VT_UINT) : natural;
        default:
            return natural;
    }
}

HRESULT CoerceArgument(VARIANT* src, VARTYPE vt, VARIANT* dst) {
    VARIANT value;
    VariantInit(&value);
    // Works on a copy with any reference resolved, so src is unchanged. A by-reference string "12"
    // can thus become the VT_I4 value 12.
    HRESULT hr = VariantCopyInd(&value, src);
    if (SUCCEEDED(hr)) {
        // A missing argument is no number: VariantChangeType would take its error code.
        if (value.vt == VT_ERROR && vt != VT_ERROR)
            hr = DISP_E_TYPEMISMATCH;
        else
            hr = VariantChangeType(dst, &value, 0, vt);
    }
    VariantClear(&value);
    return hr;
}

// Empty, null and a null pointer all succeed with *ppv null, so S_OK alone does not promise an
// object. A non-null result carries a reference that the caller releases.
HRESULT ArgumentInterface(VARIANT* src, REFIID iid, void** ppv) {
    *ppv = nullptr;
    if (src->vt == (VT_BYREF | VT_VARIANT)) src = src->pvarVal;
    IUnknown* unknown = nullptr;
    switch (src->vt) {
        case VT_EMPTY:
        case VT_NULL:
            return S_OK;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            // Also right for VT_DISPATCH: the union members overlap and IDispatch derives from
            // IUnknown.
            unknown = src->punkVal;
            break;
        case VT_BYREF | VT_UNKNOWN:
        case VT_BYREF | VT_DISPATCH:
            unknown = src->ppunkVal ? *src->ppunkVal : nullptr;
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (!unknown) return S_OK;
    return SUCCEEDED(unknown->QueryInterface(iid, ppv)) ? S_OK : DISP_E_TYPEMISMATCH;
}

HRESULT CopyArgument(VARIANT* src, VARIANT* dst) {
    return VariantCopyInd(dst, src);
}

// Returns the caller's own variant and not a copy, so a write through it reaches the caller.
VARIANT* ArgumentVariant(VARIANT* src) {
    return src->vt == (VT_BYREF | VT_VARIANT) ? src->pvarVal : src;
}

// Needs an exact type match, because a converted temporary could not carry a write back to the
// caller.
void* ArgumentReference(VARIANT* src, VARTYPE vt) {
    return src->vt == (VT_BYREF | vt) ? src->byref : nullptr;
}

}  // namespace detail
}  // namespace platform::typelib
