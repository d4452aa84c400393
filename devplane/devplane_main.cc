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

// What the command line asks for.
struct commandLine {
  fx::devPlaneOptions opts;
  std::string portFile;
  std::string jobsFile;
};

// Sets the option name (one that takes a value) to value: -1, or the exit code of a usage error.
int setOption(const std::string& name, const std::string& value, commandLine& cl) {
  if (name == "listen") {
    auto colon = value.rfind(':');
    if (colon == std::string::npos) return usageError("-listen needs HOST:PORT");
    cl.opts.host = value.substr(0, colon);
    if (!parsePort(value.substr(colon + 1), cl.opts.port)) return usageError("bad port in -listen " + value);
    if (!fx::isLoopbackHost(cl.opts.host))
      return usageError("refusing to listen on " + cl.opts.host + ": loopback addresses only");
  } else if (name == "jobs") {
    cl.jobsFile = value;
  } else if (name == "artifacts") {
    cl.opts.artifactDir = value;
  } else if (name == "registration-token") {
    cl.opts.registrationToken = value;
  } else if (name == "agent-token") {
    cl.opts.agentToken = value;
  } else if (name == "port-file") {
    cl.portFile = value;
  }
  return -1;
}

// Reads the options into cl: -1 when the program goes on, else its exit code (help, a usage error).
int parseCommandLine(int argc, char** argv, commandLine& cl) {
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
      cl.opts.quitAfterLastJob = true;
      continue;
    }
    if (arg != "listen" && arg != "jobs" && arg != "artifacts" && arg != "registration-token" && arg != "agent-token" &&
        arg != "port-file")
      return usageError("unknown option -" + arg);
    if (!hasValue) {
      if (i + 1 >= argc) return usageError("option -" + arg + " needs a value");
      value = argv[++i];
    }
    if (const int code = setOption(arg, value, cl); code >= 0) return code;
  }
  return -1;
}

// Serves until the last job is complete (with -quit-after-last-job), else for ever.
int serveJobs(commandLine& cl) {
  fx::devPlaneOptions& opts = cl.opts;
  opts.logOut = &std::cout;
  opts.eventOut = &std::cout;
  std::string err;
  fx::devPlaneHandle dp = fx::startDevPlane(opts, &err);
  if (!dp) {
    std::cerr << "ferrolux-devplane: " << err << "\n";
    return 1;
  }
  if (!cl.portFile.empty() && !writePortFile(cl.portFile, fx::port(*dp))) {
    std::cerr << "ferrolux-devplane: cannot write port file " << cl.portFile << "\n";
    return 1;
  }
  std::cerr << "ferrolux-devplane listening on " << fx::baseUrl(*dp) << " with " << opts.jobs.size() << " job(s)\n";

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

}  // namespace

int main(int argc, char** argv) {
  commandLine cl;
  cl.opts.port = 4100;
  if (const int code = parseCommandLine(argc, argv, cl); code >= 0) return code;

  if (!cl.jobsFile.empty()) {
    if (std::string err = fx::loadJobsFile(cl.jobsFile, cl.opts); !err.empty()) {
      std::cerr << "ferrolux-devplane: " << err << "\n";
      return 1;
    }
  }
  if (cl.opts.quitAfterLastJob && cl.opts.jobs.empty())
    return usageError("-quit-after-last-job needs at least one job (-jobs FILE)");
  return serveJobs(cl);
}
