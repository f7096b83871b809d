// Where simulated devices are configured: the platform registry, under
// HKEY_LOCAL_MACHINE\Software\Quarrin\Corvane\Devices, one key per serial number and
// below it one key per transfer of the device, holding
//   "Name" (REG_SZ: "sync", "vistrane", ...), "UID", "ProductCode", "TransferType"
//   (REG_SZ, may be absent), "AcceptedTypes" (REG_MULTI_SZ, "*" for every type),
//   "Capabilities" (REG_DWORD, bit n set for capability n, 1 to 7), "StoreFolder" (the
//   device's own item store) and "ReceiveFolder" (where received files are put on the
//   PC side).
// A folder left out is the default below the platform folder. Used by the component and
// by the device command; any thread may call; failures throw CKTransferError.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"

namespace ktransfer {

inline constexpr wchar_t kDevicesKey[] = L"Software\\Quarrin\\Corvane\\Devices";

struct TransferConfig {
    std::wstring serialNumber;
    std::wstring key;  // the transfer's subkey
    std::wstring name;
    std::wstring uid;
    std::wstring productCode;
    std::wstring transferType;
    std::vector<std::wstring> acceptedTypes;
    DWORD capabilities = 0;
    std::wstring storeFolder;
    std::wstring receiveFolder;

    bool HasCapability(LONG n) const { return n >= 1 && n <= 31 && (capabilities >> n) & 1u; }
};

// The device's transfers ordered by subkey name (without regard to case); none for an
// unknown serial number or one that cannot be a key name.
std::vector<TransferConfig> ReadDeviceTransfers(const std::wstring& serialNumber);
// The serial numbers of every configured device, in order.
std::vector<std::wstring> ListDevices();
// Creates or replaces the transfer's key with exactly these values (the folders as given,
// defaults filled in first by the caller when wanted).
void WriteTransfer(const TransferConfig& config);
// False when there was nothing to remove. An empty key removes the whole device.
bool RemoveTransfer(const std::wstring& serialNumber, const std::wstring& key);

std::wstring DefaultStoreFolder(const std::wstring& serialNumber, const std::wstring& key);
std::wstring DefaultReceiveFolder(const std::wstring& serialNumber, const std::wstring& key);

// Capabilities as a mask from their numbers; throws on a number outside 1 to 7.
DWORD CapabilityMask(const std::vector<LONG>& numbers);

}  // namespace ktransfer
