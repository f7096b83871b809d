// The synchronization error codes and their texts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "KSynchronizationService/KSyncErrors.h"
#include "common/JException.h"
#include "common/XmlNode.h"

namespace {

// Each row ties a constant to its number and an accessor to its wording, both spelled out as
// literals, so renumbering a code or rewording a text fails here even if the header stays
// consistent with itself.
TEST(SyncErrorsTest, EveryCodeHasItsOneText) {
    struct Case {
        LONG code;
        LONG expectedCode;
        const wchar_t* (*accessor)();
        const wchar_t* text;
    };
    const Case cases[] = {
        {SYNC_ERR_TRANSFER_NOT_SYNCHRONIZABLE, 57003, ErrorText_TransferNotSynchronizable,
         L"The transfer object does not support synchronization."},
        {SYNC_ERR_ITEM_WITHOUT_GUID, 57004, ErrorText_ItemWithoutGUID,
         L"Received item did not have a GUID property specified."},
        {SYNC_ERR_ITEM_TYPE_NOT_SUPPORTED, 57005, ErrorText_ItemTypeNotSupported,
         L"Item type not supported by transfer."},
        {SYNC_ERR_VISTRANE_REQUIRED, 57006, ErrorText_VistraneRequired,
         L"KC must have Vistrane 1.x or 2.x installed."},
        {SYNC_ERR_WRONG_TRANSFER_ITEM, 57007, ErrorText_WrongTransferItem,
         L"Transfer item in Synchronize method used for incorrect transfer."},
        {SYNC_ERR_TRANSFER_NOT_INITIALIZED, 57008, ErrorText_TransferNotInitialized,
         L"Transfer object not properly initialized, properties missing."},
        {SYNC_ERR_FILE_MISSING, 57010, ErrorText_FileMissing,
         L"Item was not sent to KC because it's file was missing."},
        {SYNC_ERR_FILE_CORRUPT, 57011, ErrorText_FileCorrupt,
         L"Item was not sent to KC because it's file was corrupt."},
        {ERR_UNIMPLEMENTED, 1012, ErrorText_Unimplemented, L"Unimplemented."},
    };
    for (const Case& c : cases) {
        // Adds the row's code to any failure message inside the loop, since the assertions
        // themselves look the same for every row.
        SCOPED_TRACE(c.expectedCode);
        EXPECT_EQ(c.expectedCode, c.code);
        // This compares characters, while the check after it compares the two returned pointers.
        EXPECT_STREQ(c.text, c.accessor());
        // One text shared by every raise site, not a copy per call.
        EXPECT_EQ(c.accessor(), c.accessor());
    }
    EXPECT_EQ(51032, SYNC_ERR_FATAL_EXTERNAL);
    EXPECT_EQ(JErrorText(ERR_UNIMPLEMENTED), ErrorText_Unimplemented());
}

// The checks on the entry run against a second exception filled from the first one's XML, so they
// cover both writing and reading the chain.
TEST(SyncErrorsTest, ARaiseSiteEntryCarriesTheCodeAndItsText) {
    try {
        JTHROW(ErrorText_FileMissing(), SYNC_ERR_FILE_MISSING, L"CKSomething::Check");
    } catch (CJException& e) {
        // The extra value has to be added before ToXML is called, or the copy would not contain
        // it.
        e.AddInfo(L"File", L"/media/a.jpg");
        CJException read;
        read.FromXML(e.ToXML());
        const XmlNode* entry = read.GetLastEntry(true);
        // Stops the test here on null, because the entry is dereferenced below.
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(57010, CJException::GetErrorCode(entry));
        // Looking up a name that was not among the children yields an empty string, so a missing
        // element shows up as a text mismatch.
        std::map<std::wstring, std::wstring> elements;
        for (XmlNode* child : entry->Children()) elements[child->name] = child->value;
        EXPECT_EQ(L"Item was not sent to KC because it's file was missing.",
                  elements[L"description"]);
        EXPECT_EQ(L"/media/a.jpg", elements[L"File"]);
        EXPECT_FALSE(e.HasErrorCode(L"errorcode", SYNC_ERR_FATAL_EXTERNAL));
    }
}

}  // namespace
