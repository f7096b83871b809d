// corvane-demo-items: puts a few sample items onto a simulated device, as if they had
// been made there, so that a first corvane-sync has something to bring to the PC: small
// generated images (a colour gradient each, as BMP files) and a note. A demo and test
// helper, not a user tool: it drives the simulated device through its test control.
//
// Usage: corvane-demo-items SERIAL [IMAGES] [FOLDER]   (IMAGES: default 3; FOLDER: where
// the image files are written, default the current folder)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "KItemsLib.h"
#include "KNamespaces.h"
#include "KTransferLib.h"
#include "KTransferTestControl.h"
#include "atl/Atl.h"
#include "platform/Host.h"
#include "platform/Win32.h"

namespace {

// Copies the value onto the item's property set under the pair of name and namespace. It reports
// nothing: when the property set can't be had, the item just stays without that property, so a
// caller can't tell from here whether the value arrived.
void Put(IKItem* item, const wchar_t* name, const wchar_t* ns, const VARIANT& value) {
    CComPtr<IKProperties> properties;
    if (SUCCEEDED(item->get_Properties(&properties)))
        properties->put_Property(CComBSTR(name), CComBSTR(ns), value);
}

std::wstring NewGuidText() {
    GUID guid;
    CoCreateGuid(&guid);
    // The braced text of a GUID takes 38 characters and a terminator, so 64 leaves room and the
    // conversion can't run out of buffer.
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return text;
}

// Writes the lowest byte first, the order BMP headers need, whatever the byte order of the
// machine. For example, 54 becomes 36 00 00 00 in hex.
void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 64 x 48 BMP of 24-bit pixels: a gradient whose colours depend on the seed.
bool WriteImage(const std::string& path, int seed) {
    // A BMP row must fill a multiple of 4 bytes. 64 pixels of 3 bytes make 192, so no padding is
    // written; a width such as 65 would need padding after each row.
    const int width = 64, height = 48, row = width * 3;
    std::vector<std::uint8_t> bytes = {'B', 'M'};
    // The two headers take 14 + 40 = 54 bytes and the pixels 192 * 48 = 9216, so the file size is
    // 9270. The 54 appended further down is the offset of the first pixel.
    Append32(bytes, 54 + row * height);
    Append32(bytes, 0);
    Append32(bytes, 54);
    Append32(bytes, 40);
    Append32(bytes, width);
    Append32(bytes, height);
    // Two 16-bit header fields in one call: one colour plane in the low half and 24 bits per pixel
    // in the high half, stored as 01 00 18 00.
    Append32(bytes, 1 | (24u << 16));
    Append32(bytes, 0);
    Append32(bytes, row * height);
    Append32(bytes, 2835);
    Append32(bytes, 2835);
    Append32(bytes, 0);
    Append32(bytes, 0);
    // A positive height means that rows are stored from the bottom up, so y = 0 is the lowest line
    // of the picture.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The three bytes of a pixel are blue, green and red, in this order. The mask lets a
            // value wrap: at x = 63, seed 0 gives 252, while seed 1 gives 322, stored as 66.
            bytes.push_back(static_cast<std::uint8_t>((x * 4 + seed * 70) & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>((y * 5 + seed * 40) & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>((x + y + seed * 90) & 0xFF));
        }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// Makes an item with a fresh GUID and the properties that images and the note share. The result is
// null when the item class can't be created, so callers must test it before handing it to the
// device.
CComPtr<IKItem> NewDeviceItem(const wchar_t* itemType, const std::wstring& title) {
    CComPtr<IKItem> item;
    CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem, reinterpret_cast<void**>(&item));
    if (!item) return item;
    item->put_GUID(CComBSTR(NewGuidText().c_str()));
    item->put_SchemaType(CComBSTR(SCHEMA_TYPE_ITEM));
    SYSTEMTIME now;
    // The time is UTC, converted to a variant date, which counts days as a floating-point number.
    GetSystemTime(&now);
    DOUBLE date = 0;
    SystemTimeToVariantTime(&now, &date);
    Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(itemType));
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(title.c_str()));
    // VT_DATE marks the number as a date; without it the variant would hold a plain double.
    Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
    return item;
}

int Run(const std::wstring& serial, int images, const std::string& folder) {
    CComPtr<IKTransferFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_KTransferFactory, nullptr, CLSCTX_ALL, IID_IKTransferFactory,
                                reinterpret_cast<void**>(&factory)))) {
        std::fputs("corvane-demo-items: the transfer module is not registered\n", stderr);
        return 1;
    }
    // The query is an ordinary item whose only property set here is the serial number, which tells
    // the factory which device is wanted.
    CComPtr<IKItem> query;
    CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                     reinterpret_cast<void**>(&query));
    if (!query) return 1;
    Put(query, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS,
        CComVariant(serial.c_str()));
    // An error variant with this code is the COM convention for an optional argument left out.
    CComVariant missing;
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    CComPtr<IKEnum> transfers;
    LONG count = 0;
    if (FAILED(factory->GetTransfers(query, missing, &transfers)) || !transfers ||
        FAILED(transfers->get_Count(&count)) || count == 0) {
        std::fprintf(stderr, "corvane-demo-items: no device with serial number \"%s\"\n",
                     platform::ToUtf8(serial).c_str());
        return 1;
    }
    CComVariant first;
    // Only the first transfer is used, even if the device has several.
    transfers->get_Item(CComVariant(0, VT_INT), &first);
    CComPtr<IKTransferTestControl> control;
    // The test control interface is what tells a simulated device from another one, so nothing is
    // written before this query succeeds.
    if (first.vt != VT_UNKNOWN || !first.punkVal ||
        FAILED(first.punkVal->QueryInterface(IID_IKTransferTestControl,
                                             reinterpret_cast<void**>(&control)))) {
        std::fputs("corvane-demo-items: the device is not a simulated one\n", stderr);
        return 1;
    }
    // The image number starts at 1 but the seed at 0: the first round writes sample-1.bmp with
    // seed 0. A failure ends the run, and items put earlier stay on the device.
    for (int i = 0; i < images; ++i) {
        std::string name = "sample-" + std::to_string(i + 1) + ".bmp";
        std::string path = folder + "/" + name;
        if (!WriteImage(path, i)) {
            std::fprintf(stderr, "corvane-demo-items: cannot write %s\n", path.c_str());
            return 1;
        }
        CComPtr<IKItem> item = NewDeviceItem(L"image/bmp", platform::FromUtf8(name));
        Put(item, METADATA_PROPERTY_URI, METADATA_NS,
            CComVariant(platform::FromUtf8(path).c_str()));
        if (!item || FAILED(control->PutDeviceItem(item))) return 1;
        std::printf("put %s onto %s\n", name.c_str(), platform::ToUtf8(serial).c_str());
    }
    // The note gets no URI; its title is all the content it carries.
    CComPtr<IKItem> note = NewDeviceItem(L"text/plain", L"shopping list");
    if (!note || FAILED(control->PutDeviceItem(note))) return 1;
    std::printf("put shopping list onto %s\n", platform::ToUtf8(serial).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: corvane-demo-items SERIAL [IMAGES] [FOLDER]\n", stderr);
        return 2;
    }
    int images = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string folder = argc > 3 ? argv[3] : ".";
    // Zero is allowed and puts only the note onto the device.
    if (images < 0 || images > 1000) {
        std::fputs("corvane-demo-items: IMAGES is a number from 0 to 1000\n", stderr);
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    // The COM pointers live inside Run, so they are released by the time it returns, before
    // CoUninitialize ends COM on this thread.
    int code = Run(platform::FromUtf8(argv[1]), images, folder);
    CoUninitialize();
    return code;
}
