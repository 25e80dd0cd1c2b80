#include "Library.h"

#include "HttpHeaders.h"

namespace kvo::host::upnp {

std::string ProtocolInfo(const ProfileFacts& profile) {
    // The streaming server serves an LPCM stream of a file it can read with
    // its exact length and byte ranges (DLNA.ORG_OP=11): the item says so too.
    ProfileFacts offered = profile;
    if (IsPcmProfile(profile)) offered.byteSeekable = true;
    return "http-get:*:" + profile.mediaType + ":" + ContentFeatures(offered);
}

FileLister ListerOf(MediaLibrary& library) {
    return [&library] {
        std::vector<ServedFile> out;
        for (const auto& f : library.List()) {
            ServedFile file{f->entry.id, f->entry.relative, {}};
            for (const ProfileView& p : f->profiles) file.resources.push_back({StreamPath(f->entry.id, p.profile), p.profile, p.info});
            out.push_back(std::move(file));
        }
        return out;
    };
}

}  // namespace kvo::host::upnp
