// Configuration and reader interfaces of the system's separate filter modules.
#pragma once

#include <win/oleauto.h>

struct IWaveFitterFormat : IUnknown {
    KVO_IID("{D57EA1CB-4923-4C16-9E2F-4185F2BD0894}");
    virtual HRESULT STDMETHODCALLTYPE SetFormat(LONG bitsPerSample, LONG sampleRate, LONG channels) = 0;
};

struct IWaveFitterMode : IUnknown {
    KVO_IID("{406700C7-02EE-47F4-9709-9191B5B5FC32}");
    virtual HRESULT STDMETHODCALLTYPE SetMode(LONG mode) = 0;
};

struct IDlnaSrcReader : IUnknown {
    KVO_IID("{6CAFAE02-5EB3-4A62-BF77-63B560691680}");
    // The negotiated input format of the sink.
    virtual HRESULT STDMETHODCALLTYPE GetFormat(LONG* bitsPerSample, LONG* sampleRate, LONG* channels) = 0;
    // Bytes buffered and not yet read.
    virtual HRESULT STDMETHODCALLTYPE GetBufferedBytes(ULONG* bytes) = 0;
    // Writes at most capacity bytes (16-bit samples, least significant byte first).
    virtual HRESULT STDMETHODCALLTYPE ReadData(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream) = 0;
};

// The DlnaSrc sink's own: the same bytes as ReadData, in network byte order
// (most significant byte of each sample first), exchanged as they are copied
// out rather than in a pass of the reader's own. A sink without it is read
// through ReadData.
struct IDlnaSrcNetworkOrderReader : IUnknown {
    KVO_IID("{42160B19-324A-4C8C-8502-A4C509F5ACA1}");
    virtual HRESULT STDMETHODCALLTYPE ReadNetworkOrder(BYTE* buffer, ULONG capacity, ULONG* delivered, VARIANT_BOOL* endOfStream) = 0;
};

// The DlnaSrc sink's own: ReadNetworkOrder's bytes in memory of the sink's,
// handed over whole, for a reader that makes its result of that memory.
// ReadBlock returns a CoTaskMemAlloc'ed block of capacity bytes (the caller
// frees it) holding *delivered bytes, as ReadNetworkOrder would have
// delivered them (null when none). Meanwhile the streaming thread fills a
// block of the same size for the next call, and a call that finds its block
// begun and has to wait returns once the next one is full too, so that the
// reader waits once for two calls and copies no byte itself. Calls of
// another size and the other reads take the bytes of that block first, in
// order.
struct IDlnaSrcBlockReader : IUnknown {
    KVO_IID("{9B3C6E1A-58D4-4F0B-A7E2-2C61D94F3B85}");
    virtual HRESULT STDMETHODCALLTYPE ReadBlock(ULONG capacity, BYTE** block, ULONG* delivered, VARIANT_BOOL* endOfStream) = 0;
};

inline constexpr CLSID CLSID_KvoFileSourceFilter = MakeGuid("{8F99A2E2-1849-4BE8-800E-FEAF6D3D458C}");
inline constexpr CLSID CLSID_DlnaSrc = MakeGuid("{540DFF74-7239-457A-970B-5ACA6921057B}");
inline constexpr CLSID CLSID_WaveFitterFilter = MakeGuid("{67C53A55-EF83-4B2E-9B6A-A378D509DB02}");
