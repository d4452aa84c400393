// Reading the jobs file of the ferrolux-devplane program.
#include <fstream>
#include <sstream>

#include "devplane/devplane.h"

namespace fx {

// Parses the whole file, then checks and copies its entries into opts one by one, returning at the
// first problem. Entries copied before an error stay in opts, so a caller should not go on with it
// after a non-empty result.
std::string loadJobsFile(const std::string& path, devPlaneOptions& opts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read jobs file " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) return "jobs file " + path + " is not JSON";

  nlohmann::json jobs = doc;
  if (doc.is_object()) {
    // An object without jobs counts as an empty list; a jobs value of another type is refused by
    // the array check below.
    jobs = doc.value("jobs", nlohmann::json::array());
    if (auto it = doc.find("pipelineReplies"); it != doc.end()) {
      if (!it->is_object()) return "jobs file " + path + ": pipelineReplies must be an object";
      for (const auto& [id, parsed] : it->items()) opts.pipelineReplies[id] = parsed;
    }
    if (auto it = doc.find("cancelAfterChunks"); it != doc.end()) {
      if (!it->is_object()) return "jobs file " + path + ": cancelAfterChunks must be an object";
      for (const auto& [id, n] : it->items()) {
        if (!n.is_number_integer()) return "jobs file " + path + ": cancelAfterChunks." + id + " must be an integer";
        opts.cancelAfterChunks[id] = n.get<int>();
      }
    }
  }
  // A bare array arrives here as the document itself, and a lone number or string is refused.
  if (!jobs.is_array()) return "jobs file " + path + ": jobs must be an array";
  for (const auto& j : jobs) {
    if (!j.is_object()) return "jobs file " + path + ": every job must be an object";
    opts.jobs.push_back(j);
  }
  return "";
}

}  // namespace fx
