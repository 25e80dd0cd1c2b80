// The music library beside the streaming server: the server lists and
// streams a file from what the index holds of it (no file is opened for
// that while the index knows it as it stands) and serves the index's
// covers by id at "/cover/<id>" and its page of the library's views.
#pragma once

#include "MusicLibrary.h"
#include "Server.h"

namespace kvo::library {

// Before the server is started; the library outlives the server.
void ServeLibrary(host::StreamingServer& streaming, MusicLibrary& library, const host::ServerClient& server);

}  // namespace kvo::library
