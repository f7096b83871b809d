// The two log sinks: the event log (under an event source named after the application)
// and a UTF-16 text file moved aside when it grows past its size limit. Each keeps a
// copy of the configuration and decides per message; both are called by the logger
// only, from any thread.
#pragma once

#include <string_view>

#include "common/JLock.h"
#include "common/JLogConfig.h"
#include "common/JLogging.h"

class CJLogBase {
public:
    CJLogBase() : m_config(L"Quarrin software", L"") {}
    virtual ~CJLogBase() = default;
    virtual void Init() {}
    virtual void Log(EJLogLevel level, std::wstring_view text, bool force) = 0;
    virtual void SetConfig(const CJLogConfig& config);
    virtual bool IsDebuggingLevel() = 0;

protected:
    CJLogConfig m_config;
};

class CJFileLog : public CJLogBase {
public:
    void Init() override;
    void Log(EJLogLevel level, std::wstring_view text, bool force) override;
    bool IsDebuggingLevel() override { return m_config.m_nFileLogLevel > EJLogLevel_Info; }

    // The moved-aside name of a log file: base name, "_old", extension.
    static std::wstring RotatedName(std::wstring_view file);

private:
    CJMutexLock m_mutex;  // system-wide, named after the file: every writer takes turns
};

class CJEventLog : public CJLogBase {
public:
    ~CJEventLog() override;
    void Init() override;
    void Log(EJLogLevel level, std::wstring_view text, bool force) override;
    bool IsDebuggingLevel() override { return m_config.m_nEventLogLevel > EJLogLevel_Info; }

    // Registers the source's message file and types, and writes the message file.
    void InitEventResources();

    // The message file: a resource-only 32-bit Windows module of 1536 bytes whose one
    // message (id 1) shows its single insertion string unchanged.
    static std::string MessageFileImage();

private:
    HANDLE m_hEventSource = nullptr;
};
