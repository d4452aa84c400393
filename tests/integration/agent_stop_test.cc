// How the real agent binary stops and what of a job outlives what: stop signals with the agent idle,
// in a claim, in a job and with a control plane that no longer answers; the death of the agent by
// SIGKILL; and the background processes of a job's steps, which live until the job ends and no longer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devplane/devplane.h"
#include "support/agent_harness.h"
#include "support/job_fixtures.h"
#include "support/job_repo.h"
#include "support/process_census.h"
#include "support/temp_dir.h"

namespace fx::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Whether pid is gone or a zombie (an orphan whose new parent has not reaped it yet), within limit.
bool goneWithin(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return true;
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The pid written to path, waiting for it up to limit.
int waitForPid(const std::string& path, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (int pid = pidInFile(path); pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

size_t countPath(const devPlane& dp, std::string_view path) {
  size_t n = 0;
  for (auto& r : requests(dp)) n += r.path == path;
  return n;
}

// The last non-empty line of a text.
std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The local control plane, one job (or none) and the real agent with the shell executor.
struct stopFixture {
  test::tempDir dir;
  std::string d = dir.path;
  std::string repoUrl;
  devPlaneHandle plane;
  std::unique_ptr<childProcess> agent;

  std::string stateDir() const { return d + "/state"; }
  std::string workDir(const std::string& id) const { return stateDir() + "/work/" + id; }
  std::string file(const std::string& name) const { return d + "/" + name; }

  json jobOf(const std::string& id, json steps) {
    if (repoUrl.empty()) repoUrl = makeOriginRepo(d);
    return {{"buildId", id},      {"buildNumber", 7}, {"pipelineName", "stop"},
            {"repoUrl", repoUrl}, {"branch", "main"}, {"steps", std::move(steps)}};
  }

  void start(std::vector<json> jobs, devOverride override = nullptr) {
    devPlaneOptions opts;
    opts.registrationToken = "reg-1";
    opts.jobs = std::move(jobs);
    plane = startDevPlane(std::move(opts));
    ASSERT_TRUE(plane);
    if (override) setOverride(*plane, std::move(override));
    agent = startAgent({"-url", baseUrl(*plane), "-state-dir", stateDir(), "-executor", "shell", "-name", "agent-1",
                        "-registration-token", "reg-1"},
                       minimalEnvironment(d));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForLogLine(*agent, "online as", 20s)) << logText(*agent);
  }

  // Waits until the build log at the control plane holds needle.
  bool waitForBuildLog(const std::string& id, std::string_view needle, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (fx::logText(*plane, id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void signal(int sig) { ASSERT_EQ(::kill(agent->pid, sig), 0); }
};

TEST(AgentStopTest, AnIdleAgentExitsWithZeroOnEachStopSignal) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    stopFixture f;
    f.start({});
    ASSERT_TRUE(waitForRequest(
        *f.plane, [](const recordedRequest& r) { return r.path == "/api/agents/jobs/claim"; }, 10s));
    const size_t claims = countPath(*f.plane, "/api/agents/jobs/claim");
    f.signal(c.sig);
    EXPECT_EQ(waitExit(*f.agent, 15s), 0) << c.name << ": " << logText(*f.agent);
    EXPECT_NE(logText(*f.agent).find(std::string("received ") + c.name + ", stopping\n"), std::string::npos)
        << logText(*f.agent);
    // At most the claim that was under way when the signal came.
    EXPECT_LE(countPath(*f.plane, "/api/agents/jobs/claim"), claims + 1) << c.name;
  }
}

// A shell step with a background child when SIGTERM comes: the whole tree ends, the job is reported
// as stopped, its work directory is gone and the process exits with 0.
TEST(AgentStopTest, ARunningJobIsEndedReportedAndCleanedUp) {
  stopFixture f;
  const std::string id = "stop1";
  const std::string script = "(sleep 300; echo late) & echo $! > " + f.file("bg") + "; echo $$ > " + f.file("leader") +
                             "; echo started; sleep 301";
  f.start(
      {f.jobOf(id, json::array({{{"name", "serve"}, {"run", script}}, {{"name", "never"}, {"run", "echo never"}}}))});
  ASSERT_TRUE(f.waitForBuildLog(id, "started\n")) << logText(*f.agent);
  const int bg = waitForPid(f.file("bg")), leader = waitForPid(f.file("leader"));
  ASSERT_GT(bg, 0);
  ASSERT_GT(leader, 0);
  ASSERT_TRUE(fs::exists(f.workDir(id)));

  f.signal(SIGTERM);
  EXPECT_EQ(waitExit(*f.agent, 15s), 0) << logText(*f.agent);
  EXPECT_TRUE(goneWithin(bg, 2s));
  EXPECT_TRUE(goneWithin(leader, 2s));
  const std::string log = fx::logText(*f.plane, id);
  EXPECT_EQ(lastLine(log), "[Ferrolux] FAILED: agent stopped by SIGTERM") << log;
  EXPECT_NE(log.find("\n\n[Ferrolux] FAILED: agent stopped by SIGTERM\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("never"), std::string::npos) << log;
  EXPECT_EQ(log.find("late"), std::string::npos) << log;
  auto done = completions(*f.plane, id);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "FAILED");
  EXPECT_EQ(done[0]["error"], "agent stopped by SIGTERM");
  EXPECT_FALSE(fs::exists(f.workDir(id)));
  // No claim after the job, no heartbeat after the exit.
  auto reqs = requests(*f.plane);
  size_t completeAt = 0;
  for (size_t i = 0; i < reqs.size(); i++)
    if (reqs[i].path.find("/complete") != std::string::npos) completeAt = i;
  for (size_t i = completeAt; i < reqs.size(); i++) EXPECT_NE(reqs[i].path, "/api/agents/jobs/claim");
  const std::string agentLog = logText(*f.agent);
  EXPECT_NE(agentLog.find("received SIGTERM, stopping\n"), std::string::npos) << agentLog;
  EXPECT_NE(agentLog.find("build #7 stop finished: FAILED: agent stopped by SIGTERM\n"), std::string::npos) << agentLog;
}

// A job handed out by a claim that was under way when the stop came is not run, only reported: the
// claim's reply comes once the agent has taken the stop, within the short while a claim under way
// still has then.
TEST(AgentStopTest, AJobFromAClaimUnderWayIsReportedWithoutRunning) {
  stopFixture f;
  const std::string id = "stop2";
  std::atomic<bool> claimSeen{false};
  std::atomic<bool> answer{false};
  f.start({f.jobOf(id, json::array({{{"name", "x"}, {"run", "echo ran > " + f.file("ran")}}}))},
          [&](const recordedRequest& r) -> std::optional<devReply> {
            if (r.path != "/api/agents/jobs/claim") return std::nullopt;
            claimSeen = true;
            for (int i = 0; i < 3000 && !answer; i++) std::this_thread::sleep_for(5ms);
            devReply now;
            now.handleAsUsual = true;
            return now;
          });
  while (!claimSeen) std::this_thread::sleep_for(5ms);
  f.signal(SIGTERM);
  ASSERT_TRUE(waitForLogLine(*f.agent, "received SIGTERM, stopping", 10s)) << logText(*f.agent);
  answer = true;
  EXPECT_EQ(waitExit(*f.agent, 15s), 0) << logText(*f.agent);
  auto done = completions(*f.plane, id);
  ASSERT_EQ(done.size(), 1u) << logText(*f.agent);
  EXPECT_EQ(done[0]["status"], "FAILED");
  EXPECT_EQ(done[0]["error"], "agent stopped by SIGTERM");
  EXPECT_EQ(fx::logText(*f.plane, id), "\n[Ferrolux] FAILED: agent stopped by SIGTERM\n");
  EXPECT_FALSE(fs::exists(f.stateDir() + "/work"));
  EXPECT_FALSE(fs::exists(f.file("ran")));
}

// A control plane that stops answering during the stop cannot hold it: the process ends with 1 at
// the stop's bound, or at once on a second request, and the step's tree is gone all the same.
TEST(AgentStopTest, AControlPlaneThatNoLongerAnswersCannotHoldTheStop) {
  struct tc {
    const char* name;
    int second;  // the second signal, sent once the agent has taken the first; 0: none
    std::chrono::seconds exitWithin;
    std::chrono::seconds bound;  // from the first signal to the exit
    std::string logLine;
  };
  const tc cases[] = {
      {"the stop's bound", 0, 20s, 15s, "stop not done within 10s, exiting\n"},
      {"a second signal", SIGINT, 5s, 15s, "received SIGINT again, exiting at once\n"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    stopFixture f;
    const std::string id = "stop3";
    auto mute = std::make_shared<std::atomic<bool>>(false);
    f.start({f.jobOf(id,
                     json::array({{{"name", "s"},
                                   {"run", "sleep 300 & echo $! > " + f.file("bg") + "; echo started; sleep 301"}}}))},
            [mute](const recordedRequest&) -> std::optional<devReply> {
              if (!*mute) return std::nullopt;
              devReply hang;
              hang.delayMs = 60000;
              return hang;
            });
    ASSERT_TRUE(f.waitForBuildLog(id, "started\n")) << logText(*f.agent);
    const int bg = waitForPid(f.file("bg"));
    ASSERT_GT(bg, 0);
    *mute = true;
    const auto sent = std::chrono::steady_clock::now();
    f.signal(SIGTERM);
    if (c.second != 0) {
      ASSERT_TRUE(waitForLogLine(*f.agent, "received SIGTERM, stopping", 5s));
      f.signal(c.second);
    }
    EXPECT_EQ(waitExit(*f.agent, c.exitWithin), 1) << logText(*f.agent);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, c.bound);
    EXPECT_TRUE(goneWithin(bg, 2s));
    EXPECT_NE(logText(*f.agent).find(c.logLine), std::string::npos) << logText(*f.agent);
  }
}

// A claim and a heartbeat that the control plane never answers do not hold an idle agent's stop:
// the process ends with status 0, long before the stop's bound.
TEST(AgentStopTest, AnIdleAgentStopsAtOnceWhileTheControlPlaneHangs) {
  stopFixture f;
  std::atomic<bool> claimSeen{false};
  f.start({}, [&](const recordedRequest& r) -> std::optional<devReply> {
    if (r.path != "/api/agents/jobs/claim" && r.path != "/api/agents/heartbeat") return std::nullopt;
    if (r.path == "/api/agents/jobs/claim") claimSeen = true;
    devReply hang;
    hang.delayMs = 60000;
    return hang;
  });
  while (!claimSeen) std::this_thread::sleep_for(5ms);
  const auto sent = std::chrono::steady_clock::now();
  f.signal(SIGTERM);
  // The stop's bound would end the process with status 1 after 10 s.
  EXPECT_EQ(waitExit(*f.agent, 9s), 0) << logText(*f.agent);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ::testing::Test::RecordProperty("sigterm_to_exit_ms", static_cast<int>(took.count()));
  const std::string log = logText(*f.agent);
  EXPECT_EQ(log.find("claim: "), std::string::npos) << log;
  EXPECT_EQ(log.find("heartbeat: "), std::string::npos) << log;
  EXPECT_EQ(log.find("stop not done within"), std::string::npos) << log;
}

// A control plane that has gone away (its port refuses connections) when the stop comes: the last
// log chunk and the report are tried as usual, but without the pauses between the attempts, so the
// stop ends in order, with status 0, well within its bound.
TEST(AgentStopTest, RetryPausesEndWithTheStop) {
  stopFixture f;
  const std::string id = "stop6";
  f.start({f.jobOf(id, json::array({{{"name", "s"}, {"run", "echo started; sleep 300"}}}))});
  ASSERT_TRUE(f.waitForBuildLog(id, "started\n")) << logText(*f.agent);
  stopDevPlane(*f.plane);
  f.signal(SIGTERM);
  // With the pauses, the log chunk's (3 s) and the report's (30 s) would outlast the 10 s bound.
  EXPECT_EQ(waitExit(*f.agent, 9s), 0) << logText(*f.agent);
  const std::string log = logText(*f.agent);
  size_t attempts = 0;
  for (size_t at = log.find(" complete: "); at != std::string::npos; at = log.find(" complete: ", at + 1)) attempts++;
  EXPECT_EQ(attempts, 5u) << log;
  EXPECT_NE(log.find("build #7 stop finished: FAILED: agent stopped by SIGTERM\n"), std::string::npos) << log;
}

// An agent killed without a chance to stop leaves no process of the running step behind.
TEST(AgentStopTest, SigkillOfTheAgentTakesTheStepTreeAlong) {
  stopFixture f;
  const std::string id = "stop5";
  f.start({f.jobOf(id, json::array({{{"name", "s"},
                                     {"run", "(sleep 300; echo late) & echo $! > " + f.file("bg") + "; echo $$ > " +
                                                 f.file("leader") + "; echo started; sleep 301"}}}))});
  ASSERT_TRUE(f.waitForBuildLog(id, "started\n")) << logText(*f.agent);
  const int bg = waitForPid(f.file("bg")), leader = waitForPid(f.file("leader"));
  ASSERT_GT(bg, 0);
  ASSERT_GT(leader, 0);
  f.signal(SIGKILL);
  EXPECT_EQ(waitExit(*f.agent, 5s), 128 + SIGKILL);
  EXPECT_TRUE(goneWithin(bg, 2s));
  EXPECT_TRUE(goneWithin(leader, 2s));
}

// The agent's guard of the step groups (a shell of its own) ends before the agent on an orderly stop,
// so that a supervisor never finds it left over. The test process takes in the agent's orphans for
// this test: a guard that outlived the agent would be its child now.
TEST(AgentStopTest, TheGuardEndsBeforeTheAgentOnAnOrderlyStop) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  stopFixture f;
  const std::string id = "guard";
  f.start({f.jobOf(id, json::array({{{"name", "s"}, {"run", "echo started; sleep 300"}}}))});
  ASSERT_TRUE(f.waitForBuildLog(id, "started\n")) << logText(*f.agent);
  int guard = 0;
  for (int child : childrenOf(f.agent->pid)) {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.rfind(std::string("sh\0-c\0trap ''", 13), 0) == 0) guard = child;
  }
  ASSERT_GT(guard, 0) << "no guard among the agent's children";
  f.signal(SIGTERM);
  EXPECT_EQ(waitExit(*f.agent, 15s), 0) << logText(*f.agent);
  // Reaped by the agent before it exited: no such process, neither running nor as our zombie.
  EXPECT_NE(::kill(guard, 0), 0) << "the guard outlived the agent";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A service that one step starts in the background serves the next step, and ends with the job, both
// when the job passes and when it fails; so does a daemon that left its process group and session.
TEST(AgentStopTest, BackgroundProcessesLiveUntilTheJobEnds) {
  struct tc {
    const char* name;
    std::string start;  // writes the pid of what it leaves running to the file "svc"
    std::string last;   // the last step's own ending
    const char* status;
  };
  const std::string svc = "\"$FX_T/svc\"";
  const tc cases[] = {
      {"service, passed", "nohup sleep 300 >/dev/null 2>&1 & echo $! > " + svc, "true", "PASSED"},
      {"service, failed", "nohup sleep 300 >/dev/null 2>&1 & echo $! > " + svc, "exit 3", "FAILED"},
      {"double-forked daemon", "setsid sh -c 'sleep 300 & echo $! > " + svc + "' </dev/null >/dev/null 2>&1 &", "true",
       "PASSED"},
      // Holding the step's output pipes open does not hold the step.
      {"holds the output pipes", "sleep 300 & echo $! > " + svc, "true", "PASSED"},
  };
  for (const auto& c : cases) {
    stopFixture f;
    const std::string id = "bg";
    const std::string env = "FX_T=" + f.d + "; export FX_T; ";
    json steps = json::array(
        {{{"name", "start"}, {"run", env + c.start}},
         {{"name", "use"},
          // Running or sleeping (also in the kernel, as while it execs), not a zombie: killed, it
          // would stay one until the agent reaps it.
          {"run", env +
                      "while [ ! -s \"$FX_T/svc\" ]; do sleep 0.05; done; s=/proc/$(cat \"$FX_T/svc\")/status; "
                      "if grep -q '^State:[[:space:]]*[RSD]' \"$s\"; then echo service-alive; "
                      "else echo \"service not running: $(grep ^State: \"$s\" 2>&1)\"; fi; " +
                      c.last}}});
    f.start({f.jobOf(id, steps)});
    ASSERT_TRUE(waitForCompletion(*f.plane, id, 60s)) << c.name << ": " << logText(*f.agent);
    auto done = completions(*f.plane, id);
    EXPECT_EQ(done[0]["status"], c.status) << c.name << ": " << done[0].dump();
    const std::string log = fx::logText(*f.plane, id);
    EXPECT_NE(log.find("service-alive\n"), std::string::npos) << c.name << ": " << log;
    const int pid = pidInFile(f.file("svc"));
    ASSERT_GT(pid, 0) << c.name;
    // Ended before the report went out.
    EXPECT_TRUE(goneWithin(pid, 0ms)) << c.name;
    // The agent goes on claiming.
    EXPECT_EQ(waitExit(*f.agent, 100ms), std::nullopt) << c.name;
  }
}

// A step whose background program forks, lets the parent exit and goes on in the child, 4000 times a
// second for 3 s: every generation comes back to the agent, and each is reaped as it exits, so the
// agent's zombie children stay few all the while instead of filling the process table.
TEST(AgentStopTest, OrphansAreReapedAsTheyExit) {
  stopFixture f;
  const std::string id = "reap1";
  const std::string done = f.file("walked");
  const std::string script = "'" + walkerProgram() + "' -d '" + done + "' 3 </dev/null >/dev/null 2>&1 & " +
                             "while [ ! -e '" + done + "' ]; do sleep 0.05; done; echo walked";
  f.start({f.jobOf(id, json::array({{{"name", "walk"}, {"run", script}}}))});
  size_t most = 0;
  while (completions(*f.plane, id).empty() && waitExit(*f.agent, 0ms) == std::nullopt)
    most = std::max(most, zombieChildrenOf(f.agent->pid));
  ASSERT_TRUE(waitForCompletion(*f.plane, id, 60s)) << logText(*f.agent);
  EXPECT_EQ(completions(*f.plane, id)[0]["status"], "PASSED");
  EXPECT_NE(fx::logText(*f.plane, id).find("walked\n"), std::string::npos);
  std::printf("most zombie children of the agent seen: %zu\n", most);
  EXPECT_LT(most, 300u);
}

// A process that keeps changing its pid (fork, the parent exits, the child leaves its session, 4000
// times a second) ends with the job that started it, in every one of 20 jobs: none of it is left
// 2 s after the job's report, so none reaches the next job. Every generation holds the write end of
// a named pipe of the test's, which ends only when the last of them is gone.
TEST(AgentStopTest, APidChangingWalkerEndsWithItsJob) {
  stopFixture f;
  const int runs = 20;
  std::vector<std::unique_ptr<pipeWatch>> watches;
  std::vector<json> jobs;
  for (int i = 0; i < runs; i++) {
    watches.push_back(std::make_unique<pipeWatch>(f.file("walk-" + std::to_string(i))));
    jobs.push_back(f.jobOf("walk" + std::to_string(i),
                           json::array({{{"name", "start"},
                                         {"run", "'" + walkerProgram() + "' -s -x '" + f.file("stop") +
                                                     "' 300 </dev/null >'" + watches.back()->path + "' 2>&1 &"}},
                                        {{"name", "go on"}, {"run", "sleep 0.3"}}})));
  }
  f.start(jobs);
  int left = 0;
  for (int i = 0; i < runs; i++) {
    const std::string id = "walk" + std::to_string(i);
    ASSERT_TRUE(waitForCompletion(*f.plane, id, 60s)) << id << ": " << logText(*f.agent);
    EXPECT_EQ(completions(*f.plane, id)[0]["status"], "PASSED") << id;
    EXPECT_TRUE(watches[i]->seen || watches[i]->writerCameWithin(0ms)) << id << ": the walker never started";
    if (!watches[i]->writersGoneWithin(2s)) left++;
  }
  std::ofstream(f.file("stop")) << "stop\n";  // ends what escaped, if anything did
  for (auto& w : watches) w->writersGoneWithin(5s);
  EXPECT_EQ(left, 0) << "jobs whose walker outlived them";
}

// The same walker while the agent stops, in order or killed: none of it outlives the agent. Killed,
// the agent has no chance to sweep: where it could make a control group of its own, its guard empties
// that group (the walker cannot leave it) and removes it; where not, a supervisor's own group does
// that (systemd's unit, a container), and that case is skipped.
void walkerEndsWithTheAgent(int sig) {
  stopFixture f;
  const std::string id = "walk";
  pipeWatch watch(f.file("walk"));
  f.start(
      {f.jobOf(id, json::array({{{"name", "start"},
                                 {"run", "'" + walkerProgram() + "' -s -x '" + f.file("stop") + "' 300 </dev/null >'" +
                                             watch.path + "' 2>&1 & echo started; sleep 300"}}}))});
  ASSERT_TRUE(f.waitForBuildLog(id, "started\n")) << logText(*f.agent);
  ASSERT_TRUE(watch.writerCameWithin(10s));
  // Where this test may make control groups, so may the agent it started.
  const std::string group = cgroupOf(f.agent->pid);
  const bool own = cgroupWritable(cgroupOf(::getpid()));
  if (own) {
    const std::string mine = cgroupOf(::getpid());
    EXPECT_EQ(group, (mine == "/" ? "" : mine) + "/ferrolux-" + std::to_string(f.agent->pid));
  }
  if (sig == SIGKILL && !own) {
    killChild(*f.agent);
    std::ofstream(f.file("stop")) << "stop\n";
    watch.writersGoneWithin(5s);
    GTEST_SKIP() << "no control group can be made here (" << group << "): a killed agent's walker is its "
                 << "supervisor's to end";
  }
  f.signal(sig);
  EXPECT_EQ(waitExit(*f.agent, 15s), sig == SIGTERM ? 0 : 128 + SIGKILL) << logText(*f.agent);
  EXPECT_TRUE(watch.writersGoneWithin(2s)) << strsignal(sig);
  std::ofstream(f.file("stop")) << "stop\n";  // ends what escaped, if anything did
  watch.writersGoneWithin(5s);
  if (own) {
    for (int i = 0; i < 100 && cgroupExists(group); i++) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cgroupExists(group)) << group << " left after " << strsignal(sig);
  }
}

TEST(AgentStopTest, APidChangingWalkerEndsWithTheAgentsStop) { walkerEndsWithTheAgent(SIGTERM); }

TEST(AgentStopTest, APidChangingWalkerEndsWithAKilledAgent) { walkerEndsWithTheAgent(SIGKILL); }

}  // namespace
}  // namespace fx::test
