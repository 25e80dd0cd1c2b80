// The media-graph interfaces and types: filters with named pins, connections
// that negotiate a media type, samples pushed downstream with their times, and
// the graph manager's building, control, event and seeking interfaces.
//
// There is no IDispatch in this platform, so IMediaControl and IMediaEvent
// derive from IUnknown directly: their own methods keep their order, but the
// slot numbers are four lower than on a system whose versions derive from
// IDispatch. Callers reach them only by name.
#pragma once

#include <cstring>
#include <win/objbase.h>

typedef LONGLONG REFERENCE_TIME;  // units of 100 ns
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef LONG OAFilterState;
typedef LONG_PTR OAEVENT;
typedef LONG_PTR OAHWND;
typedef void* HEVENT;
typedef void* HSEMAPHORE;

// The constant is 64 bits wide, so a product such as 300 * UNITS (3000000000) does not overflow
// the way it would in 32 bits.
constexpr REFERENCE_TIME UNITS = 10000000;      // 100 ns units per second
constexpr REFERENCE_TIME MILLISECONDS = 10000;  // 100 ns units per millisecond
// The largest signed 64-bit value, so adding any positive offset to it overflows; compare against
// it before doing arithmetic on a time that may hold it.
constexpr REFERENCE_TIME MAX_TIME = 0x7FFFFFFFFFFFFFFFLL;

// --- media types
struct AM_MEDIA_TYPE {
    // The major type gives the broad kind of data and the subtype the exact encoding. Two types
    // agree only when the format block agrees too, so comparing these two GUIDs alone is not a
    // full match.
    GUID majortype;
    GUID subtype;
    // lSampleSize has a meaning only when this is nonzero.
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    // Tells which structure pbFormat points to. Check it, and that cbFormat is large enough,
    // before casting the pointer.
    GUID formattype;
    // When not null, the structure owns one reference here: CopyMediaType adds it and
    // FreeMediaType releases it. A plain struct assignment copies the pointer without adding one.
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;  // CoTaskMemAlloc'ed, cbFormat bytes
};

#pragma pack(push, 1)
// The byte packing matters: the fields add up to 18 bytes, but natural alignment to 4 would round
// the size up to 20 and move everything placed after this structure in the larger formats.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    // For PCM this is nSamplesPerSec * nBlockAlign, and nBlockAlign is nChannels * wBitsPerSample
    // / 8. For 44100 Hz, 16-bit stereo that gives a block of 4 bytes and 176400 bytes per second.
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // The value is the full structure size less 18: 22 for WAVEFORMATEXTENSIBLE and
    // MPEG1WAVEFORMAT, 12 for MPEGLAYER3WAVEFORMAT.
    WORD cbSize;  // bytes of format-specific data after this structure
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    // The members share the same two bytes. For PCM the valid bits may be fewer than the container
    // size in Format.wBitsPerSample, such as 24 valid bits in a 32-bit container.
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // One bit per speaker position; the interleaved channels belong to the set bits, from the
    // lowest upwards.
    DWORD dwChannelMask;
    // When Format.wFormatTag is WAVE_FORMAT_EXTENSIBLE the encoding is named here, so code that
    // tests the tag alone misses PCM or float data described this way.
    GUID SubFormat;
};

// Layer I and II streams.
struct MPEG1WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD fwHeadLayer;  // ACM_MPEG_LAYER1/2/3
    DWORD dwHeadBitrate;
    WORD fwHeadMode;  // ACM_MPEG_STEREO ... ACM_MPEG_SINGLECHANNEL
    WORD fwHeadModeExt;
    WORD wHeadEmphasis;
    WORD fwHeadFlags;  // ACM_MPEG_ID_MPEG1 when the stream is MPEG-1
    // The two halves form one time stamp; widen dwPTSHigh to 64 bits before shifting it left by
    // 32, or the shift is undefined.
    DWORD dwPTSLow;
    DWORD dwPTSHigh;
};

// Layer III streams.
struct MPEGLAYER3WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD wID;  // MPEGLAYER3_ID_MPEG
    DWORD fdwFlags;
    // The size in bytes of one block of nFramesPerBlock frames. A single Layer III frame at 128000
    // bit/s and 44100 Hz takes 144 * 128000 / 44100 = 417 bytes before padding.
    WORD nBlockSize;
    WORD nFramesPerBlock;
    WORD nCodecDelay;
};
#pragma pack(pop)

// These sizes hold only under the byte packing above. For example, WAVEFORMATEXTENSIBLE is 18 + 2
// + 4 + 16 = 40, and MPEGLAYER3WAVEFORMAT is 18 + 2 + 4 + 2 + 2 + 2 = 30.
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(sizeof(MPEG1WAVEFORMAT) == 40);
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);

constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The layers are bit flags, not layer numbers: Layer III is 4, so comparing fwHeadLayer with 3
// does not find it.
constexpr WORD ACM_MPEG_LAYER1 = 0x0001;
constexpr WORD ACM_MPEG_LAYER2 = 0x0002;
constexpr WORD ACM_MPEG_LAYER3 = 0x0004;
constexpr WORD ACM_MPEG_STEREO = 0x0001;
constexpr WORD ACM_MPEG_JOINTSTEREO = 0x0002;
constexpr WORD ACM_MPEG_DUALCHANNEL = 0x0004;
constexpr WORD ACM_MPEG_SINGLECHANNEL = 0x0008;
// The header flags reuse the bit values of the layer and mode groups (0x0001 is also
// ACM_MPEG_LAYER1 and ACM_MPEG_STEREO), so a constant makes sense only with its own field, here
// fwHeadFlags.
constexpr WORD ACM_MPEG_PRIVATEBIT = 0x0001;
constexpr WORD ACM_MPEG_COPYRIGHT = 0x0002;
constexpr WORD ACM_MPEG_ORIGINALHOME = 0x0004;
constexpr WORD ACM_MPEG_PROTECTIONBIT = 0x0008;
constexpr WORD ACM_MPEG_ID_MPEG1 = 0x0010;
constexpr WORD MPEGLAYER3_ID_MPEG = 1;
// The ISO mode is zero, so it cannot be found with a bit test; compare fdwFlags for equality
// instead.
constexpr DWORD MPEGLAYER3_FLAG_PADDING_ISO = 0;
constexpr DWORD MPEGLAYER3_FLAG_PADDING_ON = 1;
constexpr DWORD MPEGLAYER3_FLAG_PADDING_OFF = 2;

// A plain byte stream, the kind a file source offers before a splitter has found the audio in it.
inline constexpr GUID MEDIATYPE_Stream = MakeGuid("{E436EB83-524F-11CE-9F53-0020AF0BA770}");
inline constexpr GUID MEDIATYPE_Audio = MakeGuid("{73647561-0000-0010-8000-00AA00389B71}");
// Equal to GUID_NULL, which acts as a wildcard in the partial type given to IPin::Connect. Putting
// it there therefore asks for any subtype, not for a type without one.
inline constexpr GUID MEDIASUBTYPE_NULL = GUID_NULL;
inline constexpr GUID MEDIASUBTYPE_MPEG1Audio = MakeGuid("{E436EB87-524F-11CE-9F53-0020AF0BA770}");
inline constexpr GUID MEDIASUBTYPE_MPEG1Payload = MakeGuid("{E436EB81-524F-11CE-9F53-0020AF0BA770}");
inline constexpr GUID MEDIASUBTYPE_MPEG1Packet = MakeGuid("{E436EB80-524F-11CE-9F53-0020AF0BA770}");
inline constexpr GUID MEDIASUBTYPE_MPEG1AudioPayload = MakeGuid("{00000050-0000-0010-8000-00AA00389B71}");
// The first field of this GUID is the wave format tag, 0x55 for WAVE_FORMAT_MPEGLAYER3. The PCM,
// float and MPEG1AudioPayload subtypes follow the same pattern with tags 1, 3 and 0x50.
inline constexpr GUID MEDIASUBTYPE_MP3 = MakeGuid("{00000055-0000-0010-8000-00AA00389B71}");
inline constexpr GUID MEDIASUBTYPE_PCM = MakeGuid("{00000001-0000-0010-8000-00AA00389B71}");
inline constexpr GUID MEDIASUBTYPE_IEEE_FLOAT = MakeGuid("{00000003-0000-0010-8000-00AA00389B71}");
inline constexpr GUID MEDIASUBTYPE_WAVE = MakeGuid("{E436EB8B-524F-11CE-9F53-0020AF0BA770}");
// The same value under a second name, so WAVEFORMATEXTENSIBLE::SubFormat can be compared directly
// with the media subtypes.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = MEDIASUBTYPE_PCM;
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = MEDIASUBTYPE_IEEE_FLOAT;
inline constexpr GUID FORMAT_None = MakeGuid("{0F6417D6-C318-11D0-A43F-00A0C9223196}");
// The format block begins with a WAVEFORMATEX but may be longer. Require cbFormat to be at least
// 18, then use wFormatTag and cbSize to decide whether one of the extended structures may be read.
inline constexpr GUID FORMAT_WaveFormatEx = MakeGuid("{05589F81-C356-11CE-BF01-00AA0055595A}");

inline constexpr GUID TIME_FORMAT_NONE = GUID_NULL;
inline constexpr GUID TIME_FORMAT_FRAME = MakeGuid("{7B785570-8C82-11CF-BC0C-00AA00AC74F6}");
inline constexpr GUID TIME_FORMAT_BYTE = MakeGuid("{7B785571-8C82-11CF-BC0C-00AA00AC74F6}");
inline constexpr GUID TIME_FORMAT_SAMPLE = MakeGuid("{7B785572-8C82-11CF-BC0C-00AA00AC74F6}");
// Under this format, positions are REFERENCE_TIME values, so one second is 10000000.
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = MakeGuid("{7B785574-8C82-11CF-BC0C-00AA00AC74F6}");

// --- classes the platform provides
inline constexpr CLSID CLSID_FilterGraph = MakeGuid("{E436EBB3-524F-11CE-9F53-0020AF0BA770}");
inline constexpr CLSID CLSID_AsyncReader = MakeGuid("{E436EBB5-524F-11CE-9F53-0020AF0BA770}");
inline constexpr CLSID CLSID_MPEG1Splitter = MakeGuid("{336475D0-942A-11CE-A870-00AA002FEAB5}");
inline constexpr CLSID CLSID_ACMWrapper = MakeGuid("{6A08CF80-0E18-11CF-A24D-0020AFD79767}");
inline constexpr CLSID CLSID_DSoundRender = MakeGuid("{79376820-07D0-11CF-A24D-0020AFD79767}");

// --- enumerations and plain structures
enum PIN_DIRECTION : INT {
    PINDIR_INPUT = 0,
    PINDIR_OUTPUT = 1,
};

// IMediaControl::GetState reports these same values through an OAFilterState, which is a LONG, so
// the pointer types differ and the result has to be converted.
enum FILTER_STATE : INT {
    State_Stopped = 0,
    State_Paused = 1,
    State_Running = 2,
};

// Counts WCHARs including the terminating null, so a name holds at most 127 of them and longer
// ones must be cut when filling achName.
constexpr ULONG MAX_PIN_NAME = 128;
constexpr ULONG MAX_FILTER_NAME = 128;

// Declared ahead because the structures and interfaces below hold pointers to interfaces that are
// defined only later.
struct IBaseFilter;
struct IFilterGraph;
struct IPin;
struct IMediaSample;
struct IMemAllocator;
struct IReferenceClock;

// pFilter carries a reference the caller releases.
struct PIN_INFO {
    IBaseFilter* pFilter;
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

// pGraph carries a reference the caller releases (null outside a graph).
struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;
};

// cbBuffer does not include the cbPrefix bytes reserved in front of each buffer.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

// The GUIDs and 32-bit fields up to formattype take 60 bytes; padding then aligns pUnk at 64 and
// pbFormat at 80, which gives 88 with 8-byte pointers.
static_assert(sizeof(AM_MEDIA_TYPE) == 88);
// PIN_INFO is 8 + 4 + 128 * 2 = 268 bytes, rounded up to 272 for its pointer; FILTER_INFO is 256 +
// 8 = 264.
static_assert(sizeof(PIN_INFO) == 272 && sizeof(FILTER_INFO) == 264);
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);

// IMemAllocator::GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
constexpr DWORD AM_GBF_NOWAIT = 4;

enum AM_SEEKING_SEEKING_FLAGS : DWORD {
    AM_SEEKING_NoPositioning = 0x0,
    AM_SEEKING_AbsolutePositioning = 0x1,
    AM_SEEKING_RelativePositioning = 0x2,
    AM_SEEKING_IncrementalPositioning = 0x3,
    // The low two bits hold one mode, not two flags: mask first, then compare. 0x9 masked with 0x3
    // gives 0x1, absolute positioning, with AM_SEEKING_ReturnTime left over. Incremental is 0x3,
    // so testing only bit 0x1 would mistake it for absolute.
    AM_SEEKING_PositioningBitsMask = 0x3,
    AM_SEEKING_SeekToKeyFrame = 0x4,
    AM_SEEKING_ReturnTime = 0x8,
    AM_SEEKING_Segment = 0x10,
    AM_SEEKING_NoFlush = 0x20,
};

enum AM_SEEKING_SEEKING_CAPABILITIES : DWORD {
    AM_SEEKING_CanSeekAbsolute = 0x1,
    AM_SEEKING_CanSeekForwards = 0x2,
    AM_SEEKING_CanSeekBackwards = 0x4,
    AM_SEEKING_CanGetCurrentPos = 0x8,
    AM_SEEKING_CanGetStopPos = 0x10,
    AM_SEEKING_CanGetDuration = 0x20,
    AM_SEEKING_CanPlayBackwards = 0x40,
    AM_SEEKING_CanDoSegments = 0x80,
    AM_SEEKING_Source = 0x100,
};

// Event codes of IMediaEvent.
constexpr LONG EC_COMPLETE = 0x01;
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;

// --- interfaces, each in slot order
struct IPersist : IUnknown {
    // Each interface needs its own identifier line. Without one, the name iid would resolve to the
    // base interface's member, and the constant defined from it near the end would silently hold
    // the base's IID.
    KVO_IID("{0000010C-0000-0000-C000-000000000046}");
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};

struct IReferenceClock : IUnknown {
    KVO_IID("{56A86897-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pTime) = 0;
    // A single notification, due when the clock reaches baseTime + streamTime. The cookie is what
    // Unadvise takes to cancel it.
    virtual HRESULT STDMETHODCALLTYPE AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                                 DWORD_PTR* pdwAdviseCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                                     HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD_PTR dwAdviseCookie) = 0;
};

struct IMediaFilter : IPersist {
    KVO_IID("{56A86899-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    // tStart is the clock time at which stream time is zero. With tStart at 50000000, a sample
    // stamped 10000000 is due when the clock reads 60000000.
    virtual HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) = 0;
    // Pause and Run may return before the change is complete; this call waits for it up to the
    // timeout.
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
    // A null clock is valid and means the filter does not pace itself against a clock.
    virtual HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* pClock) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** pClock) = 0;
};

struct IEnumPins : IUnknown {
    KVO_IID("{56A86892-0AD4-11CE-B03A-0020AF0BA770}");
    // S_FALSE means fewer pins than asked for were returned, so a loop must compare with S_OK and
    // not use SUCCEEDED. The caller releases each pin it receives.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cPins) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumPins** ppEnum) = 0;
};

// Each type handed out is CoTaskMemAlloc'ed with its format block; DeleteMediaType frees both.
struct IEnumMediaTypes : IUnknown {
    KVO_IID("{89C31040-846B-11CE-97D3-00AA0055595A}");
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cMediaTypes) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** ppEnum) = 0;
};

struct IBaseFilter : IMediaFilter {
    KVO_IID("{56A86895-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) = 0;
    // Id is the string that IPin::QueryId gives, which need not equal the display name in
    // PIN_INFO.
    virtual HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR Id, IPin** ppPin) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) = 0;
    // The graph does not hold a reference on the filter's side: pGraph is not AddRef'ed.
    virtual HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* pVendorInfo) = 0;
};

struct IPin : IUnknown {
    KVO_IID("{56A86891-0AD4-11CE-B03A-0020AF0BA770}");
    // Called on an output pin; pmt may be null or partial (GUID_NULL fields match anything).
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
    // Called by the output pin on the input pin, with a complete type.
    virtual HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
    // Ends only this pin's side of the connection; the peer needs its own call.
    virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) = 0;
    // Fills a structure the caller owns, so release its contents with FreeMediaType.
    // DeleteMediaType would also try to free the structure itself.
    virtual HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) = 0;
    // A refusal may come back as S_FALSE, which SUCCEEDED accepts; compare with S_OK.
    virtual HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** apPin, ULONG* nPin) = 0;
    // The four calls below go downstream, on input pins.
    virtual HRESULT STDMETHODCALLTYPE EndOfStream() = 0;
    // Must not wait for the streaming thread, since that thread may be blocked in Receive and it
    // is this call that gets it released. Samples are refused until EndFlush.
    virtual HRESULT STDMETHODCALLTYPE BeginFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFlush() = 0;
    // Samples that follow carry times relative to tStart; those before it are pre-roll.
    virtual HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

struct IEnumFilters : IUnknown {
    KVO_IID("{56A86893-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cFilters) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** ppEnum) = 0;
};

struct IFilterGraph : IUnknown {
    KVO_IID("{56A8689F-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* pFilter, LPCWSTR pName) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* pFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
    // Joins exactly these two pins and adds no filter between them, unlike IGraphBuilder::Connect.
    virtual HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reconnect(IPin* ppin) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect(IPin* ppin) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : IFilterGraph {
    KVO_IID("{56A868A9-0AD4-11CE-B03A-0020AF0BA770}");
    // Intelligent connect: directly, else through a transform the graph adds.
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* ppinOut, IPin* ppinIn) = 0;
    // Completes the chain from an output pin down to a renderer.
    virtual HRESULT STDMETHODCALLTYPE Render(IPin* ppinOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                                      IBaseFilter** ppFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR hFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE Abort() = 0;
    virtual HRESULT STDMETHODCALLTYPE ShouldOperationContinue() = 0;
};

// Derives from IUnknown here (see the top of this header).
struct IMediaControl : IUnknown {
    KVO_IID("{56A868B1-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE Run() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(LONG msTimeout, OAFilterState* pfs) = 0;
    // Needs a real BSTR with its length prefix, such as one held by kvo::Bstr; a plain string
    // literal does not have one.
    virtual HRESULT STDMETHODCALLTYPE RenderFile(BSTR strFilename) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR strFilename, IUnknown** ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FilterCollection(IUnknown** ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IUnknown** ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopWhenReady() = 0;
};

// Derives from IUnknown here (see the top of this header).
struct IMediaEvent : IUnknown {
    KVO_IID("{56A868B6-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE GetEventHandle(OAEVENT* hEvent) = 0;
    // After each event received, pass the code and both parameters to FreeEventParams, because
    // some events carry strings or references in them.
    virtual HRESULT STDMETHODCALLTYPE GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
    virtual HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG msTimeout, LONG* pEvCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE CancelDefaultHandling(LONG lEvCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE RestoreDefaultHandling(LONG lEvCode) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};

struct IMediaEventEx : IMediaEvent {
    KVO_IID("{56A868C0-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNotifyFlags(LONG lNoNotifyFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNotifyFlags(LONG* lplNoNotifyFlags) = 0;
};

// Filters report events to the graph through this.
struct IMediaEventSink : IUnknown {
    KVO_IID("{56A868A2-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

struct IMediaSeeking : IUnknown {
    KVO_IID("{36B73880-C2C8-11CF-8B46-00805F6CEF60}");
    virtual HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pCapabilities) = 0;
    // The argument works both ways: it goes in with the capabilities asked about and comes back
    // with those that are present. S_FALSE means only some of them are.
    virtual HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* pCapabilities) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* pFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* pFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* pFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* pFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* pFormat) = 0;
    // This value, like the other positions here, is in the current time format, so read or set the
    // format before interpreting it.
    virtual HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* pDuration) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* pStop) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* pCurrent) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                        const GUID* pSourceFormat) = 0;
    // Each position has its own flags. With AM_SEEKING_ReturnTime the value passed in is
    // overwritten with the equivalent reference time, so do not assume it still holds the
    // requested position.
    virtual HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                                   DWORD dwStopFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRate(double dRate) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRate(double* pdRate) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* pllPreroll) = 0;
};

struct IFileSourceFilter : IUnknown {
    KVO_IID("{56A868A6-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
    // *ppszFileName is CoTaskMemAlloc'ed; pmt, when not null, receives a copy the caller frees.
    virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};

struct IMediaSample : IUnknown {
    KVO_IID("{56A8689A-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE GetPointer(BYTE** ppBuffer) = 0;
    // Returns the buffer's capacity directly and not an HRESULT; the number of valid bytes is
    // GetActualDataLength, which may be smaller.
    virtual LONG STDMETHODCALLTYPE GetSize() = 0;
    // VFW_E_SAMPLE_TIME_NOT_SET when no time was set; VFW_S_NO_STOP_TIME when only the start was.
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // The answer is S_OK for yes and S_FALSE for no, so SUCCEEDED would take both as yes.
    // IsPreroll and IsDiscontinuity answer the same way.
    virtual HRESULT STDMETHODCALLTYPE IsSyncPoint() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL bIsSyncPoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPreroll() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPreroll(BOOL bIsPreroll) = 0;
    virtual LONG STDMETHODCALLTYPE GetActualDataLength() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) = 0;
    // S_FALSE and null when the type did not change; else a copy the caller deletes.
    virtual HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* pMediaType) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsDiscontinuity() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL bDiscontinuity) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};

struct IMemAllocator : IUnknown {
    KVO_IID("{56A8689C-0AD4-11CE-B03A-0020AF0BA770}");
    // The allocator may settle on other values than those requested, so size the data from
    // pActual. Call it before Commit, while no buffers are in use.
    virtual HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
    // Wakes every GetBuffer that waits; they fail with VFW_E_NOT_COMMITTED.
    virtual HRESULT STDMETHODCALLTYPE Decommit() = 0;
    // Waits for a free buffer unless AM_GBF_NOWAIT is given.
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                                DWORD dwFlags) = 0;
    // Called by a sample when its last reference goes, not by the code using the sample, which
    // just calls Release on it.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* pBuffer) = 0;
};

struct IMemInputPin : IUnknown {
    KVO_IID("{56A8689D-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** ppAllocator) = 0;
    // Tells the input pin which allocator was finally chosen. With bReadOnly set, the receiver
    // must not modify the samples in place.
    virtual HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
    // S_FALSE tells the sender to stop delivering, so it has to be told apart from S_OK even
    // though it is a success code.
    virtual HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
    // S_OK when Receive may block (it may wait for room downstream).
    virtual HRESULT STDMETHODCALLTYPE ReceiveCanBlock() = 0;
};

// The pull side of a source's output pin: the reader reads at byte positions.
struct IAsyncReader : IUnknown {
    KVO_IID("{56A868AA-0AD4-11CE-B03A-0020AF0BA770}");
    virtual HRESULT STDMETHODCALLTYPE RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                                       IMemAllocator** ppActual) = 0;
    // The sample's times give the byte range (start and end × UNITS).
    virtual HRESULT STDMETHODCALLTYPE Request(IMediaSample* pSample, DWORD_PTR dwUser) = 0;
    virtual HRESULT STDMETHODCALLTYPE WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) = 0;
    virtual HRESULT STDMETHODCALLTYPE SyncReadAligned(IMediaSample* pSample) = 0;
    // S_FALSE when fewer than cbBuffer bytes remained.
    virtual HRESULT STDMETHODCALLTYPE SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) = 0;
    // The available length can be below the total while a source is still arriving.
    virtual HRESULT STDMETHODCALLTYPE Length(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFlush() = 0;
};

// These constants copy the identifiers declared in the interfaces, so an IID is changed in one
// place only. Being inline variables, they have one address across the program, which interface
// tables can store.
inline constexpr IID IID_IPersist = IPersist::iid;
inline constexpr IID IID_IReferenceClock = IReferenceClock::iid;
inline constexpr IID IID_IMediaFilter = IMediaFilter::iid;
inline constexpr IID IID_IBaseFilter = IBaseFilter::iid;
inline constexpr IID IID_IEnumPins = IEnumPins::iid;
inline constexpr IID IID_IEnumMediaTypes = IEnumMediaTypes::iid;
inline constexpr IID IID_IPin = IPin::iid;
inline constexpr IID IID_IEnumFilters = IEnumFilters::iid;
inline constexpr IID IID_IFilterGraph = IFilterGraph::iid;
inline constexpr IID IID_IGraphBuilder = IGraphBuilder::iid;
inline constexpr IID IID_IMediaControl = IMediaControl::iid;
inline constexpr IID IID_IMediaEvent = IMediaEvent::iid;
inline constexpr IID IID_IMediaEventEx = IMediaEventEx::iid;
inline constexpr IID IID_IMediaEventSink = IMediaEventSink::iid;
inline constexpr IID IID_IMediaSeeking = IMediaSeeking::iid;
inline constexpr IID IID_IFileSourceFilter = IFileSourceFilter::iid;
inline constexpr IID IID_IMediaSample = IMediaSample::iid;
inline constexpr IID IID_IMemAllocator = IMemAllocator::iid;
inline constexpr IID IID_IMemInputPin = IMemInputPin::iid;
inline constexpr IID IID_IAsyncReader = IAsyncReader::iid;

// --- media-type helpers, as the base classes of the system provide them
// Frees the format block and the pUnk reference; the structure itself stays.
inline void FreeMediaType(AM_MEDIA_TYPE& mt) {
    // Either sign of a block leads to the free, so one whose cbFormat was set to 0 while pbFormat
    // still points to it is not leaked.
    if (mt.cbFormat != 0 || mt.pbFormat) CoTaskMemFree(mt.pbFormat);
    // Clearing the size and pointer leaves the structure empty, so a second call finds nothing
    // left to free.
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// For types handed out by IEnumMediaTypes::Next and IMediaSample::GetMediaType.
inline void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return;
    // The contents go first, because the pointers to them are stored in the structure that is
    // freed next.
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

// A deep copy into *dst, which must not own anything; E_OUTOFMEMORY leaves it empty.
inline HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
    if (!dst || !src) return E_POINTER;
    *dst = *src;
    // The assignment above also copied the source's block pointer. Dropping it here keeps the two
    // structures from sharing, and later both freeing, one block.
    dst->pbFormat = nullptr;
    if (src->cbFormat != 0 && src->pbFormat) {
        dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
        if (!dst->pbFormat) {
            // Only the owned parts are emptied; the GUIDs stay copied. pUnk is cleared without a
            // Release because its reference has not been added yet.
            dst->cbFormat = 0;
            dst->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
    } else {
        // A source with a size but no block, or a block with size 0, becomes a consistent empty
        // format: cbFormat 0 and pbFormat null.
        dst->cbFormat = 0;
    }
    // Done last, so the allocation failure above has no reference to give back.
    if (dst->pUnk) dst->pUnk->AddRef();
    return S_OK;
}

inline AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
    auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!p) return nullptr;
    // With a null src the copy returns E_POINTER before writing anything, leaving the new memory
    // uninitialised. That is why only the structure is freed here: DeleteMediaType would read
    // garbage pointers from it.
    if (FAILED(CopyMediaType(p, src))) {
        CoTaskMemFree(p);
        return nullptr;
    }
    // The caller owns the result and gives it back with DeleteMediaType.
    return p;
}
