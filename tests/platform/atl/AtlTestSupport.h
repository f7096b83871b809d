// Interfaces and hand-counted fakes shared by the class library's tests.
#pragma once

#include <atomic>

#include "platform/ComBase.h"

struct ITestFoo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Foo(LONG* pValue) = 0;
};
CORVANE_DEFINE_IID(ITestFoo, "6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A01");

struct ITestBar : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Bar(LONG* pValue) = 0;
};
CORVANE_DEFINE_IID(ITestBar, "6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A02");

// An event interface with one method.
struct ITestEvents : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnTick(LONG value) = 0;
};
CORVANE_DEFINE_IID(ITestEvents, "6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A03");

struct ITestOther : IUnknown {};
CORVANE_DEFINE_IID(ITestOther, "6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A04");

namespace atltest {

// An object written without the class library: it counts its references and answers
// ITestFoo and (when asked to) ITestBar, so smart pointers can be checked against it.
class CountingFoo final : public ITestFoo, public ITestBar {
public:
    explicit CountingFoo(bool answersBar = true) : m_answersBar(answersBar) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_ITestFoo)
            *ppv = static_cast<ITestFoo*>(this);
        else if (riid == IID_ITestBar && m_answersBar)
            *ppv = static_cast<ITestBar*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }  // owned by the test
    HRESULT STDMETHODCALLTYPE Foo(LONG* p) override {
        *p = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Bar(LONG* p) override {
        *p = 2;
        return S_OK;
    }

    ULONG Refs() const { return m_refs; }
    ITestFoo* AsFoo() { return this; }
    ITestBar* AsBar() { return this; }

private:
    std::atomic<ULONG> m_refs{0};
    bool m_answersBar;
};

}  // namespace atltest
