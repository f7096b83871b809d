// The schema reader: any text either fails as a syntax or schema error or gives types
// that, written out again, read back the same. Registering them into a schema that
// holds the core types either succeeds, and every type then is a kind of itself and
// resolves each property it declares, or fails as a schema error and changes nothing.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "engine/Schema.h"
#include "engine/StoreError.h"

namespace {

using kdatastore::PropertyDef;
using kdatastore::TypeDef;

// Each character is looked at once, so the ampersands of the entities written here are not escaped
// a second time: a"b&c becomes "a&quot;b&amp;c", outer quotes included. Characters other than
// these three go out as they are.
std::wstring Quoted(const std::wstring& value) {
    std::wstring out = L"\"";
    for (wchar_t c : value) {
        if (c == L'&')
            out += L"&amp;";
        else if (c == L'<')
            out += L"&lt;";
        else if (c == L'"')
            out += L"&quot;";
        else
            out += c;
    }
    return out + L"\"";
}

// The result must carry every field that Same compares, or the round trip would report a
// difference that the reader did not make.
std::wstring Write(const std::vector<TypeDef>& types) {
    std::wstring out = L"<schema>";
    for (const TypeDef& type : types) {
        out += L"<schematype name=" + Quoted(type.name);
        // An empty base stands for a root type, which is written without a base attribute; reading
        // it back has to give the empty base again.
        out += type.base.empty() ? L" root=\"true\"" : L" root=\"false\" base=" + Quoted(type.base);
        out += L">";
        for (const PropertyDef& p : type.properties)
            out += L"<property name=" + Quoted(p.name) + L" namespace=" + Quoted(p.ns) +
                   L" type=" + Quoted(p.type) + L" canbenull=" +
                   (p.canBeNull ? L"\"true\"" : L"\"false\"") + L"/>";
        out += L"</schematype>";
    }
    return out + L"</schema>";
}

// Order counts: types and properties are compared position by position, so the same types in
// another order are not the same.
bool Same(const std::vector<TypeDef>& a, const std::vector<TypeDef>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The property counts are compared here so that the loop below can index both lists with
        // one j.
        if (a[i].name != b[i].name || a[i].base != b[i].base ||
            a[i].properties.size() != b[i].properties.size())
            return false;
        for (std::size_t j = 0; j < a[i].properties.size(); ++j) {
            const PropertyDef &p = a[i].properties[j], &q = b[i].properties[j];
            if (p.name != q.name || p.ns != q.ns || p.type != q.type || p.canBeNull != q.canBeNull)
                return false;
        }
    }
    return true;
}

// What a schema says of the names: known or not, and with how many declared properties.
std::vector<std::size_t> Snapshot(const kdatastore::Schema& schema, const std::vector<TypeDef>& types) {
    std::vector<std::size_t> out;
    // The added 1 keeps a known type without properties apart from an unknown name: unknown gives
    // 0, known with none gives 1, known with three gives 4.
    for (const TypeDef& type : types)
        out.push_back(schema.Find(type.name) ? 1 + schema.Declared(type.name).size() : 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring text = fuzz::WideOf(data, size);
    std::vector<TypeDef> types;
    try {
        // Text that does not parse is an accepted outcome, provided the error carries one of the
        // two codes below.
        types = kdatastore::ParseSchemaXml(text);
    } catch (const kdatastore::Error& e) {
        FUZZ_CHECK(e.Code() == KDS_E_SYNTAX || e.Code() == KDS_E_SCHEMA, "code 0x%08X: %s",
                   unsigned(e.Code()), e.what());
        return 0;
    }
    for (const TypeDef& type : types) FUZZ_CHECK(!type.name.empty(), "a type without a name");
    std::wstring written = Write(types);
    try {
        FUZZ_CHECK(Same(kdatastore::ParseSchemaXml(written), types), "'%s' reads back otherwise",
                   fuzz::Utf8(written).c_str());
    } catch (const kdatastore::Error& e) {
        // Text written from types that were just accepted has to parse, so an error of any code is
        // a finding here.
        FUZZ_CHECK(false, "'%s' does not read back: %s", fuzz::Utf8(written).c_str(), e.what());
    }

    kdatastore::Schema schema;
    // The core types go in before the snapshot and outside the try, so that an error in adding
    // them is not taken for a refusal of the input's types.
    schema.Add(kdatastore::ParseSchemaXml(kdatastore::CoreSchemaXml()));
    // Taken before Add, since an input may reuse a name that the core types already hold; its
    // entry is then not 0 even before the call.
    std::vector<std::size_t> before = Snapshot(schema, types);
    try {
        schema.Add(types);
    } catch (const kdatastore::Error& e) {
        FUZZ_CHECK(e.Code() == KDS_E_SCHEMA, "code 0x%08X: %s", unsigned(e.Code()), e.what());
        // Both snapshots walk the same list of names, so equal vectors mean that each name is as
        // known, with as many declared properties, as before.
        FUZZ_CHECK(Snapshot(schema, types) == before, "a refused schema changed the schema");
        return 0;
    }
    for (const TypeDef& type : types) {
        FUZZ_CHECK(schema.Find(type.name) && schema.IsKindOf(type.name, type.name),
                   "type %s lost", fuzz::Utf8(type.name).c_str());
        auto kinds = schema.KindsOf(type.name);
        FUZZ_CHECK(!kinds.empty() && kinds.front() == type.name, "KindsOf(%s) does not start with it",
                   fuzz::Utf8(type.name).c_str());
        // The listed kind is the first argument and the type asked about the second: KindsOf gives
        // the types that count as this one, not the ones it derives from.
        for (const std::wstring& kind : kinds)
            FUZZ_CHECK(schema.IsKindOf(kind, type.name), "%s listed as a kind of %s but is not",
                       fuzz::Utf8(kind).c_str(), fuzz::Utf8(type.name).c_str());
        for (const PropertyDef& p : type.properties)
            FUZZ_CHECK(schema.Resolve(type.name, p.name) != nullptr, "%s.%s does not resolve",
                       fuzz::Utf8(type.name).c_str(), fuzz::Utf8(p.name).c_str());
    }
    return 0;
}
