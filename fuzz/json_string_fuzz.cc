// The JSON string writer. Properties: what appendJsonString adds after a prefix is one JSON string
// literal that a strict reader (which refuses invalid UTF-8) takes back as the input, each byte that is
// not part of valid UTF-8 read as U+FFFD; no control character, '<', '>', '&', U+2028 or U+2029 is
// left raw in it; the prefix stays as it was.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/text/json.h"
#include "platform/text/utf8.h"

namespace {

// The input as the reader should give it back.
std::string expected(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = fx::decodeUtf8(s.substr(i), cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fx::fuzz::asText(data, size);
  const std::string prefix = "{\"text\":";
  std::string out = prefix;
  fx::appendJsonString(out, in);
  fx::fuzz::require(out.compare(0, prefix.size(), prefix) == 0, "the prefix stays");
  const std::string_view lit = std::string_view(out).substr(prefix.size());
  fx::fuzz::require(lit.size() >= 2 && lit.front() == '"' && lit.back() == '"', "one quoted literal");
  for (unsigned char c : lit) {
    fx::fuzz::require(c >= 0x20 && c != '<' && c != '>' && c != '&', "no raw control character or <, >, &");
  }
  fx::fuzz::require(lit.find("\xE2\x80\xA8") == std::string_view::npos &&
                        lit.find("\xE2\x80\xA9") == std::string_view::npos,
                    "no raw U+2028 or U+2029");
  nlohmann::json back = nlohmann::json::parse(lit, nullptr, false);
  fx::fuzz::require(back.is_string(), "a strict reader takes it", lit);
  fx::fuzz::require(back.get<std::string>() == expected(in), "the reader gives the input back");
  return 0;
}
