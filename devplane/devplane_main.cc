// ferrolux-devplane: a local control plane for demos and scripts. Hands out the jobs of a jobs
// file, prints the build logs as they stream in and one line per finished build and artifact.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "devplane/devplane.h"

namespace {

const char* usageText =
    "usage: ferrolux-devplane [options]\n"
    "  -listen HOST:PORT          loopback address to listen on (default 127.0.0.1:4100; port 0 picks one)\n"
    "  -jobs FILE                 JSON: an array of jobs, or {\"jobs\":[...], \"pipelineReplies\":{...},\n"
    "                             \"cancelAfterChunks\":{...}}\n"
    "  -artifacts DIR             store uploads as DIR/<buildId>/<name>\n"
    "  -registration-token TEXT   register must present this token\n"
    "  -agent-token TEXT          the agent token handed out (default: a random one)\n"
    "  -quit-after-last-job       exit 0 after the complete message of the last job\n"
    "  -port-file FILE            write the bound port to FILE\n";

int usageError(const std::string& text) {
  std::cerr << "ferrolux-devplane: " << text << "\n" << usageText;
  return 2;
}

bool parsePort(const std::string& s, int& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(s);
  return port <= 65535;
}

bool writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  fx::devPlaneOptions opts;
  opts.port = 4100;
  std::string portFile;
  std::string jobsFile;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    if (arg.empty() || arg[0] != '-') return usageError("unexpected argument " + arg);
    arg.erase(0, 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    if (arg == "h" || arg == "help") {
      std::cout << usageText;
      return 0;
    }
    if (arg == "quit-after-last-job") {
      opts.quitAfterLastJob = true;
      continue;
    }
    if (arg != "listen" && arg != "jobs" && arg != "artifacts" && arg != "registration-token" &&
        arg != "agent-token" && arg != "port-file")
      return usageError("unknown option -" + arg);
    if (!hasValue) {
      if (i + 1 >= argc) return usageError("option -" + arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "listen") {
      auto colon = value.rfind(':');
      if (colon == std::string::npos) return usageError("-listen needs HOST:PORT");
      opts.host = value.substr(0, colon);
      if (!parsePort(value.substr(colon + 1), opts.port)) return usageError("bad port in -listen " + value);
      if (!fx::isLoopbackHost(opts.host))
        return usageError("refusing to listen on " + opts.host + ": loopback addresses only");
    } else if (arg == "jobs") {
      jobsFile = value;
    } else if (arg == "artifacts") {
      opts.artifactDir = value;
    } else if (arg == "registration-token") {
      opts.registrationToken = value;
    } else if (arg == "agent-token") {
      opts.agentToken = value;
    } else if (arg == "port-file") {
      portFile = value;
    }
  }

  if (!jobsFile.empty()) {
    if (std::string err = fx::loadJobsFile(jobsFile, opts); !err.empty()) {
      std::cerr << "ferrolux-devplane: " << err << "\n";
      return 1;
    }
  }
  if (opts.quitAfterLastJob && opts.jobs.empty())
    return usageError("-quit-after-last-job needs at least one job (-jobs FILE)");

  opts.logOut = &std::cout;
  opts.eventOut = &std::cout;
  std::string err;
  fx::devPlaneHandle dp = fx::startDevPlane(opts, &err);
  if (!dp) {
    std::cerr << "ferrolux-devplane: " << err << "\n";
    return 1;
  }
  if (!portFile.empty() && !writePortFile(portFile, fx::port(*dp))) {
    std::cerr << "ferrolux-devplane: cannot write port file " << portFile << "\n";
    return 1;
  }
  std::cerr << "ferrolux-devplane listening on " << fx::baseUrl(*dp) << " with " << opts.jobs.size()
            << " job(s)\n";

  if (!opts.quitAfterLastJob) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  while (!fx::waitLastJobComplete(*dp, std::chrono::hours(1))) {
  }
  // An agent claims again at once after a report: answer that claim (with no job) before going away.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fx::stopDevPlane(*dp);
  std::cout << std::flush;
  return 0;
}
