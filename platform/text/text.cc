// Text helpers: the quoted form, the message formatter and small byte-wise string tools.
#include "platform/text/text.h"

#include <cstdint>

#include "platform/text/utf8.h"

namespace fx {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at the start of s. Returns its length and sets r; an invalid sequence
// (bad lead byte, truncated, overlong, surrogate, above U+10FFFF) gives length 1 and r = -1.
size_t decodeRune(std::string_view s, int32_t& r) {
  char32_t cp = 0;
  const size_t n = decodeUtf8(s, cp);
  // Length 0 from the decoder marks an invalid sequence. Reporting length 1 instead lets the
  // caller step over just the bad byte and try again at the next one, so a loop over the text
  // makes progress.
  if (n == 0) {
    r = -1;
    return 1;
  }
  r = static_cast<int32_t>(cp);
  return n;
}

// Both ends are inclusive.
struct runeRange {
  int32_t lo, hi;
};

// Runes that are not printed as they are: C1 controls, format characters, separators other than the
// ASCII blank, private use, non-characters and the unassigned planes.
constexpr runeRange kNonPrintable[] = {
    {0x0080, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrintable(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  // The mask drops bit 0 and the plane bits, so one test covers both values: 0x1FFFE and 0x1FFFF
  // both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF in every plane
  for (const auto& g : kNonPrintable)
    if (r >= g.lo && r <= g.hi) return false;
  return true;
}

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  // Writes the highest hex digit first: v = 0x1F with two digits uses shifts 4 and 0 and gives
  // "1f". Bits above the given number of digits are dropped, so callers pick a width that holds v.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

const char* kindName(const fmtArg& a) {
  switch (a.k) {
    case fmtArg::kind::text:
      return "string";
    case fmtArg::kind::integer:
      return "int";
    case fmtArg::kind::unsignedInteger:
      return "uint";
    case fmtArg::kind::dur:
      return "duration";
    case fmtArg::kind::err:
      return "error";
  }
  return "?";
}

// The default text of an argument (%v).
std::string plainText(const fmtArg& a) {
  switch (a.k) {
    case fmtArg::kind::text:
    case fmtArg::kind::err:
      // Errors carry their text in the same member as strings, so both kinds share this case.
      return std::string(a.s);
    case fmtArg::kind::integer:
      return std::to_string(a.i);
    case fmtArg::kind::unsignedInteger:
      return std::to_string(a.u);
    case fmtArg::kind::dur:
      return formatDuration(a.d);
  }
  return {};
}

// A verb that does not fit its argument: "%!d(string=abc)".
std::string badVerb(char verb, const fmtArg& a) {
  return std::string("%!") + verb + "(" + kindName(a) + "=" + plainText(a) + ")";
}

bool isUnreserved(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_' || b == '~';
}

// Unreserved bytes stay, a blank becomes "+" when blankAsPlus, every other byte becomes "%XX".
std::string percentEscape(std::string_view s, bool blankAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // char may be signed; without the cast a byte from 0x80 up could be negative, and b >> 4 would
    // index outside the digit table.
    const auto b = static_cast<unsigned char>(c);
    if (isUnreserved(b)) {
      out += c;
    } else if (b == ' ' && blankAsPlus) {
      out += '+';
    } else {
      // Escaping works on bytes, not runes: "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xF];
    }
  }
  return out;
}

// A fixed ASCII set, so trimming does not depend on the locale and leaves UTF-8 bytes alone.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Walks the text one rune at a time: printable runes are copied, the others escaped. The letter a,
// a line feed and the stray byte FF give "a\n\xff", quotes included.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    int32_t r;
    const size_t n = decodeRune(s, r);
    if (r < 0) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (isPrintable(r)) {
      // Copies the n source bytes as they stand, so the rune needs no encoding again.
      out.append(s.data(), n);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            appendHexEscape(out, 'x', uint32_t(r), 2);
          else if (r < 0x10000)
            appendHexEscape(out, 'u', uint32_t(r), 4);
          else
            appendHexEscape(out, 'U', uint32_t(r), 8);
      }
    }
    // n is at least 1 even for invalid input, which guarantees that the loop ends.
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

// Fills the verbs from args in order. Mistakes show up as markers in the result instead of
// failing, and arguments left over at the end add nothing.
std::string format(std::string_view fmt, std::initializer_list<fmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A "%" as the last character has no verb after it; leaving here also keeps the read of the
    // next character in bounds.
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is exactly one character, without flags or widths: "%5d" with the integer 7 takes "5"
    // as the verb and gives "%!5(int=7)d".
    const char verb = fmt[++i];
    // "%%" is handled before an argument is fetched, so it uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const fmtArg& a = *next++;
    switch (verb) {
      case 's':
      case 'v':
        out += plainText(a);
        break;
      case 'w':
        // %w accepts errors alone, yet adds just their text; the returned string keeps no link to
        // the error itself.
        if (a.k == fmtArg::kind::err)
          out += plainText(a);
        else
          out += badVerb(verb, a);
        break;
      // A duration prints here as its raw tick count, whereas %s and %v go through formatDuration.
      case 'd':
        if (a.k == fmtArg::kind::integer)
          out += std::to_string(a.i);
        else if (a.k == fmtArg::kind::unsignedInteger)
          out += std::to_string(a.u);
        else if (a.k == fmtArg::kind::dur)
          out += std::to_string(a.d.count());
        else
          out += badVerb(verb, a);
        break;
      case 'q':
        // Numbers are refused; durations and errors are quoted in their plain text form.
        if (a.k == fmtArg::kind::integer || a.k == fmtArg::kind::unsignedInteger)
          out += badVerb(verb, a);
        else
          out += quote(plainText(a));
        break;
      default:
        out += badVerb(verb, a);
        break;
    }
  }
  return out;
}

// The result is a view into the caller's buffer and must not outlive it. Text made only of white
// space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Gives one piece more than there are separators: "a,,b" at ',' gives "a", "" and "b", and an
// empty s gives one empty piece. The pieces are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Equal lengths are needed before the loop, which indexes b by a's size. Bytes outside A-Z and
  // a-z, UTF-8 included, must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, the exact output size: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits, read back as four 6-bit indexes: "Man" is 0x4D616E, indexes
    // 19, 22, 5 and 46, so "TWFu". The unsigned casts keep a high byte from spreading its sign bit
    // over its neighbours.
    const uint32_t v = uint32_t(static_cast<unsigned char>(data[i])) << 16 |
                       uint32_t(static_cast<unsigned char>(data[i + 1])) << 8 |
                       uint32_t(static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain; the absent ones count as zero bits and "=" fills the group: "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    uint32_t v = uint32_t(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= uint32_t(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// For query strings, where "+" stands for a blank: "a b/c" gives "a+b%2Fc".
std::string queryEscape(std::string_view s) { return percentEscape(s, true); }

// In a path "+" is a literal plus, so a blank becomes "%20". "/" is escaped too, which keeps the
// text a single segment.
std::string pathSegmentEscape(std::string_view s) { return percentEscape(s, false); }

std::vector<std::string> prefixedLines(std::string_view prefix, std::string_view output) {
  std::vector<std::string> out;
  // Trimming the whole output first removes the final line end, and also the first line's
  // indentation; inner lines keep theirs. With prefix "> ", "a\n\nb\n" gives "> a" and "> b". A
  // line of blanks between others is not empty and stays.
  for (std::string_view piece : split(trimSpace(output), '\n')) {
    if (piece.empty()) continue;
    std::string text(prefix);
    text.append(piece);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace fx
