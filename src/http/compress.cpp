#include "http/compress.h"

#include "http/http.h"

#include <optional>

namespace tamberlo::http {

bool acceptsEncoding(std::string_view header, std::string_view coding) {
  std::optional<bool> named, any;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = item.find(';');
    const auto name = trimOWS(item.substr(0, semi));
    bool positive = true;
    if (semi != std::string_view::npos) {
      auto param = trimOWS(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // "0", "0.", "0.0", "0.00" and "0.000" refuse; anything else takes.
        auto q = trimOWS(param.substr(2));
        positive = !(q.starts_with('0') && q.find_first_not_of("0.") == std::string_view::npos);
      }
    }
    if (equalsIgnoreCase(name, coding))
      named = positive;
    else if (name == "*")
      any = positive;
  }
  if (named)
    return *named;
  return any.value_or(equalsIgnoreCase(coding, "identity"));
}

} // namespace tamberlo::http
