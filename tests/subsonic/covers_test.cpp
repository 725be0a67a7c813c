// Artist pictures: getArtistInfo2's signed links to the picture in the
// artist's folder, and those links fetched without credentials.
#include "clients_fixture.h"

#include "media/covers.h"
#include "subsonic/handlers.h"

namespace tamberlo::subsonic::testing {
namespace {

class ArtistPictureTest : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    painter_ = addArtist("Painter");
    auto works = addAlbum(painter_, "Works", std::nullopt);
    auto piece = addTrack(works, "Piece", std::nullopt, 1, 1000);
    exec("UPDATE tracks SET file_path = $2 WHERE id = $1",
         {piece.ID, dir_ / "music/painter/works/01.mp3"});
    picture_ = "\x89PNG\r\n\x1a\n the painter himself";
    std::filesystem::create_directories(dir_ / "music/painter");
    http::testing::writeFileAt(dir_ / "music/painter/artist.png", picture_, Timestamp{});
    // As the scan records the picture it finds.
    const store::ArtistImage image{.ID = painter_.ID, .HasImage = true};
    EXPECT_TRUE(store::Store(pool()).artists.setImages({}, std::span(&image, 1)));
    // Mounted again with the library folder, which bounds artist folders.
    api_ = std::make_unique<http::Router>();
    Mount(*api_, poolPtr(), logging::Discard(), {}, secrets(), nullptr, nullptr,
          std::make_shared<media::Covers>(nullptr, std::vector<std::string>{dir_ / "music"}));
  }

  http::Response fetch(const std::string &link) const {
    const auto question = link.find('?');
    return serve(*api_, "GET", link.substr(0, question), link.substr(question + 1));
  }

  store::Artist painter_;
  std::string picture_;
};

TEST_F(ArtistPictureTest, InfoLinksToThePictureWithoutCredentials) {
  const auto info = payload("getArtistInfo2", "id=" + id(painter_.ID), "artistInfo2");
  const std::string prefix = "/images/ar-" + id(painter_.ID) + "?size=";
  const std::string small = info.value("smallImageUrl", "");
  EXPECT_TRUE(small.starts_with(prefix + "150&sig=")) << small;
  EXPECT_TRUE(info.value("mediumImageUrl", "").starts_with(prefix + "300&sig="));
  const std::string large = info.value("largeImageUrl", "");
  EXPECT_TRUE(large.starts_with(prefix + "600&sig=")) << large;
  const auto xml = get("getArtistInfo2", "id=" + id(painter_.ID) + "&f=xml").body;
  EXPECT_NE(xml.find("<artistInfo2><smallImageUrl>/images/ar-"), std::string::npos) << xml;
  EXPECT_TRUE(
      payload("getArtistInfo", "id=" + id(painter_.ID), "artistInfo").contains("largeImageUrl"));

  // The link works without credentials; the picture is smaller than the
  // box, so it comes as it is.
  auto res = fetch(small);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "image/png");

  // Any change to the link makes it worthless.
  const auto sig = small.substr(small.find("sig=") + 4);
  for (const auto &forged :
       {prefix + "600&sig=" + sig, "/images/ar-" + id(beta_.ID) + "?size=150&sig=" + sig,
        prefix + "150&sig=" + std::string(sig.size(), 'A'), prefix + "150",
        "/images/" + id(painter_.ID) + "?size=150&sig=" + sig}) {
    SCOPED_TRACE(forged);
    EXPECT_EQ(fetch(forged).status, 404);
  }

  // An artist without a picture gets no links.
  EXPECT_FALSE(
      payload("getArtistInfo2", "id=" + id(beta_.ID), "artistInfo2").contains("smallImageUrl"));
}

// The artist records offer the picture as coverArt, where there is one.
TEST_F(ArtistPictureTest, ArtistRecordsOfferThePictureOnlyWhereThereIsOne) {
  const std::string coverArt = "ar-" + id(painter_.ID);
  EXPECT_EQ(payload("getArtist", "id=" + id(painter_.ID), "artist").value("coverArt", ""),
            coverArt);
  EXPECT_FALSE(payload("getArtist", "id=" + id(beta_.ID), "artist").contains("coverArt"));
  const auto artists = payload("getArtists", "", "artists");
  for (const auto &index : artists["index"])
    for (const auto &artist : index["artist"])
      EXPECT_EQ(artist.value("coverArt", ""), artist["id"] == id(painter_.ID) ? coverArt : "")
          << artist.dump();
  const auto folder = payload("getMusicDirectory", "id=1", "directory");
  for (const auto &child : folder["child"])
    EXPECT_EQ(child.value("coverArt", ""), child["id"] == id(painter_.ID) ? coverArt : "")
        << child.dump();
  // The folder-style index has no coverArt of artists.
  const auto indexes = payload("getIndexes", "", "indexes");
  for (const auto &index : indexes["index"])
    for (const auto &artist : index["artist"])
      EXPECT_FALSE(artist.contains("coverArt")) << artist.dump();
  EXPECT_EQ(get("getCoverArt", "id=" + coverArt).status, 200);
}

} // namespace
} // namespace tamberlo::subsonic::testing
