// The message bodies of the protocol, byte-exact: members in ascending order of their keys.
#include <charconv>
#include <string>

#include "plane/control_plane.h"
#include "platform/text/json.h"

namespace fx {

// The writer's calls put the members down in the order they are made, so a new member has to be
// added at its alphabetical place. An empty label list still gives an array, [], unlike the
// findings in completeBody.
std::string registerBody(const std::vector<std::string>& labels, const std::string& name, std::string_view os,
                         const std::string& registrationToken) {
  jsonWriter w;
  jsonBeginObject(w);
  jsonKey(w, "labels");
  jsonBeginArray(w);
  for (const auto& l : labels) jsonString(w, l);
  jsonEndArray(w);
  jsonKey(w, "name");
  jsonString(w, name);
  jsonKey(w, "os");
  jsonString(w, os);
  jsonKey(w, "registrationToken");
  jsonString(w, registrationToken);
  jsonEndObject(w);
  // Without std::move the text would be copied, because a member of a local object is not moved on
  // return by itself.
  return std::move(w.out);
}

std::string heartbeatBody() { return R"({"cpuPercent":0,"ramPercent":0})"; }

std::string claimBody() { return "{}"; }

// Adds to what out already holds and clears nothing, so a caller that reuses the string has to
// empty it first. With seq 7 and the text ok it appends {"seq":7,"text":"ok"}.
void appendLogsBody(std::string& out, int64_t seq, std::string_view text) {
  // Room for the text, an eighth more for escapes and 32 bytes for the frame; text with more
  // escapes than that only makes the string grow again.
  out.reserve(out.size() + text.size() + text.size() / 8 + 32);
  out += R"({"seq":)";
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(digits, end);
  out += R"(,"text":)";
  appendJsonString(out, text);
  out += '}';
}

std::string pipelineFileBody(std::string_view yaml) {
  std::string out = R"({"yaml":)";
  appendJsonString(out, yaml);
  out += '}';
  return out;
}

std::string completeBody(const std::string& commitSha, const std::string& errorText,
                         const std::vector<finding>& findings, const std::string& status) {
  jsonWriter w;
  jsonBeginObject(w);
  jsonKey(w, "commitSha");
  jsonString(w, commitSha);
  jsonKey(w, "error");
  jsonString(w, errorText);
  jsonKey(w, "secretFindings");
  // No findings are sent as null, not as an empty array.
  if (findings.empty()) {
    jsonNull(w);
  } else {
    jsonBeginArray(w);
    for (const auto& f : findings) {
      // A record's members go in the order of its fields.
      jsonBeginObject(w);
      jsonKey(w, "file");
      jsonString(w, f.file);
      jsonKey(w, "rule");
      jsonString(w, f.rule);
      jsonKey(w, "line");
      jsonInt(w, f.line);
      jsonEndObject(w);
    }
    jsonEndArray(w);
  }
  jsonKey(w, "status");
  jsonString(w, status);
  jsonEndObject(w);
  return std::move(w.out);
}

}  // namespace fx
