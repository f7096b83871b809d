// CJEvent wraps one Win32 event (none until Init or the first wait). Set and waits may
// come from any thread; Init and Close must not overlap a wait on the same object.
#pragma once

#include "platform/Win32.h"

class CJEvent {
public:
    CJEvent() = default;
    virtual ~CJEvent();
    CJEvent(const CJEvent&) = delete;
    CJEvent& operator=(const CJEvent&) = delete;

    // Closes a previous handle and creates the event (an existing one of that name is
    // opened); raises the Win32 error with the context "EventName".
    void Init(bool bManualReset, bool bInitialState, const wchar_t* name);
    bool Set();
    // True when signalled or abandoned, false on time-out or failure. An event never
    // initialised is first created signalled with automatic reset.
    bool WaitForEvent(DWORD milliseconds);
    HANDLE GetHandle() const { return m_hEvent; }
    void Close();

private:
    HANDLE m_hEvent = nullptr;
};
