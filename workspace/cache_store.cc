#include "workspace/cache_store.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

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
std::string transferDir(const std::string& srcDir) {
  return joinPath(dirName(hostPathStyle(), srcDir), "cache-transfer");
}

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

// The transfer file while one thread writes it and another reads behind: the download beside the
// unpack, the pack beside the upload. The reader waits for bytes not yet written; either side can
// stop the other. The file, not memory, holds what lies between them.
struct spool {
  std::mutex mu;
  std::condition_variable changed;
  int64_t written = 0;     // bytes in the file, readable
  bool ended = false;      // the writer is done: written is the whole
  bool failed = false;     // the writer stopped before the end
  bool abandoned = false;  // the reader stopped before the writer was done

  // For the writer, once n more bytes are in the file: false when the reader has stopped.
  bool wrote(int64_t n) {
    std::lock_guard lock(mu);
    written += n;
    changed.notify_all();
    return !abandoned;
  }
  void end(bool whole) {
    std::lock_guard lock(mu);
    ended = true;
    failed = !whole;
    changed.notify_all();
  }
  void abandon() {
    std::lock_guard lock(mu);
    if (!ended) abandoned = true;
    changed.notify_all();
  }
  // For the reader: waits until n bytes are written or the writer is done; the bytes written then,
  // -1 when the writer failed.
  int64_t ready(int64_t n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return ended || written >= n; });
    return failed ? -1 : written;
  }
  bool stoppedByReader() {
    std::lock_guard lock(mu);
    return abandoned;
  }
};

// A writer into the spool's file: each piece is in the file before the reader hears of it.
std::function<bool(const void*, size_t)> spoolWriter(std::FILE* f, spool& sp) {
  return [f, &sp](const void* data, size_t n) {
    if (std::fwrite(data, 1, n, f) != n || std::fflush(f) != 0) return false;
    return sp.wrote(static_cast<int64_t>(n));
  };
}

// Reads the spool's file in order from its start, waiting for the writer: 0 at the end, -1 when the
// writer failed.
struct spoolReader {
  std::FILE* f;
  spool* sp;
  int64_t at = 0;

  long long read(char* buf, size_t n) {
    const int64_t have = sp->ready(at + 1);
    if (have < 0) return -1;
    if (have <= at) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(have - at, static_cast<int64_t>(n)));
    std::clearerr(f);  // an end met earlier is no end here: the writer has written more since
    const size_t got = std::fread(buf, 1, want, f);
    if (got == 0) return -1;
    at += static_cast<int64_t>(got);
    return static_cast<long long>(got);
  }
};

// Opens the transfer file twice: out for the writer, in for the reader.
error openSpoolFile(const std::string& file, fileCloser& out, fileCloser& in) {
  error err;
  out.f = openTransferFile(file, true, err);
  if (out.f == nullptr) return err;
  in.f = openTransferFile(file, false, err);
  if (in.f == nullptr) return err;
  return noError();
}

// Downloads the object into file on a thread of its own while the unpack reads it into dir; found
// false when there is none. The download's failure comes first, unless the unpack stopped it.
error downloadAndUnpack(const storeSettings& st, const std::string& key, const std::string& file,
                        const std::string& dir, const std::string& top, const s3Limits& lim, bool& found,
                        int64_t& bytes) {
  fileCloser out, in;
  if (error err = openSpoolFile(file, out, in)) return err;
  spool sp;
  result<s3Download> got;
  std::thread downloader([&] {
    got = s3GetObject(
        st, key, [w = spoolWriter(out.f, sp)](const char* data, size_t n) { return w(data, n); }, lim);
    sp.end(!got.err);
  });
  spoolReader reader{in.f, &sp};
  error unpackErr = unpackArchive([&](char* buf, size_t n) { return reader.read(buf, n); }, dir, top);
  if (unpackErr) sp.abandon();
  downloader.join();
  found = got.value.found;
  bytes = got.value.bytes;
  if (got.err && !sp.stoppedByReader()) return got.err;
  if (!found) return noError();
  return prefixError("unpack: ", unpackErr);
}

// Packs the entry into file on a thread of its own while the upload sends it behind; bytes is the
// object's size. The pack's failure comes first, unless the upload stopped it.
error packAndUpload(const storeSettings& st, const std::string& key, const std::string& entryPath,
                    const std::string& top, const std::string& file, const s3Limits& lim, int64_t& bytes) {
  fileCloser out, in;
  if (error err = openSpoolFile(file, out, in)) return err;
  spool sp;
  error packErr;
  std::thread packer([&] {
    packErr = packArchive(entryPath, top, spoolWriter(out.f, sp));
    sp.end(!packErr);
  });
  s3Body body;
  body.ready = [&sp](int64_t n) { return sp.ready(n); };
  body.seek = [&](int64_t offset) { return seekTransferFile(in.f, offset); };
  body.read = [&](char* buf, size_t n) -> long long {
    const size_t got = std::fread(buf, 1, n, in.f);
    if (got == 0 && std::ferror(in.f)) return -1;
    return static_cast<long long>(got);
  };
  error upErr = s3PutObject(st, key, body, lim);
  if (upErr) sp.abandon();
  packer.join();
  bytes = sp.written;
  if (packErr && !sp.stoppedByReader()) return prefixError("pack: ", packErr);
  return upErr;
}

// Puts the unpacked tree at staged (inside stagingRoot) in the entry's place: moved where the work
// folder and the cache share a file system, else copied, in either case with no link between
// cacheRoot and the entry followed. A copy that fails leaves no partial entry.
error placeEntry(const std::string& staged, const std::string& stagingRoot, const std::string& entryPath,
                 const std::string& cacheRoot) {
  if (!moveTree(staged, entryPath, cacheRoot)) return noError();
  error err = copyTree(staged, entryPath, stagingRoot, cacheRoot);
  if (err) ignoreError(removeBelow(entryPath, cacheRoot));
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
    ~cleanup() { ignoreError(removeTree(dir)); }
  } removeAfter{dir};
  ignoreError(removeTree(dir));

  bool found = false;
  int64_t bytes = 0;
  error err = makeDirs(staging, 0700);
  // The unpack names the folder by its resolved path, so that no link of the agent's own folders
  // counts as one that an entry would be written through.
  std::string stagingReal;
  if (!err) err = resolvePath(staging, stagingReal);
  if (!err) {
    err = downloadAndUnpack(cfg.cacheStore, key, file, stagingReal, top, transferLimits(stop), found, bytes);
  }
  if (!err && !found) return false;
  if (!err) err = placeEntry(joinPath(stagingReal, top), stagingReal, entryPath, cacheRoot);
  if (err) {
    ls.printf("[Cache] Shared cache: download of %s failed: %v", rel, err);
    return false;
  }
  ls.printf("[Cache] Downloaded %s (%d bytes in %v)", rel, bytes, since(t0));
  return true;
}

void sendToStore(const stopToken& stop, const config& cfg, const job& j, const std::string& rel,
                 const std::string& cacheRoot, const std::string& entryPath, const std::string& srcDir, logStream& ls) {
  if (!storeEnabled(cfg)) return;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string top = entryTop(cacheRoot, entryPath);
  const std::string dir = transferDir(srcDir);
  const std::string file = joinPath(dir, "object");
  struct cleanup {
    const std::string& dir;
    ~cleanup() { ignoreError(removeTree(dir)); }
  } removeAfter{dir};
  ignoreError(removeTree(dir));

  int64_t bytes = 0;
  error err = makeDirs(dir, 0700);
  const std::string key = storeKey(cfg.cacheStore, j.pipelineId, top);
  if (!err) err = packAndUpload(cfg.cacheStore, key, entryPath, top, file, transferLimits(stop), bytes);
  if (err) {
    ls.printf("[Cache] Shared cache: upload of %s failed: %v", rel, err);
    return;
  }
  ls.printf("[Cache] Uploaded %s (%d bytes in %v)", rel, bytes, since(t0));
}

}  // namespace fx
