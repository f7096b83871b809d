// The sync subset as the transfer receives it: a run against a transfer that accepts
// JPEG images, with an empty sync table, sends exactly the subset, in its order; item
// errors arrive as ItemErrorTransfer events. Then the comparison with the sync table.
#include <fstream>

#include "SyncServiceTestSupport.h"

namespace synctest {
namespace {

// Each test runs the service against one scripted transfer and compares by short names instead of
// GUIDs: the builders file every item under a name, and Names turns the expected names back into
// GUIDs. The members are public because the case lambdas reach them through a SyncSubsetTest
// reference, where protected access from the test's derived class would be refused.
class SyncSubsetTest : public InitializedServiceTest {
protected:
    void SetUp() override {
        InitializedServiceTest::SetUp();
        transfer = NewScriptedTransfer(Caps({2}));
        transfer->acceptedTypes = {kJpeg};
        // Every Send is answered with a completed event from inside the call. The tests wait for
        // the service's own Completed, and this is what lets a run come to its end.
        transfer->onSend = [](CScriptedTransfer& self, const SendCall&) {
            self.RaiseType(TRANSFER_EVENT_TYPE_COMPLETED);
        };
        // The record comes from the same transfer that the runs use, so it can serve both as an
        // input item and as the key for SetItemSyncState.
        ASSERT_EQ(S_OK, sync->GetTransferItem(transfer, &record));
    }

public:
    // A stored item of the type, under a name of the test's.
    IKItem* Item(const std::wstring& name, const wchar_t* type = kJpeg, DATE date = kBase) {
        // The map owns the item and the caller gets a bare pointer. It stays valid until the name
        // is used again or the map is cleared.
        return named[name] = Store(store, PCItem(type, date));
    }
    // The target is given as text and not as an item, so a link can point to a GUID that no stored
    // item has.
    IKItem* Link(const std::wstring& name, IKItem* from, const std::wstring& toGUID) {
        CComPtr<IKItem> link = NewItem();
        link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK));
        Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS, CComVariant(GuidOf(from).c_str()));
        Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(toGUID.c_str()));
        return named[name] = Store(store, link);
    }
    // A File item, not stored.
    IKItem* File(const std::wstring& name, const std::wstring& uri, bool bMissingFlag) {
        // Starts as a JPEG item and then changes its schema type, so the type is accepted and the
        // file checks decide the outcome. As it is not stored, the service sees it only through
        // the enumeration it is handed.
        CComPtr<IKItem> file = PCItem();
        file->put_SchemaType(CComBSTR(SCHEMA_TYPE_FILE));
        Put(file, METADATA_PROPERTY_URI, METADATA_NS, CComVariant(uri.c_str()));
        if (bMissingFlag)
            Put(file, DATASTORE_NOSTORE_PROPERTY_FILEMISSING, DATASTORE_NOSTORE_NS, CComVariant(true));
        return named[name] = file;
    }
    std::vector<std::wstring> Names(const std::vector<std::wstring>& names) {
        std::vector<std::wstring> guids;
        // An unknown name throws instead of adding an empty entry, so a misspelt name in a case
        // table shows at once.
        for (const std::wstring& n : names) guids.push_back(Canon(GuidOf(named.at(n))));
        return guids;
    }
    // The one Send of the run.
    std::vector<std::wstring> Run(IKEnum* input, LONG flags = 0) {
        // The sends are read as soon as Synchronize returns, so this counts on Send having been
        // made by then. A Send is expected even when the subset is empty; the first case below,
        // with a null enumeration, depends on that.
        EXPECT_EQ(S_OK, sync->Synchronize(transfer, input, I4(flags)));
        std::vector<SendCall> sends = transfer->Sends();
        EXPECT_FALSE(sends.empty());
        // The transfer collects the sends of all runs in a test, so the last one belongs to this
        // run.
        return sends.empty() ? std::vector<std::wstring>() : sends.back().guids;
    }

    CComPtr<CScriptedTransfer> transfer;
    CComPtr<IKItem> record;
    std::map<std::wstring, CComPtr<IKItem>> named;
};

// One row of the table test. Both expected lists are compared in order, so a row fixes the
// sequence of items and errors as well as their presence.
struct SubsetCase {
    const char* name;
    // Builds the store's items and returns the names given to Synchronize in order
    // (an empty list with bNull: a null enumeration).
    std::function<std::vector<std::wstring>(SyncSubsetTest&)> build;
    std::vector<std::wstring> sent;
    // (item name, error code) of the ItemErrorTransfer events.
    std::vector<std::pair<std::wstring, LONG>> errors;
    bool bNull = false;
};

// All cases share one service, store and transfer, so whatever accumulates has to be measured from
// where the case began. Items of earlier cases stay in the store, but each case builds new ones
// and passes only those.
TEST_F(SyncSubsetTest, TheTransferIsSentEachItemOnceWithWhatItReachesAndErrorsForWhatItCannotTake) {
    const std::wstring junk = platform::FromUtf8(ScratchDir() + "/junk.jpg");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // case uses it. The other path is only named and never created.
    std::ofstream(ScratchDir() + "/junk.jpg") << "this is no image";
    const std::wstring absent = platform::FromUtf8(ScratchDir() + "/absent.jpg");

    std::vector<SubsetCase> cases = {
        {"null enumeration", [](SyncSubsetTest&) { return std::vector<std::wstring>{}; }, {}, {}, true},
        {"empty enumeration", [](SyncSubsetTest&) { return std::vector<std::wstring>{}; }, {}, {}},
        {"an item given twice is taken once, at its first place",
         [](SyncSubsetTest& t) {
             t.Item(L"A");
             t.Item(L"B");
             return std::vector<std::wstring>{L"A", L"B", L"A"};
         },
         {L"A", L"B"},
         {}},
        {"a link enters after its target and after what the target reaches",
         [](SyncSubsetTest& t) {
             // The chain is A to B through L1 and B to C through L2. A is taken first; L1 waits
             // for B, and L2 waits for C. So C is followed by L2, and L1 comes last: A, B, C, L2,
             // L1.
             t.Item(L"C");
             IKItem* b = t.Item(L"B");
             IKItem* a = t.Item(L"A");
             t.Link(L"L1", a, GuidOf(b));
             t.Link(L"L2", b, GuidOf(t.named[L"C"]));
             return std::vector<std::wstring>{L"A"};
         },
         {L"A", L"B", L"C", L"L2", L"L1"},
         {}},
        {"an item reached twice through links is taken once",
         [](SyncSubsetTest& t) {
             // C comes in behind A, through LAC. When B's link is followed, C is already in the
             // subset, so only LBC is added after B.
             IKItem* c = t.Item(L"C");
             t.Link(L"LAC", t.Item(L"A"), GuidOf(c));
             t.Link(L"LBC", t.Item(L"B"), GuidOf(c));
             return std::vector<std::wstring>{L"A", L"B"};
         },
         {L"A", L"C", L"LAC", L"B", L"LBC"},
         {}},
        {"a link to an unaccepted target is left out, the target reported",
         [](SyncSubsetTest& t) {
             // Only the target gets an error event. The link is dropped without one of its own, so
             // a single error is expected for the two items left out.
             IKItem* p = t.Item(L"P", kPng);
             t.Link(L"L", t.Item(L"A"), GuidOf(p));
             return std::vector<std::wstring>{L"A"};
         },
         {L"A"},
         {{L"P", SYNC_ERR_ITEM_TYPE_NOT_SUPPORTED}}},
        {"a link to a missing target is left out silently",
         [](SyncSubsetTest& t) {
             t.Link(L"L", t.Item(L"A"), L"{6c1d3a3e-0000-4000-8000-00000000abcd}");
             return std::vector<std::wstring>{L"A"};
         },
         {L"A"},
         {}},
        {"an item of an unaccepted type is reported",
         [](SyncSubsetTest& t) {
             t.Item(L"P", kPng);
             t.Item(L"A");
             return std::vector<std::wstring>{L"P", L"A"};
         },
         {L"A"},
         {{L"P", SYNC_ERR_ITEM_TYPE_NOT_SUPPORTED}}},
        {"a file marked missing is reported without asking a plug-in",
         [junk](SyncSubsetTest& t) {
             // The file does exist on disk, so the missing error can only come from the flag. The
             // same path without the flag is reported corrupt two cases further on.
             t.File(L"F", junk, true);
             return std::vector<std::wstring>{L"F"};
         },
         {},
         {{L"F", SYNC_ERR_FILE_MISSING}}},
        {"a file that the plug-in cannot find is reported missing",
         [absent](SyncSubsetTest& t) {
             t.File(L"F", absent, false);
             return std::vector<std::wstring>{L"F"};
         },
         {},
         {{L"F", SYNC_ERR_FILE_MISSING}}},
        {"a file that the plug-in finds corrupt is reported corrupt",
         [junk](SyncSubsetTest& t) {
             t.File(L"F", junk, false);
             return std::vector<std::wstring>{L"F"};
         },
         {},
         {{L"F", SYNC_ERR_FILE_CORRUPT}}},
        {"a file without a URI is taken unchecked",
         [](SyncSubsetTest& t) {
             // The missing flag is set here as well, and the file is still expected to be sent
             // without an error.
             t.File(L"F", L"", true);
             return std::vector<std::wstring>{L"F"};
         },
         {L"F"},
         {}},
        {"the bound transfer's own record stands for the items linked to it",
         [](SyncSubsetTest& t) {
             // The record is given as input but is not itself sent, and neither are the links that
             // start from it. Only the targets A and B go out, in the order in which the links
             // were made.
             t.named[L"R"] = t.record;
             t.Link(L"L1", t.record, GuidOf(t.Item(L"A")));
             t.Link(L"L2", t.record, GuidOf(t.Item(L"B")));
             return std::vector<std::wstring>{L"R"};
         },
         {L"A", L"B"},
         {}},
    };
    for (SubsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the names keeps the search for an error's item within this case. The store
        // itself is not emptied.
        named.clear();
        // The sink keeps the events of every case, so the counts before the run mark where this
        // case's events start.
        size_t eventsBefore = EventsOf(sink, EKSyncEventType_ItemErrorTransfer).size();
        size_t runs = CountOf(sink, EKSyncEventType_Completed);
        std::vector<std::wstring> input = c.build(*this);
        CComPtr<IKEnum> piInput;
        // A null pointer and an enumeration without elements are separate inputs, and only bNull
        // selects the first.
        if (!c.bNull) {
            piInput = NewEnum();
            for (const std::wstring& n : input) CKServiceCalls::Append(piInput, named.at(n), MissingArg());
        }
        EXPECT_EQ(Names(c.sent), Run(piInput));
        // Item errors are raised while the subset is built, before the run starts; the
        // run's Completed comes after them.
        ASSERT_TRUE(WaitForSyncCount(sink, EKSyncEventType_Completed, runs + 1));
        std::vector<CComPtr<IKItem>> errors = EventsOf(sink, EKSyncEventType_ItemErrorTransfer);
        std::vector<std::pair<std::wstring, LONG>> seen;
        for (size_t i = eventsBefore; i < errors.size(); ++i) {
            CJException e = ErrorOf(errors[i]);
            std::wstring who;
            // When no name fits, the text stays empty and the comparison fails, which exposes an
            // error raised for an unexpected item.
            for (auto& [n, item] : named)
                if (Canon(GuidOf(item)) == Canon(GuidOf(ItemOf(errors[i])))) who = n;
            seen.emplace_back(who, LastCode(e));
        }
        EXPECT_EQ(c.errors, seen);
    }
}

// The two items fail for different reasons, and their errors are expected in input order: the PNG
// type first, then the file marked missing. The count is asserted before indexing, as a shorter
// list would be read past its end.
TEST_F(SyncSubsetTest, ItemErrorsCarryTheirContext) {
    IKItem* p = Item(L"P", kPng);
    const std::wstring absent = platform::FromUtf8(ScratchDir() + "/none.jpg");
    IKItem* f = File(L"F", absent, true);
    Run(NewEnum({p, f}));
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_Completed));
    std::vector<CComPtr<IKItem>> errors = EventsOf(sink, EKSyncEventType_ItemErrorTransfer);
    ASSERT_EQ(2u, errors.size());
    CJException typeError = ErrorOf(errors[0]);
    EXPECT_EQ(L"Item type not supported by transfer.", EntryText(typeError, 0, L"description"));
    EXPECT_EQ(std::wstring(kPng), EntryText(typeError, 0, L"ItemType"));
    EXPECT_EQ(L"CKSynchronizationService::AddSendItem", EntryText(typeError, 0, L"sourcefunction"));
    CJException fileError = ErrorOf(errors[1]);
    EXPECT_EQ(L"Item was not sent to KC because it's file was missing.",
              EntryText(fileError, 0, L"description"));
    EXPECT_EQ(absent, EntryText(fileError, 0, L"File"));
}

TEST_F(SyncSubsetTest, ARecordOfAnotherTransferFailsTheRunBeforeItStarts) {
    // The fixture's transfer has the UID "uid-1". The second value differs from it only in case
    // and must be refused too, so UIDs are compared with regard to case.
    for (const wchar_t* uid : {L"uid-2", L"UID-1"}) {
        SCOPED_TRACE(uid);
        CComPtr<CScriptedTransfer> other = NewScriptedTransfer(0, uid);
        CComPtr<IKItem> foreign;
        ASSERT_EQ(S_OK, sync->GetTransferItem(other, &foreign));
        // Comparing the number of sends before and after shows that the run failed before anything
        // reached the transfer.
        size_t sends = transfer->Sends().size();
        EXPECT_EQ(E_EXCEPTION_XML, sync->Synchronize(transfer, NewEnum({foreign}), MissingArg()));
        CJException e = LastError();
        EXPECT_TRUE(HasCode(e, SYNC_ERR_WRONG_TRANSFER_ITEM));
        EXPECT_EQ(L"Transfer item in Synchronize method used for incorrect transfer.",
                  EntryText(e, 0, L"description"));
        EXPECT_EQ(sends, transfer->Sends().size());
    }
}

// The first run binds the transfer with its own types. The subset made afterwards takes P as well
// as A, and the last run must refuse P again, so the wider choice may not stay behind in the bound
// state.
TEST_F(SyncSubsetTest, ChoosingAllTypesForOneSubsetLeavesTheTransfersTypesForTheNextRun) {
    IKItem* p = Item(L"P", kPng);
    IKItem* a = Item(L"A");
    EXPECT_TRUE(Run(NewEnum({a})) == Names({L"A"}));
    CComPtr<IKEnum> subset;
    ASSERT_EQ(S_OK, sync->CreateSyncSubset(record, NewEnum({p, a}), MissingArg(), &subset));
    EXPECT_EQ(Names({L"P", L"A"}), GuidsOf(subset));
    // The same transfer again: it is not bound anew, and still does not take PNG images.
    std::vector<std::wstring> sent = Run(NewEnum({p}));
    // A is not offered in this run either, yet no deletion is expected for it after the earlier
    // send.
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(WaitForSyncType(sink, EKSyncEventType_ItemErrorTransfer));
}

// The last synchronization is always kBase and only the item's date moves. Two seconds later is
// sent; half a second later, the same moment and two seconds earlier are not.
TEST_F(SyncSubsetTest, AnItemIsSentUnlessItIsNotAtLeastOneSecondNewerThanItsLastSynchronization) {
    struct Case {
        DATE delta;
        bool bSent;
    };
    for (const Case& c : {Case{2 * kSecond, true}, Case{kSecond / 2, false}, Case{0, false},
                          Case{-2 * kSecond, false}}) {
        // Dates count in days, so dividing by kSecond shows the case in seconds, such as 0.5.
        SCOPED_TRACE(c.delta / kSecond);
        IKItem* a = Item(L"A", kJpeg, kBase + c.delta);
        // Each round makes a new item under the same name, and this call gives it a last
        // synchronization date before the run compares the two.
        ASSERT_EQ(S_OK, sync->SetItemSyncState(record, a, kBase, MissingArg()));
        std::vector<std::wstring> sent = Run(NewEnum({a}));
        // The earlier cases' items are synchronized and no longer offered: their
        // deletions follow the items to send.
        std::erase_if(sent, [](const std::wstring& g) { return g[0] == L'-'; });
        EXPECT_EQ(c.bSent ? Names({L"A"}) : std::vector<std::wstring>{}, sent);
    }
}

// The item exists only as a synchronization state and is never offered. Flags 0 sends its
// deletion, preserving sends nothing, and asking raises a query event instead. With both flags set
// the query is still expected, so asking takes precedence over preserving.
TEST_F(SyncSubsetTest, ASynchronizedItemThePCNoLongerOffersIsDeletedAskedForOrPreserved) {
    struct Case {
        LONG flags;
        bool bDeleted;
        bool bAsked;
    };
    for (const Case& c : {Case{0, true, false},
                          Case{EKSynchronizeFlags_PreserveRemoteItems, false, false},
                          Case{EKSynchronizeFlags_UseSetRemoteItemDelete, false, true},
                          Case{EKSynchronizeFlags_UseSetRemoteItemDelete |
                                   EKSynchronizeFlags_PreserveRemoteItems,
                               false, true}}) {
        SCOPED_TRACE(c.flags);
        CComPtr<IKItem> gone = PCItem();  // synchronized once, deleted on the PC since
        ASSERT_EQ(S_OK, sync->SetItemSyncState(record, gone, kBase, MissingArg()));
        size_t asked = CountOf(sink, EKSyncEventType_QueryRemoteItemDelete);
        size_t runs = CountOf(sink, EKSyncEventType_Completed);
        // The input is empty, so anything sent can only come from the comparison with the sync
        // table.
        std::vector<std::wstring> sent = Run(NewEnum(), c.flags);
        EXPECT_EQ(c.bDeleted ? std::vector<std::wstring>{L"-" + Canon(GuidOf(gone))}
                             : std::vector<std::wstring>{},
                  sent);
        // Waiting for Completed comes before the events are counted; otherwise the check that no
        // query was raised could pass merely because the event had not arrived yet.
        ASSERT_TRUE(WaitForSyncCount(sink, EKSyncEventType_Completed, runs + 1));
        if (c.bAsked) {
            std::vector<CComPtr<IKItem>> queries = EventsOf(sink, EKSyncEventType_QueryRemoteItemDelete);
            ASSERT_EQ(asked + 1, queries.size());
            EXPECT_EQ(Canon(GuidOf(gone)), Canon(GuidOf(ItemOf(queries.back()))));
        } else {
            EXPECT_EQ(asked, CountOf(sink, EKSyncEventType_QueryRemoteItemDelete));
        }
        // The next case expects exactly one deletion or query, for its own item, so this one must
        // no longer count as synchronized by then.
        ASSERT_EQ(S_OK, sync->SetItemSyncState(record, gone, kBase, CComVariant(true)));
    }
}

}  // namespace
}  // namespace synctest
