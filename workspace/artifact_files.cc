// The artifact upload's file checks that both hosts share: the file must lie strictly inside the
// root by its resolved path, and again by the path of the file that was opened.
#include "platform/files/files.h"
#include "platform/files/upload_file.h"
#include "workspace/artifacts.h"

namespace fx {

namespace {

bool strictlyInside(const std::string& root, const std::string& p) {
  return p.size() > root.size() && resolvedInside(root, p);
}

}  // namespace

error openArtifact(const std::string& root, const std::string& path, artifactFile& out) {
  std::string realRoot, real;
  if (auto err = resolvePath(root, realRoot)) return err;
  if (auto err = resolvePath(path, real)) return err;
  if (!strictlyInside(realRoot, real)) return makeError("open " + path + ": outside " + root);

  artifactFile f;
  std::string opened;
  if (auto err = openRegularForUpload(real, path, f, opened)) return err;
  // What was opened is checked again: the path may have changed since it was resolved.
  if (!opened.empty() && !strictlyInside(realRoot, opened)) {
    closeArtifact(f);
    return makeError("open " + path + ": outside " + root);
  }
  out = f;
  return noError();
}

}  // namespace fx
