#include "job/repo_pipeline.h"

#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/service/agentlog.h"
#include "platform/text/paths.h"

namespace fx {

namespace {

enum class readOutcome { read, absent, tooLarge };

// Reads a pipeline file when it is one (links followed) that stays inside the source tree and is at
// most repoPipelineLimit bytes long. A link that leads elsewhere counts as a file that cannot be read.
readOutcome readInside(const std::string& srcDir, const std::string& path, std::string& text, int64_t& size) {
  std::string real;
  if (resolvePath(path, real) || !resolvesInside(srcDir, real)) return readOutcome::absent;
  fileStatus st;
  if (statPath(real, st) || st.kind != fileKind::regular) return readOutcome::absent;
  size = st.size;
  if (st.size > repoPipelineLimit) return readOutcome::tooLarge;
  if (readFile(real, text)) return readOutcome::absent;
  size = static_cast<int64_t>(text.size());
  if (size > repoPipelineLimit) {
    text.clear();
    return readOutcome::tooLarge;
  }
  return readOutcome::read;
}

}  // namespace

void loadRepoYaml(const config& cfg, const std::string& token, job& j, const std::string& srcDir, logStream& ls) {
  std::string name, text;
  bool found = false;
  for (const char* candidate : repoPipelineFiles) {
    int64_t size = 0;
    readOutcome got = readInside(srcDir, joinPath(srcDir, candidate), text, size);
    if (got == readOutcome::absent) continue;
    if (got == readOutcome::tooLarge) {
      ls.printf("[YAML] %s is larger than 1 MiB (%d bytes): not sent, the job runs its own steps", candidate, size);
      return;
    }
    name = candidate;
    found = true;
    break;
  }
  if (!found) return;

  parsedPipeline p;
  result<apiReply> r = api(cfg, token, "POST", jobPath(j.buildId, "/yaml"), pipelineFileBody(text),
                           [&p](std::string_view body) { return decodePipelineReply(body, p); });
  // A reply refused for its size is the control plane's fault, and the agent's operator hears of it.
  if (r.value.tooLarge) agentLog("pipeline file: " + r.err.text);
  if (r.err || p.steps.empty()) return;

  if (!p.image.empty()) j.image = std::move(p.image);
  j.steps = std::move(p.steps);
  j.cachePaths = std::move(p.cachePaths);
  j.artifactPaths = std::move(p.artifactPaths);
  j.secretGate = p.secretGate;
  ls.printf("[YAML] Loaded %s (%d step(s)) from repository", name, j.steps.size());
}

}  // namespace fx
