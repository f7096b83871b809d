// The binary form of a type-library table, as it is stored in a module's TYPELIB resource
// and in standalone files: the magic "CVTL", a 16-bit format version, then the table in
// its own order, little-endian, strings as a 32-bit byte count and UTF-8. The reader
// checks every length against what is left, so a truncated or foreign file is refused
// as a whole instead of giving a partial library.
#include <cstring>
#include <fstream>

#include "platform/Host.h"
#include "platform/TypeLib.h"

namespace platform::typelib {
namespace {

constexpr BYTE kMagic[4] = {'C', 'V', 'T', 'L'};
constexpr WORD kFormatVersion = 1;

class Writer {
public:
    std::vector<BYTE> bytes;

    void U8(BYTE v) { bytes.push_back(v); }
    void U16(WORD v) {
        U8(static_cast<BYTE>(v));
        U8(static_cast<BYTE>(v >> 8));
    }
    void U32(DWORD v) {
        U16(static_cast<WORD>(v));
        U16(static_cast<WORD>(v >> 16));
    }
    void U64(ULONGLONG v) {
        U32(static_cast<DWORD>(v));
        U32(static_cast<DWORD>(v >> 32));
    }
    void Str(const std::wstring& s) {
        std::string utf8 = ToUtf8(s);
        U32(static_cast<DWORD>(utf8.size()));
        bytes.insert(bytes.end(), utf8.begin(), utf8.end());
    }
    void Guid(const GUID& g) {
        U32(g.Data1);
        U16(g.Data2);
        U16(g.Data3);
        for (BYTE b : g.Data4) U8(b);
    }
    void Count(size_t n) { U32(static_cast<DWORD>(n)); }

    void Val(const Value& v) {
        if (auto* l = std::get_if<LONG>(&v)) {
            U16(VT_I4);
            U32(static_cast<DWORD>(*l));
        } else if (auto* d = std::get_if<double>(&v)) {
            U16(VT_R8);
            ULONGLONG bits;
            std::memcpy(&bits, d, sizeof bits);
            U64(bits);
        } else if (auto* b = std::get_if<bool>(&v)) {
            U16(VT_BOOL);
            U8(*b ? 1 : 0);
        } else if (auto* s = std::get_if<std::wstring>(&v)) {
            U16(VT_BSTR);
            Str(*s);
        } else {
            U16(VT_EMPTY);
        }
    }
    void TypeOf(const Type& t) {
        U16(t.vt);
        U16(t.indirection);
        Str(t.refName);
        Guid(t.refGuid);
    }
};

// Reads fail soft: the first short read marks the reader bad and every later read
// returns zeros, so that the parser can check once at the end.
class Reader {
public:
    Reader(const BYTE* data, size_t size) : m_p(data), m_end(data + size) {}
    bool ok = true;

    bool Take(size_t n, const BYTE*& at) {
        if (!ok || static_cast<size_t>(m_end - m_p) < n) {
            ok = false;
            return false;
        }
        at = m_p;
        m_p += n;
        return true;
    }
    BYTE U8() {
        const BYTE* at;
        return Take(1, at) ? at[0] : 0;
    }
    WORD U16() {
        const BYTE* at;
        return Take(2, at) ? static_cast<WORD>(at[0] | at[1] << 8) : 0;
    }
    DWORD U32() {
        DWORD lo = U16();
        DWORD hi = U16();
        return lo | hi << 16;
    }
    ULONGLONG U64() {
        ULONGLONG lo = U32();
        ULONGLONG hi = U32();
        return lo | hi << 32;
    }
    std::wstring Str() {
        DWORD n = U32();
        const BYTE* at;
        if (!Take(n, at)) return {};
        return FromUtf8(std::string_view(reinterpret_cast<const char*>(at), n));
    }
    GUID Guid() {
        GUID g{};
        g.Data1 = U32();
        g.Data2 = U16();
        g.Data3 = U16();
        for (BYTE& b : g.Data4) b = U8();
        return g;
    }
    // An element count, refused when the rest could not hold that many elements of at
    // least minSize bytes (a corrupt count must not make us reserve gigabytes).
    size_t Count(size_t minSize) {
        DWORD n = U32();
        if (static_cast<size_t>(m_end - m_p) / minSize < n) ok = false;
        return ok ? n : 0;
    }
    Value Val() {
        switch (U16()) {
            case VT_EMPTY:
                return {};
            case VT_I4:
                return static_cast<LONG>(U32());
            case VT_R8: {
                ULONGLONG bits = U64();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return d;
            }
            case VT_BOOL:
                return U8() != 0;
            case VT_BSTR:
                return Str();
            default:
                ok = false;
                return {};
        }
    }
    Type TypeOf() {
        Type t;
        t.vt = U16();
        t.indirection = U16();
        t.refName = Str();
        t.refGuid = Guid();
        return t;
    }
    bool AtEnd() const { return m_p == m_end; }

private:
    const BYTE* m_p;
    const BYTE* m_end;
};

bool KnownKind(int kind) {
    switch (kind) {
        case TKIND_ENUM:
        case TKIND_MODULE:
        case TKIND_INTERFACE:
        case TKIND_DISPATCH:
        case TKIND_COCLASS:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<BYTE> Serialize(const Library& lib) {
    Writer w;
    for (BYTE b : kMagic) w.U8(b);
    w.U16(kFormatVersion);
    w.Guid(lib.libid);
    w.Str(lib.name);
    w.Str(lib.help);
    w.U16(lib.major);
    w.U16(lib.minor);
    w.U32(lib.lcid);
    w.U16(static_cast<WORD>(lib.syskind));
    w.U16(lib.flags);
    w.Count(lib.imports.size());
    for (const Import& i : lib.imports) {
        w.Str(i.file);
        w.Guid(i.libid);
        w.U16(i.major);
        w.U16(i.minor);
    }
    w.Count(lib.types.size());
    for (const TypeDef& t : lib.types) {
        w.U8(static_cast<BYTE>(t.kind));
        w.Str(t.name);
        w.Guid(t.guid);
        w.Str(t.help);
        w.U16(t.flags);
        w.Count(t.impls.size());
        for (const ImplType& i : t.impls) {
            w.Str(i.name);
            w.Guid(i.iid);
            w.U32(static_cast<DWORD>(i.flags));
        }
        w.Count(t.methods.size());
        for (const Method& m : t.methods) {
            w.Str(m.name);
            w.U32(static_cast<DWORD>(m.id));
            w.U8(static_cast<BYTE>(m.kind));
            w.TypeOf(m.result);
            w.Str(m.help);
            w.Count(m.params.size());
            for (const Param& p : m.params) {
                w.Str(p.name);
                w.TypeOf(p.type);
                w.U16(p.flags);
                w.Val(p.defaultValue);
            }
        }
        w.Count(t.members.size());
        for (const Member& m : t.members) {
            w.Str(m.name);
            w.Val(m.value);
        }
    }
    return std::move(w.bytes);
}

HRESULT Deserialize(const BYTE* data, size_t size, Library& out) {
    if (!data || size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return TYPE_E_CANTLOADLIBRARY;
    Reader r(data + sizeof kMagic, size - sizeof kMagic);
    if (r.U16() != kFormatVersion) return TYPE_E_CANTLOADLIBRARY;
    Library lib;
    lib.libid = r.Guid();
    lib.name = r.Str();
    lib.help = r.Str();
    lib.major = r.U16();
    lib.minor = r.U16();
    lib.lcid = r.U32();
    lib.syskind = static_cast<SYSKIND>(r.U16());
    lib.flags = r.U16();
    // Smallest encodings: a string is 4 bytes, a GUID 16, a type 24.
    lib.imports.resize(r.Count(24));
    for (Import& i : lib.imports) {
        i.file = r.Str();
        i.libid = r.Guid();
        i.major = r.U16();
        i.minor = r.U16();
    }
    lib.types.resize(r.Count(39));
    for (TypeDef& t : lib.types) {
        BYTE kind = r.U8();
        if (!KnownKind(kind)) return TYPE_E_CANTLOADLIBRARY;
        t.kind = static_cast<TYPEKIND>(kind);
        t.name = r.Str();
        t.guid = r.Guid();
        t.help = r.Str();
        t.flags = r.U16();
        t.impls.resize(r.Count(24));
        for (ImplType& i : t.impls) {
            i.name = r.Str();
            i.iid = r.Guid();
            i.flags = static_cast<INT>(r.U32());
        }
        t.methods.resize(r.Count(41));
        for (Method& m : t.methods) {
            m.name = r.Str();
            m.id = static_cast<DISPID>(r.U32());
            m.kind = static_cast<INVOKEKIND>(r.U8());
            m.result = r.TypeOf();
            m.help = r.Str();
            m.params.resize(r.Count(32));
            for (Param& p : m.params) {
                p.name = r.Str();
                p.type = r.TypeOf();
                p.flags = r.U16();
                p.defaultValue = r.Val();
            }
        }
        t.members.resize(r.Count(6));
        for (Member& m : t.members) {
            m.name = r.Str();
            m.value = r.Val();
        }
        if (!r.ok) return TYPE_E_CANTLOADLIBRARY;
    }
    if (!r.ok || !r.AtEnd()) return TYPE_E_CANTLOADLIBRARY;
    out = std::move(lib);
    return S_OK;
}

bool WriteLibraryFile(const Library& library, const std::string& hostPath) {
    std::vector<BYTE> bytes = Serialize(library);
    std::ofstream file(hostPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    return static_cast<bool>(file);
}

HRESULT ValueToVariant(const Value& value, VARIANT* pvar) {
    if (!pvar) return E_POINTER;
    VariantInit(pvar);
    if (auto* l = std::get_if<LONG>(&value)) {
        pvar->vt = VT_I4;
        pvar->lVal = *l;
    } else if (auto* d = std::get_if<double>(&value)) {
        pvar->vt = VT_R8;
        pvar->dblVal = *d;
    } else if (auto* b = std::get_if<bool>(&value)) {
        pvar->vt = VT_BOOL;
        pvar->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (auto* s = std::get_if<std::wstring>(&value)) {
        BSTR bstr = SysAllocStringLen(s->data(), static_cast<UINT>(s->size()));
        if (!bstr) return E_OUTOFMEMORY;
        pvar->vt = VT_BSTR;
        pvar->bstrVal = bstr;
    }
    return S_OK;
}

}  // namespace platform::typelib
