// Names that the system and every outside component must spell alike: the namespace
// URIs that item properties live in, the property names within them, the schema types
// of the data store, the item types (MIME types) and link relations that are told
// apart by value. Everything here is a constant wide string; include it anywhere.
//
// A property constant is its area, _PROPERTY_ and the property name in capitals; a
// schema type constant is SCHEMA_TYPE_ and the type name in capitals. Namespaces of
// the synchronization platform lie on the maker's host under /Ke2e/ns/, the core item
// metadata on the maker's software host.
#pragma once

// ---- Namespaces ------------------------------------------------------------------------

// Core item metadata: identity, type, dates, titles, files and link ends.
inline constexpr wchar_t METADATA_NS[] = L"http://software.quarrin.example/Zel";
// The sync table's records.
inline constexpr wchar_t SYNC_NS[] = L"http://www.quarrin.example/Ke2e/ns/sync";
// Events raised by the synchronization engines.
inline constexpr wchar_t SYNC_EVENT_NS[] = L"http://www.quarrin.example/Ke2e/ns/sync#event";
// Events raised by a transfer.
inline constexpr wchar_t TRANSFER_EVENT_NS[] = L"http://www.quarrin.example/Ke2e/ns/transfer#event";
// A transfer's configuration item, and the query item given to the transfer factory.
inline constexpr wchar_t TRANSFER_CONFIG_NS[] =
    L"http://www.quarrin.example/Ke2e/ns/transfer#config";
// Per-item instructions to a transfer (what to delete on the device, and how).
inline constexpr wchar_t TRANSFER_ITEM_NS[] = L"http://www.quarrin.example/Ke2e/ns/transfer#item";
// Exchange control between an engine and a transfer (the start of sending).
inline constexpr wchar_t TRANSFER_SYNCML_NS[] =
    L"http://www.quarrin.example/Ke2e/ns/transfer#syncml";
// Marks of the transcoding server on the copies it makes.
inline constexpr wchar_t TRANSCODE_NS[] = L"http://www.quarrin.example/Ke2e/ns/transcode";
// A client sync's configuration item.
inline constexpr wchar_t CLIENTSYNC_CONFIG_NS[] =
    L"http://www.quarrin.example/Ke2e/ns/clientsync#config";
// Events raised by client syncs.
inline constexpr wchar_t CLIENTSYNC_EVENT_NS[] =
    L"http://www.quarrin.example/Ke2e/ns/clientsync#event";
// Events raised by the single-click sync.
inline constexpr wchar_t SINGLECLICKSYNC_EVENT_NS[] =
    L"http://www.quarrin.example/Ke2e/ns/singleclicksync#event";
// Properties that the data store carries on its items but never persists.
inline constexpr wchar_t DATASTORE_NOSTORE_NS[] =
    L"http://www.quarrin.example/Ke2e/ns/datastore#nostore";

// ---- METADATA_NS -----------------------------------------------------------------------

// The same value as IKItem::GUID.
inline constexpr wchar_t METADATA_PROPERTY_GUID[] = L"GUID";
// A MIME-style item type, e.g. MIMETYPE_TAG or "image/jpeg".
inline constexpr wchar_t METADATA_PROPERTY_ITEMTYPE[] = L"ItemType";
// An OLE date (UTC).
inline constexpr wchar_t METADATA_PROPERTY_LASTMODIFIEDDATE[] = L"LastModifiedDate";
inline constexpr wchar_t METADATA_PROPERTY_TITLE[] = L"Title";
// Where the item's file content is.
inline constexpr wchar_t METADATA_PROPERTY_URI[] = L"URI";
// Of a link: the item it leaves, the item it points to, and the kind of link.
inline constexpr wchar_t METADATA_PROPERTY_FROMGUID[] = L"FromGUID";
inline constexpr wchar_t METADATA_PROPERTY_TOGUID[] = L"ToGUID";
inline constexpr wchar_t METADATA_PROPERTY_RELATION[] = L"Relation";
// Of context items: a contact's number and a calendar entry's type (names after the rule).
inline constexpr wchar_t METADATA_PROPERTY_NUMBER[] = L"Number";
inline constexpr wchar_t METADATA_PROPERTY_CALENDARTYPE[] = L"CalendarType";

// ---- Schema types ----------------------------------------------------------------------

inline constexpr wchar_t SCHEMA_TYPE_ITEM[] = L"Item";
inline constexpr wchar_t SCHEMA_TYPE_FILE[] = L"File";
inline constexpr wchar_t SCHEMA_TYPE_ALBUM[] = L"Album";
inline constexpr wchar_t SCHEMA_TYPE_TAG[] = L"Tag";
inline constexpr wchar_t SCHEMA_TYPE_CONTACTCONTEXT[] = L"ContactContext";
inline constexpr wchar_t SCHEMA_TYPE_LINK[] = L"Link";
// The sync table: one record per transfer, one per (transfer, item).
inline constexpr wchar_t SCHEMA_TYPE_SYNCTRANSFER[] = L"SyncTransfer";
inline constexpr wchar_t SCHEMA_TYPE_SYNCITEM[] = L"SyncItem";

// ---- Item types and link relations -----------------------------------------------------

inline constexpr wchar_t MIMETYPE_ALBUM[] = L"application/vnd.quarrin.zel.album";
inline constexpr wchar_t MIMETYPE_TAG[] = L"application/vnd.quarrin.zel.tag";
inline constexpr wchar_t MIMETYPE_LOCATIONTAG[] =
    L"application/vnd.quarrin.quarrinphotos.locationtag";
inline constexpr wchar_t MIMETYPE_CONTACTCONTEXT[] = L"application/vnd.quarrin.zel.contactcontext";
inline constexpr wchar_t MIMETYPE_CALENDARCONTEXT[] =
    L"application/vnd.quarrin.zel.calendarcontext";
inline constexpr wchar_t MIMETYPE_LOCATIONCONTEXT[] =
    L"application/vnd.quarrin.zel.locationcontext";

// Album to item.
inline constexpr wchar_t LINK_RELATION_RELATED[] = L"related";
// Source item to its transcoded copy; never followed when an item's links are collected.
inline constexpr wchar_t LINK_RELATION_TRANSCODED[] = L"transcoded";
// Transcoded copy to its source item, in the transcoding results store.
inline constexpr wchar_t LINK_RELATION_ORIGINAL[] = L"original";

// ---- SYNC_EVENT_NS ---------------------------------------------------------------------

// An EKSyncEventType value (VT_I4 or VT_INT).
inline constexpr wchar_t SYNC_EVENT_PROPERTY_TYPE[] = L"Type";
// Progress, VT_I8.
inline constexpr wchar_t SYNC_EVENT_PROPERTY_DONE[] = L"Done";
inline constexpr wchar_t SYNC_EVENT_PROPERTY_TOTAL[] = L"Total";
// The error chain as XML text.
inline constexpr wchar_t SYNC_EVENT_PROPERTY_ERRORXML[] = L"ErrorXML";
// The item concerned, as an object.
inline constexpr wchar_t SYNC_EVENT_PROPERTY_ITEM[] = L"Item";

// ---- SYNC_NS: the sync table (the records' "GUID" lies in METADATA_NS) -----------------

inline constexpr wchar_t SYNCTRANSFER_PROPERTY_GUID[] = L"GUID";
inline constexpr wchar_t SYNCTRANSFER_PROPERTY_TRANSFERUID[] = L"TransferUID";
inline constexpr wchar_t SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES[] = L"AcceptedTypes";
// Named after the rule.
inline constexpr wchar_t SYNCTRANSFER_PROPERTY_SYNCDATE[] = L"SyncDate";
inline constexpr wchar_t SYNCITEM_PROPERTY_GUID[] = L"GUID";
inline constexpr wchar_t SYNCITEM_PROPERTY_TRANSFERGUID[] = L"TransferGUID";
inline constexpr wchar_t SYNCITEM_PROPERTY_ITEMGUID[] = L"ItemGUID";
inline constexpr wchar_t SYNCITEM_PROPERTY_SYNCDATE[] = L"SyncDate";

// ---- CLIENTSYNC_CONFIG_NS and CLIENTSYNC_EVENT_NS --------------------------------------

inline constexpr wchar_t CLIENTSYNC_CONFIG_PROPERTY_CLSID[] = L"CLSID";
inline constexpr wchar_t CLIENTSYNC_CONFIG_PROPERTY_NAME[] = L"Name";
// An EKClientSyncSupportState value.
inline constexpr wchar_t CLIENTSYNC_CONFIG_PROPERTY_SUPPORT[] = L"Support";
inline constexpr wchar_t CLIENTSYNC_CONFIG_PROPERTY_VERSION[] = L"Version";
inline constexpr wchar_t CLIENTSYNC_CONFIG_PROPERTY_HWND[] = L"HWND";
inline constexpr wchar_t CLIENTSYNC_CONFIG_PROPERTY_MIMETYPES[] = L"MimeTypes";

inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_TYPE[] = L"Type";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_DONE[] = L"Done";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_TOTAL[] = L"Total";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_ERRORXML[] = L"ErrorXML";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_MIMETYPE[] = L"MimeType";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_TITLE[] = L"Title";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_DIRECTION[] = L"Direction";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_STATUS[] = L"Status";
inline constexpr wchar_t CLIENTSYNC_EVENT_PROPERTY_DATASTOREGUID[] = L"DataStoreGUID";

// ---- SINGLECLICKSYNC_EVENT_NS ----------------------------------------------------------

inline constexpr wchar_t SINGLECLICKSYNC_EVENT_PROPERTY_TYPE[] = L"Type";
inline constexpr wchar_t SINGLECLICKSYNC_EVENT_PROPERTY_DONE[] = L"Done";
inline constexpr wchar_t SINGLECLICKSYNC_EVENT_PROPERTY_TOTAL[] = L"Total";
inline constexpr wchar_t SINGLECLICKSYNC_EVENT_PROPERTY_DONECLIENT[] = L"DoneClient";
inline constexpr wchar_t SINGLECLICKSYNC_EVENT_PROPERTY_TOTALCLIENT[] = L"TotalClient";
inline constexpr wchar_t SINGLECLICKSYNC_EVENT_PROPERTY_ERRORXML[] = L"ErrorXML";
inline constexpr wchar_t SINGLECLICKSYNC_EVENT_PROPERTY_CLIENT[] = L"Client";

// ---- TRANSFER_CONFIG_NS ----------------------------------------------------------------

// The transfer's identity, the key of its sync-table record.
inline constexpr wchar_t TRANSFER_CONFIG_PROPERTY_UID[] = L"UID";
inline constexpr wchar_t TRANSFER_CONFIG_PROPERTY_PRODUCTCODE[] = L"ProductCode";
// "vistrane" for a transfer served by that application on the device.
inline constexpr wchar_t TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE[] = L"TransferType";
inline constexpr wchar_t TRANSFER_CONFIG_PROPERTY_ACCEPTEDTYPES[] = L"AcceptedTypes";
// Written by the engine: the identity of the PC-side data store it synchronizes.
inline constexpr wchar_t TRANSFER_CONFIG_PROPERTY_CLIENTID[] = L"ClientID";
// Of the factory's query item: which device, and which transfer enumerator.
inline constexpr wchar_t TRANSFER_CONFIG_PROPERTY_SERIALNUMBER[] = L"SerialNumber";
inline constexpr wchar_t TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID[] = L"TransferEnumCLSID";

// ---- TRANSFER_EVENT_NS -----------------------------------------------------------------

// A transfer event type (KTransferLib.h), any integer VARIANT.
inline constexpr wchar_t TRANSFER_EVENT_PROPERTY_EVENTTYPE[] = L"EventType";
inline constexpr wchar_t TRANSFER_EVENT_PROPERTY_DONE[] = L"Done";
inline constexpr wchar_t TRANSFER_EVENT_PROPERTY_TOTAL[] = L"Total";
inline constexpr wchar_t TRANSFER_EVENT_PROPERTY_ERRORXML[] = L"ErrorXML";
inline constexpr wchar_t TRANSFER_EVENT_PROPERTY_ITEM[] = L"Item";
// An item status (KTransferLib.h); absent on an "item sent" event means added.
inline constexpr wchar_t TRANSFER_EVENT_PROPERTY_ITEMSTATUS[] = L"ItemStatus";

// ---- TRANSFER_ITEM_NS, TRANSFER_SYNCML_NS, TRANSCODE_NS, DATASTORE_NOSTORE_NS ----------

// VT_BOOL true: delete this item on the device, as DeleteMode says (hard or soft).
inline constexpr wchar_t TRANSFER_ITEM_PROPERTY_DELETE[] = L"Delete";
inline constexpr wchar_t TRANSFER_ITEM_PROPERTY_DELETEMODE[] = L"DeleteMode";
// Present on a progress event when the transfer starts sending; named after the rule.
inline constexpr wchar_t TRANSFER_SYNCML_PROPERTY_STARTSEND[] = L"StartSend";
// Present (whatever its value) on every transcoded copy.
inline constexpr wchar_t TRANSCODE_PROPERTY_TRANSCODED[] = L"Transcoded";
// A boolean: the item's file is known to be missing.
inline constexpr wchar_t DATASTORE_NOSTORE_PROPERTY_FILEMISSING[] = L"FileMissing";
