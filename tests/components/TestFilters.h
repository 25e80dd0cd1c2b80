// Filters for driving one filter module at a time: a PCM source whose
// samples the test pushes on its own thread, and a sink that keeps what it
// receives. Built on the same base classes as the graph's filters.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>
#include <strmbase/filter.h>
#include <win/kernel.h>

#include "support/TestFiles.h"

namespace kvo::test {

class TestPcmSource final : public strm::CBaseFilter {
public:
    explicit TestPcmSource(const strm::PcmFormat& format);
    int GetPinCount() override { return 1; }
    strm::CBasePin* GetPin(int index) override;
    IPin* Output();

    // Delivers frames of interleaved bytes stamped at start (relative to the segment).
    HRESULT Push(const void* data, size_t frames, REFERENCE_TIME start, bool discontinuity = false,
                 const AM_MEDIA_TYPE* newType = nullptr);
    HRESULT PushSegment(REFERENCE_TIME start);
    HRESULT PushEnd();
    HRESULT PushBeginFlush();
    HRESULT PushEndFlush();
    const strm::PcmFormat& Format() const { return format_; }

private:
    class Pin;
    strm::PcmFormat format_;
    std::unique_ptr<Pin> pin_;
};

struct Received {
    std::vector<uint8_t> bytes;
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = false;
    bool discontinuity = false;
};

class TestCaptureSink final : public strm::CBaseFilter {
public:
    TestCaptureSink();
    int GetPinCount() override { return 1; }
    strm::CBasePin* GetPin(int index) override;
    IPin* Input();

    std::vector<Received> Samples();
    // All bytes received, as 16-bit samples.
    std::vector<int16_t> Pcm();
    bool Ended();
    // Waits (up to a hang guard) until the end of the stream has arrived.
    bool WaitForEnd();
    std::optional<strm::PcmFormat> Format();
    REFERENCE_TIME SegmentStart();

private:
    class Pin;
    std::unique_ptr<Pin> pin_;
};

template <class T>
kvo::ComPtr<T> Own(T* object) {
    return kvo::ComPtr<T>(object);
}

// Loads a module of the build by file name; frees it when destroyed.
class Module {
public:
    explicit Module(const char* fileName);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE handle() const { return handle_; }
    FARPROC Export(const char* name) const;
    HRESULT Create(const CLSID& clsid, REFIID riid, void** ppv) const;
    HRESULT CanUnloadNow() const;
    std::filesystem::path path() const { return path_; }

private:
    std::filesystem::path path_;
    HMODULE handle_;
};


}  // namespace kvo::test
