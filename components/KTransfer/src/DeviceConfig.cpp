// Reading and writing the simulated devices' registry configuration.
#include "DeviceConfig.h"

#include <algorithm>

#include "FileContent.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

// Owns one registry handle and closes it on every way out, exceptions included. Out does not close
// a handle already held, so use each object for a single open.
class Key {
public:
    Key() = default;
    ~Key() {
        if (m_key) RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A backslash would lead the path to another level of the registry, and a null character would cut
// it short at c_str(). An empty name would mean the parent key itself, which matters most where
// trees are deleted.
bool ValidKeyName(const std::wstring& name) {
    return !name.empty() && name.find(L'\\') == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

// Callers check the serial number with ValidKeyName first; nothing is checked here.
std::wstring DeviceKeyPath(const std::wstring& serialNumber) {
    return std::wstring(kDevicesKey) + L"\\" + serialNumber;
}

// REG_SZ and REG_EXPAND_SZ as text; empty when absent.
std::wstring ReadString(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    // The first call asks only for type and size, the second reads the data. A value that grows in
    // between makes the second call fail and reads as empty.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    if ((type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) || size == 0) return {};
    // One element more than reported covers a byte size that is no whole number of characters.
    // Text of type REG_EXPAND_SZ is returned as stored, with its variables not expanded.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    // The size counts the terminating null when it was stored with the value, so trailing nulls
    // are cut; otherwise comparisons with plain text would fail.
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

std::vector<std::wstring> ReadMultiString(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
    std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(block.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    block.resize(size / sizeof(wchar_t));
    // A single string is accepted as a list of one, so an accepted type may also be stored as
    // plain text.
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        while (!block.empty() && block.back() == L'\0') block.pop_back();
        return {block};
    }
    std::vector<std::wstring> strings;
    size_t start = 0;
    // With "a", null, "bc", null, null: start 0 and end 1 give "a", start 2 and end 4 give "bc",
    // and at 5 start equals end, which stops the loop. A last string without its null runs to the
    // end of the block.
    while (start < block.size()) {
        size_t end = block.find(L'\0', start);
        if (end == std::wstring::npos) end = block.size();
        if (end == start) break;  // the empty string that ends the list
        strings.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

// An absent value, another type and data longer than four bytes all read as 0, which for
// "Capabilities" means none.
DWORD ReadDword(HKEY key, const wchar_t* name) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

void CheckRegistry(LSTATUS status, const std::wstring& what) {
    // Turns the registry's status into an HRESULT for the thrown error: access denied, 5, becomes
    // 0x80070005.
    if (status != ERROR_SUCCESS) Fail(HRESULT_FROM_WIN32(status), what);
}

void WriteString(HKEY key, const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the terminating null: "sync" is written as five
    // characters.
    CheckRegistry(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  std::wstring(L"The device configuration could not be written: ") + name);
}

std::vector<std::wstring> SubkeysOf(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        // A key name has at most 255 characters, so 256 leaves room for the null. The length must
        // be set anew in each round, because the call overwrites it with the length of the name
        // found.
        wchar_t name[256];
        DWORD length = 256;
        LSTATUS status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        CheckRegistry(status, L"The device configuration could not be listed.");
        names.emplace_back(name, length);
    }
    // Sorted without regard to case, so the transfers come in a stable order that does not depend
    // on how the registry enumerates them.
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

// A folder name made of a serial number or key: anything but letters, digits, '-' and
// '.' becomes '_', so no name reaches outside its parent.
std::wstring FolderName(const std::wstring& text) {
    std::wstring name = text;
    // For example "AB:12/x" becomes "AB_12_x".
    for (wchar_t& c : name)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
              c == L'-' || c == L'.'))
            c = L'_';
    // "." and ".." pass the character test but would name the folder itself or its parent, so they
    // become "_." and "_.."; an empty text becomes "_" and still gives a folder level of its own.
    if (name.empty() || name == L"." || name == L"..") name = L"_" + name;
    return name;
}

std::wstring PlatformFolder() {
    return platform::FromUtf8(platform::PlatformDirectory());
}

}  // namespace

// An unusable serial number or an unknown device gives an empty list, not an error; a failure
// while listing the subkeys throws.
std::vector<TransferConfig> ReadDeviceTransfers(const std::wstring& serialNumber) {
    std::vector<TransferConfig> transfers;
    if (!ValidKeyName(serialNumber)) return transfers;
    Key device;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DeviceKeyPath(serialNumber).c_str(), 0, KEY_READ,
                      device.Out()) != ERROR_SUCCESS)
        return transfers;
    for (const std::wstring& name : SubkeysOf(device.Get())) {
        Key transfer;
        // A subkey that cannot be opened, for instance because it was just removed, is skipped and
        // the others are still returned.
        if (RegOpenKeyExW(device.Get(), name.c_str(), 0, KEY_READ, transfer.Out()) != ERROR_SUCCESS)
            continue;
        TransferConfig config;
        config.serialNumber = serialNumber;
        config.key = name;
        config.name = ReadString(transfer.Get(), L"Name");
        config.uid = ReadString(transfer.Get(), L"UID");
        config.productCode = ReadString(transfer.Get(), L"ProductCode");
        config.transferType = ReadString(transfer.Get(), L"TransferType");
        config.acceptedTypes = ReadMultiString(transfer.Get(), L"AcceptedTypes");
        config.capabilities = ReadDword(transfer.Get(), L"Capabilities");
        config.storeFolder = ReadString(transfer.Get(), L"StoreFolder");
        config.receiveFolder = ReadString(transfer.Get(), L"ReceiveFolder");
        // Both folders are settled here, so users of the configuration need no defaults of their
        // own. CKDevice::Get makes the store folder part of a device's identity, so it has to be
        // final before that call.
        if (config.storeFolder.empty()) config.storeFolder = DefaultStoreFolder(serialNumber, name);
        if (config.receiveFolder.empty())
            config.receiveFolder = DefaultReceiveFolder(serialNumber, name);
        transfers.push_back(std::move(config));
    }
    return transfers;
}

std::vector<std::wstring> ListDevices() {
    Key devices;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ, devices.Out()) != ERROR_SUCCESS)
        return {};
    return SubkeysOf(devices.Get());
}

void WriteTransfer(const TransferConfig& config) {
    // Both names are checked before the path is built, because the tree at that path is deleted
    // next and a bad name could point it at another key.
    if (!ValidKeyName(config.serialNumber))
        Fail(E_INVALIDARG, L"The serial number cannot be a key name.");
    if (!ValidKeyName(config.key)) Fail(E_INVALIDARG, L"The transfer's key cannot be a key name.");
    std::wstring path = DeviceKeyPath(config.serialNumber) + L"\\" + config.key;
    // Starts from nothing, so optional values of an earlier configuration, such as "StoreFolder",
    // do not survive when the new one leaves them out. The result is ignored because the key may
    // not exist yet.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    Key transfer;
    CheckRegistry(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, transfer.Out(), nullptr),
                  L"The device's key could not be created.");
    WriteString(transfer.Get(), L"Name", config.name);
    WriteString(transfer.Get(), L"UID", config.uid);
    WriteString(transfer.Get(), L"ProductCode", config.productCode);
    if (!config.transferType.empty())
        WriteString(transfer.Get(), L"TransferType", config.transferType);
    std::wstring block;
    // Each string ends with a null and one more ends the list: "a" and "bc" give "a", null, "bc",
    // null, null. An empty type in the middle would make ReadMultiString stop there.
    for (const std::wstring& type : config.acceptedTypes) block += type + L'\0';
    block += L'\0';
    CheckRegistry(RegSetValueExW(transfer.Get(), L"AcceptedTypes", 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(block.data()),
                                 static_cast<DWORD>(block.size() * sizeof(wchar_t))),
                  L"The accepted types could not be written.");
    CheckRegistry(RegSetValueExW(transfer.Get(), L"Capabilities", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&config.capabilities),
                                 sizeof config.capabilities),
                  L"The capabilities could not be written.");
    // An empty folder is not written, so ReadDeviceTransfers fills in the default when it reads
    // the transfer back.
    if (!config.storeFolder.empty())
        WriteString(transfer.Get(), L"StoreFolder", config.storeFolder);
    if (!config.receiveFolder.empty())
        WriteString(transfer.Get(), L"ReceiveFolder", config.receiveFolder);
}

// An empty key removes the whole device with all its transfers. False means that nothing was there
// or a name was not valid; any other failure throws.
bool RemoveTransfer(const std::wstring& serialNumber, const std::wstring& key) {
    if (!ValidKeyName(serialNumber)) return false;
    std::wstring path = DeviceKeyPath(serialNumber);
    if (!key.empty()) {
        if (!ValidKeyName(key)) return false;
        path += L"\\" + key;
    }
    LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    if (status == ERROR_FILE_NOT_FOUND) return false;
    CheckRegistry(status, L"The device configuration could not be removed.");
    return true;
}

std::wstring DefaultStoreFolder(const std::wstring& serialNumber, const std::wstring& key) {
    return JoinPath(JoinPath(JoinPath(PlatformFolder(), L"devices"), FolderName(serialNumber)),
                    FolderName(key));
}

// A tree apart from the stores, so files handed to the PC do not mix with the device's own. Serial
// "A/1" with key "sync" ends in "received", "A_1", "sync".
std::wstring DefaultReceiveFolder(const std::wstring& serialNumber, const std::wstring& key) {
    return JoinPath(JoinPath(JoinPath(PlatformFolder(), L"received"), FolderName(serialNumber)),
                    FolderName(key));
}

DWORD CapabilityMask(const std::vector<LONG>& numbers) {
    DWORD mask = 0;
    for (LONG n : numbers) {
        // The check also keeps the shift valid: a negative number, or one as large as the mask's
        // width, would be undefined behaviour.
        if (n < EKTransferCapability_First || n > EKTransferCapability_Last)
            Fail(E_INVALIDARG, L"A capability lies outside 1 to 7.");
        // Capability n is bit n, and bit 0 stays unused: 2 and 5 give 4 + 32 = 36. Repeated
        // numbers change nothing, and an empty list gives 0.
        mask |= 1u << n;
    }
    return mask;
}

}  // namespace ktransfer
