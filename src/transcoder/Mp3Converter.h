// The transcoder object: one session streams one MP3 file, either as the
// stored bytes (pass-through) or decoded to 16-bit stereo PCM in network byte
// order through a media graph built at Start.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <atl/atlcom.h>
#include <filters/Filters.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>
#include <win/dshow.h>
#include <win/kernel.h>

#include "media/FileHandle.h"

class CMp3FileInfo;

enum class ConverterState { Closed, Opened, Running };

class CMp3Converter : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                      public ATL::CComCoClass<CMp3Converter, &CLSID_Mp3Converter>,
                      public MediaTranscoderLib::IKvoMediaTranscoder,
                      public MediaTranscoderLib::IKvoExactStream {
public:
    // Largest Read request served. A request above it could never be met by
    // the 32-bit processes this server was made for, and answering it here
    // keeps a huge count from committing memory nobody will fill.
    static constexpr ULONG kMaxReadBytes = 0x40000000;

    CMp3Converter() = default;
    CMp3Converter(const CMp3Converter&) = delete;
    CMp3Converter& operator=(const CMp3Converter&) = delete;

    // Defined by the module beside its registration scripts.
    static HRESULT UpdateRegistry(BOOL bRegister) noexcept;

    DECLARE_GET_CONTROLLING_UNKNOWN()
    BEGIN_COM_MAP(CMp3Converter)
        COM_INTERFACE_ENTRY(MediaTranscoderLib::IKvoMediaTranscoder)
        COM_INTERFACE_ENTRY(MediaTranscoderLib::IKvoExactStream)
        COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pFreeThreadedUnk)
    END_COM_MAP()

    HRESULT FinalConstruct();
    // An object released while open still frees its file or graph.
    void FinalRelease();

    // IKvoMediaTranscoder, slots 3 to 13.
    HRESULT STDMETHODCALLTYPE Open(VARIANT path, ITranscodeProfile* profile) override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE SeekByte(LONGLONG offset) override;
    HRESULT STDMETHODCALLTYPE SeekTime(LONG timeMs, LONG* timeMsOut, LONGLONG* byteOffset) override;
    HRESULT STDMETHODCALLTYPE GetRangeEnd(LONG endTimeMs, LONG* endTimeMsOut, LONGLONG* lastByte) override;
    HRESULT STDMETHODCALLTYPE SetRate(double rate) override;
    HRESULT STDMETHODCALLTYPE GetSize(LONGLONG* size) override;
    HRESULT STDMETHODCALLTYPE GetDuration(LONG* durationMs) override;
    HRESULT STDMETHODCALLTYPE Read(ULONG bytes, SAFEARRAY** data, VARIANT_BOOL* endOfStream) override;

    // IKvoExactStream.
    HRESULT STDMETHODCALLTYPE GetExactSize(LONGLONG* size) override;
    HRESULT STDMETHODCALLTYPE SeekExactByte(LONGLONG offset) override;

    // The ratio of a graph's duration to the parser's: one a little above 1.0
    // only reflects the parser's millisecond truncation and is taken as 1.0.
    static double GraphTimeScale(LONGLONG graphDuration, LONG durationMs);
    // The graph start position for a start time, in 100 ns units.
    static LONGLONG GraphStartPosition(LONGLONG startMs, double timeScale);
    // The sample count the frame walk must reach for a time, 64-bit so that
    // long times at high rates cannot wrap.
    static LONGLONG TargetSamples(LONG timeMs, ULONG sampleRate);

private:
    friend struct CMp3ConverterTestAccess;

    void ReleaseGraph() noexcept;
    void OpenBody(const std::u16string& path, ITranscodeProfile* profile);
    void SeekFilePointer(LONGLONG position) const;
    LONGLONG PassThroughPosition(LONG timeMs);
    ULONG ReadFromFile(BYTE* buffer, ULONG bytes, VARIANT_BOOL& end);
    // Moves the stream position back over bytes read but not handed over.
    void UnreadFile(ULONG bytes) const noexcept;
    // The running graph's sink; fails without one.
    kvo::ComPtr<IDlnaSrcReader> Sink();
    ULONG ReadFromSink(BYTE* buffer, ULONG bytes, VARIANT_BOOL& end);
    // One call on the sink for an even count, in network byte order: from
    // networkOrder where the sink has it, otherwise swapped here.
    ULONG ReadSamplesFromSink(IDlnaSrcReader* sink, IDlnaSrcNetworkOrderReader* networkOrder, BYTE* buffer, ULONG bytes,
                              VARIANT_BOOL& end);
    // The PCM stream as the host gets it: the sink's bytes, from the byte a
    // seek named, held to the exact size where it is known.
    ULONG ReadPcm(BYTE* buffer, ULONG bytes, VARIANT_BOOL& end);
    // The same as a whole array made of a block of the sink's, where the
    // sink gives blocks and the Read needs nothing but the sink's next
    // bytes; null otherwise, with nothing taken.
    SAFEARRAY* ReadPcmBlock(ULONG bytes, VARIANT_BOOL& end);
    // The exact byte count of the PCM stream from a scanned file; -1 when the
    // scan met no frame. musicMs becomes the music's duration when a tag
    // frame or trimming makes it differ from the parser's.
    LONGLONG PcmExactSize(const CMp3FileInfo& info, LONG& musicMs) const;

    // The PCM graph (CPcmGraphBuilder), built for m_strPath in place of the
    // previous one and started at m_llPcmStartMs or m_llPcmStartByte.
    void StartGraph();
    void BuildGraph(const std::u16string& path);

    CFileHandle m_hFile;
    std::u16string m_strPath;
    LONGLONG m_llFileSize = -1;
    LONG m_lDurationMs = -1;
    LONGLONG m_llPcmStartMs = 0;
    bool m_bPcm = false;
    bool m_bTimeSeekable = false;
    bool m_bByteSeekable = false;
    LONG m_lPcmChannels = 0;
    LONG m_lPcmBitsPerSample = 0;
    LONG m_lPcmSampleRate = 0;
    ULONG m_lBitrate = 0;
    ULONG m_lSampleRate = 0;
    ULONG m_lFirstFrameOffset = 0;
    bool m_bHasId3v2 = false;
    bool m_bVbr = false;
    std::atomic<ConverterState> m_state{ConverterState::Closed};
    double m_dGraphTimeScale = 1.0;
    // The second byte of a sample that an odd-sized PCM Read split, already
    // in network order; it opens the next Read. Belongs to the running graph.
    bool m_bHeldByte = false;
    BYTE m_heldByte = 0;
    // m_graphLock guards the five graph pointers below and nothing else. They
    // are written only under it, all together: a graph is published complete
    // or not at all. Whoever calls through one (Stop, Read, Start, on any
    // thread) takes its own reference under the lock and calls outside it,
    // so that a Read waiting in the sink never holds the lock.
    std::mutex m_graphLock;
    kvo::ComPtr<IGraphBuilder> m_pGraph;
    kvo::ComPtr<IMediaControl> m_pMediaControl;
    kvo::ComPtr<IMediaEventEx> m_pMediaEvent;
    kvo::ComPtr<IMediaSeeking> m_pMediaSeeking;
    kvo::ComPtr<IDlnaSrcReader> m_pSink;
    kvo::ComPtr<IUnknown> m_pFreeThreadedUnk;

    // The exact PCM stream. Its size in bytes (-1 while unknown; a file too
    // large for Open's scan is scanned once, when the size is asked for), and
    // the music's duration that the graph's time scale is judged against.
    LONGLONG m_llPcmExactSize = -1;
    bool m_bPcmSizeScanned = false;
    LONG m_lPcmMusicMs = -1;
    // The byte of the whole stream the next Start begins at; -1: m_llPcmStartMs decides.
    LONGLONG m_llPcmStartByte = -1;
    // The running stream: the whole stream's byte the next Read delivers; the
    // bytes of a sample frame that a byte seek cut into, still to be
    // delivered (m_ulPcmSkip of them are first dropped); and whether the
    // sink has ended, after which silence fills up to the exact size.
    LONGLONG m_llPcmPosition = 0;
    BYTE m_pcmCarry[4] = {};
    ULONG m_ulPcmCarry = 0;
    ULONG m_ulPcmSkip = 0;
    bool m_bPcmSinkEnded = false;
};

// A new transcoder with one reference, for the info object's CreateTranscoder:
// the object is created without a query (count 0) and then asked for its
// interface. *transcoder is null on failure.
HRESULT CreateMp3Converter(MediaTranscoderLib::IKvoMediaTranscoder** transcoder) noexcept;
