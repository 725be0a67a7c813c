// Internal to the HTTP package: how a message Beast has parsed becomes the
// Request the handlers see. Kept apart from the session loop so that the fuzz
// targets run exactly this code on hostile input.
#pragma once

#include "http/http.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <limits>

#include <string>
#include <string_view>

namespace tamberlo::http::wire {

using Message = boost::beast::http::request<boost::beast::http::string_body>;

// Beast's request parser, except that a header field too long for Beast's
// field storage (64 KiB for a name or a value) is the header-limit error.
// Beast's own parser throws std::length_error there, from inside the read
// operation's completion handler: the exception leaves io_context::run and
// ends the process, so one request with a 70 KB cookie would take the
// server down.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
public:
  // Longest name or value the field storage keeps (its offsets are 16-bit
  // and count two bytes of separator).
  static constexpr std::size_t kMaxFieldSize = std::numeric_limits<std::uint16_t>::max() - 2;

private:
  void on_field_impl(boost::beast::http::field name, std::string_view nameString,
                     std::string_view value, boost::system::error_code &ec) override {
    if (nameString.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

// Splits an origin-form or absolute-form target into the percent-decoded
// path and the raw query. False for a target the server answers with 400:
// empty, not starting with "/" (except "*"), or with a bad escape in the path.
bool splitTarget(std::string_view target, std::string &path, std::string &rawQuery);

// Method, target, header fields (in order, repeats kept) and body of msg,
// whose body is moved out. Path and query are left to splitTarget.
Request toRequest(Message &&msg);

} // namespace tamberlo::http::wire
