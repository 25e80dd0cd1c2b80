/*
 * Puts a filter under test between a source the test feeds by hand and a sink that records, and
 * loads the module that holds it. Push fills a buffer from the connection's allocator and delivers
 * it on the calling thread, so the source has to be connected and running first. The sink may be
 * called from another thread, so its pin keeps the samples and the end flag under one lock, and
 * WaitForEnd sleeps until that flag is set. Module resolves exports by name at each call and turns
 * a failed load into null or E_FAIL.
 */
#include "TestFilters.h"

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <win/kernel.h>
#include "support/TestFiles.h"

namespace kvo::test {

constexpr CLSID kTestSourceClsid = MakeGuid("{7E57A001-0000-4000-8000-000000000001}");
constexpr CLSID kTestSinkClsid = MakeGuid("{7E57A001-0000-4000-8000-000000000002}");

class TestPcmSource::Pin final : public strm::CBaseOutputPin {
public:
    Pin(TestPcmSource* filter) : CBaseOutputPin(filter, u"Output"), source_(filter) {}
    HRESULT GetMediaType(int index, strm::CMediaType& mt) override {
        if (index != 0) return VFW_S_NO_MORE_ITEMS;
        mt = strm::PcmMediaType(source_->Format());
        return S_OK;
    }
    HRESULT CheckMediaType(const strm::CMediaType& mt) override {
        auto f = strm::PcmFormatOf(mt);
        // Only the exact format of the source is accepted. S_FALSE means refused, so a caller has
        // to compare with S_OK.
        return f && *f == source_->Format() ? S_OK : S_FALSE;
    }

protected:
    HRESULT DecideBufferSize(ALLOCATOR_PROPERTIES& request) override {
        // A peer may ask for more, never less. One buffer of 1 << 20 bytes holds 262144 frames of
        // 16-bit stereo, so tests can push a whole second at once.
        request.cBuffers = std::max<LONG>(request.cBuffers, 4);
        request.cbBuffer = std::max<LONG>(request.cbBuffer, 1 << 20);
        return S_OK;
    }

private:
    // Not owned: the source owns this pin through pin_, so the pointer outlasts the pin's use of
    // it.
    TestPcmSource* source_;
};

TestPcmSource::TestPcmSource(const strm::PcmFormat& format) : CBaseFilter(kTestSourceClsid), format_(format) {
    pin_ = std::make_unique<Pin>(this);
}

strm::CBasePin* TestPcmSource::GetPin(int index) { return index == 0 ? pin_.get() : nullptr; }
IPin* TestPcmSource::Output() { return pin_.get(); }

HRESULT TestPcmSource::Push(const void* data, size_t frames, REFERENCE_TIME start, bool discontinuity,
                            const AM_MEDIA_TYPE* newType) {
    // A new type must be PCM, since the result is dereferenced unchecked. It counts for this call
    // only: format_ stays, and a later Push without a type is measured in the old format.
    const strm::PcmFormat f = newType ? *strm::PcmFormatOf(*newType) : format_;
    kvo::ComPtr<IMediaSample> sample;
    HRESULT hr = pin_->GetDeliveryBuffer(sample.put());
    if (FAILED(hr)) return hr;
    const size_t bytes = frames * f.BlockAlign();
    // Frames that do not fit one buffer are refused whole; nothing is split or delivered.
    if (bytes > static_cast<size_t>(sample->GetSize())) return E_INVALIDARG;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    std::memcpy(p, data, bytes);
    sample->SetActualDataLength(static_cast<LONG>(bytes));
    // Multiplies before dividing to keep precision: 4800 frames at 48000 Hz last 4800 * 10000000 /
    // 48000 = 1000000 units, or 0.1 s.
    REFERENCE_TIME stop = start + static_cast<REFERENCE_TIME>(frames) * UNITS / f.sampleRate;
    sample->SetTime(&start, &stop);
    sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
    if (newType) sample->SetMediaType(const_cast<AM_MEDIA_TYPE*>(newType));
    return pin_->Deliver(sample.get());
}

HRESULT TestPcmSource::PushSegment(REFERENCE_TIME start) { return pin_->DeliverNewSegment(start, MAX_TIME, 1.0); }
HRESULT TestPcmSource::PushEnd() { return pin_->DeliverEndOfStream(); }
HRESULT TestPcmSource::PushBeginFlush() { return pin_->DeliverBeginFlush(); }
HRESULT TestPcmSource::PushEndFlush() { return pin_->DeliverEndFlush(); }

class TestCaptureSink::Pin final : public strm::CBaseInputPin {
public:
    explicit Pin(TestCaptureSink* filter) : CBaseInputPin(filter, u"Input") {}
    // Takes any PCM, so that Format() shows what the filter upstream chose.
    HRESULT CheckMediaType(const strm::CMediaType& mt) override { return strm::PcmFormatOf(mt) ? S_OK : S_FALSE; }

    // Guards samples and ended; changed is signalled only when ended becomes true.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> samples;
    bool ended = false;

protected:
    HRESULT OnReceive(IMediaSample* sample) override {
        Received r;
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        // Copied out, because the buffer goes back to its allocator once the sample is released.
        r.bytes.assign(p, p + sample->GetActualDataLength());
        r.timed = SUCCEEDED(sample->GetTime(&r.start, &r.stop));
        r.discontinuity = sample->IsDiscontinuity() == S_OK;
        std::lock_guard guard(lock);
        samples.push_back(std::move(r));
        return S_OK;
    }
    HRESULT OnEndOfStream() override {
        {
            std::lock_guard guard(lock);
            ended = true;
        }
        // Notified after the lock is released, so the woken thread can take it at once.
        changed.notify_all();
        return S_OK;
    }
    // A flush voids what came before it, so the record and the end mark start afresh.
    HRESULT OnEndFlush() override {
        std::lock_guard guard(lock);
        samples.clear();
        ended = false;
        return S_OK;
    }
};

TestCaptureSink::TestCaptureSink() : CBaseFilter(kTestSinkClsid) { pin_ = std::make_unique<Pin>(this); }
strm::CBasePin* TestCaptureSink::GetPin(int index) { return index == 0 ? pin_.get() : nullptr; }
IPin* TestCaptureSink::Input() { return pin_.get(); }

std::vector<Received> TestCaptureSink::Samples() {
    std::lock_guard guard(pin_->lock);
    return pin_->samples;
}

std::vector<int16_t> TestCaptureSink::Pcm() {
    std::vector<int16_t> out;
    for (const Received& r : Samples()) {
        // An odd trailing byte is dropped: 5 bytes give 2 samples.
        const size_t n = r.bytes.size() / 2;
        const size_t base = out.size();
        out.resize(base + n);
        std::memcpy(out.data() + base, r.bytes.data(), n * 2);
    }
    return out;
}

bool TestCaptureSink::Ended() {
    std::lock_guard guard(pin_->lock);
    return pin_->ended;
}

bool TestCaptureSink::WaitForEnd() {
    std::unique_lock guard(pin_->lock);
    // The predicate covers an end that came before the wait as well as spurious wake-ups. After 20
    // seconds the result is false.
    return pin_->changed.wait_for(guard, std::chrono::seconds(20), [&] { return pin_->ended; });
}

std::optional<strm::PcmFormat> TestCaptureSink::Format() { return strm::PcmFormatOf(pin_->ConnectionType()); }
REFERENCE_TIME TestCaptureSink::SegmentStart() { return pin_->SegmentStart(); }

Module::Module(const char* fileName) : path_(std::filesystem::path(KVO_BIN_DIR) / fileName) {
    handle_ = LoadLibraryExW(WidePath(path_).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

Module::~Module() {
    // Objects made by the module must be released before this, or their code is gone when they are
    // next called.
    if (handle_) FreeLibrary(handle_);
}

FARPROC Module::Export(const char* name) const { return handle_ ? GetProcAddress(handle_, name) : nullptr; }

HRESULT Module::Create(const CLSID& clsid, REFIID riid, void** ppv) const {
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(Export("DllGetClassObject"));
    if (!get) return E_FAIL;
    kvo::ComPtr<IClassFactory> factory;
    HRESULT hr = get(clsid, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    // The factory is released on return, so only the created object goes on holding the module.
    return factory->CreateInstance(nullptr, riid, ppv);
}

HRESULT Module::CanUnloadNow() const {
    auto can = reinterpret_cast<LPFNCANUNLOADNOW>(Export("DllCanUnloadNow"));
    return can ? can() : E_FAIL;
}

}  // namespace kvo::test
