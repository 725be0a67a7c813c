#include "api/handlers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

namespace tamberlo::api {

// ---- Encoders ----

void encode(json::Writer &w, const errorBody &v) {
  w.beginObject().key("error").beginObject();
  w.field("code", v.error.code).field("message", v.error.message);
  w.endObject().endObject();
}

UserRecord userRecordFrom(const store::User &user) {
  return UserRecord{user.ID,          user.Username,          user.IsAdmin,     user.CanStream,
                    user.CanDownload, user.CanChangePassword, user.CanScrobble, user.CreatedAt};
}

void encode(json::Writer &w, const UserRecord &v) {
  w.beginObject()
      .field("id", uuidToString(v.ID))
      .field("username", v.Username)
      .field("is_admin", v.IsAdmin)
      .field("can_stream", v.CanStream)
      .field("can_download", v.CanDownload)
      .field("can_change_password", v.CanChangePassword)
      .field("can_scrobble", v.CanScrobble)
      .field("created_at", rfc3339(v.CreatedAt))
      .endObject();
}

void encode(json::Writer &w, const CreatedUser &v) {
  w.beginObject().key("user");
  encode(w, v.User);
  w.field("api_token", v.APIToken).endObject();
}

void encode(json::Writer &w, const APITokenAnswer &v) {
  w.beginObject().field("api_token", v.APIToken).endObject();
}

void encode(json::Writer &w, const SessionRecord &v) {
  w.beginObject()
      .field("id", uuidToString(v.ID))
      .field("user_agent", v.UserAgent)
      .field("created_at", rfc3339(v.CreatedAt))
      .field("last_seen_at", rfc3339(v.LastSeenAt))
      .field("current", v.Current)
      .endObject();
}

void encode(json::Writer &w, const SessionList &v) {
  w.beginObject().key("sessions");
  encodeList(w, v.Sessions);
  w.endObject();
}

void encode(json::Writer &w, const catalogue::Totals &v) {
  w.beginObject()
      .field("artists", v.Artists)
      .field("albums", v.Albums)
      .field("tracks", v.Tracks)
      .field("duration_sec", v.DurationSec)
      .field("size_bytes", v.SizeBytes)
      .endObject();
}

void encode(json::Writer &w, const library::ScanStatus &v) {
  w.beginObject().field("scanning", v.Scanning).field("scanned", v.Count);
  if (v.Last) {
    w.key("last_scan")
        .beginObject()
        .field("started_at", rfc3339(v.Last->StartedAt))
        .field("finished_at", rfc3339(v.Last->FinishedAt))
        .key("stats")
        .raw(v.Last->Outcome.stats.toJSON());
    if (v.Last->Outcome.error)
      w.field("error", v.Last->Outcome.error->message());
    w.endObject();
  }
  w.endObject();
}

void encode(json::Writer &w, const LoginResponse &v) {
  w.beginObject().field("token", v.Token).key("user");
  encode(w, v.User);
  w.endObject();
}

namespace {

void artistFields(json::Writer &w, const ArtistRef &v) {
  w.field("id", v.ID).field("name", v.Name).field("album_count", v.AlbumCount);
  w.field("starred", v.Starred).field("rating", v.Rating);
  if (!v.ImageURL.empty())
    w.field("image_url", v.ImageURL);
}

// The caller's plays of an album or a track.
void playFields(json::Writer &w, std::int64_t playCount, const std::optional<Timestamp> &last) {
  w.field("play_count", playCount);
  if (last)
    w.field("last_played_at", rfc3339(*last));
}

void stringList(json::Writer &w, std::string_view key, const std::vector<std::string> &items) {
  w.key(key).beginArray();
  for (const auto &item : items)
    w.string(item);
  w.endArray();
}

void knownNumber(json::Writer &w, std::string_view key, const std::optional<double> &v) {
  if (v)
    w.key(key).number(*v);
}

void albumFields(json::Writer &w, const AlbumRef &v) {
  w.field("id", v.ID).field("title", v.Title).field("artist_id", v.ArtistID);
  w.field("artist_name", v.ArtistName);
  if (v.Year != 0)
    w.field("year", v.Year);
  w.field("track_count", v.TrackCount).field("duration_sec", v.DurationSec);
  if (!v.CoverURL.empty())
    w.field("cover_url", v.CoverURL);
  w.field("starred", v.Starred).field("rating", v.Rating);
  playFields(w, v.PlayCount, v.LastPlayedAt);
  w.field("album_artist_id", v.AlbumArtistID).field("album_artist_name", v.AlbumArtistName);
  stringList(w, "genres", v.Genres);
  w.field("is_compilation", v.IsCompilation);
}

void playlistFields(json::Writer &w, const PlaylistRecord &v) {
  w.field("id", uuidToString(v.ID)).field("name", v.Name).field("comment", v.Comment);
  w.field("public", v.Public).field("owner", v.Owner);
  w.field("song_count", v.SongCount).field("duration_sec", v.DurationSec);
  w.field("created_at", rfc3339(v.CreatedAt)).field("changed_at", rfc3339(v.ChangedAt));
}

} // namespace

void encode(json::Writer &w, const ArtistRef &v) {
  w.beginObject();
  artistFields(w, v);
  w.endObject();
}

void encode(json::Writer &w, const AlbumRef &v) {
  w.beginObject();
  albumFields(w, v);
  w.endObject();
}

void encode(json::Writer &w, const TrackRef &v) {
  w.beginObject().field("id", v.ID).field("title", v.Title);
  w.field("album_id", v.AlbumID).field("album_title", v.AlbumTitle);
  w.field("artist_id", v.ArtistID).field("artist_name", v.ArtistName);
  if (v.TrackNumber != 0)
    w.field("track_number", v.TrackNumber);
  if (v.DiscNumber != 0)
    w.field("disc_number", v.DiscNumber);
  w.field("duration_sec", v.DurationSec).field("stream_url", v.StreamURL);
  w.field("starred", v.Starred).field("rating", v.Rating);
  playFields(w, v.PlayCount, v.LastPlayedAt);
  w.field("album_artist_name", v.AlbumArtistName);
  if (v.DiscTotal)
    w.field("disc_total", *v.DiscTotal);
  stringList(w, "genres", v.Genres);
  if (v.BitRate)
    w.field("bit_rate", *v.BitRate);
  w.field("format", v.Format);
  if (!v.ReplayGain.empty()) {
    w.key("replay_gain").beginObject();
    knownNumber(w, "track_gain", v.ReplayGain.TrackGain);
    knownNumber(w, "track_peak", v.ReplayGain.TrackPeak);
    knownNumber(w, "album_gain", v.ReplayGain.AlbumGain);
    knownNumber(w, "album_peak", v.ReplayGain.AlbumPeak);
    w.endObject();
  }
  if (!v.CoverURL.empty())
    w.field("cover_url", v.CoverURL);
  w.endObject();
}

void encode(json::Writer &w, const ArtistDetail &v) {
  w.beginObject();
  artistFields(w, v.Artist);
  w.key("albums");
  encodeList(w, v.Albums);
  w.endObject();
}

void encode(json::Writer &w, const ArtistLetter &v) {
  w.beginObject()
      .field("letter", v.Letter)
      .field("offset", v.Offset)
      .field("count", v.Count)
      .endObject();
}

void encode(json::Writer &w, const ArtistLetters &v) {
  w.beginObject().key("letters");
  encodeList(w, v.Letters);
  w.endObject();
}

void encode(json::Writer &w, const AlbumDetail &v) {
  w.beginObject();
  albumFields(w, v.Album);
  w.key("tracks");
  encodeList(w, v.Tracks);
  w.endObject();
}

void encode(json::Writer &w, const SearchResponse &v) {
  w.beginObject().key("artists");
  encode(w, v.Artists);
  w.key("albums");
  encode(w, v.Albums);
  w.key("tracks");
  encode(w, v.Tracks);
  w.endObject();
}

void encode(json::Writer &w, const StarredResponse &v) {
  w.beginObject().key("artists");
  encodeList(w, v.Artists);
  w.key("albums");
  encodeList(w, v.Albums);
  w.key("tracks");
  encodeList(w, v.Tracks);
  w.endObject();
}

PlaylistRecord playlistRecordFrom(const store::Playlist &p) {
  return PlaylistRecord{p.ID,        p.Name,      p.Comment,         p.Public,
                        p.OwnerName, p.SongCount, p.DurationSeconds, p.CreatedAt,
                        p.ChangedAt};
}

void encode(json::Writer &w, const PlaylistRecord &v) {
  w.beginObject();
  playlistFields(w, v);
  w.endObject();
}

void encode(json::Writer &w, const PlaylistList &v) {
  w.beginObject().key("playlists");
  encodeList(w, v.Playlists);
  w.endObject();
}

void encode(json::Writer &w, const PlaylistDetail &v) {
  w.beginObject();
  playlistFields(w, v.Playlist);
  w.key("tracks");
  encodeList(w, v.Tracks);
  w.endObject();
}

void encode(json::Writer &w, const QueueResponse &v) {
  w.beginObject().key("tracks");
  encodeList(w, v.Tracks);
  w.field("current_index", v.CurrentIndex).field("position_ms", v.PositionMs);
  if (v.ChangedAt)
    w.field("changed_at", rfc3339(*v.ChangedAt));
  w.field("changed_by", v.ChangedBy).endObject();
}

void encode(json::Writer &w, const LyricLineRecord &v) {
  w.beginObject();
  if (v.StartMs)
    w.field("start_ms", *v.StartMs);
  w.field("text", v.Text).endObject();
}

void encode(json::Writer &w, const LyricsRecord &v) {
  w.beginObject().field("synced", v.Synced).key("lines");
  encodeList(w, v.Lines);
  w.endObject();
}

http::Response writeErr(int status, std::string_view code, std::string_view message) {
  return writeJSON(status, errorBody{{std::string(code), std::string(message)}});
}

// ---- Request readers ----

namespace {

// A decimal integer with an optional sign, in the 64-bit signed range.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63; // |INT64_MIN|
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMaxMagnitude - digit) / 10)
      return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative)
    return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
  if (magnitude == kMaxMagnitude)
    return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

} // namespace

const Error &errBadPaging() {
  static const Error err("invalid limit or offset", ErrorKind::Invalid);
  return err;
}

Result<Paging> parsePaging(const http::Params &query) {
  std::int64_t limit = kDefaultLimit;
  if (auto text = trimSpace(query.get("limit")); !text.empty()) {
    auto parsed = parseInt64(text);
    if (!parsed)
      return fail(errBadPaging());
    limit = std::clamp<std::int64_t>(*parsed, 1, kMaxLimit);
  }
  std::int64_t offset = 0;
  if (auto text = trimSpace(query.get("offset")); !text.empty()) {
    auto parsed = parseInt64(text);
    if (!parsed)
      return fail(errBadPaging());
    // The queries take 32-bit offsets; anything larger is past every list.
    offset = std::clamp<std::int64_t>(*parsed, 0, kMaxOffset);
  }
  return Paging{static_cast<std::int32_t>(limit), static_cast<std::int32_t>(offset)};
}

std::optional<Uuid> parseUUID(std::string_view text) {
  return Uuid::parse(text);
}

std::string uuidToString(const Uuid &id) {
  return id.toString();
}

std::string uuidToString(const std::optional<Uuid> &id) {
  return id ? id->toString() : std::string();
}

namespace {

// Exactly n decimal digits at text[at].
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size())
    return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

} // namespace

std::optional<Timestamp> parseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  const auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2),
             second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t micros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::int64_t scale = 100000;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
      micros += (text[i] - '0') * scale; // digits past the microsecond add 0
    if (i == start)
      return std::nullopt;
  }
  if (i >= text.size())
    return std::nullopt;
  std::chrono::minutes offset{0};
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    const auto oh = digitsAt(text, i + 1, 2), om = digitsAt(text, i + 4, 2);
    if (!oh || !om || text[i + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (text[i] == '-')
      offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size())
    return std::nullopt;
  return Timestamp(std::chrono::sys_days(date)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second) +
         std::chrono::microseconds(micros) - offset;
}

std::string clientName(const http::Request &req) {
  const std::string_view agent = trimSpace(req.headers.get("User-Agent").value_or(""));
  std::size_t end = 0;
  while (end < agent.size()) {
    char32_t code = 0;
    const std::size_t len = text::decodeUtf8(agent, end, code);
    if (len == 0 || code == 0 || end + len > kMaxClientName)
      break;
    end += len;
  }
  return std::string(trimSpace(agent.substr(0, end)));
}

std::expected<http::Params, http::Response> readQuery(const http::Request &req) {
  http::Params query = req.query();
  for (const auto &[key, value] : query.all())
    if (text::storable(key) && !text::storable(value))
      return std::unexpected(
          writeErr(400, "bad_request", key + " must be valid UTF-8 without NUL"));
  return query;
}

} // namespace tamberlo::api
