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

Result<store::Artist> Scanner::resolveArtist(std::stop_token stop, const store::Store &q,
                                             std::string_view name) const {
  auto found = q.artists.byName(stop, name);
  if (found || !found.error().is(ErrorKind::NotFound))
    return found;
  return q.artists.upsert(stop, {.Name = std::string(name), .SortName = sortKey(name)});
}

Result<store::Album> Scanner::resolveAlbum(std::stop_token stop, const store::Store &q,
                                           const Uuid &artistID, std::string_view title,
                                           int year) const {
  auto found = q.albums.byArtistAndTitle(stop, artistID, title);
  if (found || !found.error().is(ErrorKind::NotFound))
    return found;
  store::AlbumFields params{
      .Title = std::string(title), .SortTitle = sortKey(title), .ArtistID = artistID};
  params.ReleaseDate = releaseDateFromYear(year);
  if (!params.ReleaseDate && year != 0)
    logger_->warn("library scan: dropping invalid release year",
                  {{"year", year}, {"album", title}});
  return q.albums.upsert(stop, params);
}

} // namespace tamberlo::library
