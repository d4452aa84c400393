#include "job/repo_pipeline.h"

#include "plane/control_plane.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace fx {

namespace {

// Reads a pipeline file when it is one (links followed) that stays inside the source tree. A link
// that leads elsewhere counts as a file that cannot be read.
bool readInside(const std::string& srcDir, const std::string& path, std::string& text) {
  std::string real;
  if (resolvePath(path, real) || !resolvesInside(srcDir, real)) return false;
  return !readFile(real, text);
}

}  // namespace

void loadRepoYaml(const config& cfg, const std::string& token, job& j, const std::string& srcDir, logStream& ls) {
  std::string name, text;
  bool found = false;
  for (const char* candidate : repoPipelineFiles) {
    if (readInside(srcDir, joinPath(srcDir, candidate), text)) {
      name = candidate;
      found = true;
      break;
    }
  }
  if (!found) return;

  parsedPipeline p;
  apiResult r = api(cfg, token, "POST", jobPath(j.buildId, "/yaml"), pipelineFileBody(text),
                    [&p](std::string_view body) { return decodePipelineReply(body, p); });
  if (r.err || p.steps.empty()) return;

  if (!p.image.empty()) j.image = std::move(p.image);
  j.steps = std::move(p.steps);
  j.cachePaths = std::move(p.cachePaths);
  j.artifactPaths = std::move(p.artifactPaths);
  j.secretGate = p.secretGate;
  ls.printf("[YAML] Loaded %s (%d step(s)) from repository", name, j.steps.size());
}

}  // namespace fx
