// The default audio renderer that rendering a PCM pin adds. There is no
// sound device here, so it consumes whatever PCM it is given and discards
// it, and reports the end of the stream to the graph.
#include <strmbase/filter.h>
#include "graphclasses.h"

namespace kvo::graph {
namespace {

class CAudioRenderer;

class CRendererInputPin final : public strm::CBaseInputPin {
public:
    explicit CRendererInputPin(CAudioRenderer* filter);
    HRESULT CheckMediaType(const strm::CMediaType& mt) override { return strm::PcmFormatOf(mt) ? S_OK : S_FALSE; }

protected:
    HRESULT OnReceive(IMediaSample*) override { return S_OK; }
    HRESULT OnEndOfStream() override;
};

class CAudioRenderer final : public strm::CBaseFilter {
public:
    CAudioRenderer() : CBaseFilter(CLSID_DSoundRender), input_(this) {}
    int GetPinCount() override { return 1; }
    strm::CBasePin* GetPin(int index) override { return index == 0 ? &input_ : nullptr; }

private:
    CRendererInputPin input_;
};

CRendererInputPin::CRendererInputPin(CAudioRenderer* filter) : CBaseInputPin(filter, u"Audio Input pin (rendered)") {}

HRESULT CRendererInputPin::OnEndOfStream() {
    filter_->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter_)));
    return S_OK;
}

}  // namespace

HRESULT CreateAudioRenderer(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return strm::CreateInstance<CAudioRenderer>(riid, ppv);
}

}  // namespace kvo::graph
