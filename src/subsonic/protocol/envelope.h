// The "subsonic-response" envelope and its three encodings. Every Subsonic
// answer that is not file bytes goes out through Write or WriteFail, with
// HTTP status 200 (failures included) in the encoding the request's "f"
// parameter asks for: "xml", "jsonp" (with "callback"), JSON otherwise.
#pragma once

#include "http/http.h"
#include "subsonic/protocol/node.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamberlo::subsonic {

// The request parameters of every Subsonic endpoint, credentials and the
// encoding choice included: the URL's query string, followed for a form body
// (formBody), whatever the method, by the fields of the body; the first value of a name counts, so
// the query string wins. The one place that says where parameters come from.
// The set storeParams left in the request when there is one, otherwise
// parsed now (a request that did not pass the middleware). Shared, so a
// holder keeps it whatever later happens to the request.
std::shared_ptr<const http::Params> params(const http::Request &req);

// Parses the request's parameters once and keeps them in the request for
// every later params call; the middleware does it before anything reads them.
// A request that holds them already keeps those.
void storeParams(http::Request &req);

// The parameter middleware, first in front of every endpoint: stores the
// parameters (storeParams) and refuses a request in which any of them but
// those named in credentials is not valid UTF-8 or holds a NUL byte, with
// 10 "Invalid value of parameter: NAME" (the first such), so no such text
// reaches a statement or the log. The credentials are left to
// authentication, which finds no account and no secret of such bytes.
http::Middleware TextParameters(std::span<const std::string_view> credentials);

// The largest form body whose fields are read; a larger one is ignored whole
// (a cut-off body could end inside a value). Large enough for a playlist
// change of 10,000 song identifiers (about 49 bytes each), and within the
// server's body limit.
inline constexpr std::size_t kMaxFormBody = 1024 * 1024;

// True for a request of any method with the content type
// application/x-www-form-urlencoded (any letter case, parameters such as
// charset allowed) and a body of at most kMaxFormBody bytes.
bool formBody(const http::Request &req);

// The server's version as announced in every envelope.
inline constexpr std::string_view ServerVersion = "dev";

inline constexpr std::string_view kXMLNamespace = "http://subsonic.org/restapi";
inline constexpr std::string_view kAPIVersion = "1.16.1";
inline constexpr std::string_view kServerType = "tamberlo";
inline constexpr std::string_view kRootElement = "subsonic-response";

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusFailed = "failed";

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeJSONP = "application/javascript; charset=utf-8";
inline constexpr std::string_view kContentTypeXML = "application/xml; charset=utf-8";

// Error codes of the Subsonic API.
inline constexpr int kErrGeneric = 0;
inline constexpr int kErrMissingParameter = 10;
inline constexpr int kErrWrongCredentials = 40;
inline constexpr int kErrCredentialFormUnavailable = 41;
// OpenSubsonic apiKeyAuthentication: an API key with other credentials, and
// a key that opens nothing.
inline constexpr int kErrConflictingCredentials = 43;
inline constexpr int kErrInvalidAPIKey = 44;
inline constexpr int kErrNotAuthorized = 50;
inline constexpr int kErrNotFound = 70;

// The failure message of an endpoint called without its "id".
inline constexpr std::string_view kMsgMissingID = "Missing required parameter: id";
// The start of the failure message about a parameter's value; the name
// follows.
inline constexpr std::string_view kMsgInvalidValue = "Invalid value of parameter: ";

// The longest JSONP callback accepted.
inline constexpr std::size_t kMaxCallbackLength = 128;

// The error record of a failure answer; element and key "error". (Named
// apart from tamberlo::Error, the error values of the code.)
struct ErrorRecord {
  int Code = 0;
  std::string Message;

  void describe(Node &node) const;
};

// The envelope: the root element's attributes (JSON: the top-level keys).
// Response records derive from it and add their one payload after it.
struct Envelope {
  std::string XMLNS;
  std::string Status;
  std::string Version;
  std::string Type;
  std::string ServerVersion;
  bool OpenSubsonic = false;
  std::optional<ErrorRecord> Error;

  void describe(Node &node) const;
};

// The fixed envelope values with the given status and no error.
Envelope NewEnvelope(std::string_view status);

// The answer to ping (and to scrobble): the envelope alone.
struct PingResponse : Envelope {};

// The body as the root element of a document.
template <Describable Body> Node document(const Body &body) {
  Node root{std::string(kRootElement)};
  body.describe(root);
  return root;
}

// Encodes a finished document as the request's "f" parameter asks.
http::Response writeDocument(const http::Request &req, const Node &doc);

// The complete answer for a response record or a bare Envelope.
template <Describable Body> http::Response Write(const http::Request &req, const Body &body) {
  return writeDocument(req, document(body));
}

// A failure answer: status "failed" and the error {code, message}.
http::Response WriteFail(const http::Request &req, int code, std::string_view message);

// The encoders behind Write.
http::Response writeJSON(const Node &doc);
// An empty callback gives plain JSON. A callback that is not a JavaScript
// identifier path (validCallback) gives the JSON failure answer
// 0 "Invalid callback" and is never echoed, so the answer cannot carry
// script text of the client's choosing.
http::Response writeJSONP(const Node &doc, std::string_view callback);
http::Response writeXML(const Node &doc);

// True for identifiers ([A-Za-z_$][A-Za-z0-9_$]*) joined by ".", at most
// kMaxCallbackLength characters.
bool validCallback(std::string_view callback);

} // namespace tamberlo::subsonic
