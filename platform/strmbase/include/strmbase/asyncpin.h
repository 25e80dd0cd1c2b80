// The pull side of a file source: an output pin that answers IAsyncReader
// over a range of bytes, read on the caller's thread. The downstream filter
// (a splitter) pulls from it on its own streaming thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <strmbase/filter.h>

namespace kvo::strm {

// A file opened for reading through the platform's file calls, read at
// positions from any thread.
class CFileReader {
public:
    CFileReader() = default;
    ~CFileReader();
    CFileReader(const CFileReader&) = delete;
    CFileReader& operator=(const CFileReader&) = delete;

    // HRESULT_FROM_WIN32 of the open failure (ERROR_FILE_NOT_FOUND, ...).
    HRESULT Open(LPCWSTR path);
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    // The size when opened.
    int64_t Size() const { return size_; }
    // Reads up to len bytes at pos; *got is short at the end of the file (or
    // when the file shrank since it was opened). A read error fails.
    HRESULT ReadAt(int64_t pos, void* buffer, uint32_t len, uint32_t* got);

private:
    std::mutex lock_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    int64_t size_ = 0;
};

// Where an async pin's bytes come from: position 0 of the pin's stream is
// position `offset` of the reader.
struct ByteRange {
    CFileReader* reader = nullptr;
    int64_t offset = 0;
    int64_t length = 0;
};

class CAsyncOutputPin : public CBasePin, public IAsyncReader {
public:
    KVO_STRM_PIN_IUNKNOWN

    CAsyncOutputPin(CBaseFilter* filter, std::u16string name) : CBasePin(filter, std::move(name), PINDIR_OUTPUT) {}

    // Set by the filter once it has loaded its file (with the state lock held).
    void SetSource(const ByteRange& range, const CMediaType& type);

    HRESULT STDMETHODCALLTYPE RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                               IMemAllocator** ppActual) override;
    HRESULT STDMETHODCALLTYPE Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
    HRESULT STDMETHODCALLTYPE WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
    HRESULT STDMETHODCALLTYPE SyncReadAligned(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    HRESULT STDMETHODCALLTYPE Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;

    HRESULT GetMediaType(int index, CMediaType& mt) override;
    HRESULT CheckMediaType(const CMediaType& mt) override;

protected:
    void* GetPinInterface(REFIID riid) override;
    bool TryOwnTypesFirst() const override { return true; }

private:
    HRESULT ReadInto(IMediaSample* sample);

    ByteRange range_;
    CMediaType type_;
    bool loaded_ = false;

    struct Done {
        IMediaSample* sample;  // counted
        DWORD_PTR user;
    };
    std::mutex queueLock_;
    std::condition_variable queued_;
    std::deque<Done> done_;
    bool flushing_ = false;
};

// A source filter of one file (IFileSourceFilter): Load opens the file and
// lets the filter choose what of it to offer, then serves that on its pull
// pin "Output". The file stays open while the filter lives, so a file
// removed after loading still streams and a truncated one ends early.
class CFileSourceBase : public CBaseFilter, public IFileSourceFilter {
public:
    KVO_STRM_IUNKNOWN

    HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

protected:
    explicit CFileSourceBase(REFCLSID clsid) : CBaseFilter(clsid), output_(this, u"Output") {}

    // The bytes to offer of the file just opened (`reader_`) and their type;
    // a failure fails the Load. `requested` is the type Load was given, if any.
    virtual HRESULT Select(const AM_MEDIA_TYPE* requested, ByteRange& range, CMediaType& type) = 0;
    bool Loaded() const { return loaded_; }
    void* GetInterface(REFIID riid) override;

    CFileReader reader_;
    CAsyncOutputPin output_;

private:
    std::u16string path_;
    bool loaded_ = false;
};

}  // namespace kvo::strm
