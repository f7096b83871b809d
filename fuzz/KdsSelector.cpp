// The data store's selector parser: any text either fails as a syntax error or gives a
// selector whose written form ("T", "T*", "T.P") parses to the same selector.
#include "KdsText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kdatastore::Selector;
    std::wstring text = fuzz::WideOf(data, size);
    Selector selector;
    try {
        selector = kdatastore::ParseSelector(text);
    } catch (const kdatastore::Error& e) {
        fuzz::CheckSyntaxError(e);
        return 0;
    }
    FUZZ_CHECK(!selector.type.empty(), "a selector without a type");
    FUZZ_CHECK((selector.form == Selector::Form::One) == !selector.property.empty(),
               "property '%s' with form %d", fuzz::Utf8(selector.property).c_str(),
               int(selector.form));
    std::wstring written = selector.type;
    if (selector.form == Selector::Form::All) written += L"*";
    if (selector.form == Selector::Form::One) written += L"." + selector.property;
    FUZZ_CHECK(text.find(selector.type) != std::wstring::npos, "type not in the text");
    Selector again = kdatastore::ParseSelector(written);
    FUZZ_CHECK(again.type == selector.type && again.form == selector.form &&
                   again.property == selector.property,
               "'%s' reads back differently", fuzz::Utf8(written).c_str());
    return 0;
}
