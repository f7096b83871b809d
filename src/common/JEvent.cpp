// The event wrapper.
#include "common/JEvent.h"

#include "common/JException.h"
#include "common/JSystem.h"

// Holds one event handle that Init replaces, waits use and Close gives back. Destruction goes
// through the logging handler, so no exception leaves it.
CJEvent::~CJEvent() {
    JTRY { Close(); }
    JCATCH_LOG(L"CJEvent::~CJEvent")
}

// The old handle is closed first and the new one stored last, so a failed Init leaves no event.
void CJEvent::Init(bool bManualReset, bool bInitialState, const wchar_t* name) {
    JTRY {
        Close();
        CJKernelObjectName kernelName(name, false);  // event names are never global
        HANDLE h = CreateEventW(kernelName.Attributes(), bManualReset ? TRUE : FALSE, bInitialState ? TRUE : FALSE,
                                kernelName.Name());
        if (h == INVALID_HANDLE_VALUE) h = nullptr;
        if (!h) {
            CJException e = CJException::FromWin32(GetLastError(), JSOURCEFILE, __LINE__, L"CJEvent::Init");
            e.AddInfo(L"EventName", kernelName.Text());
            throw e;
        }
        m_hEvent = h;
    }
    JCATCH(L"CJEvent::Init")
}

bool CJEvent::Set() { return m_hEvent && SetEvent(m_hEvent); }

// Without an earlier Init, the first wait returns true at once and resets the event, and the next
// one waits for Set.
bool CJEvent::WaitForEvent(DWORD milliseconds) {
    JTRY {
        if (!m_hEvent) Init(false, true, nullptr);
        DWORD result = WaitForSingleObject(m_hEvent, milliseconds);
        return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
    JCATCH(L"CJEvent::WaitForEvent")
}

void CJEvent::Close() {
    if (m_hEvent && m_hEvent != INVALID_HANDLE_VALUE) CloseHandle(m_hEvent);
    m_hEvent = nullptr;
}
