#include "audio_fixture.h"

#include <nlohmann/json.hpp>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace tamberlo::library::testing {
namespace {

std::string quoteArg(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Encodes a tone with the given tags ("key=value" pairs).
void encode(const fs::path &out, const std::vector<std::string> &tags,
            const std::string &extra = "") {
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1.5 "
                    "-map_metadata -1 -fflags +bitexact -flags:a +bitexact " +
                    extra;
  for (const auto &t : tags)
    cmd += " -metadata " + quoteArg(t);
  sh(cmd + " " + quoteArg(out.string()));
}

// Re-wraps an existing file with other tags, without re-encoding.
void retag(const fs::path &from, const fs::path &out, const std::vector<std::string> &tags,
           const std::string &extra = "") {
  std::string cmd = "ffmpeg -nostdin -v error -y -i " + quoteArg(from.string()) +
                    " -map_metadata -1 -fflags +bitexact -c copy " + extra;
  for (const auto &t : tags)
    cmd += " -metadata " + quoteArg(t);
  sh(cmd + " " + quoteArg(out.string()));
}

std::string id3v1Block(const std::string &title, const std::string &artist) {
  auto field = [](const std::string &s, std::size_t n) {
    std::string f = s.substr(0, n);
    f.resize(n, '\0');
    return f;
  };
  std::string tag = "TAG" + field(title, 30) + field(artist, 30) + field("", 30) + "1999" +
                    field("", 28) + std::string(1, '\0') + std::string(1, '\x01') +
                    std::string(1, '\xff');
  return tag;
}

AudioFiles layout(const fs::path &dir) {
  AudioFiles a;
  a.richMp3 = dir / "rich.mp3";
  a.richFlac = dir / "rich.flac";
  a.richOgg = dir / "rich.ogg";
  a.richM4a = dir / "rich.m4a";
  a.dir = dir;
  a.mp3 = dir / "full.mp3";
  a.flac = dir / "full.flac";
  a.ogg = dir / "full.ogg";
  a.m4a = dir / "full.m4a";
  a.bareMp3 = dir / "bare.mp3";
  a.untaggedMp3 = dir / "untagged.mp3";
  a.id3v1Mp3 = dir / "id3v1.mp3";
  a.otherArtist = dir / "other.flac";
  a.year2001 = dir / "y2001.mp3";
  a.year2002 = dir / "y2002.mp3";
  return a;
}

void build(const AudioFiles &a) {
  fs::create_directories(a.dir);
  const std::vector<std::string> common = {"artist=The Testers", "album=First Light", "date=2019",
                                           "genre=Rock",         "track=3/12",        "disc=2/3"};
  for (const auto &file : a.fourFormats()) {
    auto tags = common;
    tags.push_back("title=Song " + file.extension().string().substr(1));
    encode(file, tags);
  }
  for (const auto &file : a.richFormats()) {
    auto tags = common;
    tags.push_back("title=Rich");
    tags.push_back("album_artist=The Band");
    tags.push_back("TSST=Side A");
    encode(file, tags);
    setTags(file, richTags());
  }
  retag(a.mp3, a.bareMp3, {});
  retag(a.mp3, a.untaggedMp3, {}, "-id3v2_version 0");
  {
    std::ifstream in(a.untaggedMp3, std::ios::binary);
    std::ofstream out(a.id3v1Mp3, std::ios::binary);
    out << in.rdbuf() << id3v1Block("Old Title", "Old Artist");
  }
  retag(a.flac, a.otherArtist, {"artist=Band B", "album=Second"});
  retag(a.mp3, a.year2001, {"artist=Year Band", "album=Same Album", "date=2001"});
  retag(a.mp3, a.year2002, {"artist=Year Band", "album=Same Album", "date=2002"});
}

// ctest runs every test case in a process of its own: the files are made by
// the first process that needs them and kept in the build tree for the rest.
// A lock keeps parallel processes from building them twice.
AudioFiles buildOnce() {
  const fs::path dir = TAMBERLO_AUDIO_FIXTURE_DIR;
  fs::create_directories(dir.parent_path());
  const std::string lockPath = dir.string() + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
    throw std::runtime_error("cannot lock " + lockPath);
  AudioFiles files = layout(dir);
  try {
    if (!fs::exists(dir / "complete")) {
      fs::remove_all(dir);
      build(files);
      std::ofstream(dir / "complete") << "ok\n";
    }
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return files;
}

} // namespace

const TagValues &richTags() {
  static const TagValues values = {
      {"ARTISTS", {"Ann", "Bob"}},
      {"GENRE", {"Rock; Pop", "Jazz"}},
      {"COMPILATION", {"1"}},
      {"DATE", {"2019-05-03"}},
      {"ORIGINALDATE", {"1999-02-01"}},
      {"TRACKNUMBER", {"3/12"}},
      {"DISCNUMBER", {"2/3"}},
      {"TITLESORT", {"Rich, The"}},
      {"ALBUMSORT", {"Light, First"}},
      {"ARTISTSORT", {"Ann S", "Bob S"}},
      {"ALBUMARTISTSORT", {"Band, The"}},
      {"RELEASETYPE", {"album", "live"}},
      {"LABEL", {"Label One"}},
      {"MUSICBRAINZ_TRACKID", {"rec-1"}},
      {"MUSICBRAINZ_RELEASETRACKID", {"reltrack-1"}},
      {"MUSICBRAINZ_ALBUMID", {"release-1"}},
      {"MUSICBRAINZ_RELEASEGROUPID", {"group-1"}},
      {"MUSICBRAINZ_ARTISTID", {"artist-ann", "artist-bob"}},
      {"MUSICBRAINZ_ALBUMARTISTID", {"artist-band"}},
      {"ISRC", {"USABC1234567"}},
      {"BPM", {"120"}},
      {"COMMENT", {"Nice"}},
      {"LYRICS", {"La la"}},
      {"REPLAYGAIN_TRACK_GAIN", {"-6.5 dB"}},
      {"REPLAYGAIN_TRACK_PEAK", {"0.9"}},
      {"REPLAYGAIN_ALBUM_GAIN", {"-7.25 dB"}},
      {"REPLAYGAIN_ALBUM_PEAK", {"0.95"}},
  };
  return values;
}

void setTags(const fs::path &file, const TagValues &values) {
  TagLib::FileRef ref(file.c_str(), false);
  if (ref.isNull())
    throw std::runtime_error("cannot open " + file.string());
  TagLib::PropertyMap props = ref.file()->properties();
  for (const auto &[key, list] : values) {
    TagLib::StringList l;
    for (const auto &v : list)
      l.append(TagLib::String(v, TagLib::String::UTF8));
    const TagLib::String k(key, TagLib::String::UTF8);
    if (l.isEmpty())
      props.erase(k);
    else
      props.replace(k, l);
  }
  ref.file()->setProperties(props);
  // MP4 has no property names for ReplayGain: taggers write iTunes
  // free-form atoms, named in lower case.
  if (auto *mp4 = dynamic_cast<TagLib::MP4::File *>(ref.file()); mp4 && mp4->tag())
    for (const auto &[key, list] : values)
      if (key.starts_with("REPLAYGAIN_") && !list.empty()) {
        std::string name = key;
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        mp4->tag()->setItem("----:com.apple.iTunes:" + name,
                            TagLib::StringList(TagLib::String(list.front(), TagLib::String::UTF8)));
      }
  if (!ref.save())
    throw std::runtime_error("cannot save " + file.string());
}

void addSyncedLyrics(const fs::path &mp3, const std::string &language, const TimedText &lines,
                     bool inMilliseconds) {
  using Frame = TagLib::ID3v2::SynchronizedLyricsFrame;
  TagLib::MPEG::File file(mp3.c_str(), false);
  if (!file.isValid())
    throw std::runtime_error("cannot open " + mp3.string());
  auto frame = std::make_unique<Frame>(TagLib::String::UTF8);
  frame->setLanguage(TagLib::ByteVector(language.data(), static_cast<unsigned>(language.size())));
  frame->setTimestampFormat(inMilliseconds ? Frame::AbsoluteMilliseconds
                                           : Frame::AbsoluteMpegFrames);
  frame->setType(Frame::Lyrics);
  Frame::SynchedTextList list;
  for (const auto &[ms, text] : lines)
    list.append(Frame::SynchedText(ms, TagLib::String(text, TagLib::String::UTF8)));
  frame->setSynchedText(list);
  file.ID3v2Tag(true)->addFrame(frame.release());
  if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone))
    throw std::runtime_error("cannot save " + mp3.string());
}

void addPicture(const fs::path &file, const std::string &bytes, const std::string &contentType) {
  const TagLib::ByteVector data(bytes.data(), static_cast<unsigned>(bytes.size()));
  const TagLib::String mime(contentType, TagLib::String::UTF8);
  auto flacPicture = [&] {
    auto *picture = new TagLib::FLAC::Picture;
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType(mime);
    picture->setData(data);
    return picture; // owned by the file or comment it is added to
  };
  bool saved = false;
  const std::string ext = file.extension().string();
  if (ext == ".mp3") {
    TagLib::MPEG::File f(file.c_str(), false);
    auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setMimeType(mime);
    frame->setPicture(data);
    f.ID3v2Tag(true)->removeFrames("APIC");
    f.ID3v2Tag(true)->addFrame(frame.release());
    saved = f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone);
  } else if (ext == ".flac") {
    TagLib::FLAC::File f(file.c_str(), false);
    f.removePictures();
    f.addPicture(flacPicture());
    saved = f.save();
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(file.c_str(), false);
    f.tag()->removeAllPictures();
    f.tag()->addPicture(flacPicture());
    saved = f.save();
  } else if (ext == ".m4a") {
    TagLib::MP4::File f(file.c_str(), false);
    const auto format =
        contentType == "image/png" ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG;
    f.tag()->setItem("covr",
                     TagLib::MP4::CoverArtList().append(TagLib::MP4::CoverArt(format, data)));
    saved = f.save();
  }
  if (!saved)
    throw std::runtime_error("cannot embed a picture in " + file.string());
}

const AudioFiles &audioFiles() {
  static const AudioFiles files = buildOnce();
  return files;
}

fs::path makePicture(const fs::path &out) {
  fs::create_directories(out.parent_path());
  sh("ffmpeg -nostdin -v error -y -f lavfi -i color=c=teal:s=32x32 -frames:v 1 " +
     quoteArg(out.string()));
  return out;
}

fs::path makeTone(const fs::path &out, const std::vector<std::string> &metadata,
                  const fs::path &picture) {
  fs::create_directories(out.parent_path());
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=0.5 ";
  if (!picture.empty())
    cmd += "-i " + quoteArg(picture.string()) +
           " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic "
           "-metadata:s:v comment='Cover (front)' ";
  cmd += "-map_metadata -1";
  for (const auto &m : metadata)
    cmd += " -metadata " + quoteArg(m);
  sh(cmd + " " + quoteArg(out.string()));
  return out;
}

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sh(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> p(::popen(command.c_str(), "r"), ::pclose);
  if (!p)
    throw std::runtime_error("popen failed: " + command);
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), p.get()))
    out.append(buf.data(), n);
  int status = ::pclose(p.release());
  if (status != 0)
    throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
  return out;
}

CapturedLog::CapturedLog() : state_(std::make_shared<State>()) {
  auto state = state_;
  logger_ = std::make_shared<const logging::Logger>(
      [state](std::string_view line) {
        std::lock_guard lock(state->mu);
        state->lines.emplace_back(line);
      },
      logging::Level::Debug, logging::Format::JSON);
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> CapturedLog::withMessage(std::string_view msg) const {
  std::vector<std::string> out;
  for (const auto &line : lines())
    if (nlohmann::json::parse(line).value("msg", "") == msg)
      out.push_back(line);
  return out;
}

PathOverride::PathOverride(const std::string &path) {
  const char *old = std::getenv("PATH");
  had_ = old != nullptr;
  if (had_)
    saved_ = old;
  ::setenv("PATH", path.c_str(), 1);
}

PathOverride::~PathOverride() {
  if (had_)
    ::setenv("PATH", saved_.c_str(), 1);
  else
    ::unsetenv("PATH");
}

} // namespace tamberlo::library::testing
