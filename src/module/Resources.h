// What the module carries as resources: its registration scripts (101 the
// AppID, 102 Mp3Converter, 103 Mp3ConverterInfo, in the registrar's own
// language), its version and its string table.
#pragma once

#include <win/types.h>

namespace kvo::module {

extern const OLECHAR kAppIdScript[];          // resource 101
extern const OLECHAR kMp3ConverterScript[];   // resource 102
extern const OLECHAR kMp3ConverterInfoScript[];  // resource 103
inline constexpr const OLECHAR* kAppId = u"{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}";

// The version resource and string table as text in the module's
// ".kvo_version" section, for tools (readelf -p .kvo_version); nothing reads
// them at run time.
extern const char kVersionNote[];

}  // namespace kvo::module
