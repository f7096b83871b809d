// The error chain's FromXML, as a chain arrives from another component in a COM
// error's description: any text reads without a crash; the chain read and written again
// equals what was written (it does not grow from hop to hop); a hop that adds an entry
// adds exactly one; and the readable texts and codes of any chain can be asked for.
#include <string>

#include "FuzzSupport.h"
#include "common/JException.h"

namespace {

std::size_t Entries(const CJException& chain) {
    return chain.Root().FindChildren(L"errorentry").size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring text = fuzz::WideOf(data, size);
    CJException chain;
    chain.FromXML(text);
    (void)chain.GetHRESULT();
    (void)chain.GetFullText();
    (void)chain.ToString(0);
    (void)chain.GetLastEntry(false);
    (void)chain.HasErrorCode(L"errorcode", 1005);

    std::wstring written = chain.ToXML();
    CJException read;
    read.FromXML(written);
    std::wstring again = read.ToXML();
    FUZZ_CHECK(again == written, "a chain read and written again changes:\n%s\n----\n%s",
               fuzz::Utf8(written).c_str(), fuzz::Utf8(again).c_str());
    FUZZ_CHECK(read.GetHRESULT() == chain.GetHRESULT(), "the HRESULT changes on the way");

    // A copy (as a rethrow makes) keeps the entries; an assigned chain keeps everything.
    CJException copy(read);
    FUZZ_CHECK(Entries(copy) == Entries(read) && copy.GetFullText() == read.GetFullText() &&
                   copy.GetHRESULT() == read.GetHRESULT(),
               "a copy of the chain has other entries");
    CJException assigned;
    assigned = read;
    FUZZ_CHECK(assigned.ToXML() == written, "an assigned chain differs");

    read.AddEntry(L"Stacktrace.", ERR_STACKTRACE, L".\\Hop.cpp", 12, L"CHop::Call");
    CJException next;
    next.FromXML(read.ToXML());
    FUZZ_CHECK(Entries(next) == Entries(chain) + 1, "one hop: %zu entries became %zu",
               Entries(chain), Entries(next));
    FUZZ_CHECK(next.ToXML() == read.ToXML(), "the chain changes on the next hop");
    return 0;
}
