/*
 * Serves a byte range of a file to a downstream pin that pulls its data. Load opens the file, lets
 * Select settle range and type, and hands both to the output pin, which answers nothing useful
 * before that. Reads end in SyncRead, which maps a position in the range to one in the file and
 * calls ReadAt. Request reads at once and queues the sample under queueLock_ for WaitForNext,
 * while BeginFlush empties that queue and turns away new requests until EndFlush.
 */
#include <strmbase/asyncpin.h>

#include <chrono>
#include <win/kernel.h>

namespace kvo::strm {

CFileReader::~CFileReader() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

HRESULT CFileReader::Open(LPCWSTR path) {
    if (!path) return E_POINTER;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // An error code of 0 would turn into S_OK, so a failure without a code gets a fixed one.
        return HRESULT_FROM_WIN32(e ? e : ERROR_FILE_NOT_FOUND);
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        return HRESULT_FROM_WIN32(e ? e : ERROR_READ_FAULT);
    }
    // The new file is open and measured before the old handle is closed, so a failed Open leaves
    // the reader as it was.
    std::lock_guard guard(lock_);
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = h;
    size_ = size.QuadPart;
    return S_OK;
}

HRESULT CFileReader::ReadAt(int64_t pos, void* buffer, uint32_t len, uint32_t* got) {
    *got = 0;
    if (pos < 0) return E_INVALIDARG;
    // Seek and read share the handle's one file position, so the lock spans both; otherwise a
    // second reader could move it in between.
    std::lock_guard guard(lock_);
    if (handle_ == INVALID_HANDLE_VALUE) return E_UNEXPECTED;
    LARGE_INTEGER to{};
    to.QuadPart = pos;
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_SEEK);
    auto* p = static_cast<BYTE*>(buffer);
    // ReadFile may deliver less than asked, so the loop goes on until len bytes are there or a
    // read of 0 bytes marks the end of the file. Reaching the end is still S_OK, and the caller
    // has to compare got with len.
    while (*got < len) {
        DWORD n = 0;
        if (!ReadFile(handle_, p + *got, len - *got, &n, nullptr))
            return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_READ_FAULT);
        if (n == 0) break;
        *got += n;
    }
    return S_OK;
}

void* CAsyncOutputPin::GetPinInterface(REFIID riid) {
    if (riid == IID_IAsyncReader) return static_cast<IAsyncReader*>(this);
    return nullptr;
}

void CAsyncOutputPin::SetSource(const ByteRange& range, const CMediaType& type) {
    range_ = range;
    type_ = type;
    loaded_ = true;
}

HRESULT CAsyncOutputPin::GetMediaType(int index, CMediaType& mt) {
    // The pin proposes exactly one type. VFW_S_NO_MORE_ITEMS is a success code, so callers have to
    // compare with S_OK.
    if (!loaded_ || index != 0) return VFW_S_NO_MORE_ITEMS;
    mt = type_;
    return S_OK;
}

HRESULT CAsyncOutputPin::CheckMediaType(const CMediaType& mt) {
    if (!loaded_) return VFW_E_NOT_CONNECTED;
    if (mt.majortype != MEDIATYPE_Stream) return S_FALSE;
    // The subtype has to equal that of the source, except that GUID_NULL is accepted as a
    // wildcard.
    return mt.subtype == type_.subtype || mt.subtype == GUID_NULL ? S_OK : S_FALSE;
}

HRESULT CAsyncOutputPin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                          IMemAllocator** ppActual) {
    if (!pProps || !ppActual) return E_POINTER;
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES actual{};
    // The caller's allocator is taken if it accepts the properties; otherwise a new CMemAllocator
    // has to. Either way the caller receives a reference of its own.
    if (pPreferred && SUCCEEDED(pPreferred->SetProperties(pProps, &actual))) {
        *ppActual = pPreferred;
        pPreferred->AddRef();
        return S_OK;
    }
    kvo::ComPtr<IMemAllocator> own;
    HRESULT hr = CMemAllocator::Create(own.put());
    if (FAILED(hr)) return hr;
    hr = own->SetProperties(pProps, &actual);
    if (FAILED(hr)) return hr;
    *ppActual = own.detach();
    return S_OK;
}

HRESULT CAsyncOutputPin::ReadInto(IMediaSample* sample) {
    REFERENCE_TIME start = 0, stop = 0;
    if (FAILED(sample->GetTime(&start, &stop))) return VFW_E_SAMPLE_TIME_NOT_SET;
    // Sample times carry byte positions multiplied by UNITS, which is 10,000,000. A start of
    // 5,120,000,000 and a stop of 10,240,000,000 ask for bytes 512 up to 1024, 512 in number.
    const LONGLONG pos = start / UNITS;
    const LONGLONG end = stop / UNITS;
    // The span has to fit the buffer, which also keeps the cast to LONG below from losing bits.
    if (end < pos || end - pos > sample->GetSize()) return E_INVALIDARG;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    HRESULT hr = SyncRead(pos, static_cast<LONG>(end - pos), data);
    if (FAILED(hr)) return hr;
    // A short read at the end: the sample holds what there was.
    const LONGLONG avail = std::max<LONGLONG>(0, std::min(end, range_.length) - pos);
    sample->SetActualDataLength(static_cast<LONG>(avail));
    return hr;
}

HRESULT CAsyncOutputPin::Request(IMediaSample* pSample, DWORD_PTR dwUser) {
    if (!pSample) return E_POINTER;
    {
        std::lock_guard guard(queueLock_);
        if (flushing_) return VFW_E_WRONG_STATE;
    }
    // Read at once on the caller's thread; WaitForNext hands the results back in order.
    ReadInto(pSample);
    {
        std::lock_guard guard(queueLock_);
        try {
            done_.push_back(Done{pSample, dwUser});
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The queue's own reference is taken under the same lock as the insertion, so WaitForNext
        // cannot hand out the entry before it is counted. A failed push_back leaves no reference
        // to undo.
        pSample->AddRef();
    }
    queued_.notify_one();
    return S_OK;
}

HRESULT CAsyncOutputPin::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) {
    if (!ppSample || !pdwUser) return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    std::unique_lock guard(queueLock_);
    auto ready = [&] { return !done_.empty() || flushing_; };
    // INFINITE needs its own branch, since as a number it would be a finite wait of about 49 days.
    // A timeout of 0 just polls.
    if (dwTimeout == INFINITE) queued_.wait(guard, ready);
    else queued_.wait_for(guard, std::chrono::milliseconds(dwTimeout), ready);
    if (done_.empty()) return flushing_ ? VFW_E_WRONG_STATE : VFW_E_TIMEOUT;
    Done d = done_.front();
    done_.pop_front();
    *ppSample = d.sample;
    *pdwUser = d.user;
    return flushing_ ? VFW_E_WRONG_STATE : S_OK;
}

HRESULT CAsyncOutputPin::SyncReadAligned(IMediaSample* pSample) {
    if (!pSample) return E_POINTER;
    return ReadInto(pSample);
}

HRESULT CAsyncOutputPin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) {
    if (!pBuffer && lLength > 0) return E_POINTER;
    if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
    // SetSource has to come first, as it provides the reader and the range.
    if (!loaded_ || !range_.reader) return E_UNEXPECTED;
    uint32_t got = 0;
    if (llPosition < range_.length) {
        // The read is cut at the end of the range, which may lie before the end of the file. With
        // length 1000, position 900 and lLength 200, want is 100.
        const auto want = static_cast<uint32_t>(std::min<LONGLONG>(lLength, range_.length - llPosition));
        HRESULT hr = range_.reader->ReadAt(range_.offset + llPosition, pBuffer, want, &got);
        if (FAILED(hr)) return hr;
    }
    // What could not be read is zeroed and reported as S_FALSE; in that example these are the last
    // 100 bytes. A position at or past the end gives zeros throughout.
    if (got < static_cast<uint32_t>(lLength)) std::memset(pBuffer + got, 0, lLength - got);
    return got == static_cast<uint32_t>(lLength) ? S_OK : S_FALSE;
}

HRESULT CAsyncOutputPin::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    if (!pTotal || !pAvailable) return E_POINTER;
    if (!loaded_) return E_UNEXPECTED;
    *pTotal = *pAvailable = range_.length;
    return S_OK;
}

HRESULT CAsyncOutputPin::BeginFlush() {
    std::deque<Done> dropped;
    {
        std::lock_guard guard(queueLock_);
        flushing_ = true;
        // The entries are moved out under the lock but released after it, because the last Release
        // of a sample runs allocator code.
        dropped.swap(done_);
    }
    queued_.notify_all();
    for (Done& d : dropped) d.sample->Release();
    return S_OK;
}

HRESULT CAsyncOutputPin::EndFlush() {
    std::lock_guard guard(queueLock_);
    flushing_ = false;
    return S_OK;
}

HRESULT CFileSourceBase::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    if (!pszFileName) return E_POINTER;
    std::lock_guard guard(stateLock_);
    // A source loads one file in its life; after a failed attempt loaded_ is still false and Load
    // may be called again.
    if (loaded_) return E_UNEXPECTED;
    try {
        HRESULT hr = reader_.Open(pszFileName);
        if (FAILED(hr)) return hr;
        // Select is offered the whole file, from offset 0 to its size.
        ByteRange range{&reader_, 0, reader_.Size()};
        CMediaType type;
        hr = Select(pmt, range, type);
        if (FAILED(hr)) return hr;
        output_.SetSource(range, type);
        path_ = pszFileName;
        // Set last, so that an exception from the path copy does not leave the source marked as
        // loaded.
        loaded_ = true;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CFileSourceBase::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    if (!ppszFileName) return E_POINTER;
    *ppszFileName = nullptr;
    std::lock_guard guard(stateLock_);
    if (!loaded_) return E_FAIL;
    // The caller frees the name with CoTaskMemFree. It is handed over only after the type was
    // copied too, so a failure leaves the caller a null pointer and nothing to free.
    auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc((path_.size() + 1) * sizeof(WCHAR)));
    if (!name) return E_OUTOFMEMORY;
    CopyName(name, path_.size() + 1, path_);
    if (pmt) {
        CMediaType type;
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

void* CFileSourceBase::GetInterface(REFIID riid) {
    if (riid == IID_IFileSourceFilter) return static_cast<IFileSourceFilter*>(this);
    return CBaseFilter::GetInterface(riid);
}

}  // namespace kvo::strm
