// The failure codes of the data store, in FACILITY_ITF. Every method of the store's
// interfaces fails with one of these, with a standard code (E_INVALIDARG, E_POINTER,
// DISP_E_BADVARTYPE, ...) or with the code of a failing item call, and always with
// error information whose description says what went wrong.
//   KDS_E_SYNTAX       a selector, filter, order or schema text that does not parse; the
//                      description names the position (a zero-based character index)
//   KDS_E_UNKNOWNNAME  a selector or filter names a schema type or property the schema
//                      does not know
//   KDS_E_DUPLICATE    Add of a GUID that is already stored
//   KDS_E_NOTFOUND     Update of a GUID that is not stored
//   KDS_E_SCHEMA       a schema that parses but contradicts the registered one
//   KDS_E_TRANSACTION  Commit or End without an open transaction of the calling thread
//   KDS_E_STORAGE      the database failed (the description carries SQLite's text)
//   KDS_E_BUSY         another process held the database longer than the busy time-out
//   KDS_E_NOTOPEN      a call on a store object that has not been opened
#pragma once

#include "platform/Types.h"

#define KDS_E_SYNTAX _HRESULT_TYPEDEF_(0x80044B01)
#define KDS_E_UNKNOWNNAME _HRESULT_TYPEDEF_(0x80044B02)
#define KDS_E_DUPLICATE _HRESULT_TYPEDEF_(0x80044B03)
#define KDS_E_NOTFOUND _HRESULT_TYPEDEF_(0x80044B04)
#define KDS_E_SCHEMA _HRESULT_TYPEDEF_(0x80044B05)
#define KDS_E_TRANSACTION _HRESULT_TYPEDEF_(0x80044B06)
#define KDS_E_STORAGE _HRESULT_TYPEDEF_(0x80044B07)
#define KDS_E_BUSY _HRESULT_TYPEDEF_(0x80044B08)
#define KDS_E_NOTOPEN _HRESULT_TYPEDEF_(0x80044B09)
