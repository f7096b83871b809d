// The tables of a store database (format version kStoreFormat), shared with the
// benchmark that measures the engine against plain SQLite on the same tables.
//
// records: one row per record; guid is canonical and unique; kind is the type a
//          query files the record under (its schema type, or the type its properties
//          fit when it has none).
// keys:    one row per (name, namespace) pair ever stored; props refer to the pair.
// props:   one row per property: its VARTYPE, its value and its comparison text
//          (ValueCodec.h); seq keeps the record's order of properties.
#pragma once

namespace kdatastore {

inline constexpr int kStoreFormat = 1;

inline constexpr const char* kStoreTablesSql =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS schema_docs(seq INTEGER PRIMARY KEY, xml TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, name TEXT NOT NULL,"
    " ns TEXT NOT NULL, UNIQUE(name, ns));"
    "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY, guid TEXT NOT NULL UNIQUE,"
    " schema_type TEXT NOT NULL, kind TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_kind ON records(kind);"
    "CREATE TABLE IF NOT EXISTS props(record_id INTEGER NOT NULL, key_id INTEGER NOT NULL,"
    " seq INTEGER NOT NULL, vt INTEGER NOT NULL, value, cmp TEXT,"
    " PRIMARY KEY(record_id, key_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS props_value ON props(key_id, cmp);";

}  // namespace kdatastore
