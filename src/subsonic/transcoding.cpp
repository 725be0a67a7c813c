/*
 * Answers two requests about one song: how a given client could play it, and the stream itself for
 * a set of transcode parameters. Both handlers start with permittedSong, which yields either the
 * loaded track or a finished failure response that the handler passes on unchanged. The decision
 * handler then reads the request body, the stream handler further parameters, and the media
 * component interprets them. The record helpers copy that component's results into the protocol's
 * shapes.
 */
#include "subsonic/handlers.h"

#include "media/transcode_decision.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

#include <variant>

namespace tamberlo::subsonic {
namespace {

constexpr std::string_view kMsgMissingMediaID = "Missing required parameter: mediaId";
constexpr std::string_view kMsgMissingMediaType = "Missing required parameter: mediaType";
constexpr std::string_view kMsgUnsupportedMediaType = "Unsupported media type";
constexpr std::string_view kMsgMissingClientInfo = "Missing required request body: ClientInfo";
constexpr std::string_view kMsgMissingTranscodeParams =
    "Missing required parameter: transcodeParams";
constexpr std::string_view kMsgInvalidTranscodeParams = "Invalid transcodeParams";

// The song "mediaId" names, once the caller may stream it, or the failure to
// answer instead. Podcasts, the other media type, do not exist here.
std::variant<store::Track, http::Response> permittedSong(const Handlers &h, http::Request &req) {
  const auto user = UserFromContext(req);
  // A request without a user gets the same answer as a user without the stream permission.
  if (!user || !permitted(*user, &store::User::CanStream))
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);

  const auto p = params(req); // owns the text the views below look at
  const auto idText = p->get("mediaId");
  if (idText.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingMediaID);
  const auto type = p->get("mediaType");
  if (type.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingMediaType);
  if (type != "song")
    return WriteFail(req, kErrGeneric, kMsgUnsupportedMediaType);
  const auto id = parseUUID(idText);
  // Text that is no UUID can name no track, so it gets the not-found answer rather than a
  // parameter error.
  if (!id)
    return WriteFail(req, kErrNotFound, kMsgTrackNotFound);

  return h.loadTrack(req, *id);
}

// Numbers the media component leaves unset go out as 0, so the record does not tell unset from a
// real 0.
StreamDetails streamDetails(const media::StreamDetails &s) {
  return {.Protocol = s.protocol,
          .Container = s.container,
          .Codec = s.codec,
          .AudioChannels = s.audioChannels.value_or(0),
          .AudioBitrate = s.audioBitrate.value_or(0),
          .AudioSamplerate = s.audioSamplerate.value_or(0),
          .AudioBitdepth = s.audioBitdepth.value_or(0)};
}

TranscodeDecision decisionRecord(const media::TranscodeDecision &d) {
  TranscodeDecision out{.CanDirectPlay = d.canDirectPlay,
                        .CanTranscode = d.canTranscode,
                        .TranscodeReasons = d.transcodeReasons,
                        .ErrorReason = d.errorReason,
                        .TranscodeParams = d.transcodeParams,
                        .SourceStream = streamDetails(d.sourceStream)};
  if (d.transcodeStream)
    out.TranscodeStream = streamDetails(*d.transcodeStream);
  return out;
}

} // namespace

http::Response Handlers::getTranscodeDecision(http::Request &req) const {
  auto loaded = permittedSong(*this, req);
  if (auto *failure = std::get_if<http::Response>(&loaded))
    return std::move(*failure);
  // Checked before parsing so that an absent body answers as a missing parameter, while a
  // malformed one answers with the parser's own message.
  if (req.body.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingClientInfo);
  const auto client = media::parseClientInfo(req.body);
  if (!client)
    return WriteFail(req, kErrGeneric, client.error().message());
  // The failure alternative has returned above, so std::get finds the track here and cannot throw.
  return answer<"transcodeDecision">(
      req, decisionRecord(media::decideTranscode(*client, std::get<store::Track>(loaded))));
}

http::Response Handlers::getTranscodeStream(http::Request &req) const {
  auto loaded = permittedSong(*this, req);
  if (auto *failure = std::get_if<http::Response>(&loaded))
    return std::move(*failure);
  const auto p = params(req); // owns the text the views below look at
  const auto text = p->get("transcodeParams");
  if (text.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingTranscodeParams);
  // The offset is handed over as text, empty when not given. Whatever part is refused, the answer
  // is the one for invalid transcodeParams.
  const auto wanted = media::streamRequestOf(text, p->get("offset"));
  if (!wanted)
    return WriteFail(req, kErrGeneric, kMsgInvalidTranscodeParams);
  return answerStream(req, std::get<store::Track>(loaded), *wanted, false);
}

} // namespace tamberlo::subsonic
