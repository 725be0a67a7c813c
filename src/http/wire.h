// Internal to the HTTP package: how a message Beast has parsed becomes the
// Request the handlers see. Kept apart from the session loop so that the fuzz
// targets run exactly this code on hostile input.
#pragma once

#include "http/http.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace tamberlo::http::wire {

using Message = boost::beast::http::request<boost::beast::http::string_body>;

// Splits an origin-form or absolute-form target into the percent-decoded
// path and the raw query. False for a target the server answers with 400:
// empty, not starting with "/" (except "*"), or with a bad escape in the path.
bool splitTarget(std::string_view target, std::string &path, std::string &rawQuery);

// Method, target, header fields (in order, repeats kept) and body of msg,
// whose body is moved out. Path and query are left to splitTarget.
Request toRequest(Message &&msg);

} // namespace tamberlo::http::wire
