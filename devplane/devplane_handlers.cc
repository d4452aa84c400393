// The usual answers of the local control plane to each message of the agent protocol.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "devplane/devplane_state.h"

namespace fx {

namespace {

using nlohmann::json;

// Routes each agent request by method and path to one handler, which checks its input, updates the
// shared devPlane under dp.mu and builds the reply. Claims take jobs off pendingJobs, while logs,
// yaml, artifact and complete messages add to the buildRecord of their id, created on first use.
// Log chunks are printed in seq order as they arrive, and the complete message flushes those still
// waiting. This limit covers the JSON messages; artifact uploads branch off before it is checked.
constexpr std::size_t maxJsonBytes = 16u * 1024 * 1024;

handlerReply ok(std::string body = "{}", int status = 200) { return {status, std::move(body), "application/json"}; }
handlerReply refuse(int status, std::string_view text) { return {status, jsonError(text), "application/json"}; }

std::optional<json> parseObject(const std::string& body) {
  // The false turns parse exceptions off: malformed text comes back as a discarded value and is
  // refused like a non-object.
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// A missing or null member gives "", a string its bare text, anything else its JSON form, so a
// numeric 12 prints as 12.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Callers hold dp.mu, which keeps lines from several worker threads whole.
void event(devPlane& dp, const std::string& line) {
  if (dp.opts.eventOut) *dp.opts.eventOut << line << '\n' << std::flush;
}

// Prints the chunks of a build in seq order. A chunk waits for those before it; a gap (a chunk
// the agent gave up) is skipped once a few later chunks wait, or when the build completes.
void printChunks(devPlane& dp, buildRecord& b, bool all) {
  std::ostream* out = dp.opts.logOut;
  if (!out) {
    // Nothing will print these chunks, so they are dropped here; bySeq still has their text.
    b.waiting.clear();
    return;
  }
  while (!b.waiting.empty()) {
    auto first = b.waiting.begin();
    // With nextToPrint 2 and chunks 3, 4 and 5 waiting, this holds back. When 6 arrives four are
    // waiting, so 2 is given up and 3 to 6 are printed.
    if (first->first != b.nextToPrint && !all && b.waiting.size() <= 3) break;
    if (first->first > b.nextToPrint) b.nextToPrint = first->first;
    *out << first->second;
    if (first->first == b.nextToPrint) ++b.nextToPrint;
    b.waiting.erase(first);
  }
  out->flush();
}

handlerReply onRegister(devPlane& dp, const json& body) {
  if (!dp.opts.registrationToken.empty()) {
    auto it = body.find("registrationToken");
    if (it == body.end() || !it->is_string() || *it != dp.opts.registrationToken)
      return refuse(401, "invalid registration token");
  }
  std::lock_guard lock(dp.mu);
  std::string labels = body.contains("labels") ? body["labels"].dump() : "null";
  event(dp, "== agent registered: " + textOf(body, "name") + " (" + textOf(body, "os") + ") labels " + labels);
  return ok(json{{"token", dp.token}}.dump());
}

handlerReply onClaim(devPlane& dp) {
  // Taking the front job and removing it under one lock keeps two simultaneous claims from getting
  // the same job.
  std::lock_guard lock(dp.mu);
  if (dp.pendingJobs.empty()) return {204, "", ""};
  json job = std::move(dp.pendingJobs.front());
  dp.pendingJobs.pop_front();
  dp.handedOutAny = true;
  dp.lastHandedOut = job.is_object() ? textOf(job, "buildId") : "";
  event(dp, "== build " + dp.lastHandedOut + " handed out");
  return ok(job.dump());
}

handlerReply onLogs(devPlane& dp, const std::string& id, const json& body) {
  auto seq = body.find("seq");
  auto text = body.find("text");
  if (seq == body.end() || !seq->is_number_integer() || text == body.end() || !text->is_string())
    return refuse(400, "logs needs an integer seq and a text");
  std::int64_t n = seq->get<std::int64_t>();
  const std::string& t = text->get_ref<const std::string&>();
  std::lock_guard lock(dp.mu);
  buildRecord& b = dp.builds[id];
  // chunks records repeats too, while bySeq keeps the first text of a seq. A resent chunk is
  // therefore neither printed nor counted a second time.
  b.chunks.emplace_back(n, t);
  if (b.bySeq.emplace(n, t).second) {
    if (n < b.nextToPrint && dp.opts.logOut) {
      *dp.opts.logOut << t << std::flush;  // late, after a skipped gap
    } else {
      b.waiting.emplace(n, t);
      printChunks(dp, b, false);
    }
  }
  bool cancel = false;
  // Counts distinct seqs, not requests: with a limit of 2, sending seq 1 twice does not cancel,
  // but seq 2 then does, and so does every later chunk of the build.
  if (auto it = dp.opts.cancelAfterChunks.find(id); it != dp.opts.cancelAfterChunks.end())
    cancel = static_cast<std::int64_t>(b.bySeq.size()) >= it->second;
  // Each chunk is searched by itself, so a text split across two chunks is not found.
  if (auto it = dp.opts.cancelOnText.find(id); it != dp.opts.cancelOnText.end())
    for (const auto& [_, chunk] : b.bySeq) cancel = cancel || chunk.find(it->second) != std::string::npos;
  return ok(json{{"cancel", cancel}}.dump());
}

handlerReply onYaml(devPlane& dp, const std::string& id, const json& body) {
  auto yaml = body.find("yaml");
  if (yaml == body.end() || !yaml->is_string()) return refuse(400, "yaml needs a text");
  std::lock_guard lock(dp.mu);
  // Recorded before the reply is chosen, so a build without a configured reply keeps its yaml as
  // well.
  dp.builds[id].yamls.push_back(yaml->get<std::string>());
  auto it = dp.opts.pipelineReplies.find(id);
  if (it == dp.opts.pipelineReplies.end()) return {204, "", ""};
  return ok(json{{"parsed", it->second}}.dump());
}

handlerReply onComplete(devPlane& dp, const std::string& id, const json& body) {
  std::lock_guard lock(dp.mu);
  buildRecord& b = dp.builds[id];
  b.completes.push_back(body);
  // Flushes past any gaps before the finished line is written, so the waiting log text comes out
  // ahead of it.
  printChunks(dp, b, true);
  std::string line = "== build " + id + " finished: " + textOf(body, "status");
  if (std::string error = textOf(body, "error"); !error.empty()) line += " " + error;
  event(dp, line);
  if (auto f = body.find("secretFindings"); f != body.end() && f->is_array())
    for (const auto& finding : *f)
      if (finding.is_object())
        event(dp,
              "   finding: " + textOf(finding, "file") + ":" + textOf(finding, "line") + " " + textOf(finding, "rule"));
  return ok();
}

// Splits at & and = before decoding, so an encoded separator stays part of its value: name=x%26y
// gives "x&y". The first match wins; a key without = gives "", an absent key nullopt.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) == key)
      return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

handlerReply onArtifact(devPlane& dp, const std::string& id, recordedRequest& req) {
  auto name = queryValue(req.query, "name");
  if (!name) return refuse(400, "artifact needs a name");
  std::lock_guard lock(dp.mu);
  buildRecord& b = dp.builds[id];
  storedArtifact a;
  a.name = *name;
  // Must be read before the body is moved or cleared below.
  a.size = req.body.size();
  // Several files may share a name: later ones get a number so nothing is overwritten.
  std::string base = safeFileName(*name);
  a.storedName = base;
  // With base a.log, the second upload becomes a.log.2 and the third a.log.3.
  for (int k = 2; b.storedNames.count(a.storedName); ++k) a.storedName = base + "." + std::to_string(k);
  if (dp.opts.artifactDir.empty()) {
    a.bytes = std::move(req.body);
  } else {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(dp.opts.artifactDir) / safeFileName(id);
    std::error_code ec;
    // A failure here is not tested by itself: the file then cannot be opened and the check after
    // close answers 500.
    fs::create_directories(dir, ec);
    fs::path file = dir / a.storedName;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
    // Closing first flushes the buffer, so a write error that shows up only then is caught too.
    out.close();
    if (!out) return refuse(500, "cannot store artifact");
    a.path = file.string();
    req.body.clear();
    req.body.shrink_to_fit();
  }
  // Reserved only after a successful store, so a failed upload does not use up the name.
  b.storedNames.insert(a.storedName);
  event(dp, "== build " + id + " artifact stored: " + a.name + " (" + std::to_string(a.size) + " bytes)" +
                (a.path.empty() ? "" : " -> " + a.path));
  b.artifacts.push_back(std::move(a));
  return ok("{}", 201);
}

}  // namespace

handlerReply handleMessage(devPlane& dp, recordedRequest& req) {
  if (req.method != "POST") return refuse(405, "only POST is served");
  const std::string prefix = "/api/agents/";
  if (req.path.rfind(prefix, 0) != 0) return refuse(404, "no such message");
  std::string rest = req.path.substr(prefix.size());

  std::string id, what;
  bool perBuild = false;
  if (rest.rfind("jobs/", 0) == 0 && rest != "jobs/claim") {
    std::string tail = rest.substr(5);
    // Splits at the last slash and decodes only the id: jobs/b%2F1/logs gives id "b/1" and what
    // "logs".
    std::size_t slash = tail.rfind('/');
    if (slash == std::string::npos) return refuse(404, "no such message");
    id = percentDecode(tail.substr(0, slash), false);
    what = tail.substr(slash + 1);
    perBuild = true;
  }
  if (perBuild && what == "artifacts") return onArtifact(dp, id, req);

  if (req.body.size() > maxJsonBytes) return refuse(413, "body too large");
  // Heartbeat and claim need an object as well, if only {}.
  auto body = parseObject(req.body);
  if (!body) return refuse(400, "the body is not a JSON object");

  if (!perBuild) {
    if (rest == "register") return onRegister(dp, *body);
    if (rest == "heartbeat") {
      std::lock_guard lock(dp.mu);
      // exchange returns the old flag, so only the first heartbeat is announced.
      if (!std::exchange(dp.sawHeartbeat, true)) event(dp, "== first heartbeat");
      return ok();
    }
    if (rest == "jobs/claim") return onClaim(dp);
    return refuse(404, "no such message");
  }
  if (what == "logs") return onLogs(dp, id, *body);
  if (what == "yaml") return onYaml(dp, id, *body);
  if (what == "complete") return onComplete(dp, id, *body);
  return refuse(404, "no such message");
}

}  // namespace fx
