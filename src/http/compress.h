// Content codings: which ones a client's Accept-Encoding takes.
#pragma once

#include <string_view>

namespace tamberlo::http {

// Whether an Accept-Encoding header value takes the content coding: named
// (or matched by "*") with a quality above zero; letter case does not
// count. "identity" is taken unless refused, by name or by "*;q=0" without
// it named (RFC 9110, 12.5.3), so an empty value takes only identity.
bool acceptsEncoding(std::string_view header, std::string_view coding);

} // namespace tamberlo::http
