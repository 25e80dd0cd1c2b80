// The process's standard global interface table. With no apartments an entry
// is simply a held reference that any thread may query, but hosts and the
// module object still reach it by its class, so it is one of the platform's
// own classes.
#include <map>
#include <mutex>
#include <win/comutil.h>

namespace {

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IGlobalInterfaceTable) return E_NOINTERFACE;
        *ppv = static_cast<IGlobalInterfaceTable*>(this);
        return S_OK;
    }
    // One table per process that lives as long as the process, as the original.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
        if (pdwCookie) *pdwCookie = 0;
        if (!pUnk || !pdwCookie) return E_INVALIDARG;
        // Holding the asked-for interface, not just the object, makes a
        // registration of an interface the object lacks fail here.
        kvo::ComPtr<IUnknown> held;
        const HRESULT hr = pUnk->QueryInterface(riid, held.put_void());
        if (FAILED(hr)) return hr;
        try {
            std::lock_guard guard(lock_);
            DWORD cookie = next_++;
            if (cookie == 0) cookie = next_++;
            entries_.emplace(cookie, Entry{std::move(held)});
            *pdwCookie = cookie;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) override {
        kvo::ComPtr<IUnknown> released;
        {
            std::lock_guard guard(lock_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end()) return E_INVALIDARG;
            released = std::move(it->second.object);
            entries_.erase(it);
        }
        // The last reference goes outside the lock: its release may use the table.
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        kvo::ComPtr<IUnknown> object;
        {
            std::lock_guard guard(lock_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end()) return E_INVALIDARG;
            object = it->second.object;
        }
        return object->QueryInterface(riid, ppv);
    }

private:
    struct Entry {
        kvo::ComPtr<IUnknown> object;
    };
    std::mutex lock_;
    std::map<DWORD, Entry> entries_;
    DWORD next_ = 1;
};

GlobalInterfaceTable& Table() {
    // Never destroyed: at exit the objects it holds may belong to modules
    // already unloaded.
    static GlobalInterfaceTable& table = *new GlobalInterfaceTable;
    return table;
}

HRESULT CreateGlobalInterfaceTable(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return Table().QueryInterface(riid, ppv);
}

const bool g_registered = KvoRegisterPlatformClass(CLSID_StdGlobalInterfaceTable, CreateGlobalInterfaceTable) == S_OK;

}  // namespace
