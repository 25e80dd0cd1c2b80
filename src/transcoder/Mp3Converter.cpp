#include "transcoder/Mp3Converter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <kvo/byteorder.h>

#include "media/AudioMediaType.h"
#include "media/HostObjects.h"
#include "media/Mp3FileInfo.h"
#include "media/Mp3Handler.h"
#include "media/ProfileVocabulary.h"
#include "module/ErrorBoundary.h"
#include "transcoder/PcmGraph.h"
#include "transcoder/PcmLength.h"

using kvo::ComPtr;
using kvo::boundary::kConverterSource;
using MediaTranscoderLib::IKvoMediaTranscoder;

namespace {

[[noreturn]] void Fail(HRESULT hr) { throw HRESULT(hr); }

// The result array until it is handed over: destroyed on every other way
// out. Data is read straight into it and the array then cut to the count
// delivered, so that no byte is copied twice on the streaming path; nor is
// the data zeroed first, as every byte kept is written by the read.
class CByteArray {
public:
    // No data yet: Adopt gives it.
    CByteArray() {
        const HRESULT hr = SafeArrayAllocDescriptorEx(VT_UI1, 1, &m_psa);
        if (FAILED(hr)) AtlThrow(hr);
        m_psa->rgsabound[0] = SAFEARRAYBOUND{0, 0};
        m_psa->pvData = nullptr;
    }
    explicit CByteArray(ULONG elements) {
        const HRESULT hr = SafeArrayAllocDescriptorEx(VT_UI1, 1, &m_psa);
        if (FAILED(hr)) AtlThrow(hr);
        m_psa->rgsabound[0] = SAFEARRAYBOUND{elements, 0};
        m_psa->pvData = CoTaskMemAlloc(elements);
        if (!m_psa->pvData) {
            m_psa->rgsabound[0].cElements = 0;
            SafeArrayDestroy(std::exchange(m_psa, nullptr));
            AtlThrow(E_OUTOFMEMORY);
        }
    }
    ~CByteArray() {
        if (!m_psa) return;
        if (m_bAccessed) SafeArrayUnaccessData(m_psa);
        SafeArrayDestroy(m_psa);
    }
    CByteArray(const CByteArray&) = delete;
    CByteArray& operator=(const CByteArray&) = delete;

    BYTE* Access() {
        void* data = nullptr;
        const HRESULT hr = SafeArrayAccessData(m_psa, &data);
        if (FAILED(hr)) AtlThrow(hr);
        m_bAccessed = true;
        return static_cast<BYTE*>(data);
    }
    // Ends the access and keeps the first count elements.
    void Cut(ULONG count) {
        if (m_bAccessed) SafeArrayUnaccessData(m_psa);
        m_bAccessed = false;
        if (count == m_psa->rgsabound[0].cElements) return;
        SAFEARRAYBOUND bound{count, 0};
        const HRESULT hr = SafeArrayRedim(m_psa, &bound);
        if (FAILED(hr)) AtlThrow(hr);
    }
    SAFEARRAY* Detach() noexcept { return std::exchange(m_psa, nullptr); }
    // Memory of CoTaskMemAlloc's, elements long, becomes the array's data.
    void Adopt(BYTE* data, ULONG elements) noexcept {
        m_psa->pvData = data;
        m_psa->rgsabound[0].cElements = elements;
    }

private:
    SAFEARRAY* m_psa = nullptr;
    bool m_bAccessed = false;
};

// Sample positions and graph times at one rate: sample S lies at
// floor(S × 10^7 / rate); the first sample at or after a time rounds up.
LONGLONG TimeOfSample(LONGLONG sample, LONG rate) {
    const __int128 n = static_cast<__int128>(sample) * 10000000;
    __int128 q = n / rate;
    if (n % rate != 0 && n < 0) --q;
    return static_cast<LONGLONG>(q);
}
LONGLONG FirstSampleAtOrAfter(LONGLONG time, LONG rate) {
    const __int128 n = static_cast<__int128>(time) * rate;
    __int128 q = n / 10000000;
    if (n % 10000000 != 0 && n > 0) ++q;
    return static_cast<LONGLONG>(q);
}

}  // namespace

HRESULT CMp3Converter::FinalConstruct() { return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), m_pFreeThreadedUnk.put()); }

void CMp3Converter::FinalRelease() {
    Close();
    m_pFreeThreadedUnk.reset();
}

double CMp3Converter::GraphTimeScale(LONGLONG graphDuration, LONG durationMs) {
    double scale = static_cast<double>(graphDuration) / 10000.0 / durationMs;
    if (scale > 1.0 && scale < 1.01) scale = 1.0;
    return scale;
}

LONGLONG CMp3Converter::GraphStartPosition(LONGLONG startMs, double timeScale) {
    const double position = std::trunc(static_cast<double>(startMs * MILLISECONDS) * timeScale);
    // A scale from a graph that reports nonsense must not overflow the position.
    constexpr double kLimit = 9.2e18;
    if (std::isnan(position)) return 0;
    if (position >= kLimit) return static_cast<LONGLONG>(kLimit);
    if (position <= -kLimit) return -static_cast<LONGLONG>(kLimit);
    return static_cast<LONGLONG>(position);
}

LONGLONG CMp3Converter::TargetSamples(LONG timeMs, ULONG sampleRate) {
    return static_cast<LONGLONG>(timeMs / 1000.0 * sampleRate);
}

// --- session

HRESULT CMp3Converter::Open(VARIANT path, ITranscodeProfile* profile) {
    if (path.vt != VT_BSTR || !path.bstrVal || !profile) return E_INVALIDARG;
    return GuardedCall(kConverterSource, 639, [&]() -> HRESULT {
        Close();
        OpenBody(std::u16string(path.bstrVal, SysStringLen(path.bstrVal)), profile);
        return S_OK;
    });
}

void CMp3Converter::OpenBody(const std::u16string& path, ITranscodeProfile* profile) {
    if (!IsAcceptedExtension(path)) Fail(E_INVALIDARG);
    const kvo::Bstr mimeType = ProfileMimeType(profile);
    const kvo::Bstr name = ProfileName(profile);

    CMp3FileInfo info;
    info.Open(path);
    const Mp3AudioFormat format = info.GetFirstFrame().GetAudioFormat();
    m_lBitrate = format.bitrate;
    m_lSampleRate = format.sampleRate;
    m_lFirstFrameOffset = info.GetFirstFrameOffset();
    m_bHasId3v2 = info.HasId3v2Tag();

    const bool pcm = name.view() == kProfileNameLpcm;
    if (pcm) {
        const CAudioMediaType type(mimeType.view());
        const LONG rate = type.GetSampleRate();
        if ((rate != 44100 && rate != 48000) || type.GetChannelCount() != 2 || type.GetBitsPerSample() != 16) Fail(E_INVALIDARG);
        if (ProfileByteSeekable(profile) == VARIANT_TRUE) Fail(E_INVALIDARG);
        if (ProfileConverted(profile) != VARIANT_TRUE) Fail(E_INVALIDARG);
        m_lPcmChannels = 2;
        m_lPcmBitsPerSample = 16;
        m_lPcmSampleRate = rate;
    } else {
        if (!IsMpegMediaType(mimeType.view())) Fail(E_INVALIDARG);
        if (ProfileTimeSeekable(profile) != VARIANT_TRUE) Fail(E_INVALIDARG);
        if (ProfileConverted(profile) == VARIANT_TRUE) Fail(E_INVALIDARG);
        if (!IsPassThroughProfileName(name.view())) Fail(E_INVALIDARG);
        // Containers are served decoded only.
        if (info.IsRiffMp3() || info.IsWave()) Fail(E_INVALIDARG);
    }

    const LONG durationMs = info.GetDurationMs();
    // Where the first frame could not be read, what the graph trims is not
    // known either, and its duration cannot be judged against the parser's.
    LONG musicMs = info.GetInfoTag().read ? durationMs : -1;
    const LONGLONG pcmExactSize = pcm ? PcmExactSize(info, musicMs) : -1;

    CFileHandle file;
    LONGLONG fileSize = -1;
    if (!pcm) {
        file = CFileHandle::OpenForReading(path);
        ULONGLONG size = 0;
        if (!file.IsOpen() || !file.Size(size)) Fail(E_INVALIDARG);
        fileSize = static_cast<LONGLONG>(size);
    }

    m_strPath = path;
    m_bVbr = info.IsVbr();
    m_bByteSeekable = !pcm;
    m_lDurationMs = durationMs;
    m_lPcmMusicMs = musicMs;
    // Set here, not by Close: a Close may meet a Read that is reading them.
    // A byte of one file's stream means nothing in the next file's.
    m_llPcmExactSize = pcmExactSize;
    m_bPcmSizeScanned = false;
    m_llPcmStartByte = -1;
    m_llFileSize = fileSize;
    m_bPcm = pcm;
    m_bTimeSeekable = true;
    m_hFile = std::move(file);
    m_state = ConverterState::Opened;
}

HRESULT CMp3Converter::Close() {
    // Both kinds of resource are let go whatever the mode: only one of them
    // is ever held, and a session must never keep the other by mistake.
    ReleaseGraph();
    m_hFile.Close();
    m_llFileSize = -1;
    m_lDurationMs = -1;
    m_state = ConverterState::Closed;
    m_bVbr = false;
    return S_OK;
}

LONGLONG CMp3Converter::PcmExactSize(const CMp3FileInfo& info, LONG& musicMs) const {
    // Without the first frame's bytes, what the encoder added is not known.
    if (info.GetFrameCount() == 0 || !info.GetInfoTag().read || m_lPcmSampleRate <= 0) return -1;
    const DWORD rate = info.GetFirstFrame().GetSampleRate();
    const LONGLONG music = PcmMusicSamples(info);
    if (info.GetInfoTag().present) musicMs = static_cast<LONG>(std::min<LONGLONG>(music * 1000 / rate, LONG_MAX));
    const LONGLONG frameBytes = LONGLONG{m_lPcmChannels} * (m_lPcmBitsPerSample / 8);
    return PcmOutputSamples(music, rate, static_cast<DWORD>(m_lPcmSampleRate)) * frameBytes;
}

void CMp3Converter::ReleaseGraph() noexcept {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IDlnaSrcReader> sink;
    {
        std::lock_guard<std::mutex> lock(m_graphLock);
        graph = std::move(m_pGraph);
        control = std::move(m_pMediaControl);
        events = std::move(m_pMediaEvent);
        seeking = std::move(m_pMediaSeeking);
        sink = std::move(m_pSink);
    }
    graph.reset();
    control.reset();
    events.reset();
    seeking.reset();
    sink.reset();
}

HRESULT CMp3Converter::Start() {
    return GuardedCall(kConverterSource, 726, [&]() -> HRESULT {
        if (m_state == ConverterState::Closed) Fail(E_FAIL);
        if (m_bPcm) StartGraph();
        m_state = ConverterState::Running;
        return S_OK;
    });
}

HRESULT CMp3Converter::Stop() {
    return GuardedCall(kConverterSource, 767, [&]() -> HRESULT {
        if (m_state == ConverterState::Closed) Fail(E_FAIL);
        if (m_state == ConverterState::Opened) return S_OK;
        if (m_bPcm) {
            ComPtr<IMediaControl> control;
            {
                std::lock_guard<std::mutex> lock(m_graphLock);
                control = m_pMediaControl;
            }
            if (!control) Fail(E_FAIL);
            ComCheck(control->Stop(), control.get());
        }
        m_state = ConverterState::Opened;
        return S_OK;
    });
}

HRESULT CMp3Converter::SetRate(double rate) {
    return GuardedCall(kConverterSource, 964, [&]() -> HRESULT {
        if (m_state == ConverterState::Closed) Fail(E_FAIL);
        if (rate != 1.0) Fail(E_INVALIDARG);
        return S_OK;
    });
}

// --- positioning and queries

void CMp3Converter::SeekFilePointer(LONGLONG position) const {
    LONG high = static_cast<LONG>(static_cast<ULONGLONG>(position) >> 32);
    SetLastError(ERROR_SUCCESS);
    const DWORD low = SetFilePointer(m_hFile.Get(), static_cast<LONG>(static_cast<DWORD>(position)), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) Fail(E_FAIL);
}

HRESULT CMp3Converter::SeekByte(LONGLONG offset) {
    return GuardedCall(kConverterSource, 803, [&]() -> HRESULT {
        if (m_state != ConverterState::Opened || !m_bByteSeekable || m_bPcm) Fail(E_FAIL);
        SeekFilePointer(offset);
        return S_OK;
    });
}

LONGLONG CMp3Converter::PassThroughPosition(LONG timeMs) {
    if (timeMs <= 0) return 0;
    if (m_lSampleRate == 0) Fail(E_FAIL);
    const DWORD bufferBlocks = 144 * m_lBitrate / m_lSampleRate + 1;

    if (m_bVbr) {
        const CMp3Handler handler;
        LONGLONG samplesAtOffset = 0;
        LONGLONG offset = 0;
        if (handler.FindSampleOffset(m_hFile.Get(), TargetSamples(timeMs, m_lSampleRate), m_lFirstFrameOffset, bufferBlocks, true,
                                     samplesAtOffset, offset)) {
            LONGLONG position = offset;
            if (!m_bHasId3v2) position -= m_lFirstFrameOffset;
            if (position >= m_llFileSize) position = m_llFileSize;
            SeekFilePointer(position);
            return position;
        }
    }
    const LONGLONG position = m_lFirstFrameOffset + static_cast<LONGLONG>(m_lBitrate / 8) * timeMs / 1000;
    SeekFilePointer(position);
    return position;
}

HRESULT CMp3Converter::SeekTime(LONG timeMs, LONG* timeMsOut, LONGLONG* byteOffset) {
    if (!timeMsOut || !byteOffset) return E_POINTER;
    return GuardedCall(kConverterSource, 913, [&]() -> HRESULT {
        if (m_state != ConverterState::Opened || !m_bTimeSeekable) Fail(E_FAIL);
        if (m_bPcm) {
            m_llPcmStartMs = timeMs;
            m_llPcmStartByte = -1;
            *timeMsOut = timeMs;
            *byteOffset = -1;
            return S_OK;
        }
        const LONGLONG position = PassThroughPosition(timeMs);
        *timeMsOut = timeMs;
        *byteOffset = position;
        return S_OK;
    });
}

HRESULT CMp3Converter::GetRangeEnd(LONG endTimeMs, LONG* endTimeMsOut, LONGLONG* lastByte) {
    if (!endTimeMsOut || !lastByte) return E_POINTER;
    return GuardedCall(kConverterSource, 947, [&]() -> HRESULT {
        if (m_state != ConverterState::Opened || !m_bTimeSeekable) Fail(E_FAIL);
        *endTimeMsOut = endTimeMs;
        *lastByte = m_bPcm ? -1 : m_llFileSize - 1;
        return S_OK;
    });
}

HRESULT CMp3Converter::GetSize(LONGLONG* size) {
    if (!size) return E_POINTER;
    return GuardedCall(kConverterSource, 983, [&]() -> HRESULT {
        if (m_state == ConverterState::Closed) Fail(E_FAIL);
        *size = m_llFileSize;
        return S_OK;
    });
}

HRESULT CMp3Converter::GetDuration(LONG* durationMs) {
    if (!durationMs) return E_POINTER;
    return GuardedCall(kConverterSource, 1002, [&]() -> HRESULT {
        if (m_state == ConverterState::Closed) Fail(E_FAIL);
        *durationMs = m_lDurationMs;
        return S_OK;
    });
}

HRESULT CMp3Converter::GetExactSize(LONGLONG* size) {
    if (!size) return E_POINTER;
    return GuardedCall(kConverterSource, 1010, [&]() -> HRESULT {
        if (m_state == ConverterState::Closed) Fail(E_FAIL);
        if (!m_bPcm) {
            *size = m_llFileSize;
            return S_OK;
        }
        if (m_llPcmExactSize < 0 && !m_bPcmSizeScanned) {
            m_bPcmSizeScanned = true;
            // A file that can no longer be read has no exact size: the stream goes as it can.
            try {
                CMp3FileInfo info;
                info.Open(m_strPath);
                LONG musicMs = m_lPcmMusicMs;
                if (info.ScanWholeFile()) m_llPcmExactSize = PcmExactSize(info, musicMs);
            } catch (HRESULT) {
            }
        }
        *size = m_llPcmExactSize;
        return m_llPcmExactSize < 0 ? S_FALSE : S_OK;
    });
}

HRESULT CMp3Converter::SeekExactByte(LONGLONG offset) {
    return GuardedCall(kConverterSource, 1020, [&]() -> HRESULT {
        if (m_state != ConverterState::Opened || offset < 0) Fail(E_FAIL);
        if (m_bPcm) m_llPcmStartByte = offset;
        else SeekFilePointer(offset);
        return S_OK;
    });
}

// --- reading

ULONG CMp3Converter::ReadFromFile(BYTE* buffer, ULONG bytes, VARIANT_BOOL& end) {
    DWORD delivered = 0;
    if (!ReadFile(m_hFile.Get(), buffer, bytes, &delivered, nullptr)) {
        UnreadFile(delivered);
        Fail(E_FAIL);
    }
    if (delivered < bytes) end = VARIANT_TRUE;
    return delivered;
}

void CMp3Converter::UnreadFile(ULONG bytes) const noexcept {
    if (bytes == 0) return;
    LARGE_INTEGER back{};
    back.QuadPart = -static_cast<LONGLONG>(bytes);
    SetFilePointerEx(m_hFile.Get(), back, nullptr, FILE_CURRENT);
}

// A reference of its own: a Stop or Close from another thread may let the
// graph go while a read waits in the sink.
ComPtr<IDlnaSrcReader> CMp3Converter::Sink() {
    ComPtr<IDlnaSrcReader> sink;
    {
        std::lock_guard<std::mutex> lock(m_graphLock);
        sink = m_pSink;
    }
    if (!sink) Fail(E_FAIL);
    return sink;
}

// The sink hands out whole samples only; a Read of any other size takes
// what it can and keeps the rest of a split sample for the next Read.
ULONG CMp3Converter::ReadFromSink(BYTE* buffer, ULONG bytes, VARIANT_BOOL& end) {
    if (bytes == 0) return 0;
    const ComPtr<IDlnaSrcReader> sink = Sink();
    // A sink that exchanges the bytes as it copies them saves a pass over them.
    ComPtr<IDlnaSrcNetworkOrderReader> networkOrder;
    sink->QueryInterface(uuidof<IDlnaSrcNetworkOrderReader>(), networkOrder.put_void());
    ULONG delivered = 0;
    if (m_bHeldByte) {
        buffer[delivered++] = m_heldByte;
        m_bHeldByte = false;
    }
    const ULONG whole = (bytes - delivered) & ~ULONG{1};
    VARIANT_BOOL sinkEnd = VARIANT_FALSE;
    if (whole > 0) {
        const ULONG got = ReadSamplesFromSink(sink.get(), networkOrder.get(), buffer + delivered, whole, sinkEnd);
        delivered += got;
        if (got < whole) {
            end = sinkEnd;
            return delivered;
        }
    }
    if (delivered < bytes) {
        BYTE sample[2];
        ULONG got = 0;
        try {
            got = ReadSamplesFromSink(sink.get(), networkOrder.get(), sample, 2, sinkEnd);
        } catch (...) {
            // What this Read already holds is good; the sink reports its failure again next time.
            if (delivered > 0) return delivered;
            throw;
        }
        if (got == 2) {
            buffer[delivered++] = sample[0];
            m_heldByte = sample[1];
            m_bHeldByte = true;
        }
    }
    end = m_bHeldByte ? VARIANT_FALSE : sinkEnd;
    return delivered;
}

ULONG CMp3Converter::ReadSamplesFromSink(IDlnaSrcReader* sink, IDlnaSrcNetworkOrderReader* networkOrder, BYTE* buffer, ULONG bytes,
                                         VARIANT_BOOL& end) {
    ULONG delivered = 0;
    VARIANT_BOOL sinkEnd = VARIANT_FALSE;
    if (networkOrder) ComCheck(networkOrder->ReadNetworkOrder(buffer, bytes, &delivered, &sinkEnd), networkOrder);
    else ComCheck(sink->ReadData(buffer, bytes, &delivered, &sinkEnd), sink);
    if (delivered > bytes) Fail(E_UNEXPECTED);
    if (delivered % 2 != 0) Fail(E_INVALIDARG);
    if (!networkOrder) kvo::CopySwappingBytes(buffer, buffer, delivered);
    end = sinkEnd;
    return delivered;
}

SAFEARRAY* CMp3Converter::ReadPcmBlock(ULONG bytes, VARIANT_BOOL& end) {
    // Anything that comes before the sink's bytes, or a request cut to the
    // exact size, takes the usual way.
    if (bytes == 0 || bytes % 2 != 0 || m_bHeldByte || m_ulPcmCarry != 0 || m_ulPcmSkip != 0 || m_bPcmSinkEnded) return nullptr;
    if (m_llPcmExactSize >= 0 && m_llPcmExactSize - m_llPcmPosition < bytes) return nullptr;
    const ComPtr<IDlnaSrcReader> sink = Sink();
    ComPtr<IDlnaSrcBlockReader> blocks;
    sink->QueryInterface(uuidof<IDlnaSrcBlockReader>(), blocks.put_void());
    if (!blocks) return nullptr;
    // The array exists before anything is taken from the stream.
    CByteArray array;
    BYTE* block = nullptr;
    ULONG delivered = 0;
    VARIANT_BOOL sinkEnd = VARIANT_FALSE;
    const HRESULT hr = blocks->ReadBlock(bytes, &block, &delivered, &sinkEnd);
    if (block) array.Adopt(block, bytes);
    ComCheck(hr, blocks.get());
    if (delivered > bytes || (delivered > 0 && !block)) Fail(E_UNEXPECTED);
    if (delivered % 2 != 0) Fail(E_INVALIDARG);
    if (!block) {
        // Nothing came (the end): an array of no bytes, as the usual way gives.
        block = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
        if (!block) Fail(E_OUTOFMEMORY);
        array.Adopt(block, bytes);
    }
    m_bPcmSinkEnded = sinkEnd == VARIANT_TRUE;
    ULONG got = delivered;
    if (m_llPcmExactSize >= 0) {
        // Made up with silence to the length promised, as ReadPcm does.
        if (m_bPcmSinkEnded && got < bytes) {
            std::memset(block + got, 0, bytes - got);
            got = bytes;
        }
        end = VARIANT_FALSE;
    } else {
        end = sinkEnd;
    }
    array.Cut(got);
    m_llPcmPosition += got;
    return array.Detach();
}

ULONG CMp3Converter::ReadPcm(BYTE* buffer, ULONG bytes, VARIANT_BOOL& end) {
    const bool exact = m_llPcmExactSize >= 0;
    const ULONG want = exact ? static_cast<ULONG>(std::clamp<LONGLONG>(m_llPcmExactSize - m_llPcmPosition, 0, bytes)) : bytes;
    ULONG got = 0;
    VARIANT_BOOL sinkEnd = VARIANT_FALSE;
    if (m_ulPcmSkip != 0 && want > 0 && !m_bPcmSinkEnded) {
        // The seek's byte lies inside a sample frame: that frame, less its first bytes.
        const ULONG n = ReadFromSink(m_pcmCarry, sizeof m_pcmCarry, sinkEnd);
        m_bPcmSinkEnded = sinkEnd == VARIANT_TRUE;
        m_ulPcmCarry = n > m_ulPcmSkip ? n - m_ulPcmSkip : 0;
        std::memmove(m_pcmCarry, m_pcmCarry + (n - m_ulPcmCarry), m_ulPcmCarry);
        m_ulPcmSkip = 0;
    }
    if (m_ulPcmCarry != 0 && want > 0) {
        got = std::min(m_ulPcmCarry, want);
        std::memcpy(buffer, m_pcmCarry, got);
        m_ulPcmCarry -= got;
        std::memmove(m_pcmCarry, m_pcmCarry + got, m_ulPcmCarry);
    }
    if (got < want && (!exact || !m_bPcmSinkEnded)) {
        got += ReadFromSink(buffer + got, want - got, sinkEnd);
        m_bPcmSinkEnded = m_bPcmSinkEnded || sinkEnd == VARIANT_TRUE;
    }
    if (!exact) {
        end = sinkEnd;
    } else {
        // A stream that ends early is made up with silence, so that it has
        // the length promised; the request was already held to it.
        if (m_bPcmSinkEnded && got < want) {
            std::memset(buffer + got, 0, want - got);
            got = want;
        }
        // The end is reached when the request ran past it and all up to it came.
        end = want < bytes && got == want ? VARIANT_TRUE : VARIANT_FALSE;
    }
    m_llPcmPosition += got;
    return got;
}

HRESULT CMp3Converter::Read(ULONG bytes, SAFEARRAY** data, VARIANT_BOOL* endOfStream) {
    if (!data || !endOfStream) return E_POINTER;
    return GuardedCall(kConverterSource, 1130, [&]() -> HRESULT {
        if (m_state != ConverterState::Running) Fail(E_FAIL);
        if (bytes > kMaxReadBytes) Fail(E_OUTOFMEMORY);
        if (m_bPcm) {
            VARIANT_BOOL end = VARIANT_FALSE;
            if (SAFEARRAY* whole = ReadPcmBlock(bytes, end)) {
                *data = whole;
                *endOfStream = end;
                return S_OK;
            }
        }
        // The array exists before anything is taken from the stream: a
        // shortage of memory then costs no data.
        CByteArray array(bytes);
        BYTE* buffer = array.Access();

        VARIANT_BOOL end = VARIANT_FALSE;
        const ULONG delivered = m_bPcm ? ReadPcm(buffer, bytes, end) : ReadFromFile(buffer, bytes, end);
        try {
            array.Cut(delivered);
        } catch (...) {
            if (!m_bPcm) UnreadFile(delivered);
            throw;
        }
        *data = array.Detach();
        *endOfStream = end;
        return S_OK;
    });
}

// --- the PCM graph

void CMp3Converter::StartGraph() {
    m_bHeldByte = false;
    BuildGraph(m_strPath);
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IMediaControl> control;
    {
        std::lock_guard<std::mutex> lock(m_graphLock);
        seeking = m_pMediaSeeking;
        control = m_pMediaControl;
    }
    if (!seeking || !control) Fail(E_FAIL);
    // The stream is the tail of the whole stream from one of its sample
    // frames: the graph keeps the output samples at or after the start.
    const LONGLONG frameBytes = LONGLONG{m_lPcmChannels} * (m_lPcmBitsPerSample / 8);
    LONGLONG start = 0;
    if (m_llPcmStartByte >= 0) {
        start = TimeOfSample(m_llPcmStartByte / frameBytes, m_lPcmSampleRate);
        m_llPcmPosition = m_llPcmStartByte;
        m_ulPcmSkip = static_cast<ULONG>(m_llPcmStartByte % frameBytes);
    } else {
        start = GraphStartPosition(m_llPcmStartMs, m_dGraphTimeScale);
        m_llPcmPosition = std::max<LONGLONG>(FirstSampleAtOrAfter(start, m_lPcmSampleRate), 0) * frameBytes;
        m_ulPcmSkip = 0;
    }
    m_ulPcmCarry = 0;
    m_bPcmSinkEnded = false;
    ComCheck(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), seeking.get());
    ComCheck(control->Run(), control.get());
}

void CMp3Converter::BuildGraph(const std::u16string& path) {
    ReleaseGraph();

    CMp3FileInfo info;
    info.Open(path);
    const bool useFileSource = info.HasFixedId3Tag() || info.GetDataOffset() > 2000 || info.HasLameTag();

    CPcmGraphBuilder builder;
    builder.AddSourceAndDecoder(path, useFileSource);
    // The scale only moves a start time, and the graph's duration may cost it
    // a walk of the whole file: a stream from the beginning, or from a byte,
    // does not ask. The graph's time line is the music's: its duration is
    // judged against the music's, which differs from the parser's by the
    // trimmed samples.
    if (m_lDurationMs > 0 && m_lPcmMusicMs > 0 && m_llPcmStartByte < 0 && m_llPcmStartMs > 0)
        m_dGraphTimeScale = GraphTimeScale(builder.Duration(), m_lPcmMusicMs);
    builder.InsertWaveFitterAndSink(m_lPcmBitsPerSample, m_lPcmSampleRate, m_lPcmChannels);
    CPcmGraph graph = builder.Finish();

    std::lock_guard<std::mutex> lock(m_graphLock);
    m_pGraph = std::move(graph.graph);
    m_pMediaControl = std::move(graph.control);
    m_pMediaEvent = std::move(graph.events);
    m_pMediaSeeking = std::move(graph.seeking);
    m_pSink = std::move(graph.sink);
}

// --- creation

HRESULT CreateMp3Converter(IKvoMediaTranscoder** transcoder) noexcept {
    if (!transcoder) return E_POINTER;
    *transcoder = nullptr;
    ATL::CComObject<CMp3Converter>* object = nullptr;
    HRESULT hr = ATL::CComObject<CMp3Converter>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    hr = object->QueryInterface(uuidof<IKvoMediaTranscoder>(), reinterpret_cast<void**>(transcoder));
    if (FAILED(hr)) delete object;
    return hr;
}
