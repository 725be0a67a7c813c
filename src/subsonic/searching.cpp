// Searching: search2 (albums as directories) and search3.
#include "subsonic/handlers.h"

#include "catalogue/catalogue.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

namespace tamberlo::subsonic {
http::Response Handlers::search2(http::Request &req) const {
  auto found = searchCatalogue(req.stop, catalogue::Catalogue(*pool), *params(req),
                               /*albumSongCounts=*/false);
  if (!found)
    return refuse(req, found.error());
  Answer<"searchResult2", SearchResult2Container> resp{NewEnvelope(kStatusOK)};
  auto &out = resp.Value;
  out.Artists = std::move(found->Artists);
  for (auto &artist : out.Artists) {
    artist.AlbumCount.reset(); // folder results name the artist only
    asFolderArtist(artist);
  }
  out.Albums.reserve(found->Albums.size());
  for (const auto &album : found->Albums)
    out.Albums.push_back(albumChild(album));
  out.Songs = std::move(found->Songs);
  Annotator annotations;
  annotations.addAll(out.Artists);
  for (auto &album : out.Albums)
    annotations.addAlbum(album);
  annotations.addAll(out.Songs);
  return annotated(req, annotations, resp);
}

http::Response Handlers::search3(http::Request &req) const {
  auto found = searchCatalogue(req.stop, catalogue::Catalogue(*pool), *params(req));
  if (!found)
    return refuse(req, found.error());
  SearchResult3Response resp{NewEnvelope(kStatusOK)};
  resp.Value = std::move(*found);
  Annotator annotations;
  annotations.addAll(resp.Value.Artists);
  annotations.addAll(resp.Value.Albums);
  annotations.addAll(resp.Value.Songs);
  return annotated(req, annotations, resp);
}

} // namespace tamberlo::subsonic
