/*
 * Loads filter libraries by path, creates COM objects from them and keeps a table of the modules
 * it holds. The table owns one loader reference for each module and a flag that tells whether the
 * module has served an object. LoadFilterFromPath loads, records, creates and then marks; when a
 * step fails, ReleaseFilterModule drops the module if nothing can still use it. One recursive lock
 * guards the table and is held across the whole load, so the functions can call each other under
 * it.
 */
#include "transcoder/FilterModules.h"

#include <atl/atlbase.h>
#include <string>

#include "module/LoadOrder.h"

KVO_LOAD_ORDER(3) CFilterModuleTable g_filterModules;

CFilterModuleTable::~CFilterModuleTable() {
    // While the server is held its graphs may still run code of these
    // modules, and may still load through the table: it stays as it is.
    if (!ATL::AtlModuleIdle()) return;
    FreeAll();
    // The map is a heap object behind a reference, so the early return above leaves it alive after
    // this destructor has run.
    delete &m_modules;
}

bool CFilterModuleTable::Contains(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_modules.count(module) != 0;
}

size_t CFilterModuleTable::Size() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_modules.size();
}

bool CFilterModuleTable::Insert(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // False means the module was already there; its served flag then stays as it was.
    return m_modules.emplace(module, false).second;
}

void CFilterModuleTable::Remove(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_modules.erase(module);
}

void CFilterModuleTable::MarkServed(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_modules.find(module);
    // The flag is not cleared again while the entry exists, and a module that is not in the table
    // is ignored.
    if (it != m_modules.end()) it->second = true;
}

bool CFilterModuleTable::Served(HMODULE module) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_modules.find(module);
    return it != m_modules.end() && it->second;
}

void CFilterModuleTable::FreeAll() noexcept {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // One call for each entry matches the single reference the table holds.
    for (const auto& entry : m_modules) FreeLibrary(entry.first);
    m_modules.clear();
}

namespace {

// Whether nothing created from the module can still be alive.
bool ModuleUnused(HMODULE module) noexcept {
    // A module that has served an object is kept whatever it would answer itself. One without
    // DllCanUnloadNow counts as unused.
    if (g_filterModules.Served(module)) return false;
    auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
    return !canUnload || canUnload() == S_OK;
}

}  // namespace

void ReleaseFilterModule(HMODULE module) noexcept {
    std::lock_guard<std::recursive_mutex> lock(g_filterModules.Lock());
    // The check and the removal share one lock, so two callers cannot both free the table's single
    // reference.
    if (!g_filterModules.Contains(module) || !ModuleUnused(module)) return;
    g_filterModules.Remove(module);
    FreeLibrary(module);
}

HRESULT LoadFilterFromPath(LPCWSTR path, REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!path) return E_INVALIDARG;

    // Held from the load to the new object, so that no other thread's
    // release can free the module between its lookup and its use.
    std::lock_guard<std::recursive_mutex> lock(g_filterModules.Lock());
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return E_FAIL;
    try {
        // Each load adds a loader reference. For a module already in the table the second one is
        // given back at once, so the count owned here stays at one.
        if (!g_filterModules.Insert(module)) FreeLibrary(module);
    } catch (const std::bad_alloc&) {
        FreeLibrary(module);
        return E_OUTOFMEMORY;
    }

    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!getClassObject) {
        ReleaseFilterModule(module);
        return E_FAIL;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // A factory that is null despite a success code is a failure too, and gets an error code of
    // its own.
    if (FAILED(hr) || !factory) {
        ReleaseFilterModule(module);
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    hr = factory->CreateInstance(outer, iid, object);
    // Released before a failure is handled, so the factory does not keep the module in use when it
    // is asked whether it can unload.
    factory->Release();
    if (FAILED(hr)) {
        *object = nullptr;
        ReleaseFilterModule(module);
        return hr;
    }
    // From here on ReleaseFilterModule leaves the module loaded, as the new object runs its code.
    g_filterModules.MarkServed(module);
    return hr;
}

HRESULT LoadFilterFromModuleDirectory(HMODULE module, LPCWSTR moduleFileName, REFCLSID clsid, IUnknown* outer, REFIID iid,
                                      void** object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!moduleFileName) return E_INVALIDARG;

    WCHAR name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
    if (n == 0) return E_FAIL;
    // A name cut to the buffer would name another directory.
    if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

    // The strings can throw, and an exception leaving a noexcept function would end the process.
    try {
        std::u16string path(name, n);
        const size_t cut = path.find_last_of(u"/\\");
        // Without a directory the loader would search its own path instead.
        if (cut == std::u16string::npos) return E_FAIL;
        // The slash is kept: "/opt/a/b.so" with "c.ax" gives "/opt/a/c.ax".
        path.resize(cut + 1);
        path += moduleFileName;
        if (path.size() > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        return LoadFilterFromPath(path.c_str(), clsid, outer, iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The table is defined in this module, so its address identifies the module this code is linked
// into.
HMODULE ThisServerModule() noexcept { return KvoModuleFromAddress(&g_filterModules); }
