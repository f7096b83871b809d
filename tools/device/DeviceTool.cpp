// corvane-device: sets up the simulated devices that the transfer component serves, in
// the platform registry (see components/KTransfer/src/DeviceConfig.h), so that a user or
// a test can make a device to synchronize with. Every outcome is told in one line. Exit
// code 0 on success, 1 when the registry refuses, the transfer exists already or there is
// nothing to remove, 2 on bad usage.
#include <cstdio>
#include <string>
#include <vector>

#include "DeviceConfig.h"
#include "ItemAccess.h"
#include "TransferError.h"
#include "platform/Text.h"
#include "platform/Win32.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: corvane-device create SERIAL [options]\n"
    "       corvane-device list [SERIAL]\n"
    "       corvane-device remove SERIAL [--transfer KEY]\n"
    "       corvane-device --help\n"
    "options of create (each transfer of a device is created on its own):\n"
    "  --replace               replace the transfer if it exists (and its UID with it)\n"
    "  --transfer KEY          the transfer's key (default: its name)\n"
    "  --name NAME             the transfer's name (default: sync)\n"
    "  --uid UID               its UID, a GUID such as {01234567-89AB-CDEF-0123-456789ABCDEF}\n"
    "                          (default: a new one)\n"
    "  --product-code CODE     its product code (default: SIMULATED)\n"
    "  --transfer-type TYPE    its transfer type (default: none)\n"
    "  --accepted-types LIST   item types, comma-separated (default: *)\n"
    "  --capabilities LIST     capability numbers 1 to 7, comma-separated (default: 2)\n"
    "  --store FOLDER          the device's item store, an existing folder (default: below\n"
    "                          the platform folder)\n"
    "  --receive-folder FOLDER where received files go (default: below the platform folder)\n";

// Thrown from wherever bad input is noticed and turned into a message and exit code 2 in main, so
// the helpers need no error results.
struct UsageError {
    std::string message;
};

// A refusal that is no usage error (exit code 1).
struct Refusal {
    std::string message;
};

std::wstring Wide(const char* text) {
    return platform::FromUtf8(text);
}
std::string Narrow(const std::wstring& text) {
    return platform::ToUtf8(text);
}

// Splits at commas and drops empty parts, so "a,,b," gives a and b, and an empty list gives no
// parts. Spaces are kept as part of an entry.
std::vector<std::wstring> SplitList(const std::wstring& list) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(L',', start);
        if (end == std::wstring::npos) end = list.size();
        if (end > start) parts.push_back(list.substr(start, end - start));
        // After the last part, end is the list's size, so start passes it by one and the loop
        // ends.
        start = end + 1;
    }
    return parts;
}

// Turns "2,5" into the numbers 2 and 5. An entry must be exactly one digit, so "12" and " 2" are
// refused; an empty list gives no numbers.
std::vector<LONG> CapabilityNumbers(const std::wstring& list) {
    std::vector<LONG> numbers;
    for (const std::wstring& part : SplitList(list)) {
        if (part.size() != 1 || part[0] < L'1' || part[0] > L'7')
            throw UsageError{"a capability is a number from 1 to 7: " + Narrow(part)};
        numbers.push_back(part[0] - L'0');
    }
    return numbers;
}

// The way back from mask to text for the listing: bit n stands for capability n, so 0x24 (bits 2
// and 5) reads "2,5". Bit 0 is not looked at.
std::wstring CapabilityList(DWORD mask) {
    std::wstring list;
    for (LONG n = 1; n <= 7; ++n)
        if ((mask >> n) & 1u) list += (list.empty() ? L"" : L",") + std::to_wstring(n);
    return list;
}

// Defaults come first, options overwrite them, then the values are checked and the remaining gaps
// filled. WriteTransfer comes last, so a usage error or a refusal leaves the stored configuration
// as it was. When an option is repeated, the last value counts.
int Create(int argc, char** argv) {
    if (argc < 3) throw UsageError{"create needs a serial number"};
    ktransfer::TransferConfig config;
    config.serialNumber = Wide(argv[2]);
    config.name = L"sync";
    config.productCode = L"SIMULATED";
    config.acceptedTypes = {L"*"};
    config.capabilities = ktransfer::CapabilityMask({EKTransferCapability_Active});
    bool bReplace = false;
    // Options are read as pairs of name and value, hence the step of 2.
    for (int i = 3; i < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--replace") {
            bReplace = true;
            // Cancels half of the loop's step: with --replace at index 3, i drops to 2 and the
            // step takes it to 4, the next option.
            --i;  // takes no value
            continue;
        }
        if (i + 1 >= argc) throw UsageError{option + " needs a value"};
        std::wstring value = Wide(argv[i + 1]);
        if (option == "--transfer")
            config.key = value;
        else if (option == "--name")
            config.name = value;
        else if (option == "--uid")
            config.uid = value;
        else if (option == "--product-code")
            config.productCode = value;
        else if (option == "--transfer-type")
            config.transferType = value;
        else if (option == "--accepted-types")
            config.acceptedTypes = SplitList(value);
        else if (option == "--capabilities")
            config.capabilities = ktransfer::CapabilityMask(CapabilityNumbers(value));
        else if (option == "--store")
            config.storeFolder = value;
        else if (option == "--receive-folder")
            config.receiveFolder = value;
        else
            throw UsageError{"unknown option " + option};
    }
    // Done after the loop so that --name gives the key wherever it stands. The duplicate check and
    // the default folders below need the final key.
    if (config.key.empty()) config.key = config.name;
    // The parsed GUID is thrown away; the conversion only checks the text, which is stored as the
    // user typed it.
    GUID parsed;
    if (!config.uid.empty() && FAILED(CLSIDFromString(config.uid.c_str(), &parsed)))
        throw UsageError{"the UID must be a GUID such as {01234567-89AB-CDEF-0123-456789ABCDEF}: " +
                         Narrow(config.uid)};
    // Only a folder named by the user must exist already. The default is filled in further down,
    // past this check.
    if (!config.storeFolder.empty()) {
        DWORD attributes = GetFileAttributesW(config.storeFolder.c_str());
        // The failure value has all bits set, the directory bit too, so it must be tested
        // separately or a missing path would pass as a folder.
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw UsageError{"the store folder does not exist: " + Narrow(config.storeFolder)};
    }
    const std::string name = Narrow(config.serialNumber) + "\\" + Narrow(config.key);
    bool bExists = false;
    // Keys are compared without regard to case, so "Sync" counts as the existing "sync".
    for (const ktransfer::TransferConfig& t : ktransfer::ReadDeviceTransfers(config.serialNumber))
        if (platform::CompareNoCase(t.key, config.key) == 0) bExists = true;
    if (bExists && !bReplace)
        throw Refusal{name + " exists already; give --replace to replace it and its UID"};
    // Still empty means that --uid was not given. A replaced transfer therefore gets a new UID
    // too, and doesn't keep its old one.
    if (config.uid.empty()) config.uid = ktransfer::NewGuidText();
    // The defaults are derived from serial number and key, so two transfers of one device can be
    // told apart by key.
    if (config.storeFolder.empty())
        config.storeFolder = ktransfer::DefaultStoreFolder(config.serialNumber, config.key);
    if (config.receiveFolder.empty())
        config.receiveFolder = ktransfer::DefaultReceiveFolder(config.serialNumber, config.key);
    ktransfer::WriteTransfer(config);
    // Reached only when WriteTransfer returns; an exception from it goes to main, and no success
    // is reported.
    std::printf("%s %s\n", bExists ? "replaced" : "created", name.c_str());
    return kExitOk;
}

// Prints a line per transfer of the device; false when it has none.
bool PrintDevice(const std::wstring& serialNumber) {
    std::vector<ktransfer::TransferConfig> transfers = ktransfer::ReadDeviceTransfers(serialNumber);
    for (const ktransfer::TransferConfig& t : transfers) {
        std::wstring types;
        for (const std::wstring& type : t.acceptedTypes)
            types += (types.empty() ? L"" : L",") + type;
        // Each Narrow call makes a temporary string that lives until the whole printf call is
        // done, so the c_str() pointers stay valid while it prints.
        std::printf(
            "%s\\%s\tname=%s\tuid=%s\tproduct-code=%s\ttransfer-type=%s\t"
            "accepted-types=%s\tcapabilities=%s\tstore=%s\treceive-folder=%s\n",
            Narrow(serialNumber).c_str(), Narrow(t.key).c_str(), Narrow(t.name).c_str(),
            Narrow(t.uid).c_str(), Narrow(t.productCode).c_str(), Narrow(t.transferType).c_str(),
            Narrow(types).c_str(), Narrow(CapabilityList(t.capabilities)).c_str(),
            Narrow(t.storeFolder).c_str(), Narrow(t.receiveFolder).c_str());
    }
    return !transfers.empty();
}

int List(int argc, char** argv) {
    if (argc > 3) throw UsageError{"list takes at most a serial number"};
    if (argc == 3) {
        // An unknown device is an answer and not a failure: the line goes to stdout and the exit
        // code is 0.
        if (!PrintDevice(Wide(argv[2]))) std::printf("no device %s\n", argv[2]);
        return kExitOk;
    }
    bool bAny = false;
    // PrintDevice must stand on the left: with bAny first, the short circuit would skip every
    // device after the first one that printed something.
    for (const std::wstring& serialNumber : ktransfer::ListDevices())
        bAny = PrintDevice(serialNumber) || bAny;
    if (!bAny) std::printf("no devices\n");
    return kExitOk;
}

int Remove(int argc, char** argv) {
    // Two forms pass: the serial number alone (argc 3), or the serial number, --transfer and a key
    // (argc 5). From here on, argc == 5 means that a key was given.
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--transfer"))
        throw UsageError{"remove takes a serial number and at most --transfer KEY"};
    // Without --transfer the key passed on is empty, which asks for the whole device, as the
    // wording of the message below shows.
    std::wstring key = argc == 5 ? Wide(argv[4]) : L"";
    std::string name = argc == 5 ? std::string(argv[2]) + "\\" + argv[4] : std::string(argv[2]);
    // False means that there was nothing to remove, which is told on stderr with exit code 1.
    if (!ktransfer::RemoveTransfer(Wide(argv[2]), key)) {
        std::fprintf(stderr, "corvane-device: no %s %s to remove\n",
                     argc == 5 ? "transfer" : "device", name.c_str());
        return kExitFailed;
    }
    std::printf("removed %s\n", name.c_str());
    return kExitOk;
}

}  // namespace

// Picks the command and is the one place where exceptions become exit codes. Commands get the full
// argument list, so their own arguments start at argv[2].
int main(int argc, char** argv) {
    try {
        if (argc < 2) throw UsageError{"no command"};
        std::string command = argv[1];
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (command == "create") return Create(argc, argv);
        if (command == "list") return List(argc, argv);
        if (command == "remove") return Remove(argc, argv);
        throw UsageError{"unknown command " + command};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "corvane-device: %s (corvane-device --help shows the usage)\n",
                     e.message.c_str());
        return kExitUsage;
    } catch (const Refusal& e) {
        std::fprintf(stderr, "corvane-device: %s\n", e.message.c_str());
        return kExitFailed;
    } catch (const ktransfer::CKTransferError& e) {
        std::fprintf(stderr, "corvane-device: %s\n", Narrow(e.Message()).c_str());
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-device: %s\n", e.what());
        return kExitFailed;
    }
}
