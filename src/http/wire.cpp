/*
 * Converts a Beast message into the server's own Request, and splits a request target into a
 * decoded path and a still-encoded query.
 */
#include "http/wire.h"

namespace tamberlo::http::wire {

bool splitTarget(std::string_view target, std::string &path, std::string &rawQuery) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto afterScheme = target.find("//") + 2;
    auto slash = target.find('/', afterScheme);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty())
    return false;
  auto q = target.find('?');
  auto rawPath = target.substr(0, q);
  // Without a '?', rawQuery keeps whatever the caller passed in.
  if (q != std::string_view::npos)
    rawQuery = std::string(target.substr(q + 1));
  if (rawPath != "*" && (rawPath.empty() || rawPath.front() != '/'))
    return false;
  // Decoding after the split keeps an escaped '?' in the path.
  auto decoded = unescape(rawPath, false);
  if (!decoded)
    return false;
  path = std::move(*decoded);
  return true;
}

Request toRequest(Message &&msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Repeated fields are added one by one, in message order.
  for (auto const &field : msg)
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(msg.body());
  return req;
}

} // namespace tamberlo::http::wire
