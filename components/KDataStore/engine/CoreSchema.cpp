// The built-in schema: the platform's core types, which every store knows before any
// registration. Item is the root of everything the user keeps; Link joins two items.
// Kinds that require nothing beyond Item (Album, Tag, the contexts) are only ever found
// by the schema type a record names; File requires a URI, so an untyped record with one
// is a File.
#include "engine/Schema.h"

namespace kdatastore {

std::wstring_view CoreSchemaXml() {
    return LR"(<?xml version="1.0" encoding="utf-8"?>
<schema>
	<schematype name="Item" root="true">
		<property name="GUID" namespace="http://software.quarrin.example/Zel" type="guid" canbenull="false"/>
		<property name="ItemType" namespace="http://software.quarrin.example/Zel" type="string"/>
		<property name="LastModifiedDate" namespace="http://software.quarrin.example/Zel" type="date"/>
		<property name="Title" namespace="http://software.quarrin.example/Zel" type="string"/>
		<property name="URI" namespace="http://software.quarrin.example/Zel" type="string"/>
	</schematype>
	<schematype name="File" root="false" base="Item">
		<property name="URI" namespace="http://software.quarrin.example/Zel" type="string" canbenull="false"/>
	</schematype>
	<schematype name="Album" root="false" base="Item"/>
	<schematype name="Tag" root="false" base="Item"/>
	<schematype name="ContactContext" root="false" base="Item">
		<property name="Number" namespace="http://software.quarrin.example/Zel" type="string"/>
	</schematype>
	<schematype name="CalendarContext" root="false" base="Item">
		<property name="CalendarType" namespace="http://software.quarrin.example/Zel" type="int"/>
	</schematype>
	<schematype name="LocationContext" root="false" base="Item"/>
	<schematype name="Link" root="true">
		<property name="GUID" namespace="http://software.quarrin.example/Zel" type="guid" canbenull="false"/>
		<property name="FromGUID" namespace="http://software.quarrin.example/Zel" type="guid" canbenull="false"/>
		<property name="ToGUID" namespace="http://software.quarrin.example/Zel" type="guid" canbenull="false"/>
		<property name="Relation" namespace="http://software.quarrin.example/Zel" type="string"/>
		<property name="LastModifiedDate" namespace="http://software.quarrin.example/Zel" type="date"/>
	</schematype>
</schema>
)";
}

}  // namespace kdatastore
