// A test object that counts its references and its destruction, so that a
// test can tell a missing release from a double one.
#pragma once

#include <win/unknwn.h>

namespace kvo::test {

class Counted final : public IUnknown {
public:
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) {
            ++*destroyed_;
            delete this;
        }
        return n;
    }
    ULONG refs() const { return refs_; }

private:
    ~Counted() = default;
    int* destroyed_;
    ULONG refs_ = 1;
};

}  // namespace kvo::test
