#include "workspace/artifacts.h"

#include "logstream/mask.h"
#include "plane/agent_metrics.h"
#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/net/http.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"
#include "workspace/artifact_match.h"

namespace fx {

namespace {

void notUploaded(logStream& ls, const std::string& name, const std::string& why) {
  ls.printf("[Artifact] Not uploaded %s: %s", name, why);
}

// Sends one matched file and writes its line. A link that leads out of the source tree, anything but
// a regular file, and a file over the limit are not sent. The size checked is that of the open file,
// and exactly that many bytes are streamed from it.
void uploadOne(const config& cfg, const std::string& token, const job& j, const std::string& srcDir,
               const std::string& path, logStream& ls, const context& ctx, const artifactLimits& limits) {
  fileStatus st;
  if (!statPath(path, st) && st.kind == fileKind::directory) return;  // not an artifact: no line
  // A name that holds a secret goes out as the log shows it: masked.
  const std::string name = maskAll(baseName(hostPathStyle(), path), ls.maskValues());
  artifactFile f;
  if (openArtifact(srcDir, path, f)) return notUploaded(ls, name, "not a readable regular file inside the source tree");
  struct closer {
    artifactFile& f;
    ~closer() { closeArtifact(f); }
  } closeOnExit{f};
  if (f.size > artifactSizeLimit) return notUploaded(ls, name, "larger than 50 MiB");

  httpRequest req;
  req.method = "POST";
  req.url = artifactURL(cfg.apiURL, j.buildId, name);
  req.headers = {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer " + token}};
  req.bodyReader = [&f](char* buf, size_t n) { return readArtifact(f, buf, n); };
  req.bodyRewind = [&f] { return rewindArtifact(f); };
  req.bodyLength = f.size;
  req.maxReplyBytes = 0;
  req.redirectCheck = checkControlPlaneRedirect;
  req.ctx = ctx;
  // A slow link is no failure as long as the bytes keep moving.
  req.timeout = limits.overall;
  req.stallLimit = limits.stall;

  result<httpResponse> reply = httpSend(req);
  countRequest("artifacts", reply.err || reply.value.status <= 0 ? "failed"
                            : reply.value.status >= 300          ? "http_error"
                                                                 : "ok");
  if (reply.err) return notUploaded(ls, name, "upload failed: " + reply.err.text);
  if (reply.value.status <= 0 || reply.value.status >= 300)
    return notUploaded(ls, name, formatf("refused with status %d", reply.value.status));
  ls.printf("[Artifact] Uploaded %s (%d bytes)", name, f.size);
}

}  // namespace

void uploadArtifacts(const stopToken& stop, const config& cfg, const std::string& token, const job& j,
                     const std::string& srcDir, logStream& ls, const artifactLimits& limits) {
  const context ctx = stopContext(stop);
  const pathStyle st = hostPathStyle();
  for (const auto& pat : j.artifactPaths) {
    if (refusedArtifactPattern(st, pat)) continue;
    expansion ex = expandPattern(srcDir, pat);
    if (ex.malformed) continue;
    for (const auto& m : ex.matches) {
      if (ctx && isDone(ctx)) return;
      uploadOne(cfg, token, j, srcDir, m, ls, ctx, limits);
    }
  }
}

}  // namespace fx
