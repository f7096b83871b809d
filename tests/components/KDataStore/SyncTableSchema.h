// The sync-table schema as the synchronization service registers it: CR LF line ends,
// one tab per level, an empty line after the opening tag and after each schema type.
#pragma once

namespace kdstest {

inline constexpr const wchar_t* kSyncTableSchema =
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    L"<schema>\r\n"
    L"\r\n"
    L"\t<schematype name=\"SyncTransfer\" root=\"true\">\r\n"
    L"\t\t<property name=\"GUID\" namespace=\"http://software.quarrin.example/Zel\" type=\"guid\" "
    L"canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"TransferUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"string\" canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"SyncDate\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"date\"/>\r\n"
    L"\t\t<property name=\"AcceptedTypes\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"string\"/>\r\n"
    L"\t</schematype>\r\n"
    L"\r\n"
    L"\t<schematype name=\"SyncItem\" root=\"true\">\r\n"
    L"\t\t<property name=\"GUID\" namespace=\"http://software.quarrin.example/Zel\" type=\"guid\" "
    L"canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"ItemGUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"guid\" canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"TransferGUID\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"guid\" canbenull=\"false\"/>\r\n"
    L"\t\t<property name=\"SyncDate\" namespace=\"http://www.quarrin.example/Ke2e/ns/sync\" "
    L"type=\"date\" canbenull=\"false\"/>\r\n"
    L"\t</schematype>\r\n"
    L"\r\n"
    L"</schema>";

}  // namespace kdstest
