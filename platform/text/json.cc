#include "platform/text/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define FX_JSON_SSE2 1
#include <emmintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#endif

#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace fx {

// ---- writing ----

namespace {

// 0: copied as is; 1: needs an escape; 2: starts a multi-byte sequence (or is not valid UTF-8).
constexpr std::array<unsigned char, 256> makeByteClass() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<unsigned char, 256> byteClass = makeByteClass();

constexpr char hexDigits[] = "0123456789abcdef";

// Writes the escape of c (a byte of class 1) at dst and returns the end; at most 6 bytes.
inline char* putEscape(char* dst, unsigned char c) {
  dst[0] = '\\';
  switch (c) {
    case '"':
      dst[1] = '"';
      return dst + 2;
    case '\\':
      dst[1] = '\\';
      return dst + 2;
    case '\n':
      dst[1] = 'n';
      return dst + 2;
    case '\r':
      dst[1] = 'r';
      return dst + 2;
    case '\t':
      dst[1] = 't';
      return dst + 2;
    default:
      dst[1] = 'u';
      dst[2] = '0';
      dst[3] = '0';
      dst[4] = hexDigits[c >> 4];
      dst[5] = hexDigits[c & 0xF];
      return dst + 6;
  }
}

// Writes "\\u" and the four hexadecimal digits hex4 at dst.
inline char* putUnicodeEscape(char* dst, const char* hex4) {
  dst[0] = '\\';
  dst[1] = 'u';
  std::memcpy(dst + 2, hex4, 4);
  return dst + 6;
}

#ifdef FX_JSON_SSE2
// Copies the 16 bytes at src to dst and returns a mask with bit k set when byte k needs more than
// a copy: a control character, '"', '\\', '<', '>', '&', or a byte of 0x80 and above.
inline unsigned copyBlock(char* dst, const char* src) {
  const __m128i below = _mm_set1_epi8(0x20);  // signed: catches 0x00..0x1f and 0x80..0xff
  const __m128i bit2 = _mm_set1_epi8(0x04);   // '"' | 4 == '&' | 4 == 0x26
  const __m128i quoteAmp = _mm_set1_epi8(0x26);
  const __m128i bit1 = _mm_set1_epi8(0x02);  // '<' | 2 == '>' | 2 == 0x3e
  const __m128i angle = _mm_set1_epi8(0x3e);
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  __m128i hit = _mm_cmplt_epi8(v, below);
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, bit2), quoteAmp));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, bit1), angle));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline unsigned lowestBit(unsigned bits) {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long first;
  _BitScanForward(&first, bits);
  return static_cast<unsigned>(first);
#else
  return static_cast<unsigned>(__builtin_ctz(bits));
#endif
}
#endif

}  // namespace

// Writes straight into the string's storage: plain bytes go 16 at a time (a block is stored whole,
// and the write position then moves only past its plain prefix), so that text with a line feed every
// few dozen bytes costs no call per line. The storage grows when escapes use up the room.
void appendJsonString(std::string& out, std::string_view s) {
  constexpr size_t slack = 32;  // room for one block and the escape after its plain prefix
  const char* src = s.data();
  const size_t n = s.size();
  size_t at = out.size();
  out.resize(at + n + n / 16 + 2 + slack);
  char* dst = out.data() + at;
  char* end = out.data() + out.size();
  *dst++ = '"';
  size_t i = 0;
  while (i < n) {
    if (static_cast<size_t>(end - dst) < slack) {
      at = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2 + slack);
      dst = out.data() + at;
      end = out.data() + out.size();
    }
#ifdef FX_JSON_SSE2
    if (i + 16 <= n) {
      // Plain blocks, as many as the room allows (each starts with at least `slack` bytes left),
      // in a loop of their own until the first byte that needs more than a copy.
      size_t blocks = std::min((n - i) / 16, (static_cast<size_t>(end - dst) - slack) / 16 + 1);
      unsigned bits = 0;
      while (blocks > 0) {
        bits = copyBlock(dst, src + i);
        if (bits != 0) break;
        dst += 16;
        i += 16;
        blocks--;
      }
      if (bits == 0) continue;
      const unsigned k = lowestBit(bits);
      dst += k;
      i += k;
    } else
#endif
        if (byteClass[static_cast<unsigned char>(src[i])] == 0) {
      *dst++ = src[i++];
      continue;
    }
    // src[i] needs more than a copy.
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (byteClass[c] == 1) {
      dst = putEscape(dst, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decodeUtf8(s.substr(i), cp);
    if (len == 0) {
      dst = putUnicodeEscape(dst, "fffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      dst = putUnicodeEscape(dst, cp == 0x2028 ? "2028" : "2029");
      i += len;
    } else {
      std::memcpy(dst, src + i, len);  // valid UTF-8 stays as it is
      dst += len;
      i += len;
    }
  }
  *dst++ = '"';  // the slack always leaves room for it
  out.resize(static_cast<size_t>(dst - out.data()));
}

namespace {

// Writes the separator before a value (or key) and marks the level as no longer empty.
void beginItem(jsonWriter& w) {
  if (!w.first) w.out += ',';
  w.first = false;
}

// Opens an object or an array: its first item takes no separator.
void openLevel(jsonWriter& w, char open) {
  beginItem(w);
  w.out += open;
  w.firstStack.push_back(w.first);
  w.first = true;
}

// Closes the innermost object or array; the level around it goes on where it was.
void closeLevel(jsonWriter& w, char close) {
  w.out += close;
  if (!w.firstStack.empty()) {
    w.first = w.firstStack.back();
    w.firstStack.pop_back();
  } else {
    w.first = false;
  }
}

}  // namespace

void jsonBeginObject(jsonWriter& w) { openLevel(w, '{'); }
void jsonEndObject(jsonWriter& w) { closeLevel(w, '}'); }
void jsonBeginArray(jsonWriter& w) { openLevel(w, '['); }
void jsonEndArray(jsonWriter& w) { closeLevel(w, ']'); }

void jsonKey(jsonWriter& w, std::string_view key) {
  beginItem(w);
  appendJsonString(w.out, key);
  w.out += ':';
  w.first = true;  // the value that follows takes no separator
}

void jsonString(jsonWriter& w, std::string_view s) {
  beginItem(w);
  appendJsonString(w.out, s);
}

void jsonInt(jsonWriter& w, long long v) {
  beginItem(w);
  w.out += std::to_string(v);
}

void jsonBool(jsonWriter& w, bool v) {
  beginItem(w);
  w.out += v ? "true" : "false";
}

void jsonNull(jsonWriter& w) {
  beginItem(w);
  w.out += "null";
}

// ---- reading ----

namespace {

// Builds the document while counting the nesting, so that deep input is refused before it costs
// memory; the parser itself keeps its state on the heap, not on the call stack. A member whose key
// occurred before in the same object replaces the earlier one and moves to the end, so that the
// document order of the members that are kept is the order in which they take effect.
struct documentBuilder {
  using number_integer_t = jsonDoc::number_integer_t;
  using number_unsigned_t = jsonDoc::number_unsigned_t;
  using number_float_t = jsonDoc::number_float_t;
  using string_t = jsonDoc::string_t;
  using binary_t = jsonDoc::binary_t;

  jsonDoc& root;
  size_t maxDepth;
  size_t maxValues;
  size_t valuesLeft;
  std::vector<jsonDoc*> open;  // the containers being filled, innermost last
  std::string pendingKey;      // the key of the next member of the innermost object
  std::string failure;

  documentBuilder(jsonDoc& out, size_t maxDepth_, size_t maxValues_)
      : root(out), maxDepth(maxDepth_), maxValues(maxValues_), valuesLeft(maxValues_) {}

  jsonDoc* put(jsonDoc&& v) {
    if (valuesLeft == 0) {
      failure = "more than " + std::to_string(maxValues) + " values";
      return nullptr;
    }
    valuesLeft--;
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    jsonDoc& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // Members go in as they come, without a search for the key (which would make a large object
    // cost quadratic time); a repeated key is settled once the object ends.
    auto& members = top.get_ref<jsonDoc::object_t&>();
    members.emplace_back(std::move(pendingKey), std::move(v));
    return &members.back().second;
  }

  // Keeps, for each key that occurs more than once, only its last member, in that member's place.
  static void keepLastOfEachKey(jsonDoc& object) {
    auto& members = object.get_ref<jsonDoc::object_t&>();
    if (members.size() < 2) return;
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(members.size());
    bool repeated = false;
    for (size_t i = 0; i < members.size(); i++) {
      auto [at, fresh] = last.try_emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      if (!fresh) {
        at->second = i;
        repeated = true;
      }
    }
    if (!repeated) return;
    jsonDoc::object_t kept;
    kept.reserve(last.size());
    for (size_t i = 0; i < members.size(); i++) {
      auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(i));
      if (last.find(m.first)->second == i) kept.emplace_back(m.first, std::move(m.second));
    }
    members = std::move(kept);
  }

  bool null() { return put(jsonDoc(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(jsonDoc(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(jsonDoc(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(jsonDoc(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(jsonDoc(v)) != nullptr; }
  bool string(string_t& v) { return put(jsonDoc(std::move(v))) != nullptr; }
  bool binary(binary_t&) {
    failure = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return enter(jsonDoc::object()); }
  bool key(string_t& k) {
    pendingKey = std::move(k);
    return true;
  }
  bool end_object() {
    keepLastOfEachKey(*open.back());
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return enter(jsonDoc::array()); }
  bool end_array() {
    open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      const auto end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    failure = what;
    return false;
  }

  bool enter(jsonDoc&& container) {
    if (open.size() >= maxDepth) {
      failure = "exceeded max depth of " + std::to_string(maxDepth);
      return false;
    }
    jsonDoc* placed = put(std::move(container));
    if (placed == nullptr) return false;
    open.push_back(placed);
    return true;
  }
};

bool onlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

constexpr std::string_view jsonHead = "json: ";
constexpr std::string_view fieldHead = "field ";

// v.type_name() is "null", "object", "array", "string", "boolean" or "number" (for every kind of number).
error cannotDecode(const jsonDoc& v, std::string_view target) {
  return makeError(errorKind::invalid,
                   "json: cannot decode " + std::string(v.type_name()) + " into " + std::string(target));
}

}  // namespace

error parseJsonPrefix(std::string_view text, jsonDoc& out, size_t maxDepth, size_t maxValues) {
  if (onlyWhiteSpace(text)) return makeError(errorKind::invalid, "json: unexpected end of JSON input");
  jsonDoc doc;
  documentBuilder builder(doc, maxDepth, maxValues);
  bool ok = false;
  try {
    ok = jsonDoc::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  } catch (const std::exception& ex) {
    return makeError(errorKind::invalid, std::string("json: ") + ex.what());
  }
  if (!ok) {
    return makeError(errorKind::invalid,
                     "json: " + (builder.failure.empty() ? std::string("invalid JSON") : builder.failure));
  }
  out = std::move(doc);
  return noError();
}

error decodeString(const jsonDoc& v, std::string& out) {
  if (!v.is_string()) return cannotDecode(v, "string");
  out = v.get_ref<const std::string&>();
  return noError();
}

error decodeInt64(const jsonDoc& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return noError();
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return makeError(errorKind::invalid, "json: number " + v.dump() + " overflows int64");
    }
    out = static_cast<int64_t>(u);
    return noError();
  }
  if (v.is_number_float()) {
    // Fractions, exponents and integers beyond 64 bits all arrive as floating-point numbers.
    return makeError(errorKind::invalid, "json: cannot decode number " + v.dump() + " into int64");
  }
  return cannotDecode(v, "int64");
}

error decodeBool(const jsonDoc& v, bool& out) {
  if (!v.is_boolean()) return cannotDecode(v, "bool");
  out = v.get<bool>();
  return noError();
}

error decodeStringList(const jsonDoc& v, std::vector<std::string>& out) {
  if (!v.is_array()) return cannotDecode(v, "a list of strings");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get_ref<const std::string&>());
    } else {
      return cannotDecode(e, "string");
    }
  }
  out = std::move(items);
  return noError();
}

error decodeStringMap(const jsonDoc& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return cannotDecode(v, "an object of strings");
  std::map<std::string, std::string> items;
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) {
      items[key] = "";  // a null value is an empty text
    } else if (value.is_string()) {
      items[key] = value.get_ref<const std::string&>();
    } else {
      return cannotDecode(value, "string");
    }
  }
  out = std::move(items);
  return noError();
}

error decodeObject(const jsonDoc& v, const std::vector<jsonField>& fields) {
  if (v.is_null()) return noError();
  if (!v.is_object()) return cannotDecode(v, "an object");
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    const jsonField* target = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const auto& f : fields) {
        if (equalFoldAscii(f.key, key)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr || !target->decode) continue;
    if (auto err = target->decode(value)) {
      // "json: field deployTarget.port: cannot decode string into int64". The reader's own errors are
      // those of kind invalid, each starting with "json: "; a field's failure of another kind (a
      // decoder's own) keeps its whole text and its kind.
      const std::string name(target->key);
      if (err.kind != errorKind::invalid) return makeError(err.kind, "json: field " + name + ": " + err.text);
      assert(std::string_view(err.text).starts_with(jsonHead));
      std::string_view rest = std::string_view(err.text).substr(jsonHead.size());
      if (rest.starts_with(fieldHead)) {
        return makeError(errorKind::invalid, "json: field " + name + "." + std::string(rest.substr(fieldHead.size())));
      }
      return makeError(errorKind::invalid, "json: field " + name + ": " + std::string(rest));
    }
  }
  return noError();
}

}  // namespace fx
