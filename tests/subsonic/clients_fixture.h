// A small catalogue with real files behind the whole /rest API as Mount
// builds it, for the client endpoint and client flow tests, and a check that
// the XML answer carries exactly the fields of the JSON one.
#pragma once

#include "http/content_support.h"
#include "library/library.h"
#include "store/store.h"
#include "system_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlo::subsonic::testing {

using nlohmann::ordered_json;

// The element must hold exactly what the JSON value says, in order: scalar
// keys as attributes (text of numbers and booleans as JSON writes them),
// "value" as the element's text, objects as one child element and arrays as
// one child element per item under the key (a scalar item as the text of
// its element).
void expectXMLMatches(const XmlElement &element, const ordered_json &expected,
                      const std::string &where);

// The catalogue (sort names order the artists Alpha, Beta Band, Gamma):
//   Alpha      "Alpha Album" (1999-06-01)  a1 "Opening" (Rock, 1/1, 200 s)
//                                          a2 "Closing" (Rock, 2/1, 241 s)
//   Beta Band  "First & Last" (2001-05-01, cover.jpg beside it, the only
//              album with a cover)
//                                          f1 "Start" (Jazz, 1/1) with a real file
//                                          f2 "End" (blank genre, 2/1)
//              "Second" (no date)          s1 "Only" (Jazz, no numbers, guest: Gamma)
//   Gamma      no albums
// Albums were created a minute apart from 2024-01-01 00:00 UTC in the order
// above.
class ClientsTest : public SystemTest {
protected:
  void SetUp() override;

  // One request through the router Mount built; the query gets alice's API
  // key unless it carries credentials of its own ("u=" or "apiKey=") or
  // `anonymous` is set.
  http::Response call(const std::string &method, const std::string &endpoint,
                      const std::string &query, bool anonymous = false) const;
  http::Response get(const std::string &endpoint, const std::string &query = {}) const {
    return call("GET", endpoint, query);
  }
  // A POST of a JSON body, with alice's API key in the query as call adds it.
  http::Response postJSON(const std::string &endpoint, const std::string &query,
                          std::string body) const;

  // The JSON and the XML answer to the same request are "ok" and carry
  // exactly `expected` under `key` (after the envelope's five keys). An
  // array `expected` stands for elements named `key` directly in the
  // envelope. A null `expected` means no payload at all.
  void expectAnswer(const std::string &endpoint, const std::string &query, const std::string &key,
                    const ordered_json &expected) const;
  // The payload of the JSON answer, which must be "ok".
  ordered_json payload(const std::string &endpoint, const std::string &query,
                       const std::string &key) const;
  // The JSON and the XML answer are this failure.
  void expectFailure(const std::string &endpoint, const std::string &query, int code,
                     std::string_view message) const;

  static std::string id(const Uuid &u);
  // The song record getSong answers for the track.
  ordered_json songOf(const store::Track &track) const;

  store::Artist addArtist(const std::string &name);
  store::Album addAlbum(const store::Artist &artist, const std::string &title,
                        std::optional<Date> date, std::optional<std::string> cover = {});
  store::Track addTrack(const store::Album &album, const std::string &title,
                        std::optional<std::string> genre, std::optional<std::int32_t> number,
                        std::int32_t ms, const store::Artist *artist = nullptr,
                        const std::string &bytes = {});
  void exec(const std::string &sql, const db::Args &args = {}) const;

  http::testing::TempDir dir_;
  std::shared_ptr<library::Scanner> scanner_;
  std::unique_ptr<http::Router> api_; // Mount's /rest
  store::Artist alpha_, beta_, gamma_;
  store::Album alphaAlbum_, first_, second_;
  store::Track a1_, a2_, f1_, f2_, s1_;
  std::string audio_; // f1's file contents
  std::string cover_; // cover.jpg's contents
  int tracks_ = 0;
};

} // namespace tamberlo::subsonic::testing
