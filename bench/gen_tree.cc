// Writes the trees the whole-process benchmarks run on.
//   gen_tree text DIR COUNT   COUNT text files of about 20 KB with a few planted credentials, some of
//                             them in directories the secret search skips, plus a few binary and
//                             oversized files
//   gen_tree small DIR COUNT  COUNT small files (100 B to 4 KB) in nested directories
//   gen_tree modules DIR COUNT  a node_modules-like tree of about COUNT files: packages of a dozen
//                             files (mostly small sources, a few larger bundles), executables linked
//                             from .bin, empty folders, the fixed modification time of npm's tarballs
//   gen_tree npmcache DIR COUNT  an .npm-like tree of about COUNT files: content-addressed package
//                             tarballs (1 KB to 300 KB) and their small index entries
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

unsigned long long state = 88172645463325252ull;
unsigned next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<unsigned>(state >> 11);
}

void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

bool writeFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(data.data(), 1, data.size(), f);
  return std::fclose(f) == 0;
}

const char* const lines[] = {
    "  for (size_t i = 0; i < tasks.size(); ++i) total += tasks[i].weight; // high priority first",
    "-- migrate: add column ask_count to the desk table, see ghost notes",
    "function xorShift(seed) { return (seed ^ (seed << 13)) >>> 0; } // AIM: fast enough",
    "    const skipList = new Map(); // keys are task ids, values the ghosts of old runs",
    "# --- configuration ----------------------------------------------------------------",
    "export const AKIRA_MODE = process.env.NODE_ENV === 'production' ? 'strict' : 'lax';",
    "SELECT name, high_score FROM players WHERE rank > 10 ORDER BY high_score DESC; -- top",
    "  if (!ok) throw new Error(`cannot ask ${host} for the thing: ${err.message}`);",
    "<div class=\"xo-board\" data-ghost=\"true\">sketch of the layout, see gh-pages</div>",
    "    return sk.split('-').map((p) => p.trim()).filter(Boolean); // --flags stay",
    "  \"devDependencies\": { \"eslint\": \"^8.0.0\", \"prettier\": \"^3.0.0\", \"xo\": \"^0.56\" },",
    "def high_water_mark(samples): return max(samples) if samples else 0  # AIza-like? no",
    "      .option('--dry-run', 'print the actions, ask for nothing, change nothing')",
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor",
    "    logger.info(\"thought through the weighted graph; enough hops, moving on\");",
    "  ghost_mode = False  # set by --ghost on the command line, see docs/flags.md",
};
const char* const secrets[] = {
    "aws_access_key_id = AKIAIOSFODNN7EXAMPLE", "-----BEGIN RSA PRIVATE KEY-----",
    "stripe: sk_live_4eC39HqLyjWDarjtT1zdp7dc", "token: ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
    "SLACK=xoxb-123456789012-abcdefghij",       "maps_key: AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI",
};

// A run of source-like text of n bytes.
std::string sourceText(size_t n) {
  std::string s;
  while (s.size() < n) {
    s += lines[next() % (sizeof lines / sizeof *lines)];
    s += "\n";
  }
  s.resize(n);
  return s;
}

// Sizes skewed to the small side, as in a package tree: most of a few KB, some up to max.
size_t skewedSize(size_t min, size_t max) {
  const unsigned r = next() % 100;
  if (r < 60) return min + next() % 2000;
  if (r < 90) return min + next() % 12000;
  return min + next() % (max - min);
}

std::string hexName(size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(hex[next() % 16]);
  return s;
}

// npm writes every file of a package with the time of its tarball's entries, 1985-10-26 08:15.
void npmTime(const std::string& path) {
  const struct timespec t[2] = {{499162500, 0}, {499162500, 0}};
  utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

int modulesTree(const std::string& root, int count) {
  mkdirs(root + "/.bin");
  int files = 0;
  for (int p = 0; files < count; ++p) {
    const std::string name = (p % 9 == 4 ? "@scope" + std::to_string(p % 5) + "/" : std::string()) + "pkg" +
                             std::to_string(p);
    const std::string dir = root + "/" + name;
    mkdirs(dir + "/lib/util");
    if (!writeFile(dir + "/package.json",
                   "{\"name\": \"" + name + "\", \"version\": \"1.0." + std::to_string(p) + "\"}\n"))
      return 1;
    writeFile(dir + "/README.md", sourceText(skewedSize(300, 20000)));
    writeFile(dir + "/LICENSE", sourceText(1070));
    writeFile(dir + "/index.js", sourceText(skewedSize(100, 8000)));
    files += 4;
    const int sources = 3 + static_cast<int>(next() % 10);
    for (int f = 0; f < sources; ++f, ++files)
      writeFile(dir + (f % 3 == 2 ? "/lib/util/m" : "/lib/m") + std::to_string(f) + ".js",
                sourceText(skewedSize(100, 60000)));
    if (p % 7 == 3) {
      mkdirs(dir + "/bin");
      const std::string cli = dir + "/bin/cli.js";
      writeFile(cli, "#!/usr/bin/env node\n" + sourceText(skewedSize(100, 3000)));
      chmod(cli.c_str(), 0755);
      const std::string link = root + "/.bin/" + "cli" + std::to_string(p);
      symlink(("../" + name + "/bin/cli.js").c_str(), link.c_str());
      files += 2;
    }
    if (p % 11 == 5) mkdirs(dir + "/node_modules");  // empty, as npm leaves some
    if (p % 13 == 6) {
      mkdirs(dir + "/dist");
      writeFile(dir + "/dist/bundle.min.js", sourceText(100000 + next() % 400000));
      ++files;
    }
  }
  // The package files carry npm's time; the folders the time they were made.
  FILE* list = popen(("find '" + root + "' -type f").c_str(), "r");
  char line[4096];
  while (list && std::fgets(line, sizeof line, list)) {
    std::string f(line);
    f.pop_back();
    npmTime(f);
  }
  if (list) pclose(list);
  return 0;
}

int npmCacheTree(const std::string& root, int count) {
  for (int i = 0; i < count; ++i) {
    const bool content = i % 2 == 0;
    const std::string hash = hexName(content ? 128 : 64);
    const std::string dir = root + (content ? "/_cacache/content-v2/sha512/" : "/_cacache/index-v5/") +
                            hash.substr(0, 2) + "/" + hash.substr(2, 2);
    mkdirs(dir);
    const std::string data = content ? std::string(skewedSize(1000, 300000), '\0') : sourceText(300 + next() % 600);
    if (!writeFile(dir + "/" + hash.substr(4), data)) return 1;
  }
  mkdirs(root + "/_logs");
  mkdirs(root + "/_update-notifier-last-checked");
  return 0;
}

std::string textFile(size_t target, int secretRule) {
  std::string s;
  const size_t at = secretRule >= 0 ? target / 2 : std::string::npos;
  while (s.size() < target) {
    if (s.size() >= at) {
      s += secrets[secretRule];
      s += "\n";
      secretRule = -1;
      continue;
    }
    s += lines[next() % (sizeof lines / sizeof *lines)];
    s += "\n";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_tree text|small|modules|npmcache DIR COUNT\n");
    return 2;
  }
  const std::string mode = argv[1], root = argv[2];
  const int count = std::atoi(argv[3]);
  if (mode == "text") {
    const char* skipped[] = {"node_modules/pkg", ".git/objects", "dist", "web/build", "vendor/lib", ".next/cache"};
    for (int i = 0; i < count; ++i) {
      std::string dir;
      if (i % 10 == 9)
        dir = root + "/" + skipped[(i / 10) % 6] + "/d" + std::to_string(i % 7);
      else
        dir = root + "/pkg" + std::to_string(i % 40) + "/mod" + std::to_string(i % 13);
      mkdirs(dir);
      const int rule = i % 997 == 5 ? (i / 997) % 6 : -1;  // about one file in a thousand
      const std::string name = (i % 50 == 3 ? ".hidden" : "file") + std::to_string(i) + ".txt";
      if (!writeFile(dir + "/" + name, textFile(16000 + next() % 8000, rule))) return 1;
    }
    // Not searched: binary files and files over the size limit, each holding a credential.
    mkdirs(root + "/assets");
    writeFile(root + "/assets/blob.bin", std::string(1, '\0') + textFile(20000, 0));
    writeFile(root + "/assets/huge.txt", textFile(600000, 3));
    writeFile(root + "/assets/at-limit.txt", textFile(524288, 5).substr(0, 524288));
    return 0;
  }
  if (mode == "modules") return modulesTree(root, count);
  if (mode == "npmcache") return npmCacheTree(root, count);
  if (mode == "small") {
    for (int i = 0; i < count; ++i) {
      const std::string dir = root + "/a" + std::to_string(i % 20) + "/b" + std::to_string(i % 200);
      mkdirs(dir);
      std::string data(100 + next() % 4000, 'x');
      for (size_t j = 0; j < data.size(); j += 61) data[j] = '\n';
      if (!writeFile(dir + "/f" + std::to_string(i) + ".js", data)) return 1;
    }
    return 0;
  }
  return 2;
}
