/*
 * Trims a private key, ends it with one line feed and has writeFile store it under mode 0600.
 */
#include "platform/files/key_file.h"

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace fx {

std::string keyFileContent(std::string_view key) {
  std::string out(trimSpace(key));
  out.push_back('\n');
  return out;
}

error writeKeyFile(const std::string& path, std::string_view key) { return writeFile(path, keyFileContent(key), 0600); }

}  // namespace fx
