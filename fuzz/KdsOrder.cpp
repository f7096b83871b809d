// The data store's order parser: any text either fails as a syntax error or gives an
// order whose written form parses to the same order.
#include "KdsText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring text = fuzz::WideOf(data, size);
    std::optional<kdatastore::Order> order;
    try {
        order = kdatastore::ParseOrder(text);
    } catch (const kdatastore::Error& e) {
        fuzz::CheckSyntaxError(e);
        return 0;
    }
    if (!order) {
        FUZZ_CHECK(text.find_first_not_of(L" \t\r\n\f\v") == std::wstring::npos,
                   "text that is not blank gave no order");
        return 0;
    }
    fuzz::CheckRefPosition(order->ref, text);
    std::wstring written = fuzz::OrderText(*order);
    std::optional<kdatastore::Order> again = kdatastore::ParseOrder(written);
    FUZZ_CHECK(again && fuzz::SameRef(again->ref, order->ref) &&
                   again->descending == order->descending,
               "'%s' reads back differently", fuzz::Utf8(written).c_str());
    return 0;
}
