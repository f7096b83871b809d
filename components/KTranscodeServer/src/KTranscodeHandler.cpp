// The transcoding handler: hands back the items to send and, when synchronizing, makes
// a copy of each local item file on a worker thread and files the copy and its links
// in the results store and the main store.
#include "KTranscodeHandler.h"

#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "FileLocation.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "platform/Com.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace ktranscode {
namespace {

// AtlReportError stores the description as the calling thread's COM error information and hands hr
// back, so callers can report and return in one statement.
HRESULT Fail(LPCWSTR description, HRESULT hr) {
    return AtlReportError(CLSID_KTranscodeHandler, description, IID_IKTranscodeHandler, hr);
}

std::wstring TextOf(BSTR text) {
    // The length comes from the BSTR itself, so embedded null characters survive; a null BSTR
    // gives empty text.
    return text ? std::wstring(text, SysStringLen(text)) : L"";
}

// Automation's standard way to say that an optional argument was left out.
VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

HRESULT PropertiesOf(IKItem* item, CComPtr<IKProperties>& properties) {
    HRESULT hr = item->get_Properties(&properties);
    // Success without an object is turned into an error, so callers need to test only hr before
    // they use the pointer.
    return SUCCEEDED(hr) && !properties ? E_POINTER : hr;
}

HRESULT GetText(IKItem* item, LPCWSTR name, LPCWSTR ns, std::wstring& value) {
    value.clear();
    CComPtr<IKProperties> properties;
    HRESULT hr = PropertiesOf(item, properties);
    if (FAILED(hr)) return hr;
    CComVariant v;
    hr = properties->get_Property(CComBSTR(name), CComBSTR(ns), &v);
    // A property that is not a string leaves value empty while hr still reports success, so
    // callers must treat empty text as "no usable value".
    if (SUCCEEDED(hr) && v.vt == VT_BSTR && v.bstrVal) value = TextOf(v.bstrVal);
    return hr;
}

HRESULT Has(IKItem* item, LPCWSTR name, LPCWSTR ns, bool& present) {
    present = false;
    CComPtr<IKProperties> properties;
    HRESULT hr = PropertiesOf(item, properties);
    if (FAILED(hr)) return hr;
    VARIANT_BOOL has = VARIANT_FALSE;
    hr = properties->HasProperty(CComBSTR(name), CComBSTR(ns), &has);
    present = has != VARIANT_FALSE;
    return hr;
}

HRESULT Put(IKItem* item, LPCWSTR name, LPCWSTR ns, const CComVariant& value) {
    CComPtr<IKProperties> properties;
    HRESULT hr = PropertiesOf(item, properties);
    if (FAILED(hr)) return hr;
    return properties->put_Property(CComBSTR(name), CComBSTR(ns), value);
}

// A GUID as this platform writes GUID texts: lower case, in braces.
std::wstring NewGuidText() {
    GUID guid{};
    CoCreateGuid(&guid);
    WCHAR text[64] = {};
    StringFromGUID2(guid, text, 64);
    return platform::ToLower(text);
}

// The current UTC time as an OLE date, to the sub-second, so that the newest of two
// copies made within one second is still the newest.
DATE Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-nanosecond ticks from 1601, 864,000,000,000 to a day. Midnight of
    // 2000-01-01 is day 145731 of that count, and 145731 - 109205 = 36526 is its OLE date.
    ULONGLONG ticks = (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    constexpr double kTicksPerDay = 864000000000.0;
    constexpr double kDaysFrom1601To1899 = 109205.0;  // 1601-01-01 to 1899-12-30
    return static_cast<double>(ticks) / kTicksPerDay - kDaysFrom1601To1899;
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Joins in the folder's own separator style.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && IsSeparator(folder.back())) return folder + name;
    bool posix =
        folder.find(L'\\') == std::wstring::npos && folder.find(L'/') != std::wstring::npos;
    // "/data/out" is joined with "/". A folder with any backslash, or with no separator at all, is
    // joined with a backslash.
    return folder + (posix ? L"/" : L"\\") + name;
}

// The extension of the file name, with its dot; empty unless short and alphanumeric,
// so that a source name cannot put anything odd into the copy's name.
std::wstring ExtensionOf(const std::wstring& path) {
    // Dots and separators are searched for together, so a dot in a folder name is not mistaken for
    // an extension: in "a.b/file" the last hit is the "/", and the result is empty. The limit of
    // 16 includes the dot.
    size_t dot = path.find_last_of(L"./\\");
    if (dot == std::wstring::npos || path[dot] != L'.' || path.size() - dot > 16) return L"";
    for (size_t i = dot + 1; i < path.size(); ++i)
        if (!((path[i] >= L'a' && path[i] <= L'z') || (path[i] >= L'A' && path[i] <= L'Z') ||
              (path[i] >= L'0' && path[i] <= L'9')))
            return L"";
    return path.substr(dot);
}

// The folder of a store: the path itself when it is a folder, else the folder of the
// database file.
std::wstring StoreFolderOf(const std::wstring& path) {
    // A path that does not exist has no attributes and is treated as the path of a database file,
    // so its last part is cut off.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return path;
    size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return path;
    // For "/store.db" the separator is at 0; keeping that one character gives the root "/" instead
    // of an empty path.
    return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

// What the worker needs for one copy, collected by Process before the thread starts. The reference
// in source keeps the item alive after the caller has let go of its collection.
struct CopyJob {
    CComPtr<IKItem> source;
    std::wstring sourceGuid;
    std::wstring path;
};

HRESULT AddLink(IKDataStore* store, const std::wstring& from, const std::wstring& to,
                LPCWSTR relation) {
    CComPtr<IKItem> link;
    HRESULT hr = CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                  reinterpret_cast<void**>(&link));
    // Each step runs only while hr is a success, so the first failure skips the rest and is the
    // one returned; the link is stored only when all its properties are set.
    if (SUCCEEDED(hr)) hr = link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK));
    if (SUCCEEDED(hr)) hr = Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS, from.c_str());
    if (SUCCEEDED(hr)) hr = Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS, to.c_str());
    if (SUCCEEDED(hr)) hr = Put(link, METADATA_PROPERTY_RELATION, METADATA_NS, relation);
    if (SUCCEEDED(hr)) {
        // The explicit VT_DATE stores the number as a date; without it the double would become a
        // VT_R8.
        CComVariant date(Now(), VT_DATE);
        hr = Put(link, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, date);
    }
    CComPtr<IKItem> stored;
    if (SUCCEEDED(hr)) hr = store->Add(link, Missing(), &stored);
    return hr;
}

HRESULT MakeCopy(const CopyJob& job, const std::wstring& folder, IKDataStore* resultsStore,
                 IKDataStore* mainStore) {
    std::wstring guid = NewGuidText();
    // The 38-character GUID text loses its braces here, leaving 36 characters, and then takes the
    // source's extension. The file name and the record's GUID thus point to each other.
    std::wstring target = JoinPath(folder, guid.substr(1, guid.size() - 2) + ExtensionOf(job.path));
    // TRUE makes the call fail when the target exists, so no existing file is overwritten.
    if (!CopyFileW(job.path.c_str(), target.c_str(), TRUE)) {
        // Read at once, because building the message below may call functions that change the
        // thread's last error.
        DWORD error = GetLastError();
        return Fail((L"The file " + job.path + L" could not be copied to " + target + L".").c_str(),
                    HRESULT_FROM_WIN32(error));
    }

    CComPtr<IKItem> copy;
    HRESULT hr = job.source->Clone(Missing(), &copy);
    if (SUCCEEDED(hr) && !copy) hr = E_POINTER;
    // The GUID, the URI and the mark are set before Add, so the record is stored with them already
    // in place.
    if (SUCCEEDED(hr)) hr = copy->put_GUID(CComBSTR(guid.c_str()));
    if (SUCCEEDED(hr)) hr = Put(copy, METADATA_PROPERTY_URI, METADATA_NS, target.c_str());
    if (SUCCEEDED(hr)) hr = Put(copy, TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS, true);
    CComPtr<IKItem> stored;
    if (SUCCEEDED(hr)) hr = resultsStore->Add(copy, Missing(), &stored);
    if (FAILED(hr)) {
        DeleteFileW(target.c_str());  // no record names it
        return hr;
    }
    // From here on a stored record names the file, so a failed link only returns its error and
    // leaves both file and record in place.
    hr = AddLink(resultsStore, guid, job.sourceGuid, LINK_RELATION_ORIGINAL);
    if (SUCCEEDED(hr)) hr = AddLink(mainStore, job.sourceGuid, guid, LINK_RELATION_TRANSCODED);
    return hr;
}

// Whether the element is an item with a local file to copy; fills the job when it is.
HRESULT SelectForCopy(const VARIANT& element, CopyJob& job, bool& selected) {
    selected = false;
    // Elements that are no items are passed over with S_OK, so they do not stop Process. Errors
    // from reading an actual item are returned and do stop it.
    if (element.vt != VT_UNKNOWN && element.vt != VT_DISPATCH) return S_OK;
    if (element.punkVal == nullptr) return S_OK;
    CComPtr<IKItem> item;
    if (FAILED(element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item))))
        return S_OK;
    CComBSTR schemaType;
    HRESULT hr = item->get_SchemaType(&schemaType);
    if (FAILED(hr)) return hr;
    if (platform::CompareNoCase(TextOf(schemaType), SCHEMA_TYPE_LINK) == 0) return S_OK;
    bool isLink = false, transcoded = false;
    // A link is recognised by its schema type or, failing that, by having a FromGUID property.
    // Items that already carry the transcoded mark are passed over too, so a copy is not copied
    // again.
    hr = Has(item, METADATA_PROPERTY_FROMGUID, METADATA_NS, isLink);
    if (SUCCEEDED(hr)) hr = Has(item, TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS, transcoded);
    if (FAILED(hr) || isLink || transcoded) return hr;

    std::wstring uri;
    hr = GetText(item, METADATA_PROPERTY_URI, METADATA_NS, uri);
    if (FAILED(hr)) return hr;
    std::optional<std::wstring> path = kitemplugins::LocalFileFromURI(uri);
    // An item whose URI gives no local path, or whose path is no regular file, is not an error; it
    // just gets no copy.
    if (!path || !kitemplugins::IsRegularFile(*path)) return S_OK;
    CComBSTR guid;
    hr = item->get_GUID(&guid);
    // Both links refer to the source by its GUID, so an item without one is not selected.
    if (FAILED(hr) || SysStringLen(guid) == 0) return hr;
    job = CopyJob{item, TextOf(guid), std::move(*path)};
    selected = true;
    return S_OK;
}

}  // namespace

void CKTranscodeHandler::FinalRelease() {
    // The worker writes to m_outcome inside this object, so it must have ended before the object
    // goes away. Destroying a std::thread that is still joinable would also terminate the process.
    std::lock_guard lock(m_lock);
    JoinWorker();
    m_mainStore.Release();
    m_resultsStore.Release();
}

void CKTranscodeHandler::JoinWorker() {
    // Does nothing when no thread was started or it was joined before. Callers hold m_lock while
    // they wait; the worker never takes that lock, so the wait cannot deadlock.
    if (m_worker.joinable()) m_worker.join();
}

STDMETHODIMP CKTranscodeHandler::Init(BSTR bstrDataStorePath, BSTR bstrResultsFolder) {
    // SysStringLen gives 0 for a null BSTR, so this one test covers null and empty arguments.
    if (SysStringLen(bstrDataStorePath) == 0 || SysStringLen(bstrResultsFolder) == 0)
        return Fail(L"Init needs the data store's path and the results folder.", E_INVALIDARG);
    try {
        std::lock_guard lock(m_lock);
        if (m_initialised) return Fail(L"The handler is initialised already.", E_UNEXPECTED);
        m_storeFolder = StoreFolderOf(TextOf(bstrDataStorePath));
        m_resultsFolder = TextOf(bstrResultsFolder);
        // Set only after both paths are stored: if a copy runs out of memory, the handler still
        // counts as uninitialised and Init can be called again.
        m_initialised = true;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return Fail(L"Out of memory.", E_OUTOFMEMORY);
    }
}

HRESULT CKTranscodeHandler::OpenStores() {
    // Process calls this under m_lock and only when there is something to copy, so preparing
    // neither makes the folder nor opens a store. Once both stores are open, later calls reuse
    // them.
    if (m_mainStore && m_resultsStore) return S_OK;
    // Makes only the last folder of the path, so its parent must exist. A folder that is already
    // there is fine.
    if (!CreateDirectoryW(m_resultsFolder.c_str(), nullptr)) {
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return Fail((L"The results folder " + m_resultsFolder + L" cannot be made.").c_str(),
                        HRESULT_FROM_WIN32(error));
    }
    auto open = [](const std::wstring& folder, CComPtr<IKDataStore>& store) {
        HRESULT hr = CoCreateInstance(CLSID_KDataStore, nullptr, CLSCTX_ALL, IID_IKDataStore,
                                      reinterpret_cast<void**>(&store));
        if (SUCCEEDED(hr)) hr = store->Open(CComVariant(folder.c_str()), Missing(), Missing());
        return hr;
    };
    // The stores are opened into locals and kept only when both succeed. After a failure the
    // members are unchanged, and the next Process tries both again.
    CComPtr<IKDataStore> mainStore, resultsStore;
    HRESULT hr = open(m_storeFolder, mainStore);
    if (SUCCEEDED(hr)) hr = open(m_resultsFolder, resultsStore);
    if (FAILED(hr)) return hr;
    m_mainStore = mainStore;
    m_resultsStore = resultsStore;
    return S_OK;
}

STDMETHODIMP CKTranscodeHandler::Process(IKEnum* piItems, BSTR /*bstrProductCode*/, LONG nMode,
                                         LONG /*nFlags*/, IKEnum** ppiResult) {
    if (ppiResult == nullptr) return Fail(L"Process needs a place for the result.", E_POINTER);
    *ppiResult = nullptr;
    if (piItems == nullptr) return Fail(L"Process needs the items.", E_POINTER);
    if (nMode != TRANSCODE_MODE_PREPARE && nMode != TRANSCODE_MODE_SYNCHRONIZE)
        return Fail(L"Process knows the modes 1 and 3 only.", E_INVALIDARG);
    try {
        std::lock_guard lock(m_lock);
        if (!m_initialised) return Fail(L"Process needs Init first.", E_UNEXPECTED);
        // An earlier run must end before its outcome is reset, because the worker writes it
        // without the lock. Process can therefore block until the earlier copies are done, and a
        // failure not yet fetched by WaitForCompletion is dropped.
        JoinWorker();
        m_outcome = Outcome{};

        CComPtr<IKEnum> result;
        HRESULT hr = CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                                      reinterpret_cast<void**>(&result));
        LONG count = 0;
        if (SUCCEEDED(hr)) hr = piItems->get_Count(&count);
        std::vector<CopyJob> jobs;
        for (LONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
            CComVariant element;
            hr = piItems->get_Item(CComVariant(static_cast<int>(i), VT_INT), &element);
            // The element goes into the result as it is, whether or not a copy will be made of it.
            if (SUCCEEDED(hr)) hr = result->Add(element, Missing());
            CopyJob job;
            bool selected = false;
            if (SUCCEEDED(hr) && nMode == TRANSCODE_MODE_SYNCHRONIZE)
                hr = SelectForCopy(element, job, selected);
            if (selected) jobs.push_back(std::move(job));
        }
        // Opened before the thread starts, so a store that cannot be opened fails Process itself
        // rather than showing up later in WaitForCompletion.
        if (SUCCEEDED(hr) && !jobs.empty()) hr = OpenStores();
        if (FAILED(hr)) return hr;

        if (!jobs.empty()) {
            // The jobs, the folder and the store references are the thread's own. Only m_outcome
            // is shared; it is read or reset after a join, so it needs no lock.
            m_worker = std::thread([jobs = std::move(jobs), folder = m_resultsFolder,
                                    resultsStore = m_resultsStore, mainStore = m_mainStore,
                                    &outcome = m_outcome]() mutable {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                for (const CopyJob& job : jobs) {
                    HRESULT hr = MakeCopy(job, folder, resultsStore, mainStore);
                    if (FAILED(hr)) {
                        outcome.hr = hr;
                        CComPtr<IErrorInfo> info;
                        CComBSTR description;
                        // COM error information belongs to a thread, so the description must be
                        // fetched here on the worker; WaitForCompletion runs on another thread and
                        // could not see it.
                        if (GetErrorInfo(0, &info) == S_OK && info)
                            info->GetDescription(&description);
                        outcome.description = TextOf(description);
                        // The first failure ends the run: later jobs are not tried, and copies
                        // already made stay.
                        break;
                    }
                }
                // All COM references must be released before CoUninitialize. The captured ones
                // would otherwise live until the closure is destroyed, after the body has ended;
                // releasing them here is why the lambda is mutable.
                jobs.clear();
                resultsStore.Release();
                mainStore.Release();
                CoUninitialize();
            });
        }
        *ppiResult = result.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return Fail(L"Out of memory.", E_OUTOFMEMORY);
    } catch (const std::system_error&) {
        // The std::thread constructor throws std::system_error when no thread can be started.
        return Fail(L"The copying thread cannot be started.", E_FAIL);
    }
}

STDMETHODIMP CKTranscodeHandler::WaitForCompletion() {
    std::lock_guard lock(m_lock);
    JoinWorker();
    // Taking the outcome also clears it, so a failure is reported once; a second call with no
    // Process in between returns S_OK.
    Outcome outcome = std::exchange(m_outcome, Outcome{});
    if (FAILED(outcome.hr))
        return Fail(
            outcome.description.empty() ? L"Transcoding failed." : outcome.description.c_str(),
            outcome.hr);
    return S_OK;
}

}  // namespace ktranscode
