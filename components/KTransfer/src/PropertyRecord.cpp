// Conversion between item properties and the device's byte form of them. Strings keep
// their wide characters byte for byte (no UTF-8 round trip, which would lose a lone
// surrogate), reals their IEEE bytes, integers their decimal text.
#include "PropertyRecord.h"

#include <algorithm>
#include <cstring>

#include "ItemAccess.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

// Copies memory as it lies, so the stored form depends on the byte order and type sizes of the
// machine that wrote it.
void AppendRaw(std::string& out, const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
}

// The form is a 32-bit count of characters, not bytes, followed by the characters without a
// terminator. With a 4-byte wchar_t, "ab" takes 4 + 2 * 4 = 12 bytes. The count lets strings stand
// one after another in an array and lets them contain null characters.
void AppendWide(std::string& out, const wchar_t* s, size_t n) {
    uint32_t length = static_cast<uint32_t>(n);
    AppendRaw(out, &length, sizeof length);
    AppendRaw(out, s, n * sizeof(wchar_t));
}

// Reads what AppendWide wrote at *pos; fails on a short or damaged form.
std::wstring ReadWide(const std::string& in, size_t& pos) {
    // Needs pos to be no greater than the size of the input, since the subtractions are unsigned.
    // On success pos is left just behind the string, where the next one starts.
    uint32_t length = 0;
    if (in.size() - pos < sizeof length) Fail(E_UNEXPECTED, L"A stored string is damaged.");
    std::memcpy(&length, in.data() + pos, sizeof length);
    pos += sizeof length;
    // Dividing the bytes that remain, instead of multiplying the stored length, keeps a huge
    // damaged length from wrapping round. It also runs before the string is allocated. With 10
    // bytes left and 4-byte characters, 10 / 4 = 2, so a length of 3 is refused.
    if ((in.size() - pos) / sizeof(wchar_t) < length)
        Fail(E_UNEXPECTED, L"A stored string is damaged.");
    std::wstring s(length, L'\0');
    std::memcpy(s.data(), in.data() + pos, length * sizeof(wchar_t));
    pos += length * sizeof(wchar_t);
    return s;
}

[[noreturn]] void Unstorable() {
    Fail(DISP_E_TYPEMISMATCH, L"The device cannot store a property of this type.");
}

// Writes the lower bound and then the elements, with no count: the end of the data marks the end
// of the array. A VT_I4 array with lower bound 1 holding 7 and 9 takes 4 + 4 + 4 = 12 bytes. An
// empty array has an upper bound one below the lower, so the loop does not run and only the bound
// is stored.
std::string EncodeArray(SAFEARRAY* psa, VARTYPE element) {
    if (psa == nullptr || SafeArrayGetDim(psa) != 1) Unstorable();
    LONG lower = 0, upper = -1;
    Check(SafeArrayGetLBound(psa, 1, &lower), L"An array property could not be read.");
    Check(SafeArrayGetUBound(psa, 1, &upper), L"An array property could not be read.");
    std::string out;
    AppendRaw(out, &lower, sizeof lower);
    for (LONG i = lower; i <= upper; ++i) {
        if (element == VT_BSTR) {
            BSTR s = nullptr;
            Check(SafeArrayGetElement(psa, &i, &s), L"An array property could not be read.");
            // A null string is stored like an empty one, with length zero, so the two compare
            // equal and the difference is not kept.
            AppendWide(out, s ? s : L"", s ? SysStringLen(s) : 0);
            // SafeArrayGetElement hands out a copy of the string, which has to be freed here.
            SysFreeString(s);
        } else {
            LONG n = 0;
            Check(SafeArrayGetElement(psa, &i, &n), L"An array property could not be read.");
            AppendRaw(out, &n, sizeof n);
        }
    }
    return out;
}

// The counterpart of EncodeArray; the caller owns the array it returns. All bytes are parsed into
// vectors first, both to learn the count and so that damaged data fails before there is an array
// to destroy. For the 12 bytes of a two-number array, pos goes 4, 8, 12 and count is 2.
SAFEARRAY* DecodeArray(const std::string& in, VARTYPE element) {
    LONG lower = 0;
    if (in.size() < sizeof lower) Fail(E_UNEXPECTED, L"A stored array is damaged.");
    std::memcpy(&lower, in.data(), sizeof lower);
    size_t pos = sizeof lower;
    std::vector<std::wstring> strings;
    std::vector<LONG> numbers;
    while (pos < in.size()) {
        if (element == VT_BSTR) {
            strings.push_back(ReadWide(in, pos));
        } else {
            LONG n = 0;
            if (in.size() - pos < sizeof n) Fail(E_UNEXPECTED, L"A stored array is damaged.");
            std::memcpy(&n, in.data() + pos, sizeof n);
            pos += sizeof n;
            numbers.push_back(n);
        }
    }
    ULONG count = static_cast<ULONG>(element == VT_BSTR ? strings.size() : numbers.size());
    SAFEARRAY* psa = SafeArrayCreateVector(element, lower, count);
    if (psa == nullptr) Fail(E_OUTOFMEMORY, L"No array could be made.");
    for (ULONG k = 0; k < count; ++k) {
        LONG index = lower + static_cast<LONG>(k);
        HRESULT hr;
        if (element == VT_BSTR) {
            BSTR s = SysAllocStringLen(strings[k].data(), static_cast<UINT>(strings[k].size()));
            // For strings the BSTR itself is passed, for numbers a pointer to the value. The array
            // stores its own copy of the string, so the local one is freed whether or not the call
            // succeeded.
            hr = SafeArrayPutElement(psa, &index, s);
            SysFreeString(s);
        } else {
            hr = SafeArrayPutElement(psa, &index, &numbers[k]);
        }
        if (FAILED(hr)) {
            // Nothing owns the raw array yet, so it must be destroyed before Fail throws.
            SafeArrayDestroy(psa);
            Fail(hr, L"No array could be made.");
        }
    }
    return psa;
}

}  // namespace

// Stores the type next to the bytes, so a VT_I2 of 5 and a VT_I4 of 5 are different records
// although both hold "5". References are refused because VT_BYREF is part of vt and no case
// matches it.
PropertyRecord EncodeProperty(std::wstring name, std::wstring ns, const VARIANT& value) {
    // The initializers follow the field order of the struct, namespace before name, which is the
    // reverse of the parameters. Both are wstrings, so a swap would compile unnoticed.
    PropertyRecord record{std::move(ns), std::move(name), value.vt, {}};
    switch (value.vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_I1:
            // The char is promoted to int, so this writes its number and not the character.
            record.data = std::to_string(value.cVal);
            break;
        case VT_I2:
            record.data = std::to_string(value.iVal);
            break;
        case VT_I4:
            record.data = std::to_string(value.lVal);
            break;
        case VT_INT:
            record.data = std::to_string(value.intVal);
            break;
        case VT_I8:
            record.data = std::to_string(value.llVal);
            break;
        case VT_UI1:
            record.data = std::to_string(value.bVal);
            break;
        case VT_UI2:
            record.data = std::to_string(value.uiVal);
            break;
        case VT_UI4:
            record.data = std::to_string(value.ulVal);
            break;
        case VT_UINT:
            record.data = std::to_string(value.uintVal);
            break;
        case VT_UI8:
            record.data = std::to_string(value.ullVal);
            break;
        case VT_BOOL:
            // Any nonzero value becomes '1', so booleans that are true in different ways compare
            // equal, and they read back as VARIANT_TRUE.
            record.data.assign(1, value.boolVal ? '1' : '0');
            break;
        case VT_ERROR:
            record.data = std::to_string(value.scode);
            break;
        case VT_CY:
            // The integer behind a currency value is the amount times 10,000, so 1.5 is stored as
            // "15000" and nothing is rounded.
            record.data = std::to_string(value.cyVal.int64);
            break;
        case VT_R4:
            // Raw bytes keep reals exact, and comparison is by bits: 0.0 and -0.0 are different
            // records.
            AppendRaw(record.data, &value.fltVal, sizeof value.fltVal);
            break;
        case VT_R8:
            AppendRaw(record.data, &value.dblVal, sizeof value.dblVal);
            break;
        case VT_DATE:
            AppendRaw(record.data, &value.date, sizeof value.date);
            break;
        case VT_BSTR:
            AppendWide(record.data, value.bstrVal ? value.bstrVal : L"",
                       value.bstrVal ? SysStringLen(value.bstrVal) : 0);
            break;
        case VT_ARRAY | VT_BSTR:
        case VT_ARRAY | VT_I4:
            record.data = EncodeArray(value.parray, static_cast<VARTYPE>(value.vt & ~VT_ARRAY));
            break;
        default:
            Unstorable();
    }
    return record;
}

// The target must already be an initialized VARIANT, because VariantClear frees whatever it holds.
// The new value is built in a local and handed over at the end, so when decoding throws, the
// target has been cleared and not half filled.
void DecodeValue(const PropertyRecord& record, VARIANT* pValue) {
    VariantClear(pValue);
    const std::string& d = record.data;
    // Empty data counts as zero in both integer readers.
    auto integer = [&] { return std::stoll(d.empty() ? std::string("0") : d); };
    auto unsignedInteger = [&] { return std::stoull(d.empty() ? std::string("0") : d); };
    auto raw = [&](void* p, size_t n) {
        // The size must match exactly; a VT_R8 needs all 8 bytes, and longer data is refused as
        // well as shorter.
        if (d.size() != n) Fail(E_UNEXPECTED, L"A stored value is damaged.");
        std::memcpy(p, d.data(), n);
    };
    VARIANT v;
    VariantInit(&v);
    v.vt = record.vt;
    switch (record.vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_I1:
            // The narrowing casts here and below lose nothing for records made by EncodeProperty,
            // whose text came from a value of the same type.
            v.cVal = static_cast<char>(integer());
            break;
        case VT_I2:
            v.iVal = static_cast<SHORT>(integer());
            break;
        case VT_I4:
            v.lVal = static_cast<LONG>(integer());
            break;
        case VT_INT:
            v.intVal = static_cast<INT>(integer());
            break;
        case VT_I8:
            v.llVal = integer();
            break;
        case VT_UI1:
            v.bVal = static_cast<BYTE>(unsignedInteger());
            break;
        case VT_UI2:
            v.uiVal = static_cast<USHORT>(unsignedInteger());
            break;
        case VT_UI4:
            v.ulVal = static_cast<ULONG>(unsignedInteger());
            break;
        case VT_UINT:
            v.uintVal = static_cast<UINT>(unsignedInteger());
            break;
        case VT_UI8:
            v.ullVal = unsignedInteger();
            break;
        case VT_BOOL:
            v.boolVal = d == "1" ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_ERROR:
            v.scode = static_cast<SCODE>(integer());
            break;
        case VT_CY:
            v.cyVal.int64 = integer();
            break;
        case VT_R4:
            raw(&v.fltVal, sizeof v.fltVal);
            break;
        case VT_R8:
            raw(&v.dblVal, sizeof v.dblVal);
            break;
        case VT_DATE:
            raw(&v.date, sizeof v.date);
            break;
        case VT_BSTR: {
            size_t pos = 0;
            std::wstring s = ReadWide(d, pos);
            v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
            if (v.bstrVal == nullptr) Fail(E_OUTOFMEMORY, L"No string could be made.");
            break;
        }
        case VT_ARRAY | VT_BSTR:
        case VT_ARRAY | VT_I4:
            v.parray = DecodeArray(d, static_cast<VARTYPE>(record.vt & ~VT_ARRAY));
            break;
        default:
            Fail(E_UNEXPECTED, L"A stored value has an unknown type.");
    }
    *pValue = v;
}

// One property that cannot be stored makes EncodeProperty throw and fails the whole read, so a
// caller does not get a partial list.
std::vector<PropertyRecord> ReadProperties(IKItem* piItem) {
    CheckPointer(piItem, L"No item.");
    CComPtr<IKProperties> properties;
    Check(piItem->get_Properties(&properties), L"The item's properties could not be read.");
    CheckPointer(properties.p, L"The item has no property collection.");
    CComPtr<IUnknown> unknown;
    Check(properties->get__NewEnum(&unknown), L"The item's properties could not be listed.");
    CComPtr<IEnumVARIANT> walker;
    CheckPointer(unknown.p, L"The item's properties could not be listed.");
    Check(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&walker)),
          L"The item's properties could not be listed.");
    std::vector<PropertyRecord> records;
    for (;;) {
        // Declared inside the loop so that each pass starts with an empty VARIANT and releases the
        // previous element.
        CComVariant element;
        ULONG fetched = 0;
        HRESULT hr = walker->Next(1, &element, &fetched);
        Check(hr, L"The item's properties could not be listed.");
        // The end of the list is reported as S_FALSE, which is a success code, so it is tested
        // apart from failures.
        if (hr != S_OK || fetched == 0) break;
        CComPtr<IKProperty> property;
        if ((element.vt == VT_UNKNOWN || element.vt == VT_DISPATCH) && element.punkVal)
            element.punkVal->QueryInterface(IID_IKProperty, reinterpret_cast<void**>(&property));
        CheckPointer(property.p, L"A property of the item could not be read.");
        CComBSTR name, ns;
        CComVariant value;
        Check(property->get_Name(&name), L"A property name could not be read.");
        Check(property->get_Namespace(&ns), L"A property namespace could not be read.");
        Check(property->get_Value(&value), L"A property value could not be read.");
        records.push_back(
            EncodeProperty(name.m_str ? name.m_str : L"", ns.m_str ? ns.m_str : L"", value));
    }
    // Sorting removes the enumeration's own order, so two items with the same properties give
    // equal vectors. The namespace decides first: ("a", "z") comes before ("b", "a").
    std::sort(records.begin(), records.end(), [](const PropertyRecord& a, const PropertyRecord& b) {
        return a.ns != b.ns ? a.ns < b.ns : a.name < b.name;
    });
    return records;
}

// Sets only what the records name: other properties already on the item stay, and a caller wanting
// an exact copy must start from an item without extras. If a record fails, those written before it
// remain.
void WriteProperties(IKItem* piItem, const std::vector<PropertyRecord>& records) {
    for (const PropertyRecord& record : records) {
        CComVariant value;
        DecodeValue(record, &value);
        PutProperty(piItem, record.name.c_str(), record.ns.c_str(), value);
    }
}

}  // namespace ktransfer
