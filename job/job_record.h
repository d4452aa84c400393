// What the state directory keeps of the job under way, so that a start after a crash can clean up
// after it (job/leftovers.h): the record "<stateDir>/work/<buildId>.job", made when the job starts,
// told of every container before it is started, marked once the job has been reported, and removed
// once the job's work directory is gone as well.
//
// The record is a few lines of text, each written whole (the file is replaced, never appended to):
//   container frv-b7-0     a container started for the job, before its docker run
//   image busybox:latest   the image of those containers (for giving their files back)
//   reported               the complete message went out, or was given up
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/error.h"

namespace fx {

struct jobRecord {
  std::string path;  // the record's file
  std::string buildId;
  std::string image;                    // empty when no container was started
  std::vector<std::string> containers;  // in the order they were started
  bool reported = false;
};

// The record file of a build.
std::string jobRecordPath(const std::string& stateDir, const std::string& buildId);
// The build whose record name is the last element of path ("b7" for ".../b7.job"), or "" when the
// name is not a record's.
std::string recordedBuildId(std::string_view fileName);

// Makes the record of a job that starts now (its folder, "work", is made when missing).
error startJobRecord(jobRecord& r, const std::string& stateDir, const std::string& buildId);
// Records a container of the job before it is started.
error noteContainer(jobRecord& r, const std::string& image, const std::string& name);
// Marks the job reported.
error noteReported(jobRecord& r);
// Removes the record; a missing one is no error.
error removeJobRecord(const jobRecord& r);

// Reads the record at path; lines it does not know are passed over.
error readJobRecord(const std::string& path, jobRecord& out);

}  // namespace fx
