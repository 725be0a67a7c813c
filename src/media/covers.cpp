#include "media/covers.h"

#include "common/file_io.h"
#include "common/oserror.h"
#include "media/media.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::media {

namespace {

constexpr std::string_view kArtistPrefix = "ar-";
constexpr std::string_view kAlbumPrefix = "al-";

Timestamp timestampOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

std::string quotedTag(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// A file of the image cache opened for reading, with its status. NotFound
// when it is gone or is not a regular file.
Result<std::pair<UniqueFd, struct stat>> openRegular(const std::string &path) {
  // Non-blocking, so a pipe under a picture's name cannot hold the answer up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    return fail(Error(pathError("open", path, err),
                      err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Other));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(path + " is not a regular file", ErrorKind::NotFound);
  return std::pair{std::move(fd), st};
}

// A file the library holds, opened through its folders (library::Roots) as
// a regular file, with its status: NotFound when it is gone or is not a
// regular file, Invalid when it leads outside the folders.
Result<std::pair<UniqueFd, struct stat>> openSource(const library::Roots &roots,
                                                    const std::string &path) {
  auto fd = roots.open(path);
  if (!fd)
    return fail(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(path + " is not a regular file", ErrorKind::NotFound);
  return std::pair{std::move(*fd), st};
}

// The whole file, refused above kMaxPictureBytes.
Result<std::string> readCapped(int fd, const std::string &path, std::int64_t size) {
  if (size > static_cast<std::int64_t>(kMaxPictureBytes))
    return fail(path + " is " + std::to_string(size) + " bytes, over the " +
                    std::to_string(kMaxPictureBytes) + " bytes an image may have",
                ErrorKind::Invalid);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(osError("read", path, errno));
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// Bytes made for one answer when there is no cache: an anonymous file, so
// they go out the way cached files do.
Result<CoverImage> inMemory(const Picture &picture, Timestamp modified, std::string etag) {
  UniqueFd fd(::memfd_create("tamberlo-cover", MFD_CLOEXEC));
  if (fd.get() < 0)
    return fail(osError("memfd_create", "cover", errno));
  if (auto written = writeAll(fd.get(), picture.bytes); !written)
    return fail(std::move(written.error()).wrap("write cover"));
  return CoverImage{std::move(fd), static_cast<std::int64_t>(picture.bytes.size()), modified,
                    picture.contentType, std::move(etag)};
}

} // namespace

std::optional<CoverID> parseCoverID(std::string_view text) {
  CoverSubject subject = CoverSubject::Any;
  if (text.starts_with(kArtistPrefix)) {
    subject = CoverSubject::Artist;
    text.remove_prefix(kArtistPrefix.size());
  } else if (text.starts_with(kAlbumPrefix)) {
    subject = CoverSubject::Album;
    text.remove_prefix(kAlbumPrefix.size());
  }
  auto id = Uuid::parse(text);
  if (!id)
    return std::nullopt;
  return CoverID{subject, *id};
}

std::string artistCoverID(const Uuid &artistID) {
  return std::string(kArtistPrefix) + artistID.toString();
}

int coverSize(std::string_view text) {
  int size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size() || size < kMinResizeSide ||
      size > kMaxResizeSide)
    return 0;
  return size;
}

// A file an image comes from: an image file as it is, or an audio file whose
// embedded picture is taken.
struct Covers::Source {
  std::string Path;
  bool Embedded = false;
};

Covers::Covers(std::shared_ptr<ImageCache> cache, std::vector<std::string> libraryRoots)
    : cache_(std::move(cache)), roots_(std::move(libraryRoots)),
      makers_(std::make_shared<std::counting_semaphore<>>(
          std::max<std::ptrdiff_t>(2, std::thread::hardware_concurrency()))) {}

namespace {

bool refusedOrAbsent(const Error &e) {
  return e.is(ErrorKind::NotFound) || e.is(ErrorKind::Invalid);
}

} // namespace

Result<std::optional<Covers::Source>>
Covers::albumSource(std::stop_token stop, const store::Store &q, const store::Album &album) const {
  // A sidecar is always sent (as it is when it cannot be scaled), so the
  // embedded pictures are only looked for without one.
  if (auto sidecar = resolveAlbumCoverPath(stop, q, roots_, album); !sidecar.empty())
    return Source{std::move(sidecar), false};
  auto file = q.tracks.pictureFileOfAlbum(std::move(stop), album.ID);
  if (!file)
    return fail(std::move(file.error()).wrap("album picture"));
  if (!*file)
    return std::nullopt;
  return Source{std::move(**file), true};
}

Result<std::optional<Covers::Source>>
Covers::artistSource(std::stop_token stop, const store::Store &q, const Uuid &artistID) const {
  auto files =
      q.tracks.oneFilePerAlbumOfArtist(std::move(stop), artistID, library::kArtistAlbumsLooked);
  if (!files)
    return fail(std::move(files.error()).wrap("artist folder"));
  const auto folder = library::artistFolder(*files, roots_.paths());
  if (!folder)
    return std::nullopt;
  auto image = library::artistImageIn(roots_, *folder);
  if (!image)
    return std::nullopt;
  return Source{std::move(*image), false};
}

Result<CoverImage> Covers::fromSource(Result<std::optional<Source>> source, int size) const {
  if (!source)
    return fail(std::move(source.error()));
  if (!*source)
    return fail("no image", ErrorKind::NotFound);
  auto image = made(**source, size);
  // A picture that cannot be scaled (damaged, or too large to decode) is
  // sent as it is, which is what clients got before there was scaling.
  if (!image && size > 0)
    image = made(**source, 0);
  return image;
}

Result<CoverImage> Covers::ofAlbum(std::stop_token stop, const store::Store &q,
                                   const store::Album &album, int size) const {
  return fromSource(albumSource(std::move(stop), q, album), size);
}

Result<CoverImage> Covers::ofTrack(std::stop_token stop, const store::Store &q,
                                   const store::Track &track, int size) const {
  Error own("no image", ErrorKind::NotFound);
  if (track.HasPicture) {
    auto image = fromSource(Source{track.FilePath, true}, size);
    // Re-tagged without its picture, or with one refused: its album's.
    if (image || !refusedOrAbsent(image.error()))
      return image;
    own = std::move(image.error());
  }
  auto album = q.albums.byID(stop, track.AlbumID);
  if (!album)
    return album.error().is(ErrorKind::NotFound) ? fail(std::move(own))
                                                 : fail(std::move(album.error()).wrap("album"));
  auto image = ofAlbum(std::move(stop), q, *album, size);
  if (!image && image.error().is(ErrorKind::NotFound) && own.is(ErrorKind::Invalid))
    return fail(std::move(own));
  return image;
}

Result<CoverImage> Covers::open(std::stop_token stop, const store::Store &q, const CoverID &id,
                                int size) const {
  auto image = [&]() -> Result<CoverImage> {
    if (id.Subject == CoverSubject::Artist)
      return fromSource(artistSource(stop, q, id.ID), size);
    if (id.Subject != CoverSubject::Track) {
      auto album = q.albums.byID(stop, id.ID);
      if (album)
        return ofAlbum(stop, q, *album, size);
      if (!album.error().is(ErrorKind::NotFound))
        return fail(std::move(album.error()).wrap("album"));
      if (id.Subject == CoverSubject::Album)
        return fail("no image", ErrorKind::NotFound);
    }
    auto track = q.tracks.byID(stop, id.ID);
    if (track)
      return ofTrack(stop, q, *track, size);
    if (!track.error().is(ErrorKind::NotFound))
      return fail(std::move(track.error()).wrap("track"));
    if (id.Subject == CoverSubject::Track)
      return fail("no image", ErrorKind::NotFound);
    return fromSource(artistSource(stop, q, id.ID), size);
  }();
  if (!image)
    return fail(std::move(image.error()).wrap("cover"));
  return image;
}

Result<CoverImage> Covers::made(const Source &source, int size) const {
  auto opened = openSource(roots_, source.Path);
  if (!opened)
    return fail(std::move(opened.error()));
  auto &[fd, st] = *opened;
  const auto modified = modifiedTime(st);

  if (!source.Embedded && size == 0) {
    // The file itself, typed by its name as it always was; nosniff on the
    // answer keeps a browser from reading it as anything else.
    return CoverImage{std::move(fd), st.st_size, timestampOf(modified),
                      std::string(imageContentType(source.Path)),
                      quotedTag(fileCacheKey(source.Path, st, "original"))};
  }

  const std::string key =
      fileCacheKey(source.Path, st,
                   (source.Embedded ? std::string("embedded") : std::string("image")) +
                       (size > 0 ? "-" + std::to_string(size) : ""));
  if (cache_) {
    if (auto hit = cache_->find(key)) {
      if (auto file = openRegular(hit->path))
        return CoverImage{std::move(file->first), hit->size, timestampOf(hit->modified),
                          hit->contentType, hit->etag};
    }
  }

  makers_->acquire();
  struct Release {
    std::counting_semaphore<> &s;
    ~Release() { s.release(); }
  } release{*makers_};

  Result<Picture> picture =
      source.Embedded ? embeddedPicture(fd.get(), source.Path) : [&]() -> Result<Picture> {
    auto bytes = readCapped(fd.get(), source.Path, st.st_size);
    if (!bytes)
      return fail(std::move(bytes.error()));
    auto type = sniffImageType(*bytes);
    if (!type)
      return fail(source.Path + " is not a JPEG, PNG, WebP or GIF image", ErrorKind::Invalid);
    return Picture{std::move(*bytes), std::string(*type)};
  }();
  if (picture && size > 0)
    picture = resizedImage(picture->bytes, size);
  if (!picture)
    return fail(std::move(picture.error()));

  if (cache_) {
    auto stored = cache_->put(key, picture->bytes);
    if (stored) {
      if (auto file = openRegular(stored->path))
        return CoverImage{std::move(file->first), stored->size, timestampOf(stored->modified),
                          stored->contentType, stored->etag};
    }
  }
  // No cache, or it could not keep this one: the answer is made in memory.
  return inMemory(*picture, timestampOf(modified), quotedTag(key));
}

Result<bool> Covers::hasArtistImage(std::stop_token stop, const store::Store &q,
                                    const Uuid &artistID) const {
  auto source = artistSource(std::move(stop), q, artistID);
  if (!source)
    return fail(std::move(source.error()));
  return source->has_value();
}

} // namespace tamberlo::media
