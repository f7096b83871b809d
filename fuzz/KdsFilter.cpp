// The data store's filter parser: any text either fails as a syntax error or gives a
// tree within the parser's limits whose written form (Describe, and the order) parses
// to the same tree; every reference points at its text.
#include <cstddef>

#include "KDataStoreFilterEscape.h"
#include "KdsText.h"

namespace {

using kdatastore::FilterNode;

bool SameTree(const FilterNode& a, const FilterNode& b) {
    if (a.kind != b.kind || a.children.size() != b.children.size()) return false;
    if (a.kind == FilterNode::Kind::Compare)
        return fuzz::SameRef(a.ref, b.ref) && a.op == b.op && a.value == b.value &&
               a.pattern == b.pattern;
    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (!SameTree(a.children[i], b.children[i])) return false;
    return true;
}

struct Shape {
    std::size_t comparisons = 0;
    int depth = 0;  // AND and OR nodes on the longest path: the parentheses Describe writes
};

Shape Walk(const FilterNode& node, std::wstring_view text) {
    if (node.kind == FilterNode::Kind::Compare) {
        fuzz::CheckRefPosition(node.ref, text);
        FUZZ_CHECK(node.children.empty(), "a comparison with children");
        FUZZ_CHECK(node.op != kdatastore::CompareOp::IsNull || node.value.empty(),
                   "ISNULL with a value");
        if (node.op == kdatastore::CompareOp::Like) {
            // The pattern is the value with the escapes that keep "%", "_" and "\" literal.
            std::wstring unescaped;
            for (std::size_t i = 0; i < node.pattern.size(); ++i) {
                if (node.pattern[i] == KDATASTORE_FILTER_ESCAPE && i + 1 < node.pattern.size()) ++i;
                unescaped += node.pattern[i];
            }
            FUZZ_CHECK(unescaped == node.value, "LIKE pattern '%s' for value '%s'",
                       fuzz::Utf8(node.pattern).c_str(), fuzz::Utf8(node.value).c_str());
            FUZZ_CHECK(fuzz::Utf8(node.pattern).size() <= kdatastore::kMaxLikeBytes,
                       "a LIKE pattern of %zu bytes", fuzz::Utf8(node.pattern).size());
        } else {
            FUZZ_CHECK(node.pattern.empty(), "a pattern outside LIKE");
        }
        return {1, 0};
    }
    FUZZ_CHECK(node.children.size() >= 2, "AND or OR with %zu children", node.children.size());
    Shape shape;
    for (const FilterNode& child : node.children) {
        // An AND right under an AND (or OR under OR) came from parentheses: fine.
        Shape inner = Walk(child, text);
        shape.comparisons += inner.comparisons;
        if (inner.depth > shape.depth) shape.depth = inner.depth;
    }
    ++shape.depth;
    return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring text = fuzz::WideOf(data, size);
    kdatastore::Filter filter;
    try {
        filter = kdatastore::ParseFilter(text);
    } catch (const kdatastore::Error& e) {
        fuzz::CheckSyntaxError(e);
        return 0;
    }
    std::wstring written;
    Shape shape;
    if (filter.condition) {
        shape = Walk(*filter.condition, text);
        FUZZ_CHECK(shape.comparisons <= kdatastore::kMaxComparisons, "%zu comparisons",
                   shape.comparisons);
        written = kdatastore::Describe(*filter.condition);
    }
    if (filter.order) {
        fuzz::CheckRefPosition(filter.order->ref, text);
        written += (written.empty() ? L"" : L" ") + fuzz::OrderText(*filter.order);
    }
    // Describe puts every AND and OR in parentheses, one level more than the text needed
    // at the top: a tree at the nesting limit may not read back.
    if (shape.depth > kdatastore::kMaxNesting) return 0;
    kdatastore::Filter again;
    try {
        again = kdatastore::ParseFilter(written);
    } catch (const kdatastore::Error& e) {
        FUZZ_CHECK(false, "'%s' does not read back: %s", fuzz::Utf8(written).c_str(), e.what());
    }
    FUZZ_CHECK(again.condition.has_value() == filter.condition.has_value() &&
                   (!filter.condition || SameTree(*again.condition, *filter.condition)),
               "'%s' reads back as another condition", fuzz::Utf8(written).c_str());
    FUZZ_CHECK(again.order.has_value() == filter.order.has_value() &&
                   (!filter.order || (fuzz::SameRef(again.order->ref, filter.order->ref) &&
                                      again.order->descending == filter.order->descending)),
               "'%s' reads back with another order", fuzz::Utf8(written).c_str());
    return 0;
}
