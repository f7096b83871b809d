// A whole query on a small store: "selector\nfilter\norder" (the filter and the order
// may be missing). A query fails only as the caller's error (syntax, unknown name),
// never as a storage failure; what a filter gives is a subset of what its selector
// gives, in the same order; and the filter written back by Describe gives the same
// records in the same order.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "KdsText.h"
#include "engine/Store.h"
#include "engine/Value.h"

namespace {

using kdatastore::Record;
using kdatastore::Value;

constexpr const wchar_t* MD = L"http://software.quarrin.example/Zel";
constexpr const wchar_t* SYNC = L"http://www.quarrin.example/Ke2e/ns/sync";

std::wstring Guid(int n) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{00000000-0000-4000-8000-%012d}", n);
    return text;
}

Record Make(std::wstring type, int n) {
    Record r;
    r.schemaType = std::move(type);
    r.guid = Guid(n);
    return r;
}

kdatastore::Store& TheStore() {
    static kdatastore::Store* store = [] {
        auto* s = new kdatastore::Store(platform::FromUtf8(fuzz::UsePrivatePlatformFolder() + "/store"));
        s->AddSchema(
            L"<schema><schematype name=\"SyncItem\" root=\"true\">"
            L"<property name=\"GUID\" namespace=\"http://software.quarrin.example/Zel\" type=\"guid\" canbenull=\"false\"/>"
            L"<property name=\"ItemGUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" type=\"guid\" canbenull=\"false\"/>"
            L"<property name=\"SyncDate\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" type=\"date\"/>"
            L"</schematype></schema>");
        Record song = Make(L"Item", 1);
        song.Set(L"Title", MD, Value::String(L"Blue 100% \"live\" \\ mix"));
        song.Set(L"ItemType", MD, Value::String(L"audio/mpeg"));
        song.Set(L"URI", MD, Value::String(L"/music/blue.mp3"));
        s->Add(song);
        Record photo = Make(L"File", 2);
        photo.Set(L"Title", MD, Value::String(L"Ünïcødé_%"));
        photo.Set(L"URI", MD, Value::String(L"/photos/a.jpg"));
        photo.Set(L"LastModifiedDate", MD, Value::Date(45000.5));
        s->Add(photo);
        Record album = Make(L"Album", 3);
        album.Set(L"Title", MD, Value::String(L"Holidays"));
        album.Set(L"Number", MD, Value::I4(-7));
        album.Set(L"Names", MD, Value::Strings({L"a", L"b,c"}));
        album.Set(L"Counts", MD, Value::I4s({1, 2, 3}));
        s->Add(album);
        Record link = Make(L"Link", 4);
        link.Set(L"FromGUID", MD, Value::String(Guid(3)));
        link.Set(L"ToGUID", MD, Value::String(Guid(2)));
        link.Set(L"Relation", MD, Value::String(L"transcoded"));
        s->Add(link);
        Record plain = Make(L"Link", 5);
        plain.Set(L"FromGUID", MD, Value::String(Guid(3)));
        plain.Set(L"ToGUID", MD, Value::String(Guid(1)));
        s->Add(plain);
        Record sync = Make(L"SyncItem", 6);
        sync.Set(L"ItemGUID", SYNC, Value::String(Guid(1)));
        sync.Set(L"SyncDate", SYNC, Value::Date(45001.25));
        sync.Set(L"Flag", SYNC, Value::Bool(true));
        sync.Set(L"Big", SYNC, Value::UI8(18446744073709551615ull));
        s->Add(sync);
        return s;
    }();
    return *store;
}

std::vector<std::wstring> Guids(const std::vector<Record>& records) {
    std::vector<std::wstring> out;
    for (const Record& r : records) out.push_back(r.guid);
    return out;
}

// The records, or the failure's code; a failure must be the caller's error.
HRESULT Run(std::wstring_view selector, std::wstring_view filter, std::wstring_view order,
            std::vector<Record>& out) {
    try {
        out = TheStore().Query(selector, filter, order);
        return S_OK;
    } catch (const kdatastore::Error& e) {
        FUZZ_CHECK(e.Code() == KDS_E_SYNTAX || e.Code() == KDS_E_UNKNOWNNAME,
                   "query '%s' | '%s' | '%s' failed with 0x%08X: %s", fuzz::Utf8(selector).c_str(),
                   fuzz::Utf8(filter).c_str(), fuzz::Utf8(order).c_str(), unsigned(e.Code()),
                   e.what());
        return e.Code();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring text = fuzz::WideOf(data, size);
    std::wstring_view rest(text);
    auto line = [&rest] {
        std::size_t end = rest.find(L'\n');
        std::wstring_view part = rest.substr(0, end);
        rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
        return part;
    };
    std::wstring_view selector = line(), filter = line(), order = rest;

    std::vector<Record> found;
    if (FAILED(Run(selector, filter, order, found))) return 0;

    kdatastore::Selector parsed = kdatastore::ParseSelector(selector);
    // "T.P" gives P alone; the GUID, which is never stored as a property, comes as the
    // record's GUID only.
    if (parsed.form == kdatastore::Selector::Form::One)
        for (const Record& r : found)
            FUZZ_CHECK(parsed.property == L"GUID"
                           ? r.Properties().empty()
                           : r.Properties().size() == 1 && !r.Properties()[0].value.IsEmpty() &&
                                 r.Properties()[0].name == parsed.property,
                       "'%s' gave a record without just its property", fuzz::Utf8(selector).c_str());

    // The query parsed, so its filter does; the selector alone runs in the same order.
    kdatastore::Filter tree = kdatastore::ParseFilter(filter);
    std::wstring sameOrder = tree.order ? fuzz::OrderText(*tree.order) : std::wstring(order);
    std::vector<Record> all;
    FUZZ_CHECK(SUCCEEDED(Run(selector, L"", sameOrder, all)), "the selector alone fails");
    std::vector<std::wstring> foundGuids = Guids(found), allGuids = Guids(all);
    // A subsequence: filtering keeps the selector's order.
    auto at = allGuids.begin();
    for (const std::wstring& guid : foundGuids) {
        at = std::find(at, allGuids.end(), guid);
        FUZZ_CHECK(at != allGuids.end(), "the filter gave %s, which the selector does not",
                   fuzz::Utf8(guid).c_str());
        ++at;
    }

    if (!tree.condition) return 0;
    std::wstring written = kdatastore::Describe(*tree.condition);
    if (tree.order) written += L" " + fuzz::OrderText(*tree.order);
    std::vector<Record> again;
    if (FAILED(Run(selector, written, order, again))) return 0;  // nesting at the limit
    FUZZ_CHECK(Guids(again) == foundGuids, "'%s' and its written form '%s' give other records",
               fuzz::Utf8(filter).c_str(), fuzz::Utf8(written).c_str());
    return 0;
}
