// The thread locale: an LCID per thread, carried out with uselocale(). The
// defaults stand for the process's global locale.
#include <clocale>
#include <locale.h>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/internal.h"

using kvo::kernel::Fail;

namespace {

thread_local LCID t_locale = LOCALE_SYSTEM_DEFAULT;

struct KnownLocale {
    LCID lcid;
    const char* name;
};

// The locales a host asks for; one that is not installed falls back to
// C.UTF-8, which keeps the encoding and the LCID the caller set.
constexpr KnownLocale kKnown[] = {
    {0x0409, "en_US.UTF-8"}, {0x0809, "en_GB.UTF-8"}, {0x0407, "de_DE.UTF-8"}, {0x040C, "fr_FR.UTF-8"},
    {0x0410, "it_IT.UTF-8"}, {0x0C0A, "es_ES.UTF-8"}, {0x0411, "ja_JP.UTF-8"}, {0x0412, "ko_KR.UTF-8"},
    {0x0804, "zh_CN.UTF-8"}, {0x0404, "zh_TW.UTF-8"}, {0x007F, "C.UTF-8"},
};

// Locale objects live as long as the process: a thread may still use one.
locale_t LocaleFor(const char* name) {
    static std::mutex lock;
    static auto* cache = new std::unordered_map<std::string, locale_t>;
    std::lock_guard guard(lock);
    auto it = cache->find(name);
    if (it != cache->end()) return it->second;
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (l) cache->emplace(name, l);
    return l;
}

}  // namespace

KVO_API LCID GetThreadLocale() { return t_locale; }

KVO_API BOOL SetThreadLocale(LCID Locale) {
    if (Locale == LOCALE_SYSTEM_DEFAULT || Locale == LOCALE_USER_DEFAULT) {
        uselocale(LC_GLOBAL_LOCALE);
        t_locale = Locale;
        return TRUE;
    }
    for (const KnownLocale& k : kKnown) {
        if (k.lcid != Locale) continue;
        locale_t l;
        try {
            l = LocaleFor(k.name);
        } catch (...) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        }
        if (!l) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        uselocale(l);
        t_locale = Locale;
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
}
