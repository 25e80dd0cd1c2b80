// The transcode profiles this system creates and accepts, in one place.
#pragma once

#include <string_view>

inline constexpr std::u16string_view kProfileNameMp3 = u"MP3";
inline constexpr std::u16string_view kProfileNameMp3X = u"MP3X";
inline constexpr std::u16string_view kProfileNameUnnamed = u"";
inline constexpr std::u16string_view kProfileNameLpcm = u"LPCM";

inline constexpr std::u16string_view kMediaTypeMpeg = u"audio/mpeg";
inline constexpr std::u16string_view kMediaTypeL16Rate44100 = u"audio/L16;rate=44100;channels=2";
inline constexpr std::u16string_view kMediaTypeL16Rate48000 = u"audio/L16;rate=48000;channels=2";

// One profile with the flags the system sets on the host object it creates.
struct ProfileDefinition {
    std::u16string_view name;
    std::u16string_view mediaType;
    bool converted;
    bool timeSeekable;
    bool byteSeekable;
};

// Pass-through profiles first, then the PCM ones.
inline constexpr ProfileDefinition kProfileDefinitions[] = {
    {kProfileNameMp3, kMediaTypeMpeg, false, true, true},
    {kProfileNameMp3X, kMediaTypeMpeg, false, true, true},
    {kProfileNameUnnamed, kMediaTypeMpeg, false, true, true},
    {kProfileNameLpcm, kMediaTypeL16Rate44100, true, true, false},
    {kProfileNameLpcm, kMediaTypeL16Rate48000, true, true, false},
};
inline constexpr const ProfileDefinition& kProfileMp3 = kProfileDefinitions[0];
inline constexpr const ProfileDefinition& kProfileMp3X = kProfileDefinitions[1];
inline constexpr const ProfileDefinition& kProfileUnnamed = kProfileDefinitions[2];
inline constexpr const ProfileDefinition& kProfileLpcm44100 = kProfileDefinitions[3];
inline constexpr const ProfileDefinition& kProfileLpcm48000 = kProfileDefinitions[4];

// "MP3", "MP3X" or the empty name, compared exactly.
constexpr bool IsPassThroughProfileName(std::u16string_view name) {
    return name == kProfileNameMp3 || name == kProfileNameMp3X || name == kProfileNameUnnamed;
}

// The pass-through media type, "audio/mpeg" in any letter case.
constexpr bool IsMpegMediaType(std::u16string_view mediaType) {
    if (mediaType.size() != kMediaTypeMpeg.size()) return false;
    for (size_t i = 0; i < mediaType.size(); ++i) {
        char16_t c = mediaType[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
        if (c != kMediaTypeMpeg[i]) return false;
    }
    return true;
}
