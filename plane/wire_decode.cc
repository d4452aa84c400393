// Decoding the control plane's replies into the wire records.
#include <string>

#include "plane/control_plane.h"
#include "platform/text/json.h"

namespace fx {
namespace {

// Turns JSON reply bodies into the program's records by means of tables that pair a key with a
// lambda decoding its value into one field. The four functions outside the unnamed namespace first
// parse the body into a jsonDoc, under the same depth and value limits, and then run a table over
// it. Tables nest: a job's table calls decodeSteps and decodeDeployTarget, and the pipeline reply
// shares decodeSteps. An error from any stage goes back to the caller as it is. Jobs and pipelines
// are built in a local record and moved out at the end; the two single-field replies write
// straight into the caller's variable.
constexpr size_t jsonMaxDepth = 10000;

// Handed to decodeList as the decoder of one element, so its signature must stay (const jsonDoc&,
// step&).
error decodeStep(const jsonDoc& v, step& s) {
  return decodeObject(v, {
                             {"name", [&](const jsonDoc& x) { return decodeString(x, s.name); }},
                             {"run", [&](const jsonDoc& x) { return decodeString(x, s.run); }},
                         });
}

error decodeSteps(const jsonDoc& v, std::vector<step>& out) { return decodeList<step>(v, out, decodeStep); }

// Fills a local target and assigns it only after the whole object has decoded, so on an error out
// keeps what it held. On success out is engaged, whichever fields the table has set.
error decodeDeployTarget(const jsonDoc& v, std::optional<deployTarget>& out) {
  deployTarget t;
  if (auto err = decodeObject(v, {
                                     {"type", [&](const jsonDoc& x) { return decodeString(x, t.type); }},
                                     {"host", [&](const jsonDoc& x) { return decodeString(x, t.host); }},
                                     {"user", [&](const jsonDoc& x) { return decodeString(x, t.user); }},
                                     {"port", [&](const jsonDoc& x) { return decodeInt64(x, t.port); }},
                                     {"remoteDir", [&](const jsonDoc& x) { return decodeString(x, t.remoteDir); }},
                                     {"pm2App", [&](const jsonDoc& x) { return decodeString(x, t.pm2App); }},
                                     {"command", [&](const jsonDoc& x) { return decodeString(x, t.command); }},
                                 })) {
    return err;
  }
  out = std::move(t);
  return noError();
}

// Writes straight into j, so an error can leave it half filled. That is why decodeJob passes a
// local record and not its caller's.
error decodeJobValue(const jsonDoc& v, job& j) {
  return decodeObject(v, {
                             {"buildId", [&](const jsonDoc& x) { return decodeString(x, j.buildId); }},
                             {"buildNumber", [&](const jsonDoc& x) { return decodeInt64(x, j.buildNumber); }},
                             {"pipelineId", [&](const jsonDoc& x) { return decodeString(x, j.pipelineId); }},
                             {"pipelineName", [&](const jsonDoc& x) { return decodeString(x, j.pipelineName); }},
                             {"repoUrl", [&](const jsonDoc& x) { return decodeString(x, j.repoUrl); }},
                             {"branch", [&](const jsonDoc& x) { return decodeString(x, j.branch); }},
                             {"commitSha", [&](const jsonDoc& x) { return decodeString(x, j.commitSha); }},
                             {"image", [&](const jsonDoc& x) { return decodeString(x, j.image); }},
                             {"steps", [&](const jsonDoc& x) { return decodeSteps(x, j.steps); }},
                             {"cachePaths", [&](const jsonDoc& x) { return decodeStringList(x, j.cachePaths); }},
                             {"artifactPaths", [&](const jsonDoc& x) { return decodeStringList(x, j.artifactPaths); }},
                             {"deployTarget", [&](const jsonDoc& x) { return decodeDeployTarget(x, j.deployTarget); }},
                             {"useRepoYaml", [&](const jsonDoc& x) { return decodeBool(x, j.useRepoYaml); }},
                             {"secretGate", [&](const jsonDoc& x) { return decodeBool(x, j.secretGate); }},
                             {"secrets", [&](const jsonDoc& x) { return decodeStringMap(x, j.secrets); }},
                         });
}

}  // namespace

error decodeJob(std::string_view body, job& out) {
  jsonDoc doc;
  if (auto err = parseJsonPrefix(body, doc, jsonMaxDepth, replyValueLimit)) return err;
  job j;
  if (auto err = decodeJobValue(doc, j)) return err;
  // Reached only when everything has decoded; the whole record is replaced, so no field of an
  // earlier job stays in out.
  out = std::move(j);
  return noError();
}

// Only the lambda writes token; if it does not run, token keeps the value it had at the call.
error decodeRegisterReply(std::string_view body, std::string& token) {
  jsonDoc doc;
  if (auto err = parseJsonPrefix(body, doc, jsonMaxDepth, replyValueLimit)) return err;
  return decodeObject(doc, {{"token", [&](const jsonDoc& x) { return decodeString(x, token); }}});
}

// No default is set here, so the caller must initialize cancel before the call.
error decodeLogsReply(std::string_view body, bool& cancel) {
  jsonDoc doc;
  if (auto err = parseJsonPrefix(body, doc, jsonMaxDepth, replyValueLimit)) return err;
  return decodeObject(doc, {{"cancel", [&](const jsonDoc& x) { return decodeBool(x, cancel); }}});
}

error decodePipelineReply(std::string_view body, parsedPipeline& out) {
  jsonDoc doc;
  if (auto err = parseJsonPrefix(body, doc, jsonMaxDepth, replyValueLimit)) return err;
  parsedPipeline p;
  // The pipeline's fields sit one level down, under "parsed", so this decoder is itself an entry
  // of the outer table. It captures p by reference, which is sound because it runs only within the
  // decodeObject call below.
  auto decodeParsed = [&](const jsonDoc& v) {
    return decodeObject(v,
                        {
                            {"image", [&](const jsonDoc& x) { return decodeString(x, p.image); }},
                            {"steps", [&](const jsonDoc& x) { return decodeSteps(x, p.steps); }},
                            {"cachePaths", [&](const jsonDoc& x) { return decodeStringList(x, p.cachePaths); }},
                            {"artifactPaths", [&](const jsonDoc& x) { return decodeStringList(x, p.artifactPaths); }},
                            {"secretGate", [&](const jsonDoc& x) { return decodeBool(x, p.secretGate); }},
                        });
  };
  if (auto err = decodeObject(doc, {{"parsed", decodeParsed}})) return err;
  out = std::move(p);
  return noError();
}

}  // namespace fx
