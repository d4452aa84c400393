// Writes a node_modules-like tree for the shared cache's benchmark: PACKAGES packages, each with a
// package.json, a README, an executable bin script linked from .bin, and source files of a few KB of
// JavaScript-like text (compressible about as well as real packages), some packages with an empty
// folder; FILES files of about BYTES bytes in all.
// Usage: gen_modules DIR FILES BYTES
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

unsigned long long state = 0x9E3779B97F4A7C15ull;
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

bool writeFile(const std::string& path, const std::string& data, mode_t mode) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(data.data(), 1, data.size(), f);
  if (std::fclose(f) != 0) return false;
  return chmod(path.c_str(), mode) == 0;
}

const char* const words[] = {"function", "return",    "const",     "module", "exports", "require", "value",  "options",
                             "callback", "undefined", "prototype", "length", "object",  "string",  "buffer", "promise",
                             "resolve",  "reject",    "error",     "typeof", "this",    "null",    "true",   "false"};

std::string source(size_t bytes) {
  std::string s;
  s.reserve(bytes + 64);
  while (s.size() < bytes) {
    s += "  ";
    for (int w = 0, n = 3 + static_cast<int>(next() % 6); w < n; ++w) {
      s += words[next() % (sizeof words / sizeof words[0])];
      s += next() % 5 == 0 ? "_" + std::to_string(next() % 1000) : "";
      s += w + 1 < n ? " " : ";\n";
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_modules DIR FILES BYTES\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long files = std::atol(argv[2]);
  const long long bytes = std::atoll(argv[3]);
  const long perPackage = 20;
  const long packages = (files + perPackage - 1) / perPackage;
  const size_t fileBytes = static_cast<size_t>(bytes / (files > 0 ? files : 1));
  mkdirs(dir + "/.bin");
  long written = 0;
  for (long p = 0; p < packages && written < files; ++p) {
    const std::string name = "pkg-" + std::to_string(p);
    const std::string root = dir + "/" + name;
    mkdirs(root + "/lib");
    mkdirs(root + "/bin");
    if (!writeFile(root + "/package.json",
                   "{\"name\":\"" + name + "\",\"version\":\"1.0." + std::to_string(p) + "\"}\n", 0644) ||
        !writeFile(root + "/bin/cli.js", "#!/usr/bin/env node\nrequire('../lib/f0.js');\n", 0755))
      return 1;
    if (symlink(("../" + name + "/bin/cli.js").c_str(), (dir + "/.bin/" + name).c_str()) != 0) return 1;
    if (p % 10 == 0) mkdirs(root + "/empty");
    written += 2;
    for (long f = 0; f < perPackage - 2 && written < files; ++f, ++written) {
      const size_t n = fileBytes / 2 + next() % (fileBytes + 1);
      if (!writeFile(root + "/lib/f" + std::to_string(f) + ".js", source(n), 0644)) return 1;
    }
  }
  return 0;
}
