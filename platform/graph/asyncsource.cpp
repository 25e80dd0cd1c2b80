// The asynchronous file source that IGraphBuilder::AddSourceFilter adds: it
// offers the whole file, as stored, on its "Output" pin for a parser
// downstream to pull. The file stays open while the filter lives, so a file
// removed after loading still streams and a truncated one ends early.
#include <strmbase/asyncpin.h>
#include "graphclasses.h"

namespace kvo::graph {
namespace {

class CAsyncFileSource final : public strm::CBaseFilter, public IFileSourceFilter {
public:
    KVO_STRM_IUNKNOWN

    CAsyncFileSource() : CBaseFilter(CLSID_AsyncReader), output_(this, u"Output") {}

    int GetPinCount() override { return loaded_ ? 1 : 0; }
    strm::CBasePin* GetPin(int index) override { return index == 0 && loaded_ ? &output_ : nullptr; }

    HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override {
        if (!pszFileName) return E_POINTER;
        std::lock_guard guard(stateLock_);
        if (loaded_) return E_UNEXPECTED;
        try {
            HRESULT hr = reader_.Open(pszFileName);
            if (FAILED(hr)) return hr;
            path_ = pszFileName;
            strm::CMediaType type;
            if (pmt) {
                type = strm::CMediaType(*pmt);
            } else {
                type.majortype = MEDIATYPE_Stream;
                type.subtype = ClassifyStream();
            }
            output_.SetSource(strm::ByteRange{&reader_, 0, reader_.Size()}, type);
            loaded_ = true;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override {
        if (!ppszFileName) return E_POINTER;
        *ppszFileName = nullptr;
        std::lock_guard guard(stateLock_);
        if (!loaded_) return E_FAIL;
        const size_t bytes = (path_.size() + 1) * sizeof(WCHAR);
        auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!name) return E_OUTOFMEMORY;
        strm::CopyName(name, path_.size() + 1, path_);
        if (pmt) {
            strm::CMediaType type;
            output_.GetMediaType(0, type);
            HRESULT hr = CopyMediaType(pmt, &type);
            if (FAILED(hr)) {
                CoTaskMemFree(name);
                return hr;
            }
        }
        *ppszFileName = name;
        return S_OK;
    }

protected:
    void* GetInterface(REFIID riid) override {
        if (riid == IID_IFileSourceFilter) return static_cast<IFileSourceFilter*>(this);
        return CBaseFilter::GetInterface(riid);
    }

private:
    // The subtype the file's first bytes suggest, as a source picks it by byte pattern.
    GUID ClassifyStream() {
        uint8_t head[12] = {};
        uint32_t got = 0;
        if (FAILED(reader_.ReadAt(0, head, sizeof head, &got)) || got < 4) return MEDIASUBTYPE_NULL;
        if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') return MEDIASUBTYPE_MPEG1Audio;
        if (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return MEDIASUBTYPE_MPEG1Audio;
        if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) return MEDIASUBTYPE_WAVE;
        return MEDIASUBTYPE_NULL;
    }

    strm::CFileReader reader_;
    strm::CAsyncOutputPin output_;
    std::u16string path_;
    bool loaded_ = false;
};

}  // namespace

HRESULT CreateAsyncFileSource(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CAsyncFileSource>(riid, ppv);
}

}  // namespace kvo::graph
