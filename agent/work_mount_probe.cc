// The probe needs an image and no program in it: the container is created with a bind mount and
// never started, and `docker cp` reads the marker through that mount. The image is an empty one
// imported from a tar of two zero blocks (nothing is pulled, so an engine without registry access
// and without any image serves too), named for this probe alone, and removed with the container.
// The mount is the --mount form, which refuses a source that the engine's host lacks rather than
// making a root-owned folder there as -v does.
#include "agent/work_mount_probe.h"

#include <cstdio>
#include <random>
#include <string>

#include "platform/files/files.h"
#include "platform/processes/process.h"
#include "platform/text/paths.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"

namespace fx {
namespace {

std::string randomHex() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; i++) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out;
}

processResult docker(std::vector<std::string> args) {
  processSpec s;
  s.program = "docker";
  s.args = std::move(args);
  return runProcess(s, captureMode::combined);
}

// "docker ARG0: exit status N: OUTPUT" with the client's message on one line.
error dockerError(const std::string& what, const processResult& r) {
  std::string out(trimSpace(r.output));
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  if (out.size() > 500) out.resize(500);
  return makeError("docker " + what + ": " + r.err.text + (out.empty() ? "" : ": " + out));
}

}  // namespace

std::string workFolderMismatch(const std::string& dir) {
  return formatf(
      "the Docker engine does not see the work folder %s at that path: mount the state folder at the same path "
      "inside and outside the agent's container (docker run -v DIR:DIR -e FERROLUX_STATE_DIR=DIR)",
      dir);
}

error checkWorkFolderMount(const config& cfg) {
  const std::string dir = joinPath(cfg.stateDir, "work");
  if (auto err = makeDirs(dir, 0700)) return prefixError("work folder check: ", err);
  const std::string id = randomHex();
  const std::string marker = joinPath(dir, ".mount-probe-" + id);
  const std::string copy = marker + ".seen";
  const std::string tar = marker + ".tar";
  const std::string image = "ferrolux-mount-probe:" + id;
  const std::string container = "ferrolux-mount-probe-" + id;
  struct cleanup {
    std::vector<std::string> files;
    std::string container, image;
    bool created = false, imported = false;
    ~cleanup() {
      if (created) (void)docker({"rm", "-f", container});
      if (imported) (void)docker({"rmi", "-f", image});
      for (const auto& f : files) (void)removeTree(f);
    }
  } done{{marker, copy, tar}, container, image};

  if (auto err = writeFile(marker, id, 0600)) return prefixError("work folder check: ", err);
  if (auto err = writeFile(tar, std::string(1024, '\0'), 0600)) return prefixError("work folder check: ", err);
  processResult r = docker({"import", tar, image});
  if (r.err) return prefixError("work folder check: ", dockerError("import", r));
  done.imported = true;
  r = docker({"create", "--name", container, "--network", "none", "--mount",
              "type=bind," + dockerMountField("source=" + dir) + ",target=/probe,readonly", image, "probe"});
  if (r.err) {
    // A source missing on the engine's host: the folder is not there at all.
    if (r.output.find("does not exist") != std::string::npos) return makeError(workFolderMismatch(dir));
    return prefixError("work folder check: ", dockerError("create", r));
  }
  done.created = true;
  r = docker({"cp", container + ":/probe/.mount-probe-" + id, copy});
  std::string seen;
  if (r.err || readFile(copy, seen) || seen != id) return makeError(workFolderMismatch(dir));
  return noError();
}

}  // namespace fx
