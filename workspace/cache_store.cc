#include "workspace/cache_store.h"

#include <chrono>
#include <cstdio>

#include "platform/files/archive_paths.h"
#include "platform/files/files.h"
#include "platform/files/move_tree.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"
#include "workspace/cache_archive.h"
#include "workspace/cache_paths.h"
#include "workspace/s3_client.h"

namespace fx {

namespace {

// The transfers' bounds: the defaults, and the stop.
s3Limits transferLimits(const stopToken& stop) {
  s3Limits lim;
  lim.ctx = stopContext(stop);
  return lim;
}

// The folder of the job's work folder that one transfer uses; removed after it, and with the work
// folder should the agent stop half-way.
std::string transferDir(const std::string& srcDir) { return joinPath(dirName(hostPathStyle(), srcDir), "cache-transfer"); }

// The cleaned cache path in '/' form: the entry's place below cacheRoot.
std::string entryTop(const std::string& cacheRoot, const std::string& entryPath) {
  return toSlash(hostPathStyle(), entryPath.substr(cacheRoot.size() + 1));
}

duration since(std::chrono::steady_clock::time_point t0) {
  return roundDuration(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));
}

struct fileCloser {
  std::FILE* f = nullptr;
  ~fileCloser() {
    if (f != nullptr) std::fclose(f);
  }
  // Closes now; false when the data could not all be written.
  bool close() {
    const bool ok = std::fclose(f) == 0;
    f = nullptr;
    return ok;
  }
};

// Downloads the object into file; found false when there is none.
error download(const storeSettings& st, const std::string& key, const std::string& file, const s3Limits& lim,
               bool& found, int64_t& bytes) {
  error err;
  fileCloser out{openTransferFile(file, true, err)};
  if (out.f == nullptr) return err;
  s3GetResult got = s3GetObject(
      st, key, [&](const char* data, size_t n) { return std::fwrite(data, 1, n, out.f) == n; }, lim);
  found = got.found;
  bytes = got.bytes;
  if (got.err) return got.err;
  if (!out.close()) return makeError("write " + file + ": failed");
  return noError();
}

error unpackFile(const std::string& file, const std::string& dir, const std::string& top) {
  error err;
  fileCloser in{openTransferFile(file, false, err)};
  if (in.f == nullptr) return err;
  return unpackArchive(
      [&](char* buf, size_t n) -> long long {
        const size_t got = std::fread(buf, 1, n, in.f);
        if (got == 0 && std::ferror(in.f)) return -1;
        return static_cast<long long>(got);
      },
      dir, top);
}

error packFile(const std::string& entryPath, const std::string& top, const std::string& file) {
  error err;
  fileCloser out{openTransferFile(file, true, err)};
  if (out.f == nullptr) return err;
  err = packArchive(entryPath, top, [&](const void* data, size_t n) { return std::fwrite(data, 1, n, out.f) == n; });
  if (err) return err;
  if (!out.close()) return makeError("write " + file + ": failed");
  return noError();
}

error uploadFile(const storeSettings& st, const std::string& key, const std::string& file, const s3Limits& lim,
                 int64_t& bytes) {
  fileStatus fs;
  if (error err = statPath(file, fs)) return err;
  bytes = fs.size;
  error err;
  fileCloser in{openTransferFile(file, false, err)};
  if (in.f == nullptr) return err;
  s3Body body;
  body.size = fs.size;
  body.seek = [&](int64_t offset) { return seekTransferFile(in.f, offset); };
  body.read = [&](char* buf, size_t n) -> long long {
    const size_t got = std::fread(buf, 1, n, in.f);
    if (got == 0 && std::ferror(in.f)) return -1;
    return static_cast<long long>(got);
  };
  return s3PutObject(st, key, body, lim);
}

// Puts the unpacked tree at staged (inside stagingRoot) in the entry's place: moved where the work
// folder and the cache share a file system, else copied, in either case with no link between
// cacheRoot and the entry followed. A copy that fails leaves no partial entry.
error placeEntry(const std::string& staged, const std::string& stagingRoot, const std::string& entryPath,
                 const std::string& cacheRoot) {
  if (!moveTree(staged, entryPath, cacheRoot)) return noError();
  error err = copyTree(staged, entryPath, stagingRoot, cacheRoot);
  if (err) (void)removeBelow(entryPath, cacheRoot);
  return err;
}

}  // namespace

bool storeEnabled(const config& cfg) { return !cfg.cacheStore.endpoint.empty(); }

std::string storeKey(const storeSettings& st, const std::string& pipelineId, const std::string& top) {
  std::string_view prefix = st.prefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string key(prefix);
  if (!key.empty()) key += '/';
  return key + pipelineId + "/" + top + ".tar.zst";
}

bool fetchFromStore(const stopToken& stop, const config& cfg, const job& j, const std::string& rel,
                    const std::string& cacheRoot, const std::string& entryPath, const std::string& srcDir,
                    logStream& ls) {
  if (!storeEnabled(cfg)) return false;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string top = entryTop(cacheRoot, entryPath);
  const std::string key = storeKey(cfg.cacheStore, j.pipelineId, top);
  const std::string dir = transferDir(srcDir);
  const std::string file = joinPath(dir, "object"), staging = joinPath(dir, "unpack");
  struct cleanup {
    const std::string& dir;
    ~cleanup() { (void)removeTree(dir); }
  } removeAfter{dir};
  (void)removeTree(dir);

  bool found = false;
  int64_t bytes = 0;
  error err = makeDirs(staging, 0700);
  if (!err) err = download(cfg.cacheStore, key, file, transferLimits(stop), found, bytes);
  if (!err && !found) return false;
  // The unpack names the folder by its resolved path, so that no link of the agent's own folders
  // counts as one that an entry would be written through.
  std::string stagingReal;
  if (!err) err = resolvePath(staging, stagingReal);
  if (!err) err = prefixError("unpack: ", unpackFile(file, stagingReal, top));
  if (!err) err = placeEntry(joinPath(stagingReal, top), stagingReal, entryPath, cacheRoot);
  if (err) {
    ls.printf("[Cache] Shared cache: download of %s failed: %v", rel, err);
    return false;
  }
  ls.printf("[Cache] Downloaded %s (%d bytes in %v)", rel, bytes, since(t0));
  return true;
}

void sendToStore(const stopToken& stop, const config& cfg, const job& j, const std::string& rel,
                 const std::string& cacheRoot, const std::string& entryPath, const std::string& srcDir,
                 logStream& ls) {
  if (!storeEnabled(cfg)) return;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string top = entryTop(cacheRoot, entryPath);
  const std::string dir = transferDir(srcDir);
  const std::string file = joinPath(dir, "object");
  struct cleanup {
    const std::string& dir;
    ~cleanup() { (void)removeTree(dir); }
  } removeAfter{dir};
  (void)removeTree(dir);

  int64_t bytes = 0;
  error err = makeDirs(dir, 0700);
  if (!err) err = prefixError("pack: ", packFile(entryPath, top, file));
  if (!err) {
    err = uploadFile(cfg.cacheStore, storeKey(cfg.cacheStore, j.pipelineId, top), file, transferLimits(stop), bytes);
  }
  if (err) {
    ls.printf("[Cache] Shared cache: upload of %s failed: %v", rel, err);
    return;
  }
  ls.printf("[Cache] Uploaded %s (%d bytes in %v)", rel, bytes, since(t0));
}

}  // namespace fx
