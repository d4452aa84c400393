#include "workspace/secret_gate.h"

#include <bit>
#include <cstring>

#include "platform/files/scan_read.h"
#include "platform/files/walk.h"
#include "platform/text/paths.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define FX_SCAN_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define FX_SCAN_AVX2 1
#endif

namespace fx {
namespace {

std::vector<secretRule> buildRules() {
  const std::pair<const char*, const char*> table[] = {
      {"AWS Access Key", "AKIA[A-Z0-9]{16}"},
      {"Private Key Block", "-----BEGIN (RSA |OPENSSH |EC |DSA )?PRIVATE KEY-----"},
      {"Stripe Live Secret", "sk_live_[A-Za-z0-9]{20,}"},
      {"GitHub Token", "gh[pousr]_[A-Za-z0-9_]{30,}"},
      {"Slack Token", "xox[baprs]-[A-Za-z0-9-]{10,}"},
      {"Google API Key", "AIza[A-Za-z0-9_-]{35}"},
  };
  std::vector<secretRule> rules;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& [name, pattern] : table) rules.push_back({name, std::make_unique<RE2>(pattern, opts)});
  return rules;
}

inline bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Every match of a rule begins with that rule's literal prefix, and every prefix begins with one
// of these byte pairs: "AK" (AKIA), "AI" (AIza), "--" (-----BEGIN ), "sk" (sk_live_), "gh", "xo".
// Returns the bit of the rule whose prefix starts at p (end bounds the text), or 0.
inline unsigned prefixRule(const char* p, const char* end) {
  const size_t left = static_cast<size_t>(end - p);
  auto has = [&](const char* lit, size_t n) { return left >= n && std::memcmp(p, lit, n) == 0; };
  switch (p[0]) {
    case 'A':
      if (has("AKIA", 4)) return 1u << 0;
      if (has("AIza", 4)) return 1u << 5;
      return 0;
    case '-':
      return has("-----BEGIN ", 11) ? 1u << 1 : 0;
    case 's':
      return has("sk_live_", 8) ? 1u << 2 : 0;
    case 'g':
      if (left >= 4 && p[1] == 'h' && p[3] == '_' && oneOf(p[2], "pousr")) return 1u << 3;
      return 0;
    case 'x':
      if (left >= 5 && p[1] == 'o' && p[2] == 'x' && p[4] == '-' && oneOf(p[3], "baprs")) return 1u << 4;
      return 0;
    default:
      return 0;
  }
}

// A cheap test on the bytes at offsets 0 to 5 that every prefix passes and little else:
// "AKI", "AIz", "sk_", "gh?_", "x?x?-" and "-???-B" (a run of dashes passes only where "-----B"
// can begin). prefixRule then checks the whole prefix.
inline bool likelyPrefix(const unsigned char* p) {
  switch (p[0]) {
    case 'A':
      return (p[1] == 'K' && p[2] == 'I') || (p[1] == 'I' && p[2] == 'z');
    case 's':
      return p[1] == 'k' && p[2] == '_';
    case 'g':
      return p[1] == 'h' && p[3] == '_';
    case 'x':
      return p[2] == 'x' && p[4] == '-';
    case '-':
      return p[4] == '-' && p[5] == 'B';
    default:
      return false;
  }
}

#ifdef FX_SCAN_SSE2
// The test of likelyPrefix on 16 positions at a time, from i while 21 bytes remain; calls found for
// each position that passes and returns the first position not looked at.
template <class F>
size_t filterSse2(const unsigned char* p, size_t n, size_t i, const F& found) {
  const __m128i cA = _mm_set1_epi8('A'), cK = _mm_set1_epi8('K'), cI = _mm_set1_epi8('I');
  const __m128i cz = _mm_set1_epi8('z'), cs = _mm_set1_epi8('s'), ck = _mm_set1_epi8('k');
  const __m128i cUnder = _mm_set1_epi8('_'), cg = _mm_set1_epi8('g'), ch = _mm_set1_epi8('h');
  const __m128i cx = _mm_set1_epi8('x'), cDash = _mm_set1_epi8('-'), cB = _mm_set1_epi8('B');
  auto load = [p](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
  auto eq = [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); };
  auto both = [](__m128i a, __m128i b) { return _mm_and_si128(a, b); };
  auto either = [](__m128i a, __m128i b) { return _mm_or_si128(a, b); };
  for (; i + 21 <= n; i += 16) {
    const __m128i b0 = load(i), b1 = load(i + 1), b2 = load(i + 2), b3 = load(i + 3), b4 = load(i + 4),
                  b5 = load(i + 5);
    __m128i m = both(eq(b0, cA), either(both(eq(b1, cK), eq(b2, cI)), both(eq(b1, cI), eq(b2, cz))));
    m = either(m, both(both(eq(b0, cs), eq(b1, ck)), eq(b2, cUnder)));
    m = either(m, both(both(eq(b0, cg), eq(b1, ch)), eq(b3, cUnder)));
    m = either(m, both(both(eq(b0, cx), eq(b2, cx)), eq(b4, cDash)));
    m = either(m, both(both(eq(b0, cDash), eq(b4, cDash)), eq(b5, cB)));
    for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0; bits &= bits - 1)
      found(i + static_cast<size_t>(std::countr_zero(bits)));
  }
  return i;
}
#endif

#ifdef FX_SCAN_AVX2
// The same on 32 positions at a time, for processors with AVX2 (chosen at run time).
template <class F>
__attribute__((target("avx2"))) size_t filterAvx2(const unsigned char* p, size_t n, size_t i, const F& found) {
  const __m256i cA = _mm256_set1_epi8('A'), cK = _mm256_set1_epi8('K'), cI = _mm256_set1_epi8('I');
  const __m256i cz = _mm256_set1_epi8('z'), cs = _mm256_set1_epi8('s'), ck = _mm256_set1_epi8('k');
  const __m256i cUnder = _mm256_set1_epi8('_'), cg = _mm256_set1_epi8('g'), ch = _mm256_set1_epi8('h');
  const __m256i cx = _mm256_set1_epi8('x'), cDash = _mm256_set1_epi8('-'), cB = _mm256_set1_epi8('B');
#define FX_LD(k) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + (k)))
#define FX_EQ _mm256_cmpeq_epi8
#define FX_AND _mm256_and_si256
#define FX_OR _mm256_or_si256
  for (; i + 37 <= n; i += 32) {
    const __m256i b0 = FX_LD(0), b1 = FX_LD(1), b2 = FX_LD(2), b3 = FX_LD(3), b4 = FX_LD(4), b5 = FX_LD(5);
    __m256i m = FX_AND(FX_EQ(b0, cA),
                       FX_OR(FX_AND(FX_EQ(b1, cK), FX_EQ(b2, cI)), FX_AND(FX_EQ(b1, cI), FX_EQ(b2, cz))));
    m = FX_OR(m, FX_AND(FX_AND(FX_EQ(b0, cs), FX_EQ(b1, ck)), FX_EQ(b2, cUnder)));
    m = FX_OR(m, FX_AND(FX_AND(FX_EQ(b0, cg), FX_EQ(b1, ch)), FX_EQ(b3, cUnder)));
    m = FX_OR(m, FX_AND(FX_AND(FX_EQ(b0, cx), FX_EQ(b2, cx)), FX_EQ(b4, cDash)));
    m = FX_OR(m, FX_AND(FX_AND(FX_EQ(b0, cDash), FX_EQ(b4, cDash)), FX_EQ(b5, cB)));
#undef FX_LD
#undef FX_EQ
#undef FX_AND
#undef FX_OR
    for (unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(m)); bits != 0; bits &= bits - 1)
      found(i + static_cast<size_t>(std::countr_zero(bits)));
  }
  return i;
}
#endif

// The line search of one file's content. Candidates come from a one-pass scan for the prefix pairs;
// only lines that hold a verified prefix are given to the rules' expressions, each rule at most once
// per line. Line numbers are counted only when a line gives a finding.
struct textScan {
  std::string_view text;
  std::string_view file;  // the host-style relative path
  std::vector<finding>& out;
  scanFilter filter = scanFilter::fastest;
  const std::vector<secretRule>& rules = secretRules();

  size_t lineStart = 0, lineEnd = 0;  // the pending line: [lineStart, lineEnd)
  unsigned pending = 0;               // rule bits with a prefix on the pending line
  size_t counted = 0;                 // newlines are counted in text[0, counted)
  int64_t lineNo = 1;                 // the number of the line that begins at counted

  void flush() {
    if (pending == 0) return;
    size_t end = lineEnd;
    if (end > lineStart && text[end - 1] == '\r' && end < text.size()) --end;
    const std::string_view line = text.substr(lineStart, end - lineStart);
    const re2::StringPiece piece(line.data(), line.size());
    for (size_t r = 0; r < rules.size(); ++r) {
      if ((pending & (1u << r)) == 0 || !RE2::PartialMatch(piece, *rules[r].re)) continue;
      while (counted < lineStart) {
        const void* nl = std::memchr(text.data() + counted, '\n', lineStart - counted);
        if (nl == nullptr) {
          counted = lineStart;
          break;
        }
        ++lineNo;
        counted = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      }
      out.push_back(finding{toSlash(hostPathStyle(), file), rules[r].name, lineNo});
    }
    pending = 0;
  }

  void candidate(size_t pos) {
    const unsigned bit = prefixRule(text.data() + pos, text.data() + text.size());
    if (bit == 0) return;
    if (pending == 0 || pos >= lineEnd) {
      flush();
      // The line around pos: back to the last newline, forward to the next one (or the end).
      size_t s = pos;
      while (s > 0 && text[s - 1] != '\n') --s;
      lineStart = s;
      const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
      lineEnd = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    }
    pending |= bit;
  }

  void run() {
    const size_t n = text.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
#ifdef FX_SCAN_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && filter == scanFilter::fastest) i = filterAvx2(p, n, i, [this](size_t at) { candidate(at); });
#endif
#ifdef FX_SCAN_SSE2
    if (filter != scanFilter::bytes) i = filterSse2(p, n, i, [this](size_t at) { candidate(at); });
#endif
    // The rest (all of it without SSE2): the same test byte by byte; the last bytes on a padded copy.
    for (; i + 6 <= n; ++i)
      if (likelyPrefix(p + i)) candidate(i);
    for (; i < n; ++i) {
      unsigned char w[6] = {0, 0, 0, 0, 0, 0};
      for (size_t k = 0; i + k < n; ++k) w[k] = p[i + k];
      if (likelyPrefix(w)) candidate(i);
    }
    flush();
  }
};

}  // namespace

const std::vector<secretRule>& secretRules() {
  static const std::vector<secretRule> rules = buildRules();
  return rules;
}

bool isSkipDir(std::string_view name) {
  for (std::string_view d : skipDirs)
    if (name == d) return true;
  return false;
}

bool isSensitiveName(std::string_view name) {
  return name == ".env" || name == "id_rsa" || name == "id_ed25519" || name.ends_with(".pem") || name.ends_with(".key");
}

void scanText(std::string_view text, std::string_view file, std::vector<finding>& out) {
  textScan{text, file, out}.run();
}

void testScanText(std::string_view text, std::string_view file, std::vector<finding>& out, scanFilter filter) {
  textScan{text, file, out, filter}.run();
}

scanRead readScanFile(scanReader& r, const walkEntry& e) {
  if (e.kind == fileKind::regular) return readScanTarget(r, e.path, false);
  // Never opened: FIFOs, sockets and devices (a FIFO would block the search).
  if (e.kind != fileKind::symlink) return {};
  // A link is read only when its target lies inside the searched tree: nothing outside the
  // checkout (the agent's own files, devices) is opened on the repository's say-so.
  std::string why;
  if (checkLink(r.fence, e.path, "open", why) != linkCheck::inside) return {};
  return readScanTarget(r, r.fence.target, true);
}

std::vector<finding> scanSecrets(const std::string& root) {
  std::vector<finding> out;
  scanReader reader;
  reader.cap = static_cast<size_t>(scanSizeLimit) + 1;
  reader.buf.reset(static_cast<char*>(::operator new[](reader.cap, std::align_val_t{4096})));
  walkTree(root, [&](const walkEntry& e) {
    if (e.kind == fileKind::none) return walkAction::proceed;  // cannot be examined
    if (e.kind == fileKind::directory) {
      if (e.relPath.empty()) reader.fence.root = e.path;
      return isSkipDir(e.name) ? walkAction::skipDir : walkAction::proceed;
    }
    if (e.relPath.empty()) return walkAction::stop;  // the root itself is no directory
    if (isSensitiveName(e.name)) {
      out.push_back(finding{toSlash(hostPathStyle(), e.relPath), std::string(sensitiveFileRule), 1});
      return walkAction::proceed;
    }
    if (e.size < 0 || e.size > scanSizeLimit) return walkAction::proceed;
    const scanRead rd = readScanFile(reader, e);
    if (!rd.ok) return walkAction::proceed;
    if (rd.size > static_cast<size_t>(scanSizeLimit)) return walkAction::proceed;  // grew since it was listed
    std::string_view text(reader.buf.get(), rd.size);
    if (std::memchr(text.data(), 0, std::min(text.size(), textSniffSize)) != nullptr) return walkAction::proceed;
    if (!rd.complete) {
      const size_t nl = text.rfind('\n');
      text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
    }
    scanText(text, e.relPath, out);
    return walkAction::proceed;
  });
  return out;
}

}  // namespace fx
