#include "media/transcode_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlo::media {
namespace {

store::Track trackOf(std::string format, std::optional<int> kbps, std::optional<int> channels = 2,
                     std::optional<int> sampleRate = 44100, std::optional<int> bitDepth = 16) {
  store::Track t;
  t.FileFormat = std::move(format);
  t.Bitrate = kbps;
  t.Channels = channels;
  t.SampleRate = sampleRate;
  t.BitDepth = bitDepth;
  t.DurationMs = 200000;
  return t;
}

ClientInfo clientOf(const std::string &json) {
  auto parsed = parseClientInfo(json);
  EXPECT_TRUE(parsed) << json << ": " << parsed.error().message();
  return parsed.value_or(ClientInfo{});
}

TEST(ClientInfo, ReadsArraysAndCommaSeparatedNamesAlike) {
  const auto arrays = clientOf(R"({"name":"Play:1","platform":"Sonos","maxAudioBitrate":512000,
    "maxTranscodingAudioBitrate":256000,
    "directPlayProfiles":[{"containers":["MP4"],"audioCodecs":["flac","aac","alac"],
                           "protocols":[],"maxAudioChannels":2}],
    "transcodingProfiles":[{"container":"mp3","audioCodec":"mp3","protocol":"http"}],
    "codecProfiles":[{"type":"AudioCodec","name":"mp3","limitations":[
      {"name":"audioBitrate","comparison":"LessThanEqual","values":["320000"],"required":true}]}]})");
  const auto strings = clientOf(R"({"maxAudioBitrate":512000,"maxTranscodingAudioBitrate":256000,
    "directPlayProfiles":[{"container":"mp4","audioCodec":" flac, AAC ,alac","protocol":null,
                           "maxAudioChannels":2}],
    "transcodingProfiles":[{"containers":"mp3","audioCodecs":["mp3"],"protocols":"http"}],
    "codecProfiles":[{"type":"AudioCodec","name":"mp3","limitations":[
      {"name":"audioBitrate","comparison":"LessThanEqual","value":320000,"required":true}]}]})");
  for (const auto *c : {&arrays, &strings}) {
    EXPECT_EQ(c->maxAudioBitrate, 512000);
    EXPECT_EQ(c->maxTranscodingAudioBitrate, 256000);
    ASSERT_EQ(c->directPlayProfiles.size(), 1u);
    const auto &direct = c->directPlayProfiles[0];
    EXPECT_EQ(direct.containers, std::vector<std::string>{"mp4"});
    EXPECT_EQ(direct.audioCodecs, (std::vector<std::string>{"flac", "aac", "alac"}));
    EXPECT_TRUE(direct.protocols.empty());
    EXPECT_EQ(direct.maxAudioChannels, 2);
    ASSERT_EQ(c->transcodingProfiles.size(), 1u);
    EXPECT_EQ(c->transcodingProfiles[0].protocols, std::vector<std::string>{"http"});
    ASSERT_EQ(c->codecProfiles.size(), 1u);
    ASSERT_EQ(c->codecProfiles[0].limitations.size(), 1u);
    const auto &limit = c->codecProfiles[0].limitations[0];
    EXPECT_EQ(limit.values, std::vector<std::string>{"320000"});
    EXPECT_TRUE(limit.required);
  }
  EXPECT_EQ(arrays.name, "Play:1");
}

TEST(ClientInfo, RefusesWhatIsNotAClientInfo) {
  const std::vector<std::string> cases = {
      "",
      "not json",
      "[]",
      R"({"maxAudioBitrate":-1})",
      R"({"maxAudioBitrate":"320000"})",
      R"({"maxAudioBitrate":1.5})",
      R"({"maxAudioBitrate":18446744073709551615})",
      R"({"name":7})",
      R"({"directPlayProfiles":{}})",
      R"({"directPlayProfiles":[1]})",
      R"({"directPlayProfiles":[{"containers":[1]}]})",
      R"({"transcodingProfiles":[{"maxAudioChannels":-2}]})",
      R"({"codecProfiles":[{"limitations":[{"values":[true]}]}]})",
      R"({"codecProfiles":[{"limitations":[{"required":"yes"}]}]})",
      "{}" + std::string(kMaxClientInfoBytes, ' '),
      std::string(60000, '[') + std::string(60000, ']'),
  };
  for (const auto &json : cases) {
    SCOPED_TRACE(json.substr(0, 80));
    auto got = parseClientInfo(json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
}

TEST(DecideTranscode, PlaysTheFileOrPicksTheFirstTranscodeThatFits) {
  const auto flac = trackOf("flac", 900);
  struct Case {
    std::string name;
    std::string client; // the ClientInfo's profiles and limits
    store::Track track;
    std::vector<std::string> reasons; // one per direct play profile
    std::string params;               // "raw": direct play; empty: neither
  };
  const std::string mp3Only = R"("directPlayProfiles":[{"containers":["mp3"]}],
    "transcodingProfiles":[{"container":"mp3","audioCodec":"mp3","protocol":"http"}])";
  const std::vector<Case> cases = {
      {"a client of MP3 gets MP3 at the default rate",
       mp3Only,
       flac,
       {"ContainerNotSupported"},
       "mp3-192"},
      {"a client of FLAC plays the file",
       R"("directPlayProfiles":[{"containers":["mp3"]},{"containers":["flac"],"audioCodecs":["flac"],
         "protocols":["http"],"maxAudioChannels":2}])",
       flac,
       {},
       "raw"},
      {"empty lists allow anything", R"("directPlayProfiles":[{}])", flac, {}, "raw"},
      {"m4a is a name of mp4",
       R"("directPlayProfiles":[{"containers":["m4a"]}])",
       trackOf("m4a", 256),
       {},
       "raw"},
      {"no profiles: neither", "", flac, {}, ""},
      {"only HLS",
       R"("directPlayProfiles":[{"protocols":["hls"]}])" + std::string(",") +
           R"("transcodingProfiles":[{"container":"mp3","protocol":"hls"}])",
       flac,
       {"ProtocolNotSupported"},
       ""},
      {"another codec",
       R"("directPlayProfiles":[{"audioCodecs":["mp3"]}],"transcodingProfiles":[{"container":"opus"}])",
       flac,
       {"AudioCodecNotSupported"},
       "opus-128"},
      {"too many channels",
       R"("directPlayProfiles":[{"maxAudioChannels":2}],
          "transcodingProfiles":[{"container":"ogg","audioCodec":"opus","maxAudioChannels":2},
                                 {"container":"mp3","maxAudioChannels":2}])",
       trackOf("flac", 2000, 6),
       {"AudioChannelsNotSupported"},
       "mp3-192"}, // Opus would keep six channels, MP3 takes two
      {"channels not known meet no bound",
       R"("directPlayProfiles":[{"maxAudioChannels":2}])",
       trackOf("flac", 900, std::nullopt),
       {"AudioChannelsNotSupported"},
       ""},
      {"over maxAudioBitrate, which bounds the transcode too",
       R"("maxAudioBitrate":320000,"directPlayProfiles":[{}],"transcodingProfiles":[{"container":"mp3"}])",
       flac,
       {"AudioBitrateNotSupported"},
       "mp3-320"},
      {"unknown rate under maxAudioBitrate",
       R"("maxAudioBitrate":320000,"directPlayProfiles":[{}])",
       trackOf("flac", std::nullopt),
       {"AudioBitrateNotSupported"},
       ""},
      {"maxTranscodingAudioBitrate in bits/s",
       R"("maxTranscodingAudioBitrate":128999,"transcodingProfiles":[{"container":"mp3"}])",
       flac,
       {},
       "mp3-128"},
      {"a limit below the encoder's least passes the profile over",
       R"("maxTranscodingAudioBitrate":24000,
          "transcodingProfiles":[{"container":"mp3"},{"container":"ogg","audioCodec":"opus"}])",
       flac,
       {},
       "opus-24"},
      {"the target codec's bit rate limitation",
       R"("transcodingProfiles":[{"container":"mp3"}],"codecProfiles":[{"type":"AudioCodec",
          "name":"mp3","limitations":[{"name":"audioBitrate","comparison":"LessThanEqual",
          "values":["96000"],"required":false}]}])",
       flac,
       {},
       "mp3-96"},
      {"codecs and containers made elsewhere are passed over",
       R"("transcodingProfiles":[{"container":"flac","audioCodec":"flac"},
          {"container":"mp4","audioCodec":"aac"},{"container":"aac","audioCodec":"aac"}])",
       flac,
       {},
       "aac-192"},
      {"a vorbis transcode",
       R"("transcodingProfiles":[{"container":"ogg"}])",
       flac,
       {},
       "vorbis-192"},
      {"a required limitation not met",
       R"("directPlayProfiles":[{"containers":["flac"]}],"codecProfiles":[{"type":"AudioCodec",
          "name":"FLAC","limitations":[{"name":"audioSamplerate","comparison":"LessThanEqual",
          "values":["48000"],"required":true}]}])",
       trackOf("flac", 3000, 2, 96000, 24),
       {"AudioSamplerateNotSupported"},
       ""},
      {"a limitation not required is no bar",
       R"("directPlayProfiles":[{"containers":["flac"]}],"codecProfiles":[{"type":"AudioCodec",
          "name":"flac","limitations":[{"name":"audioSamplerate","comparison":"LessThanEqual",
          "values":["48000"],"required":false}]}])",
       trackOf("flac", 3000, 2, 96000, 24),
       {},
       "raw"},
      {"Equals any of the values",
       R"("directPlayProfiles":[{}],"codecProfiles":[{"type":"AudioCodec","name":"flac",
          "limitations":[{"name":"audioChannels","comparison":"Equals","values":["1","2"],
          "required":true},{"name":"audioBitdepth","comparison":"NotEquals","values":["24"],
          "required":true},{"name":"audioBitrate","comparison":"GreaterThanEqual",
          "values":["128000"],"required":true}]}])",
       flac,
       {},
       "raw"},
      {"NotEquals",
       R"("directPlayProfiles":[{}],"codecProfiles":[{"type":"AudioCodec","name":"flac",
          "limitations":[{"name":"audioBitdepth","comparison":"NotEquals","values":["16"],
          "required":true}]}])",
       flac,
       {"AudioBitdepthNotSupported"},
       ""},
      {"no profile is known, so none is equal",
       R"("directPlayProfiles":[{}],"codecProfiles":[{"type":"AudioCodec","name":"flac",
          "limitations":[{"name":"audioProfile","comparison":"Equals","values":["LC"],
          "required":true}]}])",
       flac,
       {"AudioProfileNotSupported"},
       ""},
      {"limitations of other codecs and unknown names do not count",
       R"("directPlayProfiles":[{}],"codecProfiles":[{"type":"AudioCodec","name":"mp3",
          "limitations":[{"name":"audioChannels","comparison":"Equals","values":["9"],
          "required":true}]},{"type":"AudioCodec","name":"flac","limitations":[{"name":"speed",
          "comparison":"Equals","values":["9"],"required":true}]}])",
       flac,
       {},
       "raw"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decideTranscode(clientOf("{" + c.client + "}"), c.track);
    EXPECT_EQ(d.transcodeReasons, c.reasons);
    EXPECT_EQ(d.transcodeParams, c.params);
    EXPECT_EQ(d.canDirectPlay, c.params == "raw");
    EXPECT_EQ(d.canTranscode, !c.params.empty() && c.params != "raw");
    EXPECT_EQ(d.transcodeStream.has_value(), d.canTranscode);
    EXPECT_EQ(d.errorReason.empty(), !c.params.empty());
  }
}

TEST(DecideTranscode, DescribesTheSourceAndTheTranscode) {
  const auto hiRes = trackOf("flac", 4000, 6, 96000, 24);
  struct Case {
    std::string container, codec;
    std::int64_t bitrate, channels, sampleRate;
  };
  const std::vector<std::pair<std::string, Case>> cases = {
      {"mp3", {"mp3", "mp3", 192000, 2, 48000}},
      {"opus", {"ogg", "opus", 128000, 6, 48000}},
      {"aac", {"aac", "aac", 192000, 6, 96000}},
  };
  for (const auto &[codec, want] : cases) {
    SCOPED_TRACE(codec);
    const auto d = decideTranscode(
        clientOf(R"({"transcodingProfiles":[{"audioCodec":")" + codec + "\"}]}"), hiRes);
    EXPECT_EQ(d.sourceStream.protocol, "http");
    EXPECT_EQ(d.sourceStream.container, "flac");
    EXPECT_EQ(d.sourceStream.codec, "flac");
    EXPECT_EQ(d.sourceStream.audioBitrate, 4000000);
    EXPECT_EQ(d.sourceStream.audioChannels, 6);
    EXPECT_EQ(d.sourceStream.audioSamplerate, 96000);
    EXPECT_EQ(d.sourceStream.audioBitdepth, 24);
    ASSERT_TRUE(d.transcodeStream);
    const auto &t = *d.transcodeStream;
    EXPECT_EQ(t.protocol, "http");
    EXPECT_EQ(t.container, want.container);
    EXPECT_EQ(t.codec, want.codec);
    EXPECT_EQ(t.audioBitrate, want.bitrate);
    EXPECT_EQ(t.audioChannels, want.channels);
    EXPECT_EQ(t.audioSamplerate, want.sampleRate);
    EXPECT_FALSE(t.audioBitdepth);
  }
}

TEST(TranscodeParams, ReadBackOnlyWhatADecisionWrites) {
  struct Good {
    std::string params, offset;
    std::string format;
    std::optional<int> kbps;
    double offsetSeconds;
  };
  for (const auto &c : std::vector<Good>{{"raw", "", "raw", {}, 0},
                                         {"mp3-192", "12.5", "mp3", 192, 12.5},
                                         {"opus-16", "x", "opus", 16, 0},
                                         {"aac-320", "", "aac", 320, 0},
                                         {"vorbis-64", "3", "vorbis", 64, 3}}) {
    SCOPED_TRACE(c.params);
    auto got = streamRequestOf(c.params, c.offset);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->format, c.format);
    EXPECT_EQ(got->maxBitRateKbps, c.kbps);
    EXPECT_EQ(got->offsetSeconds, c.offsetSeconds);
  }
  for (const std::string &bad : std::vector<std::string>{"",
                                                         "mp3",
                                                         "mp3-",
                                                         "-192",
                                                         "mp3-0192",
                                                         "mp3-+192",
                                                         "mp3--192",
                                                         "MP3-192",
                                                         "mp3-19a",
                                                         "mp3-192-1",
                                                         "mp3 -192",
                                                         "mp3-192 ",
                                                         "raw ",
                                                         "RAW",
                                                         "ogg-192",
                                                         "wav-192",
                                                         "mp3-8",
                                                         "mp3-321",
                                                         "mp3-99999",
                                                         "opus-128;x",
                                                         "mp3-192\n",
                                                         std::string("mp3-19\0"
                                                                     "2",
                                                                     8)}) {
    SCOPED_TRACE(bad);
    auto got = streamRequestOf(bad, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
  // Whatever a decision writes reads back as the same transcode.
  for (const std::string codec : {"mp3", "opus", "aac", "vorbis"})
    for (const std::int64_t bits : {0, 40000, 64000, 128500, 256000, 900000}) {
      const auto d =
          decideTranscode(clientOf(R"({"maxTranscodingAudioBitrate":)" + std::to_string(bits) +
                                   R"(,"transcodingProfiles":[{"audioCodec":")" + codec + "\"}]}"),
                          trackOf("flac", 900));
      if (!d.canTranscode)
        continue; // below what the encoder makes
      SCOPED_TRACE(d.transcodeParams);
      auto got = streamRequestOf(d.transcodeParams, "");
      ASSERT_TRUE(got);
      EXPECT_EQ(codecNamed(*got->format), codecNamed(codec));
      EXPECT_EQ(std::int64_t{*got->maxBitRateKbps} * 1000, d.transcodeStream->audioBitrate);
    }
}

} // namespace
} // namespace tamberlo::media
