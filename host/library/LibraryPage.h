// The streaming server's page and index over the music library: the same
// views as the ContentDirectory (albums, artists, genres, all tracks, the
// folders), a search box, lists in pages of at most kPageRows rows; per
// track its cover, title, artist, album, duration and bit rate from the
// index, and a player only where the browser says it can play the stream,
// which loads nothing before it is played.
#pragma once

#include <optional>
#include <string>

#include "HttpExchange.h"
#include "LibraryIndex.h"

namespace kvo::library {

inline constexpr int64_t kPageRows = 200;

// "/" (also "/index.html") and "/index.json?...", with the query
// "view=albums|artists|genres|all|folder|album|artist|genre&id=N&q=TEXT&page=P";
// nullopt for any other path, and for "/index.json" without a view or q
// (the server's own list of every file).
std::optional<host::HttpResponse> LibraryPage(LibraryIndex& index, const std::string& title, const std::string& path,
                                              const host::HttpRequest& request);

// "96 kbit/s" for 12000 bytes per second's 96000 bit/s; "" when unknown.
std::string Kbits(int64_t bitsPerSecond);

}  // namespace kvo::library
