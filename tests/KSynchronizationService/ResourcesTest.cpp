// The module's resources besides the scripts and the type library: the sync-table schema
// (its exact text, line by line, under the type named "RT_RCDATA") and the project name.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "KNamespaces.h"
#include "ModuleTestSupport.h"
#include "resources/Resource.h"

namespace moduletest {
namespace {

using ResourcesTest = ModuleTest;

// Copies a resource's raw bytes, zeros included, because the length comes from SizeofResource.
// Type, name and language must all match; a resource that is not found gives an empty string.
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
    // The rest after the last CR LF is kept even when empty: "a\r\n" gives "a" and "". The
    // expected list below therefore also demands that nothing follows "</schema>".
    lines.push_back(text.substr(start));
    return lines;
}

TEST_F(ResourcesTest, SchemaIsTheSyncTableInCrLfLinesWithOneTabPerLevel) {
    const std::string text = Bytes(m_module, RESTYPE_SYNCTABLESCHEMA, MAKEINTRESOURCEW(IDR_SYNCTABLESCHEMA), 1033);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (not
    // below 0x7F).
    for (char c : text) EXPECT_TRUE(c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) << int(c);

    // The namespaces come from the constants the code uses, so a schema that drifts away from them
    // fails.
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
    // The string "rt_rcdata" and the macro RT_RCDATA are different types, one a name and the other
    // a number. The lower-case spelling works because resource names are matched without regard to
    // case.
    EXPECT_NE(FindResourceExW(m_module, L"rt_rcdata", MAKEINTRESOURCEW(4), 1033), nullptr);
    EXPECT_EQ(FindResourceExW(m_module, RT_RCDATA, MAKEINTRESOURCEW(4), 1033), nullptr);
}

TEST_F(ResourcesTest, StringTableNamesTheProject) {
    wchar_t text[64] = {};
    // LoadStringW returns the length without the terminator: 1 + 15 + 7 = 23 characters.
    EXPECT_EQ(LoadStringW(m_module, IDS_PROJNAME, text, 64), 23);
    EXPECT_STREQ(text, L"KSynchronizationService");
}

// One block of a version resource: its key, its value's bytes and its children.
struct VersionBlock {
    std::wstring key;
    std::string value;
    // 1 for text, whose value length counts 16-bit characters; otherwise the length counts bytes.
    WORD type = 0;
    std::vector<VersionBlock> children;
};

// Reads low byte first. The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended. Past the end it gives 0, which the loops in ParseBlock take as the end.
WORD WordAt(const std::string& bytes, size_t at) {
    return at + 1 < bytes.size() ? static_cast<WORD>(static_cast<unsigned char>(bytes[at]) |
                                                     (static_cast<unsigned char>(bytes[at + 1]) << 8))
                                 : 0;
}

// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
size_t Aligned(size_t at) {
    return (at + 3) & ~size_t{3};
}

// A block is three words (total length, value length, type), a zero-terminated key, the value and
// the children, with padding between them. Offsets stay absolute through the recursion, so
// alignment counts from the start of the resource. For the root, the 15-character key runs from 6
// to 36, its terminator ends at 38, the value starts at 40 and, being 52 bytes long, ends at 92.
VersionBlock ParseBlock(const std::string& bytes, size_t at) {
    VersionBlock block;
    const size_t end = at + WordAt(bytes, at);
    const WORD valueLength = WordAt(bytes, at + 2);
    block.type = WordAt(bytes, at + 4);
    size_t p = at + 6;
    for (; p < end && WordAt(bytes, p) != 0; p += 2) block.key.push_back(WordAt(bytes, p));
    p = Aligned(p + 2);
    const size_t valueBytes = block.type == 1 ? valueLength * 2u : valueLength;
    block.value = bytes.substr(p, valueBytes);
    // Each child's first word is its length and gives the step to the next one; a zero length has
    // to end the loop, since p would stop advancing.
    for (p = Aligned(p + valueBytes); p < end && WordAt(bytes, p) != 0; p = Aligned(p + WordAt(bytes, p)))
        block.children.push_back(ParseBlock(bytes, p));
    return block;
}

std::wstring TextOf(const std::string& value) {
    std::wstring text;
    for (size_t i = 0; i + 1 < value.size() && WordAt(value, i) != 0; i += 2) text.push_back(WordAt(value, i));
    return text;
}

DWORD DwordAt(const std::string& bytes, size_t at) {
    return WordAt(bytes, at) | (DWORD{WordAt(bytes, at + 2)} << 16);
}

TEST_F(ResourcesTest, VersionBlockGivesFileAndProductVersion2_5_195_0OfADll) {
    const std::string bytes = Bytes(m_module, RT_VERSION, MAKEINTRESOURCEW(1), 1033);
    // 40 bytes of header, key and padding plus the 52-byte fixed value.
    ASSERT_GE(bytes.size(), 92u);
    const VersionBlock root = ParseBlock(bytes, 0);
    EXPECT_EQ(WordAt(bytes, 0), bytes.size());
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), 52u);
    EXPECT_EQ(DwordAt(root.value, 0), 0xFEEF04BDu);
    for (size_t version : {8u, 16u}) {  // file, then product version
        // Each version is two DWORDs with the more significant number in the high word: 2.5 is (2
        // << 16) | 5, and 195.0 is 195 << 16.
        EXPECT_EQ(DwordAt(root.value, version), (2u << 16) | 5u);
        EXPECT_EQ(DwordAt(root.value, version + 4), 195u << 16);
    }
    EXPECT_EQ(DwordAt(root.value, 36), 2u) << "VFT_DLL";

    std::map<std::wstring, std::wstring> strings;
    for (const VersionBlock& info : root.children)
        if (info.key == L"StringFileInfo")
            for (const VersionBlock& table : info.children)
                for (const VersionBlock& entry : table.children) strings[entry.key] = TextOf(entry.value);
    // An absent entry reads as an empty string from the map and so fails the comparison.
    EXPECT_EQ(strings[L"FileVersion"], L"2.5.195.0");
    EXPECT_EQ(strings[L"ProductVersion"], L"2.5.195.0");
}

}  // namespace
}  // namespace moduletest
