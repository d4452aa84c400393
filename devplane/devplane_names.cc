// Small text helpers of the local control plane: decoding, safe file names, tokens, headers.
#include <algorithm>
#include <cctype>
#include <random>

#include "devplane/devplane_state.h"

namespace fx {

namespace {

// Returns -1 for a non-hex character, which percentDecode takes as a sign to leave the '%' as it
// stands.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so bytes above 0x7F are cast
           // first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Header names match in any letter case; when a name is repeated, the first one recorded wins.
std::optional<std::string> findHeader(const recordedRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (equalsNoCase(k, name)) return v;
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal: four numbers, each 0..255, the first 127.
  int parts = 0;
  std::size_t i = 0;
  // Running up to and including size() gives a trailing dot an empty last part, so "127.0.0.1." is
  // refused, as is an empty host.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    // At most three digits reach stoi, so it can neither throw nor overflow.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    int v = std::stoi(std::string(part));
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" or "%zz" is copied
    // unchanged. Decoding is a single pass, so "%2541" ends as "%41".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string safeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool bad = c == '/' || c == '\\' || u < 0x20 || u == 0x7f || c == ':';
    out.push_back(bad ? '_' : c);
  }
  // all_of is true for an empty string, so "" becomes "_", and ".." becomes "_..", which no longer
  // names a parent directory.
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) out = std::string("_") + out;
  if (out.size() > 200) out.resize(200);
  return out;
}

std::string randomHexToken() {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // 16 divides the generator's range evenly, so each digit is equally likely.
  for (int i = 0; i < 32; ++i) out.push_back(digits[rd() % 16]);
  return out;
}

// dump() escapes quotes and control characters, but throws if text is not valid UTF-8.
std::string jsonError(std::string_view text) { return nlohmann::json{{"error", std::string(text)}}.dump(); }

}  // namespace fx
