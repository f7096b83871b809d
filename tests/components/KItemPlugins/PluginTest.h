// The fixture of the plug-in tests: a fresh platform folder with the KItemPlugins
// module registered in it, the factory created by class id as the engines create it,
// and helpers that write test files and ask the plug-ins about them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "FakeItem.h"
#include "KItemPluginsLib.h"
#include "KNamespaces.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"
#include "TestImages.h"
#include "atl/Atl.h"
#include "platform/Win32.h"

namespace kitemplugins_test {

enum class PluginKind { None, File, Image };

inline const char* ToString(PluginKind kind) {
    switch (kind) {
        case PluginKind::None:
            return "none";
        case PluginKind::File:
            return "file";
        case PluginKind::Image:
            return "image";
    }
    return "?";
}

class PluginTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KItemPlugins")));
        ASSERT_EQ(S_OK,
                  CoCreateInstance(CLSID_KItemPluginFactory, nullptr, CLSCTX_ALL,
                                   IID_IKItemPluginFactory, reinterpret_cast<void**>(&m_factory)));
    }

    void TearDown() override {
        m_factory.Release();
        CoUninitialize();
    }

    // Writes the bytes to a new file in the scratch folder; its absolute path.
    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        std::string path = ScratchDir() + "/" + name;
        EXPECT_TRUE(WriteBytes(path, bytes)) << path;
        return path;
    }

    static std::wstring Wide(const std::string& text) { return platform::FromUtf8(text); }

    static CComPtr<IKItem> Item(const std::wstring& itemType, const std::wstring& uri) {
        std::map<std::pair<std::wstring, std::wstring>, std::wstring> properties;
        if (!itemType.empty()) properties[{METADATA_PROPERTY_ITEMTYPE, METADATA_NS}] = itemType;
        if (!uri.empty()) properties[{METADATA_PROPERTY_URI, METADATA_NS}] = uri;
        return CFakeItem::Make(properties);
    }

    CComPtr<IKItemPlugin> PluginFor(IKItem* item) {
        CComPtr<IKItemPlugin> plugin;
        EXPECT_EQ(S_OK, m_factory->GetPlugin(item, &plugin));
        return plugin;
    }

    static PluginKind KindOf(IKItemPlugin* plugin) {
        if (plugin == nullptr) return PluginKind::None;
        CComPtr<IKAlbumPlugin> album;
        return SUCCEEDED(
                   plugin->QueryInterface(IID_IKAlbumPlugin, reinterpret_cast<void**>(&album)))
                   ? PluginKind::Image
                   : PluginKind::File;
    }

    // The status the item's plug-in gives; -1 when the item gets no plug-in.
    LONG Check(const std::wstring& itemType, const std::wstring& uri) {
        CComPtr<IKItem> item = Item(itemType, uri);
        CComPtr<IKItemPlugin> plugin = PluginFor(item);
        if (!plugin) return -1;
        LONG status = -1;
        EXPECT_EQ(S_OK, plugin->CheckItemFile(item, &status));
        return status;
    }

    CComPtr<IKItemPluginFactory> m_factory;
};

}  // namespace kitemplugins_test
