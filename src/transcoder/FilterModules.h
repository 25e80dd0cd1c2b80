// The loader of filter modules that are not taken from the COM registry: a
// module is loaded by path, asked for a class factory through its exported
// DllGetClassObject, and kept loaded in one process-wide table.
#pragma once

#include <map>
#include <mutex>
#include <type_traits>
#include <win/kernel.h>
#include <win/objbase.h>

// The modules loaded through LoadFilterFromPath. Each handle in the table
// stands for one load reference the table owns. Every operation runs under
// the one lock; it is recursive because a module's own code, run while the
// lock is held (its load, its class factory), may load a filter itself.
class CFilterModuleTable {
public:
    CFilterModuleTable() = default;
    CFilterModuleTable(const CFilterModuleTable&) = delete;
    CFilterModuleTable& operator=(const CFilterModuleTable&) = delete;
    // Frees every module still in the table, once each, when nothing holds
    // the server; otherwise the process is ending with objects of the server
    // alive, and the table and its modules stay for them.
    ~CFilterModuleTable();

    std::recursive_mutex& Lock() noexcept { return m_lock; }

    bool Contains(HMODULE module);
    size_t Size();
    // True when the table took the handle's reference, false when the handle
    // was there already (the caller still owns its own reference then).
    bool Insert(HMODULE module);
    void Remove(HMODULE module);
    // Whether an object was ever created from the module through the table.
    void MarkServed(HMODULE module);
    bool Served(HMODULE module);
    // Frees and forgets every module: what unloading the server does.
    void FreeAll() noexcept;

private:
    static_assert(std::is_trivially_destructible_v<std::recursive_mutex>);
    std::recursive_mutex m_lock;  // nothing to destroy: it works after the table's destructor
    std::map<HMODULE, bool>& m_modules = *new std::map<HMODULE, bool>;  // handle → served; see the destructor
};

extern CFilterModuleTable g_filterModules;

// Loads moduleFileName from the directory of module (this server's own
// module, as a rule) and creates the class's object there. E_FAIL when the
// module's name cannot be taken; HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)
// when the combined path does not fit MAX_PATH characters.
HRESULT LoadFilterFromModuleDirectory(HMODULE module, LPCWSTR moduleFileName, REFCLSID clsid, IUnknown* outer, REFIID iid,
                                      void** object) noexcept;

// Loads the module at path once per process and creates the class's object
// through its class factory. E_FAIL when the module does not load or has no
// DllGetClassObject; else the HRESULT of the class object or the instance.
HRESULT LoadFilterFromPath(LPCWSTR path, REFCLSID clsid, IUnknown* outer, REFIID iid, void** object) noexcept;

// Gives a module back after a failed creation. Objects made from it earlier
// may still be alive in other graphs, and even the last of them runs the
// module's code while it is released, so a module that has ever served an
// object through the table stays in it until the server unloads. Any other
// is freed, unless its DllCanUnloadNow says something else still uses it.
void ReleaseFilterModule(HMODULE module) noexcept;

// This server's own module: the one this code is linked into.
HMODULE ThisServerModule() noexcept;
