// The asynchronous file source that IGraphBuilder::AddSourceFilter adds: it
// offers the whole file, as stored, on its "Output" pin for a parser
// downstream to pull.
#include <cstring>
#include <strmbase/asyncpin.h>
#include "graphclasses.h"

namespace kvo::graph {
namespace {

class CAsyncFileSource final : public strm::CFileSourceBase {
public:
    CAsyncFileSource() : CFileSourceBase(CLSID_AsyncReader) {}

    int GetPinCount() override { return Loaded() ? 1 : 0; }
    strm::CBasePin* GetPin(int index) override { return index == 0 && Loaded() ? &output_ : nullptr; }

protected:
    // The whole file, of the type Load names or else the one its first bytes suggest.
    HRESULT Select(const AM_MEDIA_TYPE* requested, strm::ByteRange&, strm::CMediaType& type) override {
        if (requested) {
            type = strm::CMediaType(*requested);
        } else {
            type.majortype = MEDIATYPE_Stream;
            type.subtype = ClassifyStream();
        }
        return S_OK;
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
};

}  // namespace

HRESULT CreateAsyncFileSource(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CAsyncFileSource>(riid, ppv);
}

}  // namespace kvo::graph
