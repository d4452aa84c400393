#include "workspace/cache.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/files/move_tree.h"
#include "platform/text/paths.h"
#include "workspace/artifact_match.h"
#include "workspace/cache_paths.h"
#include "workspace/cache_store.h"

namespace fx {

namespace {

// The cache is kept only for a pipeline whose identifier can name one directory of its own.
bool cacheEnabled(const job& j) { return isSafeIdentifier(j.pipelineId); }

// Where a pipeline keeps the trees its saves replaced, one per cache path: a folder of the cache
// root whose name no cache path can take (one that begins with ".." is refused).
constexpr std::string_view spareFolder = "..spare";

// The one-element name of a cache path's spare: the cleaned path with every byte but letters,
// digits, '.', '_' and '-' written as %XX; past 200 bytes, '#' and a hash of it instead. Two paths
// that shared a spare would only make a sync copy more.
std::string spareName(std::string_view clean) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : clean) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.size() <= 200) return out;
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const char ch : clean) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  out = "#";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(h >> shift) & 15]);
  return out;
}

// A cache path of the job, as the source tree and the cache name it.
struct cachePlace {
  std::string rel;    // as the job wrote it, for the log
  std::string clean;  // cleaned, relative: the entry's name below the cache root
  subPath tree, entry;
  std::string spare;
};

// The cache paths of the job that a restore or save handles. None when the spares' folder is not a
// folder of its own (a link there would lead the spares elsewhere) and cannot be removed.
std::vector<cachePlace> placesOf(const job& j, const std::string& srcDir, const std::string& root) {
  const pathStyle st = hostPathStyle();
  std::vector<cachePlace> out;
  const std::string spares = joinPath(root, spareFolder);
  fileStatus sf;
  if (!lstatPath(spares, sf) && sf.kind != fileKind::directory && removeTree(spares)) return out;
  for (const auto& rel : j.cachePaths) {
    cachePlace p{rel, cleanPath(st, rel), safeSubPath(srcDir, rel), safeSubPath(root, rel), {}};
    if (!p.tree.ok || !p.entry.ok) continue;
    // A leading separator (windows: "/node_modules") names the same place as none.
    while (!p.clean.empty() && p.clean.front() == separator(st)) p.clean.erase(0, 1);
    p.spare = joinPath(spares, spareName(p.clean));
    out.push_back(std::move(p));
  }
  return out;
}

// Whether a and b (cleaned relative paths) name one place or one lies inside the other.
bool nested(std::string_view a, std::string_view b) { return resolvedInside(a, b) || resolvedInside(b, a); }

// The files the artifact upload after the save is going to read, resolved: a cache path that holds
// one of them stays in the source tree, and the cache gets a copy.
std::vector<std::string> artifactFiles(const job& j, const std::string& srcDir) {
  std::vector<std::string> out;
  for (const auto& pat : j.artifactPaths) {
    if (refusedArtifactPattern(hostPathStyle(), pat)) continue;
    expansion ex = expandPattern(srcDir, pat);
    if (ex.malformed) continue;
    for (const auto& m : ex.matches) {
      fileStatus st;
      std::string real;
      // The upload reads regular files only: a folder that a pattern names is no reason to copy.
      if (!statPath(m, st) && st.kind == fileKind::regular && !resolvePath(m, real)) out.push_back(std::move(real));
    }
  }
  return out;
}

// Whether the tree at p.tree can move into the cache as it is: it is itself no link, no link on the
// way to it, no other cache path of the job lies in it or around it, no artifact is read from it,
// and it is the agent's to keep.
bool mayMove(const cachePlace& p, const std::vector<cachePlace>& all, const std::string& srcReal,
             const std::vector<std::string>& artifacts) {
  fileStatus st;
  if (lstatPath(p.tree.path, st) || (st.kind != fileKind::directory && st.kind != fileKind::regular)) return false;
  for (const auto& other : all)
    if (&other != &p && nested(other.clean, p.clean)) return false;
  std::string real;
  if (srcReal.empty() || resolvePath(p.tree.path, real)) return false;
  const std::string direct = joinPath(hostPathStyle(), srcReal, p.clean);
  if (!resolvedInside(real, direct) || !resolvedInside(direct, real)) return false;
  for (const auto& a : artifacts)
    if (resolvedInside(real, a)) return false;
  return movableTree(p.tree.path);
}

// Puts the tree at spare in the entry's place; the entry it replaces becomes the spare.
error install(const cachePlace& p, const std::string& root) {
  fileStatus there;
  if (lstatPath(p.entry.path, there)) return moveTree(p.spare, p.entry.path, root);
  if (!exchangeTrees(p.spare, p.entry.path, root)) return {};
  if (error err = removeBelow(p.entry.path, root)) return err;
  return moveTree(p.spare, p.entry.path, root);
}

error saveOne(const cachePlace& p, bool move, const std::string& srcDir, const std::string& root) {
  fileStatus there;
  if (move && lstatPath(p.entry.path, there)) {
    if (!moveTree(p.tree.path, p.entry.path, root)) return {};
  } else if (move) {
    // Moved beside the spare first: where the move cannot be made, the spare is still there to sync.
    const std::string fresh = p.spare + "~new";
    ignoreError(removeTree(fresh));  // what a save that never ended left
    if (!moveTree(p.tree.path, fresh, root)) {
      if (error err = removeTree(p.spare)) return err;
      if (error err = moveTree(fresh, p.spare, root)) return err;
      return install(p, root);
    }
  }
  // A copy, into the spare brought level with the tree, or into a fresh one: the entry stays as it
  // was until the copy is whole.
  fileStatus kept;
  const bool hadSpare = !lstatPath(p.spare, kept);
  error err = hadSpare ? syncTree(p.tree.path, p.spare, srcDir) : copyTree(p.tree.path, p.spare, srcDir, root);
  if (err && hadSpare) {
    err = removeTree(p.spare);
    if (!err) err = copyTree(p.tree.path, p.spare, srcDir, root);
  }
  if (err) {
    ignoreError(removeTree(p.spare));
    return err;
  }
  return install(p, root);
}

error restoreOne(const cachePlace& p, const std::string& srcDir, const std::string& root) {
  fileStatus there, kept, entry;
  // Onto what the checkout holds there, the copy merges; otherwise the spare, where one of the
  // entry's kind is kept, comes over and is brought level with the entry.
  if (lstatPath(p.tree.path, there) && !lstatPath(p.spare, kept) && !lstatPath(p.entry.path, entry) &&
      kept.kind == entry.kind && (entry.kind == fileKind::directory || entry.kind == fileKind::regular) &&
      !moveTree(p.spare, p.tree.path, srcDir)) {
    if (!syncTree(p.entry.path, p.tree.path, root)) return {};
    // What a failed sync left is a mix of both: the copy starts afresh.
    if (error err = removeBelow(p.tree.path, srcDir)) return err;
  }
  return copyTree(p.entry.path, p.tree.path, root, srcDir);
}

}  // namespace

std::string cacheRoot(const config& cfg, const job& j) { return joinPath(cfg.stateDir, "cache", j.pipelineId); }

void restoreCache(const stopToken& stop, const config& cfg, const job& j, const std::string& srcDir, logStream& ls) {
  if (!cacheEnabled(j)) return;
  const std::string root = cacheRoot(cfg, j);
  for (const auto& p : placesOf(j, srcDir, root)) {
    if (stopRequested(stop)) return;
    fileStatus fs;
    // Missing here, the entry may come from the shared tier.
    if (statPath(p.entry.path, fs) && !fetchFromStore(stop, cfg, j, p.rel, root, p.entry.path, srcDir, ls)) {
      continue;
    }
    if (!resolvesInside(root, p.entry.path)) continue;
    // Read from the cache, write into the source tree without following its links.
    if (restoreOne(p, srcDir, root)) continue;
    ls.printf("[Cache] Restored %s", p.rel);
  }
}

void saveCache(const stopToken& stop, const config& cfg, const job& j, const std::string& srcDir, logStream& ls) {
  if (!cacheEnabled(j)) return;
  const std::string root = cacheRoot(cfg, j);
  const std::vector<cachePlace> places = placesOf(j, srcDir, root);
  std::string srcReal;
  if (resolvePath(srcDir, srcReal)) srcReal.clear();
  std::vector<std::string> artifacts;
  bool artifactsListed = false;
  for (const auto& p : places) {
    if (stopRequested(stop)) return;
    fileStatus fs;
    if (statPath(p.tree.path, fs)) continue;             // a missing source keeps the old entry
    if (!resolvesInside(srcDir, p.tree.path)) continue;  // so does one that leads out of the tree
    if (!artifactsListed) {
      artifacts = artifactFiles(j, srcDir);
      artifactsListed = true;
    }
    if (saveOne(p, mayMove(p, places, srcReal, artifacts), srcDir, root)) continue;
    ls.printf("[Cache] Saved %s", p.rel);
    sendToStore(stop, cfg, j, p.rel, root, p.entry.path, srcDir, ls);
  }
}

}  // namespace fx
