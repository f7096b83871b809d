// The transcoding handler (KTranscodeServerLib::KTranscodeHandler). Its "transcoding"
// is a plain copy of the file: it changes no format, and the product code does not
// change what is made.
// - Init: the main store's database file (or its folder) and the results folder, once.
// - Process: returns a new enumeration of the given elements, in their order. In the
//   synchronizing mode it also starts, on a worker thread, one copy for each element
//   that is an item (no "Link" schema type, no "FromGUID"), carries no TRANSCODE_NS
//   "Transcoded" mark and whose "URI" names a local regular file (the item plug-ins'
//   rules): the file is copied into the results folder as "<new GUID><extension>", the
//   copy item (a clone of the source with that GUID, "URI" the new file, "Transcoded"
//   true) and an "original" link from it to the source are added to the results store,
//   and a "transcoded" link from the source to it to the main store. Every copy is new;
//   earlier copies of the same source stay until the engine removes them.
// - WaitForCompletion: waits for the worker of the last Process and answers its
//   outcome (the first failure, with its error information; the copies made before it
//   stay). A later Process, and the release of the object, wait for it first too.
// Free-threaded.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "KDataStoreLib.h"
#include "KTranscodeServerLib.h"
#include "atl/Atl.h"

namespace ktranscode {

class ATL_NO_VTABLE CKTranscodeHandler
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKTranscodeHandler, &CLSID_KTranscodeHandler>,
      public IKTranscodeHandler {
public:
    DECLARE_REGISTRY_RESOURCEID(101)
    BEGIN_COM_MAP(CKTranscodeHandler)
    COM_INTERFACE_ENTRY(IKTranscodeHandler)
    END_COM_MAP()

    void FinalRelease();

    STDMETHOD(Init)(BSTR bstrDataStorePath, BSTR bstrResultsFolder) override;
    STDMETHOD(Process)
    (IKEnum* piItems, BSTR bstrProductCode, LONG nMode, LONG nFlags, IKEnum** ppiResult) override;
    STDMETHOD(WaitForCompletion)() override;

private:
    // The outcome of one worker: S_OK, or its first failure with the description.
    struct Outcome {
        HRESULT hr = S_OK;
        std::wstring description;
    };

    // Joins the running worker, if any, and keeps its outcome. Caller holds m_lock.
    void JoinWorker();
    HRESULT OpenStores();

    // Guards every member below; held while a worker is joined, so Process and
    // WaitForCompletion from several threads take turns.
    std::mutex m_lock;
    bool m_initialised = false;
    std::wstring m_storeFolder;
    std::wstring m_resultsFolder;
    CComPtr<IKDataStore> m_mainStore;
    CComPtr<IKDataStore> m_resultsStore;
    std::thread m_worker;
    Outcome m_outcome;  // written by the worker, read only after it is joined
};

}  // namespace ktranscode
