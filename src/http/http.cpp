#include "http/http.h"
#include "common/hex.h"

#include <algorithm>
#include <unistd.h>

namespace tamberlo::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto &[k, v] : fields_)
    if (equalsIgnoreCase(k, name))
      return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto &[k, v] : fields_)
    if (equalsIgnoreCase(k, name))
      out.emplace_back(v);
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto &f) { return equalsIgnoreCase(f.first, name); });
}

std::optional<std::string_view> Params::first(std::string_view key) const {
  for (const auto &[k, v] : pairs_)
    if (k == key)
      return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Params::values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto &[k, v] : pairs_)
    if (k == key)
      out.emplace_back(v);
  return out;
}

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size())
        return std::nullopt;
      int hi = hex::digitValue(text[i + 1]);
      int lo = hex::digitValue(text[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Params parseQuery(std::string_view raw) {
  Params params;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos)
      continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value)
      continue;
    params.add(std::move(*key), std::move(*value));
  }
  return params;
}

namespace {
bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f)
    return false;
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return separators.find(static_cast<char>(c)) == std::string_view::npos;
}
bool isCookieValueChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}
} // namespace

std::vector<Cookie> parseCookies(const Headers &headers) {
  std::vector<Cookie> cookies;
  for (auto line : headers.values("Cookie")) {
    line = trimOWS(line);
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty())
        continue;
      auto eq = part.find('=');
      if (eq == std::string_view::npos)
        continue;
      std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return isTokenChar(static_cast<unsigned char>(c));
          }))
        continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool ok = std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return isCookieValueChar(u) && u != ' ' && u != ',';
      });
      if (!ok)
        continue;
      cookies.push_back({std::string(name), std::string(value)});
    }
  }
  return cookies;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto &c : parseCookies(headers))
    if (c.name == name)
      return c.value;
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto &[k, v] : params)
    if (k == name)
      return v;
  return {};
}

File::~File() {
  if (fd_ >= 0)
    ::close(fd_);
}

Response Response::text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::streamed(std::string contentType, std::shared_ptr<Producer> producer,
                            std::string first, std::optional<std::int64_t> length) {
  Response r;
  r.headers.set("Content-Type", std::move(contentType));
  r.stream = std::make_shared<Stream>();
  r.stream->producer = std::move(producer);
  r.stream->first = std::move(first);
  r.stream->length = length;
  return r;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

void addVary(Headers &headers, std::string_view field) {
  std::string joined;
  for (auto value : headers.values("Vary")) {
    for (auto rest = value; !rest.empty();) {
      const auto comma = rest.find(',');
      const auto token = trimOWS(rest.substr(0, comma));
      if (token == "*" || equalsIgnoreCase(token, field))
        return;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (const auto trimmed = trimOWS(value); !trimmed.empty()) {
      joined += trimmed;
      joined += ", ";
    }
  }
  joined += field;
  headers.set("Vary", std::move(joined));
}

Response plainError(int status, std::string_view message) {
  Response r = Response::text(status, std::string(message) + "\n");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

} // namespace tamberlo::http
