#include "library/library.h"

#include <cctype>

namespace tamberlo::library {

std::string sortKey(std::string_view text) {
  constexpr std::string_view article = "the ";
  if (text.size() >= article.size()) {
    bool match = true;
    for (std::size_t i = 0; i < article.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(text[i])) == article[i];
    if (match)
      return std::string(text.substr(article.size()));
  }
  return std::string(text);
}

std::optional<Date> releaseDateFromYear(int year) {
  if (year < 1 || year > 9999)
    return std::nullopt;
  return Date{std::chrono::year(year), std::chrono::January, std::chrono::day(1)};
}

namespace {

std::optional<PartialDate> yearOnly(const std::optional<Date> &date) {
  if (!date)
    return std::nullopt;
  return PartialDate{*date, DatePrecision::Year};
}

std::optional<Date> dateOf(const std::optional<PartialDate> &date) {
  if (!date)
    return std::nullopt;
  return date->Value;
}

DatePrecision precisionOf(const std::optional<PartialDate> &date) {
  return date ? date->Precision : DatePrecision::Day;
}

} // namespace

Result<store::Artist> Scanner::resolveArtist(std::stop_token stop, const store::Store &q,
                                             const ArtistTags &artist) const {
  auto found = q.artists.byName(stop, artist.name);
  if (!found && found.error().is(ErrorKind::NotFound))
    return createArtist(stop, q, artist);
  if (!found)
    return found;
  if ((!artist.sortName || *artist.sortName == found->SortName) &&
      (!artist.mbid || artist.mbid == found->Mbid))
    return found;
  return q.artists.upsert(stop, {.Name = artist.name,
                                 .SortName = artist.sortName ? *artist.sortName : found->SortName,
                                 .Mbid = artist.mbid});
}

Result<store::Artist> Scanner::resolveArtist(std::stop_token stop, const store::Store &q,
                                             std::string_view name) const {
  return resolveArtist(stop, q, ArtistTags{.name = std::string(name)});
}

Result<store::Artist> Scanner::createArtist(std::stop_token stop, const store::Store &q,
                                            const ArtistTags &artist) const {
  return q.artists.insert(stop,
                          {.Name = artist.name,
                           .SortName = artist.sortName ? *artist.sortName : sortKey(artist.name),
                           .Mbid = artist.mbid});
}

store::AlbumFields Scanner::albumFields(const AlbumTags &album,
                                        std::optional<std::string> coverArtPath) const {
  // A year without a date (an ID3v1 tag) is known to the year only.
  const std::optional<PartialDate> released =
      album.date ? album.date : yearOnly(releaseDateFromYear(album.year));
  store::AlbumFields fields{
      .Title = album.title,
      .SortTitle = album.sortTitle ? *album.sortTitle : sortKey(album.title),
      .ArtistID = album.artistIDs.front(),
      .ReleaseDate = dateOf(released),
      .Mbid = album.mbid,
      .CoverArtPath = std::move(coverArtPath),
      .ArtistDisplay = album.artistDisplay,
      .Compilation = album.compilation,
      .OriginalDate = dateOf(album.originalDate),
      .ReleaseTypes = album.releaseTypes,
      .RecordLabels = album.labels,
      .ReleaseGroupMbid = album.releaseGroupMbid,
      .ScannerVersion = kScannerVersion,
      .ArtistIDs = album.artistIDs,
      .ReleaseDatePrecision = precisionOf(released),
      .OriginalDatePrecision = precisionOf(album.originalDate),
  };
  if (!fields.ReleaseDate && album.year != 0)
    logger_->warn("library scan: dropping invalid release year",
                  {{"year", album.year}, {"album", album.title}});
  return fields;
}

Result<Uuid> Scanner::resolveAlbum(std::stop_token stop, const store::Store &q,
                                   const AlbumTags &album) const {
  if (album.artistIDs.empty())
    return fail("album " + logging::quote(album.title) + " without an artist");
  auto found = q.albums.byArtistAndTitle(stop, album.artistIDs.front(), album.title);
  if (!found && found.error().is(ErrorKind::NotFound))
    return createAlbum(stop, q, album);
  if (!found)
    return fail(found.error());
  if (found->ScannerVersion >= kScannerVersion)
    return found->ID;
  auto updated = q.albums.upsert(stop, albumFields(album, found->CoverArtPath));
  if (!updated)
    return fail(updated.error());
  return updated->ID;
}

Result<Uuid> Scanner::resolveAlbum(std::stop_token stop, const store::Store &q,
                                   const Uuid &artistID, std::string_view title, int year) const {
  return resolveAlbum(
      stop, q, AlbumTags{.title = std::string(title), .artistIDs = {artistID}, .year = year});
}

Result<Uuid> Scanner::createAlbum(std::stop_token stop, const store::Store &q,
                                  const AlbumTags &album) const {
  if (album.artistIDs.empty())
    return fail("album " + logging::quote(album.title) + " without an artist");
  return q.albums.insert(stop, albumFields(album, std::nullopt));
}

} // namespace tamberlo::library
