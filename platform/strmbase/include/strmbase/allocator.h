// Media samples and the allocator that owns them: a fixed pool of buffers,
// handed out by GetBuffer (which waits for a free one) and given back when a
// sample's last reference goes. Decommit wakes every waiter.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <strmbase/mediatype.h>
#include <strmbase/unknown.h>

namespace kvo::strm {

// A sample and its allocator refer to each other, so one of the two has to be declared ahead. Both
// directions are plain pointers that hold no reference count: a sample reaches its allocator
// through one to give its buffer back, and the allocator lists its samples the same way.
class CMemAllocator;

class CMediaSample final : public IMediaSample {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    // The last release gives the buffer back to its allocator.
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** ppBuffer) override;
    LONG STDMETHODCALLTYPE GetSize() override;
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override;
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL bIsSyncPoint) override;
    HRESULT STDMETHODCALLTYPE IsPreroll() override;
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL bIsPreroll) override;
    LONG STDMETHODCALLTYPE GetActualDataLength() override;
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override;
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override;
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL bDiscontinuity) override;
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

private:
    // With the constructor and destructor private, only the allocator and the sample itself can
    // create or delete one; a smart pointer with the default deleter would not compile.
    friend class CMemAllocator;
    CMediaSample(CMemAllocator* allocator, LONG size, LONG align, LONG prefix);
    ~CMediaSample() = default;
    // Samples are reused, so times, flags or a type left by one user would otherwise show up on
    // the next delivery.
    void ResetProperties();

    CMemAllocator* allocator_;
    // Owns the bytes; data_ is a bare pointer that frees nothing and must not be used once this is
    // gone.
    std::unique_ptr<BYTE[]> memory_;
    BYTE* data_;
    LONG size_;
    // Starts at zero: a newly built sample belongs to the pool, and nobody holds a reference yet.
    std::atomic<ULONG> refs_{0};
    LONG actual_ = 0;
    REFERENCE_TIME start_ = 0, stop_ = 0;
    LONGLONG mediaStart_ = 0, mediaStop_ = 0;
    // Zero is a valid time, so validity is kept apart from the values. The stop has its own flag
    // because a sample may carry a start time alone.
    bool timeValid_ = false, stopValid_ = false, mediaTimeValid_ = false;
    bool sync_ = false, preroll_ = false, discontinuity_ = false;
    std::unique_ptr<CMediaType> type_;
};

class CMemAllocator final : public CUnknown, public IMemAllocator {
public:
    KVO_STRM_IUNKNOWN
    static HRESULT Create(IMemAllocator** out);

    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT STDMETHODCALLTYPE Commit() override;
    HRESULT STDMETHODCALLTYPE Decommit() override;
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                        DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* pBuffer) override;

    CMemAllocator() = default;

protected:
    void* GetInterface(REFIID riid) override;

private:
    ~CMemAllocator() override;
    // lock_ is not recursive, so locking it again in here would deadlock.
    void FreeIfIdle();  // lock_ held

    std::mutex lock_;
    // Wakes come from a returned buffer or from Decommit, so a waiter must recheck both free_ and
    // committed_ under lock_.
    std::condition_variable freed_;
    ALLOCATOR_PROPERTIES props_{};
    bool propsSet_ = false;
    bool committed_ = false;
    // Clearing either vector deletes no sample.
    std::vector<CMediaSample*> all_;
    std::vector<CMediaSample*> free_;
};

}  // namespace kvo::strm
