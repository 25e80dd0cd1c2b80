/*
 * Keeps a pool of reusable media samples that are lent out and come back. SetProperties fixes
 * their number and size, Commit creates them, and GetBuffer lends them, blocking while none is
 * free. Dropping the last reference to a sample does not delete it but passes it to ReleaseBuffer,
 * which puts it back and wakes a waiter. all_ holds the samples that exist and free_ those not
 * lent; lock_ guards both, and equal sizes mean that none is out.
 */
#include <strmbase/allocator.h>

#include <algorithm>
#include <cstring>

namespace kvo::strm {

CMediaSample::CMediaSample(CMemAllocator* allocator, LONG size, LONG align, LONG prefix)
    : allocator_(allocator), size_(size) {
    // Not zeroed: a sample holds what its filler writes, and a stream that
    // ends after a few samples should not pay for touching them all.
    memory_ = std::make_unique_for_overwrite<BYTE[]>(static_cast<size_t>(size) + prefix + align);
    // The prefix is skipped before rounding up, so at least prefix bytes stay in front of data_.
    // With memory at 0x1004, prefix 8 and align 16, base goes from 0x100C to 0x1010. Rounding adds
    // at most align - 1 bytes, which the extra align bytes of the allocation cover. The mask needs
    // align to be a power of two, which SetProperties checks.
    auto base = reinterpret_cast<uintptr_t>(memory_.get()) + prefix;
    base = (base + align - 1) & ~static_cast<uintptr_t>(align - 1);
    data_ = reinterpret_cast<BYTE*>(base);
}

// GetBuffer calls this before lending a sample again, so that times, flags and type of the last
// use do not leak into the next. The stored times stay but cannot be read while their valid flags
// are false.
void CMediaSample::ResetProperties() {
    actual_ = 0;
    timeValid_ = stopValid_ = mediaTimeValid_ = false;
    sync_ = preroll_ = discontinuity_ = false;
    type_.reset();
}

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IMediaSample) return E_NOINTERFACE;
    *ppv = static_cast<IMediaSample*>(this);
    AddRef();
    return S_OK;
}

ULONG CMediaSample::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CMediaSample::Release() {
    const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // From here on this sample may be deleted or lent to another thread, so the return uses the
    // local n and no member.
    if (n == 0) allocator_->ReleaseBuffer(this);
    return n;
}

HRESULT CMediaSample::GetPointer(BYTE** ppBuffer) {
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = data_;
    return S_OK;
}

LONG CMediaSample::GetSize() { return size_; }

HRESULT CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (!pTimeStart || !pTimeEnd) return E_POINTER;
    if (!timeValid_) return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = start_;
    // A start without a stop still succeeds and yields an interval of one unit: start 500 gives
    // 500 to 501.
    if (!stopValid_) {
        *pTimeEnd = start_ + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeEnd = stop_;
    return S_OK;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    // A null start clears both times, even if a stop is given.
    timeValid_ = pTimeStart != nullptr;
    stopValid_ = timeValid_ && pTimeEnd != nullptr;
    if (pTimeStart) start_ = *pTimeStart;
    if (pTimeStart && pTimeEnd) stop_ = *pTimeEnd;
    return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return sync_ ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetSyncPoint(BOOL b) { sync_ = b != FALSE; return S_OK; }
HRESULT CMediaSample::IsPreroll() { return preroll_ ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetPreroll(BOOL b) { preroll_ = b != FALSE; return S_OK; }
LONG CMediaSample::GetActualDataLength() { return actual_; }

HRESULT CMediaSample::SetActualDataLength(LONG length) {
    if (length < 0 || length > size_) return VFW_E_BUFFER_OVERFLOW;
    actual_ = length;
    return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    if (!ppMediaType) return E_POINTER;
    *ppMediaType = nullptr;
    if (!type_) return S_FALSE;
    *ppMediaType = type_->Duplicate();
    return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    if (!pMediaType) {
        type_.reset();
        return S_OK;
    }
    // The copy is built before type_ is replaced, so running out of memory keeps the old type.
    try {
        type_ = std::make_unique<CMediaType>(*pMediaType);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() { return discontinuity_ ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetDiscontinuity(BOOL b) { discontinuity_ = b != FALSE; return S_OK; }

HRESULT CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (!pTimeStart || !pTimeEnd) return E_POINTER;
    if (!mediaTimeValid_) return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = mediaStart_;
    *pTimeEnd = mediaStop_;
    return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (!pTimeStart) {
        mediaTimeValid_ = false;
        return S_OK;
    }
    if (!pTimeEnd) return E_POINTER;
    mediaStart_ = *pTimeStart;
    mediaStop_ = *pTimeEnd;
    mediaTimeValid_ = true;
    return S_OK;
}

HRESULT CMemAllocator::Create(IMemAllocator** out) {
    return CreateInstance<CMemAllocator>(IID_IMemAllocator, reinterpret_cast<void**>(out));
}

void* CMemAllocator::GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) return static_cast<IMemAllocator*>(this);
    return nullptr;
}

CMemAllocator::~CMemAllocator() {
    for (CMediaSample* s : all_) delete s;
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    if (!pRequest || !pActual) return E_POINTER;
    std::lock_guard guard(lock_);
    if (committed_) return VFW_E_ALREADY_COMMITTED;
    // Samples still lent were made with the old properties, so these cannot change until they are
    // back.
    if (free_.size() != all_.size()) return VFW_E_BUFFERS_OUTSTANDING;
    const LONG align = pRequest->cbAlign <= 0 ? 1 : pRequest->cbAlign;
    // A power of two shares no bit with its predecessor: 16 & 15 is 0 and passes, 24 & 23 is 16
    // and fails.
    if ((align & (align - 1)) != 0) return VFW_E_BADALIGN;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
    // Buffers are capped so that one stream stays within a few MiB.
    if (static_cast<int64_t>(pRequest->cBuffers) * pRequest->cbBuffer > (64 << 20)) return E_OUTOFMEMORY;
    props_.cBuffers = std::max<LONG>(pRequest->cBuffers, 1);
    props_.cbBuffer = std::max<LONG>(pRequest->cbBuffer, 1);
    props_.cbAlign = align;
    props_.cbPrefix = pRequest->cbPrefix;
    propsSet_ = true;
    *pActual = props_;
    return S_OK;
}

HRESULT CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    if (!pProps) return E_POINTER;
    std::lock_guard guard(lock_);
    *pProps = props_;
    return S_OK;
}

HRESULT CMemAllocator::Commit() {
    std::lock_guard guard(lock_);
    if (!propsSet_) return VFW_E_SIZENOTSET;
    if (committed_) return S_OK;
    // Buffers of a previous commit that are still out are reused when they come back.
    if (all_.empty() || all_.front()->size_ != props_.cbBuffer) {
        // Samples of another size have to be replaced, and one that is still lent cannot be
        // deleted.
        if (free_.size() != all_.size()) return VFW_E_BUFFERS_OUTSTANDING;
        for (CMediaSample* s : all_) delete s;
        all_.clear();
        free_.clear();
    }
    try {
        // With the room reserved, push_back cannot throw and lose a sample just created. If new
        // fails, the samples made so far stay in both lists, and a later Commit adds the rest.
        all_.reserve(props_.cBuffers);
        free_.reserve(props_.cBuffers);
        while (all_.size() < static_cast<size_t>(props_.cBuffers)) {
            auto* s = new CMediaSample(this, props_.cbBuffer, props_.cbAlign, props_.cbPrefix);
            all_.push_back(s);
            free_.push_back(s);
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    committed_ = true;
    return S_OK;
}

HRESULT CMemAllocator::Decommit() {
    {
        std::lock_guard guard(lock_);
        if (!committed_) return S_OK;
        committed_ = false;
        // With samples still out nothing is freed here; the ReleaseBuffer that brings back the
        // last one does it.
        FreeIfIdle();
    }
    // Threads blocked in GetBuffer wake up, find committed_ false and return VFW_E_NOT_COMMITTED.
    freed_.notify_all();
    return S_OK;
}

void CMemAllocator::FreeIfIdle() {
    if (committed_ || free_.size() != all_.size()) return;
    for (CMediaSample* s : all_) delete s;
    all_.clear();
    free_.clear();
}

HRESULT CMemAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                 DWORD dwFlags) {
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = nullptr;
    CMediaSample* s = nullptr;
    {
        std::unique_lock guard(lock_);
        // Both conditions are tested again after each wake, since the wake may be spurious, come
        // from Decommit, or be followed by another thread taking the sample.
        for (;;) {
            if (!committed_) return VFW_E_NOT_COMMITTED;
            if (!free_.empty()) break;
            if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
            freed_.wait(guard);
        }
        s = free_.back();
        free_.pop_back();
    }
    // Each sample out holds the allocator, which therefore outlives its samples.
    AddRef();
    s->ResetProperties();
    s->refs_.store(1, std::memory_order_relaxed);
    if (pStartTime) s->SetTime(pStartTime, pEndTime);
    *ppBuffer = s;
    return S_OK;
}

HRESULT CMemAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
    if (!pBuffer) return E_POINTER;
    auto* s = static_cast<CMediaSample*>(pBuffer);
    {
        std::lock_guard guard(lock_);
        // The search compares addresses without reading through the pointer, so a sample of
        // another allocator is turned away untouched.
        if (std::find(all_.begin(), all_.end(), s) == all_.end()) return E_INVALIDARG;
        s->type_.reset();
        free_.push_back(s);
        // After a Decommit this may delete s, which must not be used below.
        FreeIfIdle();
    }
    freed_.notify_one();
    // Gives back the reference that GetBuffer took. It may destroy the allocator, so it comes last
    // and outside lock_.
    Release();
    return S_OK;
}

}  // namespace kvo::strm
