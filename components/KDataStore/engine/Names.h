// Namespaces and property names the engine itself gives meaning to. They are the values
// the system and the other components use for the same names.
#pragma once

namespace kdatastore {

// The core item metadata namespace.
inline constexpr const wchar_t* kMetadataNs = L"http://software.quarrin.example/Zel";
// Properties in this namespace are never stored.
inline constexpr const wchar_t* kNoStoreNs =
    L"http://www.quarrin.example/Ke2e/ns/datastore#nostore";

// The record's identity: the GUID field of a record, never a stored property.
inline constexpr const wchar_t* kGuidProperty = L"GUID";
// Stamped by Add when a record carries none.
inline constexpr const wchar_t* kLastModifiedDateProperty = L"LastModifiedDate";

}  // namespace kdatastore
