// The registrar: runs registration scripts in ATL's script format against the registry.
//
//   HKCR { NoRemove CLSID { ForceRemove {clsid} = s 'Description' {
//       val AppID = s '%APPID%'
//       InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Free' } } } }
//
// Roots HKCR, HKCU, HKLM, HKU, HKCC (or their long names); key names bare or quoted
// ('' is a quote inside); a key's default value "= s|d|b|m 'data'"; named values
// "val Name = ..."; s text, d a 32-bit number (decimal or 0x hex), b hex bytes, m
// strings separated by \0. %NAME% is replaced (names compared case-insensitively, %%
// is a percent sign). Key flags: NoRemove (never removed), ForceRemove (its tree is
// deleted before it is written, and removed whole), Delete (removed at registration).
// Unregistration removes the script's keys bottom-up, except NoRemove keys and keys
// that still have subkeys the script does not name, and deletes the script's named
// values from keys it keeps. The whole script is parsed before the registry is touched:
// a bad script changes nothing and fails with DISP_E_EXCEPTION, its line number in the
// error information. A registry failure ends the run with its HRESULT (what was written
// before stays). A registrar object belongs to one thread at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Types.h"

struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

// What the module offers the registrar's users (ATL's IRegistrarBase, without COM).
struct IRegistrarBase {
    virtual HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;
    virtual HRESULT ClearReplacements() = 0;

protected:
    ~IRegistrarBase() = default;
};

class CRegObject : public IRegistrarBase {
public:
    CRegObject();
    ~CRegObject();
    CRegObject(const CRegObject&) = delete;
    CRegObject& operator=(const CRegObject&) = delete;

    // A later replacement of the same name (case-insensitively) wins.
    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) override;
    HRESULT ClearReplacements() override;

    HRESULT StringRegister(LPCOLESTR bstrData);
    HRESULT StringUnregister(LPCOLESTR bstrData);
    // The script in resource nID of type szType ("REGISTRY") of a loaded module; the
    // script's bytes are ANSI (UTF-8) text.
    HRESULT ResourceRegister(HMODULE hModule, UINT nID, LPCOLESTR szType);
    HRESULT ResourceUnregister(HMODULE hModule, UINT nID, LPCOLESTR szType);

private:
    HRESULT Run(LPCOLESTR script, bool bRegister);
    HRESULT RunResource(HMODULE hModule, UINT nID, LPCOLESTR szType, bool bRegister);

    std::vector<std::pair<std::wstring, std::wstring>> m_replacements;
};
