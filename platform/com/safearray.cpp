// SAFEARRAY. Each descriptor this library allocates is preceded by a hidden
// header holding its VARTYPE. Bounds are stored last dimension first, as the
// Automation layout has them, and the first index varies fastest in memory.
// Element counts are checked before any multiplication: a count that cannot
// be held gives a null array or E_OUTOFMEMORY, never a short allocation.
#include <cstdlib>
#include <cstring>
#include <new>
#include <win/faults.h>
#include <win/oleauto.h>

namespace {

struct alignas(16) Header {
    VARTYPE vt;
};
constexpr size_t kHeader = sizeof(Header);
static_assert(kHeader == 16);

// No single array can exceed what a 32-bit process could ever hold.
constexpr size_t kMaxDataBytes = 0x7FFFFFFF;
constexpr ULONG kMaxLocks = 0xFFFF;
constexpr USHORT kForeignMemory = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr USHORT kOwnershipFlags = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;

ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_ERROR: case VT_INT: case VT_UINT: return 4;
    case VT_R8: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

USHORT FeaturesFor(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR: return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_UNKNOWN: return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_HAVEVARTYPE | FADF_DISPATCH;
    case VT_VARIANT: return FADF_HAVEVARTYPE | FADF_VARIANT;
    default: return FADF_HAVEVARTYPE;
    }
}

Header* HeaderOf(SAFEARRAY* psa) { return reinterpret_cast<Header*>(reinterpret_cast<unsigned char*>(psa) - kHeader); }

bool UpperBoundFits(LONG lLbound, ULONG cElements) {
    const int64_t ub = int64_t{lLbound} + int64_t{cElements} - 1;
    return ub >= INT32_MIN && ub <= INT32_MAX;
}

// Product of the element counts times the element size, or false when it does
// not fit the data limit.
bool DataBytes(const SAFEARRAYBOUND* bounds, UINT cDims, ULONG cbElements, size_t& bytes) {
    size_t n = cbElements;
    for (UINT i = 0; i < cDims; ++i) {
        if (__builtin_mul_overflow(n, size_t{bounds[i].cElements}, &n)) return false;
        if (n > kMaxDataBytes) return false;
    }
    bytes = n;
    return true;
}

size_t CellCount(const SAFEARRAY* psa) {
    size_t n = 1;
    for (UINT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
    return n;
}

// A descriptor with zeroed bounds and no data.
SAFEARRAY* AllocDescriptor(UINT cDims, VARTYPE vt, USHORT features, ULONG cbElements) {
    if (cDims == 0 || cDims > 0xFFFF) return nullptr;
    const size_t size = kHeader + offsetof(SAFEARRAY, rgsabound) + size_t{cDims} * sizeof(SAFEARRAYBOUND);
    void* block = std::calloc(1, size);
    if (!block) return nullptr;
    auto* header = new (block) Header{vt};
    auto* psa = reinterpret_cast<SAFEARRAY*>(reinterpret_cast<unsigned char*>(header) + kHeader);
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = features;
    psa->cbElements = cbElements;
    return psa;
}

void FreeDescriptor(SAFEARRAY* psa) { std::free(HeaderOf(psa)); }

void* AllocData(size_t bytes) { return std::calloc(bytes == 0 ? 1 : bytes, 1); }

void* CellAt(SAFEARRAY* psa, size_t cell) { return static_cast<unsigned char*>(psa->pvData) + cell * psa->cbElements; }

// Releases what the cells own. A VARIANT that holds a locked array cannot be
// cleared; its array is left to whoever holds the lock.
void ReleaseCells(SAFEARRAY* psa, size_t first, size_t count) {
    if (!psa->pvData || !(psa->fFeatures & kOwnershipFlags)) return;
    for (size_t i = first; i < first + count; ++i) {
        void* cell = CellAt(psa, i);
        if (psa->fFeatures & FADF_BSTR) {
            SysFreeString(*static_cast<BSTR*>(cell));
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            if (IUnknown* p = *static_cast<IUnknown**>(cell)) p->Release();
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(static_cast<VARIANT*>(cell));
        }
    }
}

void ClearCells(SAFEARRAY* psa, size_t first, size_t count) {
    if (!psa->pvData || count == 0) return;
    ReleaseCells(psa, first, count);
    std::memset(CellAt(psa, first), 0, count * psa->cbElements);
}

HRESULT CellPtr(SAFEARRAY* psa, const LONG* rgIndices, void** cell) {
    // rgIndices[0] is the first dimension, stored last in rgsabound.
    size_t index = 0;
    size_t stride = 1;
    for (UINT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        const int64_t offset = int64_t{rgIndices[d]} - int64_t{b.lLbound};
        if (offset < 0 || offset >= int64_t{b.cElements}) return DISP_E_BADINDEX;
        index += static_cast<size_t>(offset) * stride;
        stride *= b.cElements;
    }
    *cell = CellAt(psa, index);
    return S_OK;
}

bool TypeOf(SAFEARRAY* psa, VARTYPE& vt) {
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        vt = HeaderOf(psa)->vt;
        return true;
    }
    if (psa->fFeatures & FADF_BSTR) vt = VT_BSTR;
    else if (psa->fFeatures & FADF_UNKNOWN) vt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_DISPATCH) vt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_VARIANT) vt = VT_VARIANT;
    else return false;
    return true;
}

// Copies src cell by cell into dst (same shape, zeroed data). On failure the
// cells copied so far are left for the caller to clear.
HRESULT CopyCells(SAFEARRAY* src, SAFEARRAY* dst, size_t cells) {
    for (size_t i = 0; i < cells; ++i) {
        void* from = CellAt(src, i);
        void* to = CellAt(dst, i);
        if (src->fFeatures & FADF_BSTR) {
            BSTR b = *static_cast<BSTR*>(from);
            if (b) {
                BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b));
                if (!copy) return E_OUTOFMEMORY;
                *static_cast<BSTR*>(to) = copy;
            }
        } else if (src->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* p = *static_cast<IUnknown**>(from);
            if (p) p->AddRef();
            *static_cast<IUnknown**>(to) = p;
        } else if (src->fFeatures & FADF_VARIANT) {
            const HRESULT hr = VariantCopy(static_cast<VARIANT*>(to), static_cast<VARIANT*>(from));
            if (FAILED(hr)) return hr;
        } else {
            std::memcpy(to, from, src->cbElements);
        }
    }
    return S_OK;
}

}  // namespace

KVO_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (!rgsabound || cDims == 0 || cDims > 0xFFFF) return nullptr;
    const ULONG cb = ElementSize(vt);
    if (cb == 0) return nullptr;
    size_t bytes = 0;
    if (!DataBytes(rgsabound, cDims, cb, bytes)) return nullptr;
    for (UINT i = 0; i < cDims; ++i)
        if (!UpperBoundFits(rgsabound[i].lLbound, rgsabound[i].cElements)) return nullptr;
    if (KvoFaultHit(KVO_FAULT_ALLOC)) return nullptr;
    SAFEARRAY* psa = AllocDescriptor(cDims, vt, FeaturesFor(vt), cb);
    if (!psa) return nullptr;
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
    psa->pvData = AllocData(bytes);
    if (!psa->pvData) {
        FreeDescriptor(psa);
        return nullptr;
    }
    return psa;
}

KVO_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

KVO_API HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_POINTER;
    *ppsaOut = nullptr;
    const ULONG cb = ElementSize(vt);
    if (cb == 0) return E_INVALIDARG;
    if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    if (KvoFaultHit(KVO_FAULT_ALLOC)) return E_OUTOFMEMORY;
    SAFEARRAY* psa = AllocDescriptor(cDims, vt, FeaturesFor(vt), cb);
    if (!psa) return E_OUTOFMEMORY;
    *ppsaOut = psa;
    return S_OK;
}

KVO_API HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    // Memory the array does not own is left zeroed for its owner to reuse.
    if (psa->fFeatures & kForeignMemory) {
        ClearCells(psa, 0, CellCount(psa));
        return S_OK;
    }
    ReleaseCells(psa, 0, CellCount(psa));
    std::free(psa->pvData);
    FreeDescriptor(psa);
    return S_OK;
}

KVO_API HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

KVO_API HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

KVO_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (ppvData) *ppvData = nullptr;
    if (!psa || !ppvData) return E_INVALIDARG;
    const HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    *ppvData = psa->pvData;
    return S_OK;
}

KVO_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

KVO_API UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

KVO_API UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

KVO_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

KVO_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(int64_t{b.lLbound} + int64_t{b.cElements} - 1);
    return S_OK;
}

KVO_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    *pvt = VT_EMPTY;
    VARTYPE vt;
    if (!TypeOf(psa, vt)) return E_INVALIDARG;
    *pvt = vt;
    return S_OK;
}

// For VT_BSTR, VT_UNKNOWN and VT_DISPATCH, pv is the string or interface
// itself (null allowed); for every other type it points at the value. The old
// element is released only once the new one is in hand.
KVO_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    const bool pointerElement = (psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)) != 0;
    if (!pv && !pointerElement) return E_INVALIDARG;
    void* cell = nullptr;
    const HRESULT hr = CellPtr(psa, rgIndices, &cell);
    if (FAILED(hr)) return hr;
    if (psa->fFeatures & FADF_BSTR) {
        BSTR src = static_cast<BSTR>(pv);
        BSTR copy = nullptr;
        if (src) {
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
            if (!copy) return E_OUTOFMEMORY;
        }
        SysFreeString(*static_cast<BSTR*>(cell));
        *static_cast<BSTR*>(cell) = copy;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* src = static_cast<IUnknown*>(pv);
        if (src) src->AddRef();
        IUnknown* old = *static_cast<IUnknown**>(cell);
        *static_cast<IUnknown**>(cell) = src;
        if (old) old->Release();
    } else if (psa->fFeatures & FADF_VARIANT) {
        return VariantCopy(static_cast<VARIANT*>(cell), static_cast<const VARIANT*>(pv));
    } else {
        std::memmove(cell, pv, psa->cbElements);
    }
    return S_OK;
}

// pv receives a copy the caller owns (a BSTR*, an IUnknown** or a VARIANT*
// by type); its previous contents are treated as uninitialised.
KVO_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    void* cell = nullptr;
    const HRESULT hr = CellPtr(psa, rgIndices, &cell);
    if (FAILED(hr)) return hr;
    if (psa->fFeatures & FADF_BSTR) {
        BSTR src = *static_cast<BSTR*>(cell);
        BSTR copy = nullptr;
        if (src) {
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
            if (!copy) return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(pv) = copy;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* p = *static_cast<IUnknown**>(cell);
        if (p) p->AddRef();
        *static_cast<IUnknown**>(pv) = p;
    } else if (psa->fFeatures & FADF_VARIANT) {
        VARIANT copy;
        VariantInit(&copy);
        const HRESULT chr = VariantCopy(&copy, static_cast<const VARIANT*>(cell));
        if (FAILED(chr)) return chr;
        std::memcpy(pv, &copy, sizeof copy);
    } else {
        std::memmove(pv, cell, psa->cbElements);
    }
    return S_OK;
}

KVO_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (!psa || !psaboundNew || psa->cDims == 0 || psa->cbElements == 0) return E_INVALIDARG;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    if (psa->fFeatures & (FADF_FIXEDSIZE | kForeignMemory)) return E_INVALIDARG;
    if (!UpperBoundFits(psaboundNew->lLbound, psaboundNew->cElements)) return E_INVALIDARG;
    // Only the last dimension changes, and it varies slowest, so the cells
    // that go or come are all at the end of the data.
    size_t newCells = psaboundNew->cElements;
    for (UINT i = 1; i < psa->cDims; ++i)
        if (__builtin_mul_overflow(newCells, size_t{psa->rgsabound[i].cElements}, &newCells)) return E_OUTOFMEMORY;
    size_t newBytes = 0;
    if (__builtin_mul_overflow(newCells, size_t{psa->cbElements}, &newBytes) || newBytes > kMaxDataBytes) return E_OUTOFMEMORY;
    const size_t oldCells = CellCount(psa);
    const size_t oldBytes = oldCells * psa->cbElements;
    if (newCells > oldCells) {
        void* grown = std::realloc(psa->pvData, newBytes);
        if (!grown) return E_OUTOFMEMORY;
        std::memset(static_cast<unsigned char*>(grown) + oldBytes, 0, newBytes - oldBytes);
        psa->pvData = grown;
    } else if (newCells < oldCells) {
        ClearCells(psa, newCells, oldCells - newCells);
        // A failed shrink keeps the larger block, which is still valid.
        if (void* shrunk = std::realloc(psa->pvData, newBytes == 0 ? 1 : newBytes)) psa->pvData = shrunk;
    }
    psa->rgsabound[0] = *psaboundNew;
    return S_OK;
}

KVO_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    if (psa->cbElements == 0) return E_INVALIDARG;
    if (KvoFaultHit(KVO_FAULT_ALLOC)) return E_OUTOFMEMORY;
    // The copy owns its memory whatever the source's flags say about its own.
    VARTYPE vt = VT_EMPTY;
    const bool typed = TypeOf(psa, vt);
    const USHORT features = typed ? FeaturesFor(vt) : static_cast<USHORT>(psa->fFeatures & kOwnershipFlags);
    SAFEARRAY* copy = AllocDescriptor(psa->cDims, vt, features, psa->cbElements);
    if (!copy) return E_OUTOFMEMORY;
    for (UINT i = 0; i < psa->cDims; ++i) copy->rgsabound[i] = psa->rgsabound[i];
    size_t bytes = 0;
    if (!DataBytes(psa->rgsabound, psa->cDims, psa->cbElements, bytes) || !(copy->pvData = AllocData(bytes))) {
        FreeDescriptor(copy);
        return E_OUTOFMEMORY;
    }
    if (const HRESULT hr = CopyCells(psa, copy, CellCount(psa)); FAILED(hr)) {
        SafeArrayDestroy(copy);
        return hr;
    }
    *ppsaOut = copy;
    return S_OK;
}
