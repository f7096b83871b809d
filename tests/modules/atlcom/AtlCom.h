// The interfaces and class ids of the atlcom test module: a counter (an IUnknown-based
// class) and an event source (a connection-point container for IAtlComEvents).
#pragma once

#include "platform/ComBase.h"

struct IAtlComCounter : IUnknown {
    // Adds one and gives the new value.
    virtual HRESULT STDMETHODCALLTYPE Increment(LONG* pValue) = 0;
};
CORVANE_DEFINE_IID(IAtlComCounter, "3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3A01");

struct IAtlComEvents : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnValue(LONG value) = 0;
};
CORVANE_DEFINE_IID(IAtlComEvents, "3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3A02");

struct IAtlComSource : IUnknown {
    // Raises OnValue(value) to every connected sink.
    virtual HRESULT STDMETHODCALLTYPE Raise(LONG value) = 0;
};
CORVANE_DEFINE_IID(IAtlComSource, "3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3A03");

inline constexpr CLSID CLSID_AtlComCounter = MakeGUID("3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3B01");
inline constexpr CLSID CLSID_AtlComSource = MakeGUID("3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3B02");
inline constexpr GUID LIBID_AtlComLib = MakeGUID("3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3C01");
// AppID {3E2B1A90-5C4D-4E6F-8A7B-9C0D1E2F3D01}
