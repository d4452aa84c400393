// The Windows agent under wine, for the whole-agent tests of the Windows build: the Linux test
// program and the local control plane on loopback, the agent (ferrolux-agent.exe) started through
// wine with the recording stand-ins (tests/windows/standins) first on its PATH.
//
// FERROLUX_TEST_WINDOWS_AGENT names the .exe and FERROLUX_TEST_STANDINS the folder of the stand-in
// programs; WINEPREFIX (one prefix per run, its wineserver already up) is passed on. Without the
// first two the tests that need them are skipped (the Linux build's own run).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_harness.h"

namespace fx::test {

// Whether the Windows agent and the stand-ins are there to be run.
bool windowsAgentAvailable();
// The path the Windows agent sees for a Linux path: wine's drive Z: is the Linux root.
std::string windowsPath(const std::string& linuxPath);
// The Linux path of C:\users\<user> in the wine prefix (the agent's USERPROFILE).
std::string wineUserProfile();

// A folder dir/bin holding the stand-ins (links to the built programs); their records go to
// dir/bin/calls. Returns the folder's Linux path.
std::string installStandins(const std::string& dir);
// The records of one stand-in (powershell, git, docker, ssh) in call order.
std::vector<nlohmann::json> standinCalls(const std::string& bin, const std::string& role);
// The value of NAME in a record's environment, names compared without regard to letter case; the
// number of entries with that name in *count.
std::string recordedEnv(const nlohmann::json& call, const std::string& name, int* count = nullptr);

// The environment of wine and the agent: the Linux PATH (to find wine), WINEPREFIX, quiet wine
// debugging, and the stand-ins' folder first on the Windows PATH.
std::vector<std::string> wineEnvironment(const std::string& standinBin);
// Starts the Windows agent under wine with args (Windows paths where they name files).
std::unique_ptr<childProcess> startWindowsAgent(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env);

}  // namespace fx::test
