#include "Library.h"

#include "HttpHeaders.h"

namespace kvo::host::upnp {

std::string ProtocolInfo(const ProfileFacts& profile) {
    return "http-get:*:" + profile.mediaType + ":" + ContentFeatures(profile);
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
