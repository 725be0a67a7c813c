// The native API's login body decoder on arbitrary bytes.
//
// Besides memory errors and deep nesting, it is compared with nlohmann's
// strict parser: any body that parser reads as one JSON object must be
// accepted, and must give the same two fields, as long as the object's keys
// are plain ASCII and only "username" and "password" themselves fold to
// those names (case folding and invalid text are this decoder's own rules).
#include "api/handlers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto &c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return out;
}

// The value the decoder must give a field, or nullopt when it must fail.
std::optional<std::string> expectedField(const nlohmann::ordered_json &obj, const char *name) {
  std::string value;
  for (const auto &[key, v] : obj.items())
    if (key == name) { // at most once: repeated keys are not compared
      if (v.is_string())
        value = v.get<std::string>();
      else if (!v.is_null())
        return std::nullopt;
    }
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  const auto decoded = tamberlo::api::decodeLoginRequest(body);

  // Repeated keys are left out of the comparison: nlohmann keeps only the
  // last value, while the decoder also fails on an earlier non-text one.
  std::vector<std::string> keys;
  bool repeated = false;
  auto reference = nlohmann::ordered_json::parse(
      body,
      [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json &parsed) {
        if (depth == 1 && event == nlohmann::ordered_json::parse_event_t::key) {
          auto key = parsed.get<std::string>();
          repeated = repeated || std::find(keys.begin(), keys.end(), key) != keys.end();
          keys.push_back(std::move(key));
        }
        return true;
      },
      false);
  if (reference.is_discarded() || !reference.is_object() || repeated)
    return 0;
  for (const auto &key : keys) {
    for (unsigned char c : key)
      if (c >= 0x80)
        return 0;
    const std::string folded = upper(key);
    if ((folded == "USERNAME" && key != "username") || (folded == "PASSWORD" && key != "password"))
      return 0;
  }

  const auto username = expectedField(reference, "username");
  const auto password = expectedField(reference, "password");
  if (!username || !password) {
    check(!decoded);
    return 0;
  }
  check(decoded.has_value());
  check(decoded->Username == *username);
  check(decoded->Password == *password);
  return 0;
}
