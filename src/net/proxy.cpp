/*
 * Decides which HTTP proxy a request goes through and turns proxy URLs and bypass lists into that
 * decision. Two paths lead to the same result type: one starts from environment variables, the
 * other from system proxy settings. Both normalise the target host, test it against a bypass list,
 * pick a setting by whether the target uses TLS, and hand the chosen text to one URL parser. An
 * empty optional means a direct connection, while an unusable setting comes back as an error
 * instead of being treated as direct. The two bypass lists follow different matching rules, so
 * their matchers are kept apart.
 */
#include "net/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "util/secret.hpp"

namespace kc::net {

namespace {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;

constexpr std::string_view kDefaultProxyPort = "1080";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_separator(char c, std::string_view separators) {
  return separators.find(c) != std::string_view::npos || std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The non-empty pieces of `list` between separators (and white space).
std::vector<std::string_view> split_list(std::string_view list, std::string_view separators) {
  // The pieces are views into `list`, so the caller's text must outlive them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The index runs one past the end so that the last piece is closed like the others. For "a, b"
  // the comma closes "a", the space finds an empty piece and adds nothing, and i == 4 closes "b".
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || is_separator(list[i], separators)) {
      if (i > start) pieces.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A host as the rules compare it: lower case, no brackets, no trailing dot.
std::string normal_host(std::string_view host) {
  std::string out = ascii_lower(strip_brackets(host));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload makes a host name an ordinary empty result instead of an exception.
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Whether the first `bits` bits of two addresses of one family agree.
bool same_prefix(const ip::address& a, const ip::address& b, unsigned bits) {
  auto compare = [bits](const auto& left, const auto& right) {
    const std::size_t total = left.size() * 8;
    // A prefix longer than the address is cut to its full length, so "/999" on an IPv4 address
    // demands all 32 bits. Zero bits match every address of the same family.
    const std::size_t count = std::min<std::size_t>(bits, total);
    for (std::size_t i = 0; i < count; ++i) {
      // Bits count from the most significant one of the first byte. With 10 bits, i = 8 and i = 9
      // test masks 0x80 and 0x40 of the second byte.
      const unsigned mask = 0x80u >> (i % 8);
      if ((left[i / 8] & mask) != (right[i / 8] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4() && b.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  if (a.is_v6() && b.is_v6()) return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
  // Addresses of different families never match, even for a prefix of zero bits.
  return false;
}

// One NO_PROXY entry against an address: equal, or inside "address/bits".
bool address_matches(std::string_view entry, const ip::address& host) {
  std::optional<unsigned> bits;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits are let through, so std::stoul below can neither throw nor overflow. A
    // malformed prefix makes the entry match nothing.
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      return false;
    }
    bits = static_cast<unsigned>(std::stoul(std::string(digits)));
    entry = entry.substr(0, slash);
  }
  // Brackets are stripped after the prefix has been cut off, so "[fd00::]/8" is read as well as
  // "fd00::/8".
  std::optional<ip::address> network = parse_address(strip_brackets(entry));
  if (!network) return false;
  if (!bits) return *network == host;
  return same_prefix(*network, host, *bits);
}

// One NO_PROXY entry against a host name: itself or a domain above it.
bool name_matches(std::string_view entry, const std::string& host) {
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  const std::string domain = normal_host(entry);
  // An entry made only of dots names no domain and matches nothing.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The character before the suffix must be a dot. For the domain "example.com", the host
  // "api.example.com" has one at index 15 - 11 - 1 = 3 and matches, while "notexample.com" has a
  // "t" at index 2 and does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// `text` against a pattern where "*" stands for any run of characters.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over at the end match nothing, but any other leftover pattern character means the
  // text was too short.
  return p == pattern.size();
}

std::string basic_credentials(std::string user_and_password) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. For "a:b" that is 4 + 1 = 5 bytes, cut back to the
  // returned length 4 below.
  std::string encoded(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(user_and_password.data()),
                                     static_cast<int>(user_and_password.size()));
  wipe_secret(user_and_password);
  encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
  std::string header = "Basic " + encoded;
  wipe_secret(encoded);
  return header;
}

}  // namespace

Result<ProxyServer> parse_proxy_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return ApiError::network("the proxy URL holds a character no URL has");
  }
  // `url` below only views the characters of this string, so it must stay unchanged until the last
  // read from `url`. It may hold a password, so each return after this point wipes it first.
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto parsed = urls::parse_uri(full);
  if (!parsed) {
    wipe_secret(full);
    return ApiError::network("the proxy URL cannot be read");
  }
  const urls::url_view& url = *parsed;
  if (url.scheme_id() != urls::scheme::http) {
    wipe_secret(full);
    return ApiError::network("only an http:// proxy is supported");
  }
  ProxyServer proxy;
  // Other host kinds leave the host empty and end in the error below. host_address() gives an IPv6
  // address without brackets, as ProxyServer expects.
  if (url.host_type() == urls::host_type::name || url.host_type() == urls::host_type::ipv4 ||
      url.host_type() == urls::host_type::ipv6) {
    proxy.host = url.host_address();
  }
  if (proxy.host.empty()) {
    wipe_secret(full);
    return ApiError::network("the proxy URL names no host");
  }
  Result<std::string> port = url.has_port() && !url.port().empty() ? port_number(url.port())
                                                                    : Result<std::string>(std::string(kDefaultProxyPort));
  if (!port) {
    wipe_secret(full);
    return ApiError::network("the proxy URL has an invalid port");
  }
  proxy.port = std::move(*port);
  if (url.has_userinfo()) {
    std::string user = url.user();
    std::string password = url.password();
    if (!user.empty() || !password.empty()) proxy.authorization = basic_credentials(user + ":" + password);
    wipe_secret(user);
    wipe_secret(password);
  }
  wipe_secret(full);
  return proxy;
}

ProxyEnvironment ProxyEnvironment::read(const Lookup& lookup) {
  auto first_set = [&lookup](const char* lower, const char* upper) -> std::string {
    for (const char* name : {lower, upper}) {
      std::optional<std::string> value = lookup(name);
      if (value && !value->empty()) return std::move(*value);
    }
    return {};
  };
  ProxyEnvironment environment;
  environment.https_proxy = first_set("https_proxy", "HTTPS_PROXY");
  environment.http_proxy = first_set("http_proxy", "HTTP_PROXY");
  environment.all_proxy = first_set("all_proxy", "ALL_PROXY");
  environment.no_proxy = first_set("no_proxy", "NO_PROXY");
  return environment;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host_in) {
  const std::string host = normal_host(host_in);
  const std::optional<ip::address> address = parse_address(host);
  for (std::string_view entry : split_list(no_proxy, ",")) {
    if (entry == "*") return true;
    if (address ? address_matches(entry, *address) : name_matches(entry, host)) return true;
  }
  return false;
}

namespace {

// The proxy variable that applies to one scheme, its URL read.
ProxyChoice environment_choice(const ProxyEnvironment& environment, bool tls) {
  const std::string& own = tls ? environment.https_proxy : environment.http_proxy;
  // The general variable is used only when the scheme's own is empty. An own value that cannot be
  // parsed is an error and does not fall back to it.
  const std::string& chosen = own.empty() ? environment.all_proxy : own;
  if (chosen.empty()) return std::optional<ProxyServer>{};
  Result<ProxyServer> proxy = parse_proxy_url(chosen);
  if (!proxy) return ApiError::network("the proxy named in the environment cannot be used: " + proxy.error().text());
  return std::optional<ProxyServer>(std::move(*proxy));
}

}  // namespace

ProxyChoice proxy_from_environment(const ProxyEnvironment& environment, const RequestUrl& target) {
  // The bypass list comes first, so a broken proxy URL does not fail a host that goes direct
  // anyway.
  if (bypasses_proxy(environment.no_proxy, target.host)) return std::optional<ProxyServer>{};
  return environment_choice(environment, target.tls);
}

FindProxy environment_proxy(ProxyEnvironment environment) {
  // Without a proxy every connection goes direct, at no cost per connection.
  if (!environment.names_a_proxy()) return {};
  // The proxy URLs are read once here, not for every request.
  return [secure = environment_choice(environment, true), plain = environment_choice(environment, false),
          no_proxy = std::move(environment.no_proxy)](const RequestUrl& target) -> ProxyChoice {
    // A proxy URL that could not be read was captured as an error, and each target of that scheme
    // that is not bypassed receives it.
    if (bypasses_proxy(no_proxy, target.host)) return std::optional<ProxyServer>{};
    return target.tls ? secure : plain;
  };
}

bool bypasses_system_proxy(std::string_view bypass, std::string_view host_in) {
  const std::string host = normal_host(host_in);
  for (std::string_view entry : split_list(bypass, ";,")) {
    if (ascii_lower(entry) == "<local>") {
      // An IPv6 address such as "::1" has no dot either, so it is excluded explicitly from the
      // local names.
      if (host.find('.') == std::string::npos && !parse_address(host)) return true;
      continue;
    }
    // An entry may carry a scheme ("http://*.example.com") and a port; the host decides.
    if (const std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
    std::string pattern = normal_host(entry);
    const std::size_t colon = pattern.rfind(':');
    if (colon != std::string::npos && pattern.find(':') == colon) pattern.resize(colon);  // "name:port", not IPv6
    if (!pattern.empty() && wildcard_matches(pattern, host)) return true;
  }
  return false;
}

ProxyChoice pick_system_proxy(std::string_view list, bool tls) {
  const std::string_view wanted = tls ? "https" : "http";
  std::optional<std::string_view> for_scheme;
  std::optional<std::string_view> for_every;
  for (std::string_view entry : split_list(list, ";")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // The first entry of each kind wins; later duplicates are ignored.
      if (!for_every) for_every = entry;
    } else if (ascii_lower(entry.substr(0, equals)) == wanted && !for_scheme) {
      for_scheme = entry.substr(equals + 1);
    }
  }
  // An entry for the scheme wins even when its value is empty: for a TLS target, "x:3;https="
  // means direct, not "x:3".
  const std::optional<std::string_view> chosen = for_scheme ? for_scheme : for_every;
  if (!chosen || chosen->empty()) return std::optional<ProxyServer>{};
  Result<ProxyServer> proxy = parse_proxy_url(*chosen);
  if (!proxy) return ApiError::network("the system's proxy setting cannot be used: " + proxy.error().text());
  return std::optional<ProxyServer>(std::move(*proxy));
}

ProxyChoice proxy_from_system_settings(const SystemProxySettings& settings, const RequestUrl& target) {
  if (settings.proxy.empty() || bypasses_system_proxy(settings.bypass, target.host)) {
    return std::optional<ProxyServer>{};
  }
  return pick_system_proxy(settings.proxy, target.tls);
}

}  // namespace kc::net
