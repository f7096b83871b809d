// The schema: kinds, the classification of records without schema type, registration of
// schema texts (again, by other objects, after records were stored) and refusals.
#include <gtest/gtest.h>

#include "StoreTesting.h"
#include "SyncTableSchema.h"
#include "engine/Schema.h"

namespace {

using kdatastore::Record;
using kdatastore::Store;
using kdatastore::Value;
using namespace kdstest;

// Checks how a store decides which types a record belongs to, and how registering schema texts
// changes that. SetUp opens a store that knows only the built-in types; the tests register more
// through AddSchema and then ask IsOfType or Query, in several cases through a second Store on the
// same folder, to see that the change reaches it. Registration has to come before the expected new
// answer but may come after the records were stored. The last two tests need no store and use the
// XML parser and the Schema class directly.
class SchemaTest : public StoreTest {
protected:
    void SetUp() override { store = std::make_unique<Store>(Folder()); }
    std::unique_ptr<Store> store;
};

// The field is holds the answer expected when the record is tested against type.
struct TypeCase {
    Record record;
    const wchar_t* type;
    bool is;
};

TEST_F(SchemaTest, IsOfTypeHonoursKindsAndClassifiesUntypedRecordsByTheirRequiredProperties) {
    // A record without schema type takes the type whose required properties it has with a value
    // and in the right namespace, and otherwise counts as an Item. FromGUID with ToGUID makes a
    // Link and no longer an Item; FromGUID alone, an empty ToGUID or one from another namespace
    // does not. A URI is enough for File, and through it for Item. TransferUID decides nothing
    // yet, as its type is not registered here. The records are never stored, so repeated or empty
    // GUIDs do no harm.
    const TypeCase cases[] = {
        {MakeRecord(L"Album", G(1), {}), L"Item", true},
        {MakeRecord(L"Album", G(1), {}), L"Album", true},
        {MakeRecord(L"Item", G(1), {}), L"Album", false},
        {MakeRecord(L"File", G(1), {}), L"Item", true},
        {MakeRecord(L"Link", G(1), {}), L"Item", false},
        {MakeRecord(L"Link", G(1), {}), L"Link", true},
        {MakeRecord(L"Tag", G(1), {}), L"ContactContext", false},
        {MakeRecord(L"Unregistered", G(1), {}), L"Unregistered", true},
        {MakeRecord(L"Unregistered", G(1), {}), L"Item", false},
        {MakeRecord(L"Item", G(1), {}), L"NoSuchType", false},
        // without schema type
        {MakeRecord(L"", L"", {{L"FromGUID", S(G(2).c_str())}, {L"ToGUID", S(G(3).c_str())}}),
         L"Link", true},
        {MakeRecord(L"", L"", {{L"FromGUID", S(G(2).c_str())}, {L"ToGUID", S(G(3).c_str())}}),
         L"Item", false},
        {MakeRecord(L"", L"", {{L"FromGUID", S(G(2).c_str())}}), L"Link", false},
        {MakeRecord(L"", L"", {{L"FromGUID", S(G(2).c_str())}}), L"Item", true},
        {MakeRecord(L"", L"", {{L"FromGUID", S(G(2).c_str())}, {L"ToGUID", Value()}}), L"Link",
         false},
        {MakeRecord(
             L"", L"",
             {{L"FromGUID", S(G(2).c_str())}, {L"ToGUID", S(G(3).c_str()), L"urn:elsewhere"}}),
         L"Link", false},
        {MakeRecord(L"", L"", {{L"URI", S(L"/a.jpg")}}), L"File", true},
        {MakeRecord(L"", L"", {{L"URI", S(L"/a.jpg")}}), L"Item", true},
        {MakeRecord(L"", L"", {}), L"Item", true},
        {MakeRecord(L"", L"", {}), L"Album", false},
        {MakeRecord(L"", L"", {{L"TransferUID", S(L"uid"), SYNC}}), L"SyncTransfer", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store->IsOfType(c.record, c.type), c.is)
            << platform::ToUtf8(c.record.schemaType) << " as " << platform::ToUtf8(c.type);
}

TEST_F(SchemaTest, RegisteredTypesClassifyRecordsAndRegisteringAgainSucceeds) {
    Record transfer = MakeRecord(
        L"", L"",
        {{L"TransferUID", S(L"uid-1"), SYNC}, {L"AcceptedTypes", S(L"image/jpeg"), SYNC}});
    // All three properties are needed for a SyncItem; the copy below loses SyncDate and falls back
    // to Item.
    Record syncItem = MakeRecord(L"", L"",
                                 {{L"ItemGUID", S(G(1).c_str()), SYNC},
                                  {L"TransferGUID", S(G(2).c_str()), SYNC},
                                  {L"SyncDate", Value::R8(45000.25), SYNC}});
    store->AddSchema(kSyncTableSchema);
    EXPECT_NO_THROW(store->AddSchema(kSyncTableSchema));
    // Opened after the registration, this object registers the same text once more and must find
    // nothing contradictory in it.
    Store other(Folder());
    EXPECT_NO_THROW(other.AddSchema(kSyncTableSchema));

    EXPECT_TRUE(store->IsOfType(transfer, L"SyncTransfer"));
    EXPECT_FALSE(store->IsOfType(transfer, L"Item"));
    EXPECT_TRUE(store->IsOfType(syncItem, L"SyncItem"));
    EXPECT_FALSE(store->IsOfType(syncItem, L"SyncTransfer"));
    // One required property missing: no sync item, so the default type.
    Record partial = syncItem;
    partial.Remove(L"SyncDate", SYNC);
    EXPECT_FALSE(store->IsOfType(partial, L"SyncItem"));
    EXPECT_TRUE(store->IsOfType(partial, L"Item"));

    // The record has no GUID, so the one made by Add is taken from the returned record and
    // compared with what the other object finds.
    Record added = store->Add(transfer);
    auto found = other.Query(L"SyncTransfer", L"SyncTransfer.TransferUID=\"uid-1\"");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].guid, added.guid);
    EXPECT_EQ(*found[0].Find(L"AcceptedTypes", SYNC), S(L"image/jpeg"));
    // Once a registered type claims the record, it is no longer filed under the default type as
    // well.
    EXPECT_TRUE(other.Query(L"Item", L"").empty());
}

TEST_F(SchemaTest, AnObjectOpenedBeforeARegistrationSeesIt) {
    Store early(Folder());
    // Has the object answer once from the schema before the registration, so the opposite answer
    // below shows that it notices the change without being reopened.
    EXPECT_FALSE(
        early.IsOfType(MakeRecord(L"", L"", {{L"TransferUID", S(L"u"), SYNC}}), L"SyncTransfer"));
    store->AddSchema(kSyncTableSchema);
    EXPECT_TRUE(
        early.IsOfType(MakeRecord(L"", L"", {{L"TransferUID", S(L"u"), SYNC}}), L"SyncTransfer"));
    early.Add(MakeRecord(L"", G(1), {{L"TransferUID", S(L"u"), SYNC}}));
    EXPECT_EQ(store->Query(L"SyncTransfer", L"SyncTransfer.TransferUID = \"u\"").size(), 1u);
}

TEST_F(SchemaTest, RecordsStoredBeforeTheirTypeWasRegisteredAreFiledUnderIt) {
    // No known type claims the record yet, so it is filed as an Item; the registration below has
    // to move it.
    store->Add(MakeRecord(L"", G(1), {{L"TransferUID", S(L"early"), SYNC}}));
    EXPECT_EQ(store->Query(L"Item", L"").size(), 1u);
    store->AddSchema(kSyncTableSchema);
    EXPECT_TRUE(store->Query(L"Item", L"").empty());
    // A fresh object asks here, so the new filing must be in the store itself and not only in the
    // memory of the object that registered the type.
    EXPECT_EQ(Store(Folder()).Query(L"SyncTransfer", L"SyncTransfer.TransferUID=\"early\"").size(),
              1u);
}

TEST_F(SchemaTest, RegistersKindsOfKnownTypesAndMergesRepeatedTypes) {
    // Photo is based on File, which is a kind of Item, so a photo is all three. The second element
    // names the existing Item again: its Rating is added to the properties Item already has,
    // instead of replacing them.
    store->AddSchema(
        L"<schema>"
        L"<schematype name='Photo' root='false' base='File'>"
        L"<property name='Width' namespace='urn:photo' type='int'/>"
        L"</schematype>"
        L"<schematype name='Item' root='true'>"
        L"<property name='Rating' namespace='urn:photo' type='int'/>"
        L"</schematype>"
        L"</schema>");
    Record photo = MakeRecord(
        L"Photo", G(1),
        {{L"Width", Value::I4(640), L"urn:photo"}, {L"Rating", Value::I4(5), L"urn:photo"}});
    EXPECT_TRUE(store->IsOfType(photo, L"File"));
    EXPECT_TRUE(store->IsOfType(photo, L"Item"));
    store->Add(photo);
    // The stored number 640 is found by the quoted text "640". The selector names File while the
    // prefix names Photo, so the two may refer to different levels of the same line of kinds.
    EXPECT_EQ(store->Query(L"File", L"Photo.Width = \"640\"").size(), 1u);
    EXPECT_EQ(store->Query(L"Item", L"Item.Rating = \"5\" AND Item.Title ISNULL").size(), 1u);
    // Item's own properties stay.
    EXPECT_EQ(store->Query(L"Photo", L"Item.ItemType ISNULL").size(), 1u);
}

// The field says holds a part of the message. Positions in it count characters from 0: the text
// "<schema>" fills 0 to 7, so the element after it is reported at position 8.
struct BadSchema {
    const wchar_t* xml;
    HRESULT code;
    const wchar_t* says;
};

TEST_F(SchemaTest, RefusesMalformedOrContradictorySchemasAndKeepsTheOldOne) {
    // KDS_E_SYNTAX stands for text that cannot be read or lacks a needed attribute. KDS_E_SCHEMA
    // stands for readable text that contradicts the registered types or itself, such as A based on
    // B while B is based on A.
    const BadSchema cases[] = {
        {L"", KDS_E_SYNTAX, L"expected the root element at position 0"},
        {L"<schema>", KDS_E_SYNTAX, L"not closed"},
        {L"<schema></schemas>", KDS_E_SYNTAX, L"end tag does not match"},
        {L"<types/>", KDS_E_SYNTAX, L"not \"schema\""},
        {L"<schema><schematype root='true'/></schema>", KDS_E_SYNTAX,
         L"no \"name\" attribute at position 8"},
        {L"<schema><schematype name='A'><property namespace='n'/></schematype></schema>",
         KDS_E_SYNTAX, L"no \"name\""},
        {L"<schema><schematype name='A'><property name='p'/></schematype></schema>", KDS_E_SYNTAX,
         L"no \"namespace\""},
        {L"<schema><schematype name='A'><property name='p' namespace='n' canbenull='maybe'/>"
         L"</schematype></schema>",
         KDS_E_SYNTAX, L"neither"},
        {L"<schema><schematype name=A/></schema>", KDS_E_SYNTAX, L"expected a quoted value"},
        {L"<schema><schematype name='A' name='B'/></schema>", KDS_E_SYNTAX, L"given twice"},
        {L"<schema><schematype name='A&bogus;'/></schema>", KDS_E_SYNTAX, L"unknown entity"},
        {L"<schema/><schema/>", KDS_E_SYNTAX, L"text after the root element"},
        {L"<!DOCTYPE schema><schema/>", KDS_E_SYNTAX,
         L"declarations are not supported at position 0"},
        {L"<schema><schematype name='Album' root='true'/></schema>", KDS_E_SCHEMA,
         L"\"Album\" is already registered as a kind of \"Item\""},
        {L"<schema><schematype name='Album' root='false' base='Link'/></schema>", KDS_E_SCHEMA,
         L"already registered"},
        {L"<schema><schematype name='A' root='false' base='Nowhere'/></schema>", KDS_E_SCHEMA,
         L"not registered"},
        {L"<schema><schematype name='A' root='false' base='B'/><schematype name='B' root='false' "
         L"base='A'/></schema>",
         KDS_E_SCHEMA, L"cycle"},
        {L"<schema><schematype name='A' root='true' base='Item'/></schema>", KDS_E_SCHEMA,
         L"root type and names a base"},
    };
    for (const auto& c : cases) {
        std::wstring message;
        EXPECT_EQ(FailureOf([&] { store->AddSchema(c.xml); }, &message), c.code)
            << platform::ToUtf8(c.xml);
        EXPECT_NE(message.find(c.says), std::wstring::npos)
            << platform::ToUtf8(c.xml) << " -> " << platform::ToUtf8(message);
    }
    // Two rows tried to turn Album into a root type or a kind of Link; it must still be a kind of
    // Item after both refusals.
    EXPECT_TRUE(store->IsOfType(MakeRecord(L"Album", L"", {}), L"Item"));
    EXPECT_FALSE(store->IsOfType(MakeRecord(L"A", L"", {}), L"Item"));
    // A valid text is still accepted after the whole series of refusals.
    EXPECT_NO_THROW(store->AddSchema(kSyncTableSchema));
}

TEST(SchemaXml, ReadsEntitiesCommentsAndBothQuoteKinds) {
    // The name mixes named entities with character references: &#x41; is hexadecimal for A and
    // &#66; is decimal for B, which gives A&BAB followed by the two angle brackets and both
    // quotes. The unknown element is skipped together with its content, so the property inside it
    // does not join the type and only p is counted.
    auto types = kdatastore::ParseSchemaXml(
        L"<?xml version=\"1.0\"?>\r\n<!-- c -->\n<schema>\n\t<!-- inside -->"
        L"<schematype name=\"A&amp;B&#x41;&#66;&lt;&gt;&quot;&apos;\" root='true'>"
        L"<property name='p' namespace=\"urn:a\" canbenull=\"false\" type='string'></property>"
        L"<unknown><property name='ignored' namespace='n'/></unknown>"
        L"</schematype ></schema>");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].name, L"A&BAB<>\"'");
    ASSERT_EQ(types[0].properties.size(), 1u);
    EXPECT_EQ(types[0].properties[0].ns, L"urn:a");
    EXPECT_FALSE(types[0].properties[0].canBeNull);
    EXPECT_EQ(types[0].properties[0].type, L"string");
}

TEST(CoreSchema, DeclaresThePlatformTypes) {
    // Starts without any types, so whatever is found below comes from the core text alone.
    kdatastore::Schema schema;
    schema.Add(kdatastore::ParseSchemaXml(kdatastore::CoreSchemaXml()));
    for (const wchar_t* kind :
         {L"File", L"Album", L"Tag", L"ContactContext", L"CalendarContext", L"LocationContext"})
        EXPECT_TRUE(schema.IsKindOf(kind, L"Item")) << platform::ToUtf8(kind);
    ASSERT_TRUE(schema.Find(L"Link"));
    // An empty base makes Link a root type beside Item, which is why a query for items does not
    // return links.
    EXPECT_TRUE(schema.Find(L"Link")->base.empty());
    for (const wchar_t* name : {L"GUID", L"FromGUID", L"ToGUID", L"Relation"}) {
        const auto* property = schema.Resolve(L"Link", name);
        ASSERT_TRUE(property) << platform::ToUtf8(name);
        EXPECT_EQ(property->ns, MD);
    }
    // Classification rests on this difference: a record without schema type needs FromGUID to
    // count as a link, but may do without Relation.
    EXPECT_FALSE(schema.Resolve(L"Link", L"FromGUID")->canBeNull);
    EXPECT_TRUE(schema.Resolve(L"Link", L"Relation")->canBeNull);
}

}  // namespace
