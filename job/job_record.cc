/*
 * Keeps a jobRecord in memory and its file in step: each change sets the fields first, then
 * rewrites the file from them through save. startJobRecord or readJobRecord comes first, since
 * they set the path that the others write or remove. readJobRecord turns the lines of recordText
 * back into fields, but takes the build id from the file's name, as the text does not hold it.
 */
#include "job/job_record.h"

#include "plane/control_plane.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/text/paths.h"
#include "platform/text/text.h"

namespace fx {

namespace {

constexpr std::string_view recordSuffix = ".job";

// A job with no container yet and not reported gives an empty text; the file's existence alone
// then tells of the job.
std::string recordText(const jobRecord& r) {
  std::string t;
  if (!r.image.empty()) t += "image " + r.image + "\n";
  for (const auto& c : r.containers) t += "container " + c + "\n";
  if (r.reported) t += "reported\n";
  return t;
}

// Written whole: a crash leaves the record as it was before or as it is now.
error save(const jobRecord& r) { return prefixError("job record: ", replaceFileWhole(r.path, recordText(r))); }

}  // namespace

std::string jobRecordPath(const std::string& stateDir, const std::string& buildId) {
  return joinPath(joinPath(stateDir, "work"), buildId + std::string(recordSuffix));
}

std::string recordedBuildId(std::string_view fileName) {
  if (!hasSuffix(fileName, recordSuffix)) return {};
  // "b7.job" has 6 characters and the suffix 4, which leaves "b7".
  std::string id(fileName.substr(0, fileName.size() - recordSuffix.size()));
  return isSafeIdentifier(id) ? id : std::string();
}

error startJobRecord(jobRecord& r, const std::string& stateDir, const std::string& buildId) {
  r = jobRecord{};
  r.path = jobRecordPath(stateDir, buildId);
  r.buildId = buildId;
  if (error e = makeDirs(joinPath(stateDir, "work"), 0700)) return prefixError("job record: ", e);
  return save(r);
}

error noteContainer(jobRecord& r, const std::string& image, const std::string& name) {
  // The first container's image stays; a later one with another image adds only its name.
  if (r.image.empty()) r.image = image;
  r.containers.push_back(name);
  return save(r);
}

error noteReported(jobRecord& r) {
  r.reported = true;
  return save(r);
}

error removeJobRecord(const jobRecord& r) {
  if (pathMissing(r.path)) return noError();
  return removeTree(r.path);
}

error readJobRecord(const std::string& path, jobRecord& out) {
  out = jobRecord{};
  out.path = path;
  out.buildId = recordedBuildId(baseName(hostPathStyle(), path));
  std::string text;
  if (error e = readFile(path, text)) return e;
  for (std::string_view line : split(text, '\n')) {
    line = trimSpace(line);
    if (hasPrefix(line, "container ")) {
      std::string_view name = trimSpace(line.substr(10));
      if (!name.empty()) out.containers.emplace_back(name);
    } else if (hasPrefix(line, "image ")) {
      // A later image line replaces an earlier one, while container lines add up.
      out.image = std::string(trimSpace(line.substr(6)));
    } else if (line == "reported") {
      out.reported = true;
    }
  }
  return noError();
}

}  // namespace fx
