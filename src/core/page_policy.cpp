/*
 * Builds a Content-Security-Policy string for the pages. Scripts are allowed only by sha256 hash,
 * and media and socket URLs are reduced through policy_origin to lower-cased origins before being
 * appended.
 */
#include "core/page_policy.h"

#include <algorithm>
#include <cctype>

namespace vorlek {
namespace {

bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

bool ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

// The origins of `urls` that parse, each once, in their first order.
std::string origin_list(const std::vector<std::string>& urls) {
  std::vector<std::string> seen;
  std::string out;
  for (const auto& url : urls) {
    std::string origin = policy_origin(url);
    if (origin.empty() || std::find(seen.begin(), seen.end(), origin) != seen.end()) continue;
    out += " " + origin;
    seen.push_back(std::move(origin));
  }
  return out;
}

bool is_source_hash(const std::string& s) {
  // Needs the 8-character "'sha256-" prefix, at least one hash character and the closing quote,
  // which is why the body check runs from offset 8 to the last character.
  if (s.size() < 10 || s.rfind("'sha256-", 0) != 0 || s.back() != '\'') return false;
  return std::all_of(s.begin() + 8, s.end() - 1, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  });
}

}  // namespace

std::string policy_origin(std::string_view url) {
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t end = rest.find(']');
    if (end == std::string_view::npos) return {};
    host = rest.substr(0, end + 1);
    if (end + 1 < rest.size()) {
      if (rest[end + 1] != ':') return {};
      port = rest.substr(end + 2);
    }
    if (host.size() < 3 || !std::all_of(host.begin() + 1, host.end() - 1, ipv6_char)) return {};
  } else {
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return {};
  }
  if (rest.find(':') != std::string_view::npos && port.empty()) return {};
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  // At most five digits can reach this point, so stoi cannot overflow, and only 65536 through
  // 99999 are rejected here.
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return {};
  std::string out = scheme + "://" + std::string(host);
  // Scheme and host are lower-cased together; the port holds only digits, so it is appended
  // afterwards.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

std::string page_content_policy(const PagePolicySources& sources) {
  std::string scripts;
  // Entries that are not hash sources are dropped, and with none left the directive becomes
  // 'none'.
  for (const auto& s : sources.scripts) {
    if (is_source_hash(s)) scripts += " " + s;
  }
  const std::string media = origin_list(sources.media);
  const std::string sockets = origin_list(sources.sockets);
  // Styles stay inline-capable: the pages set a few style attributes (bar
  // widths, folder colours, key positions) and the overlay keeps its sheet
  // in the page. A style cannot run script.
  return "default-src 'none'; script-src" + (scripts.empty() ? std::string(" 'none'") : scripts) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:" + media + "; media-src https:" + media +
         "; connect-src" + (sockets.empty() ? std::string(" 'none'") : sockets) +
         "; base-uri 'none'; form-action 'none'";
}

}  // namespace vorlek
