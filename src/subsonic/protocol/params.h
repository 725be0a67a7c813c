// Small pure helpers shared by the Subsonic handlers: identifiers, integer
// and text parameters, timestamps and audio content types.
#pragma once

#include "common/time.h"
#include "common/uuid.h"
#include "http/http.h"
#include "media/media.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamberlo::subsonic {

// The identifier as clients see it: 36 lower-case hexadecimal characters,
// 8-4-4-4-12; empty text for an absent identifier.
std::string uuidToID(const std::optional<Uuid> &id);

// A request identifier: 36 characters (the four separator positions are not
// looked at) or 32 bare hexadecimal digits, either letter case.
std::optional<Uuid> parseUUID(std::string_view text);

// The decimal integer (optional sign, surrounding white space ignored), or
// fallback when text is empty, malformed or out of the 64-bit range.
std::int64_t atoiDefault(std::string_view text, std::int64_t fallback);

// v limited to [lo, hi].
std::int64_t clampInt(std::int64_t v, std::int64_t lo, std::int64_t hi);

// An optional integer parameter: absent, empty or not a number (atoiDefault)
// gives nothing; out-of-range values are brought into the 32-bit range.
std::optional<std::int32_t> optionalInt32(const http::Params &p, std::string_view key);

// A count, size or offset parameter within [lo, hi]: its first value as a
// decimal integer (optional sign, white space around it ignored), a
// magnitude beyond the 64-bit range read as the bound of its sign, then
// brought into [lo, hi]; fallback (brought in too) when the value is
// absent, empty or not a decimal integer ("1x", "1e3"). Nothing wraps: an
// offset too large for any list is past the end of every list.
std::int64_t boundedInt(const http::Params &p, std::string_view key, std::int64_t fallback,
                        std::int64_t lo, std::int64_t hi);

// The name of the first parameter, in order, whose value is not text the
// catalogue can hold and match (valid UTF-8 without NUL, text::storable),
// leaving out the names in skip; nothing when every value is text. A pair
// whose own name is not text names no parameter and is passed over.
std::optional<std::string_view> firstInvalidText(const http::Params &p,
                                                 std::span<const std::string_view> skip);

// RFC 3339 in UTC with whole seconds ("2024-03-09T17:05:00Z"); empty text
// for an absent timestamp.
std::string timestamptzToRFC3339(const std::optional<Timestamp> &ts);

using media::contentTypeForFormat;

} // namespace tamberlo::subsonic
