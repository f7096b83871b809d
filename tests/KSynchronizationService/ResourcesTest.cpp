// The module's resources besides the scripts and the type library: the sync-table schema
// (its exact text, line by line, under the type named "RT_RCDATA") and the project name.
#include <algorithm>
#include <string>
#include <vector>

#include "KNamespaces.h"
#include "ModuleTestSupport.h"
#include "resources/Resource.h"

namespace moduletest {
namespace {

using ResourcesTest = ModuleTest;

std::string Bytes(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    HRSRC found = FindResourceExW(module, type, name, language);
    if (!found) return {};
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    return std::string(data, SizeofResource(module, found));
}

// The text split at CR LF; a line ending in anything else keeps that in its text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

TEST_F(ResourcesTest, SchemaIsTheSyncTableInCrLfLinesWithOneTabPerLevel) {
    const std::string text = Bytes(m_module, RESTYPE_SYNCTABLESCHEMA, MAKEINTRESOURCEW(IDR_SYNCTABLESCHEMA), 1033);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    for (char c : text) EXPECT_TRUE(c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) << int(c);

    const std::string metadata = platform::ToUtf8(METADATA_NS);
    const std::string sync = platform::ToUtf8(SYNC_NS);
    auto property = [](const char* name, const std::string& ns, const char* type, bool notNull) {
        return std::string("\t\t<property name=\"") + name + "\" namespace=\"" + ns + "\" type=\"" + type +
               "\"" + (notNull ? " canbenull=\"false\"" : "") + "/>";
    };
    const std::vector<std::string> expected = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
        "<schema>",
        "",
        "\t<schematype name=\"SyncTransfer\" root=\"true\">",
        property("GUID", metadata, "guid", true),
        property("TransferUID", sync, "string", true),
        property("SyncDate", sync, "date", false),
        property("AcceptedTypes", sync, "string", false),
        "\t</schematype>",
        "",
        "\t<schematype name=\"SyncItem\" root=\"true\">",
        property("GUID", metadata, "guid", true),
        property("ItemGUID", sync, "guid", true),
        property("TransferGUID", sync, "guid", true),
        property("SyncDate", sync, "date", true),
        "\t</schematype>",
        "",
        "</schema>",
    };
    EXPECT_EQ(Lines(text), expected);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
}

TEST_F(ResourcesTest, SchemaLiesUnderTheNamedTypeOnlyNotTheNumericRcdataType) {
    EXPECT_NE(FindResourceExW(m_module, L"rt_rcdata", MAKEINTRESOURCEW(4), 1033), nullptr);
    EXPECT_EQ(FindResourceExW(m_module, RT_RCDATA, MAKEINTRESOURCEW(4), 1033), nullptr);
}

TEST_F(ResourcesTest, StringTableNamesTheProject) {
    wchar_t text[64] = {};
    EXPECT_EQ(LoadStringW(m_module, IDS_PROJNAME, text, 64), 23);
    EXPECT_STREQ(text, L"KSynchronizationService");
}

}  // namespace
}  // namespace moduletest
