#include "subsonic/protocol/envelope.h"

#include "subsonic/protocol/params.h"

#include <vector>

namespace tamberlo::subsonic {
namespace {

// The address of this object is the request key of the stored parameters;
// no other package can name it.
enum class ctxKey : int { params = 1 };
constexpr ctxKey paramsKey = ctxKey::params;

http::Response answer(std::string_view contentType, std::string body) {
  http::Response resp;
  resp.status = 200;
  resp.headers.set("Content-Type", std::string(contentType));
  resp.body = std::move(body);
  return resp;
}

Envelope failure(int code, std::string_view message) {
  auto env = NewEnvelope(kStatusFailed);
  env.Error = ErrorRecord{code, std::string(message)};
  return env;
}

http::Params parseParams(const http::Request &req) {
  auto out = req.query();
  if (formBody(req)) {
    const auto form = http::parseQuery(req.body);
    for (const auto &[key, value] : form.all())
      out.add(key, value);
  }
  return out;
}

bool identifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}
bool identifierPart(char c) {
  return identifierStart(c) || (c >= '0' && c <= '9');
}

} // namespace

void ErrorRecord::describe(Node &node) const {
  node.integer("code", Code).string("message", Message);
}

void Envelope::describe(Node &node) const {
  node.xmlNamespace(XMLNS)
      .string("status", Status)
      .string("version", Version)
      .string("type", Type)
      .string("serverVersion", ServerVersion)
      .boolean("openSubsonic", OpenSubsonic);
  if (Error)
    node.record("error", *Error);
}

Envelope NewEnvelope(std::string_view status) {
  Envelope env;
  env.XMLNS = kXMLNamespace;
  env.Status = status;
  env.Version = kAPIVersion;
  env.Type = kServerType;
  env.ServerVersion = subsonic::ServerVersion;
  env.OpenSubsonic = true;
  return env;
}

bool validCallback(std::string_view callback) {
  if (callback.empty() || callback.size() > kMaxCallbackLength)
    return false;
  bool segmentStart = true;
  for (char c : callback) {
    if (segmentStart) {
      if (!identifierStart(c))
        return false;
      segmentStart = false;
    } else if (c == '.') {
      segmentStart = true;
    } else if (!identifierPart(c)) {
      return false;
    }
  }
  return !segmentStart; // no trailing "."
}

http::Response writeJSON(const Node &doc) {
  return answer(kContentTypeJSON, encodeJSON(doc));
}

http::Response writeJSONP(const Node &doc, std::string_view callback) {
  if (callback.empty())
    return writeJSON(doc);
  if (!validCallback(callback)) {
    http::Response refused = writeJSON(document(failure(kErrGeneric, "Invalid callback")));
    refused.failureCode = kErrGeneric;
    return refused;
  }
  std::string body(callback);
  body += '(';
  body += encodeJSON(doc);
  body += ')';
  return answer(kContentTypeJSONP, std::move(body));
}

http::Response writeXML(const Node &doc) {
  return answer(kContentTypeXML, encodeXML(doc));
}

bool formBody(const http::Request &req) {
  if (req.body.size() > kMaxFormBody)
    return false;
  auto type = req.headers.get("Content-Type").value_or("");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
    type.remove_prefix(1);
  return http::equalsIgnoreCase(type, "application/x-www-form-urlencoded");
}

std::shared_ptr<const http::Params> params(const http::Request &req) {
  if (const auto *stored = req.value<std::shared_ptr<const http::Params>>(&paramsKey))
    return *stored;
  return std::make_shared<const http::Params>(parseParams(req));
}

void storeParams(http::Request &req) {
  if (req.value<std::shared_ptr<const http::Params>>(&paramsKey))
    return;
  req.setValue<std::shared_ptr<const http::Params>>(
      &paramsKey, std::make_shared<const http::Params>(parseParams(req)));
}

http::Middleware TextParameters(std::span<const std::string_view> credentials) {
  return [skip = std::vector<std::string_view>(credentials.begin(), credentials.end())](
             http::Handler next) {
    return http::Handler([skip, next = std::move(next)](http::Request &req) {
      storeParams(req);
      const auto p = params(req); // owns the text the name below looks at
      if (const auto bad = firstInvalidText(*p, skip))
        return WriteFail(req, kErrMissingParameter,
                         std::string(kMsgInvalidValue) + std::string(*bad));
      return next(req);
    });
  };
}

http::Response writeDocument(const http::Request &req, const Node &doc) {
  const auto query = params(req);
  const auto format = query->get("f");
  if (http::equalsIgnoreCase(format, "xml"))
    return writeXML(doc);
  if (http::equalsIgnoreCase(format, "jsonp"))
    return writeJSONP(doc, query->get("callback"));
  return writeJSON(doc);
}

http::Response WriteFail(const http::Request &req, int code, std::string_view message) {
  http::Response res = Write(req, failure(code, message));
  res.failureCode = code;
  return res;
}

} // namespace tamberlo::subsonic
