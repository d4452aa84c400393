// Service mode on Windows: the service control manager's dispatcher, the control handler, the
// reported states, and the Event Log for what ends a start. The service is installed as its own
// process (sc.exe create ... binPath= ...), so the dispatcher table has one entry, and its name is not
// used; the service's own name, which the service control manager hands to serviceMain, is the
// agent's event source.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/files/win32_files_internal.h"
#include "platform/service/agentlog.h"
#include "platform/service/agentlog_file.h"
#include "platform/service/drain.h"
#include "platform/service/notify.h"
#include "platform/service/service.h"

namespace fx {
namespace {

// How long a stop may take before the service control manager may give up on the process.
constexpr DWORD stopWaitHintMs = 30000;
// The message of the agent's events (packaging/windows/event-messages.mc): the event's one string.
constexpr DWORD agentFailedEvent = 0xC0000001;
// The longest string an event takes.
constexpr size_t eventTextLimit = 31839;

struct serviceState {
  std::mutex mu;
  SERVICE_STATUS_HANDLE status = nullptr;
  SERVICE_STATUS current{};
  DWORD checkPoint = 0;
  bool stoppedReported = false;  // nothing is reported after SERVICE_STOPPED
  std::wstring name;             // the service's name
  std::function<void()> body;
  std::function<void(std::string_view)> stopAction;
  const char* stopControl = nullptr;  // the control that asked for the stop; none when the body ended
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
};

serviceState& state() {
  static serviceState* s = new serviceState;  // never destroyed: the service threads outlive main
  return *s;
}

// specific: the service-specific exit code, with exitCode ERROR_SERVICE_SPECIFIC_ERROR.
void report(DWORD current, DWORD exitCode, DWORD waitHint, DWORD specific = 0) {
  serviceState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.status || s.stoppedReported) return;
  s.current.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.current.dwCurrentState = current;
  s.current.dwWin32ExitCode = exitCode;
  s.current.dwServiceSpecificExitCode = specific;
  s.current.dwWaitHint = waitHint;
  // A shutdown comes first as the pre-shutdown control, which leaves time for the orderly stop. A
  // pause (a drain) and a continue are taken while running or paused.
  const bool accepting = current == SERVICE_RUNNING || current == SERVICE_PAUSED || current == SERVICE_PAUSE_PENDING;
  s.current.dwControlsAccepted = accepting ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                 SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE
                                           : 0;
  const bool settled = current == SERVICE_RUNNING || current == SERVICE_STOPPED || current == SERVICE_PAUSED;
  s.current.dwCheckPoint = settled ? 0 : ++s.checkPoint;
  if (current == SERVICE_STOPPED) s.stoppedReported = true;
  ::SetServiceStatus(s.status, &s.current);
}

// One error event of the agent's source with msg as its text. Without the source registered
// (packaging/windows/README.txt) the Event Log still keeps the text, beside a note that the message
// file is missing.
void writeEvent(std::string_view msg) {
  std::wstring source;
  {
    std::lock_guard lock(state().mu);
    source = state().name;
  }
  if (source.empty()) source = L"FerroluxAgent";
  HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
  if (!log) return;
  std::wstring text = toWide(msg);
  if (text.size() > eventTextLimit) text.resize(eventTextLimit);
  LPCWSTR strings[] = {text.c_str()};
  ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, agentFailedEvent, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

// Ends the process the way a stop does: the stop action, then the end. Every step's process tree
// lives in a job object that is killed when its last handle closes, so ending the process ends them.
[[noreturn]] void stopAndExit(DWORD exitCode) {
  serviceState& s = state();
  report(SERVICE_STOP_PENDING, NO_ERROR, stopWaitHintMs);
  std::function<void(std::string_view)> action;
  const char* control = nullptr;
  {
    std::lock_guard lock(s.mu);
    action = s.stopAction;
    control = s.stopControl;
  }
  if (action && control) action(control);
  agentLog("service stopped");
  report(SERVICE_STOPPED, exitCode, 0);
  ::ExitProcess(exitCode == NO_ERROR ? 0 : 1);
}

DWORD WINAPI stopThread(LPVOID) { stopAndExit(NO_ERROR); }

const char* controlName(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return "SERVICE_CONTROL_STOP";
    case SERVICE_CONTROL_PRESHUTDOWN:
      return "SERVICE_CONTROL_PRESHUTDOWN";
    default:
      return "SERVICE_CONTROL_SHUTDOWN";
  }
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      if (!state().stopping.exchange(true)) {
        {
          std::lock_guard lock(state().mu);
          state().stopControl = controlName(control);
        }
        // STOP_PENDING before the handler answers, so that the one who asked sees the stop under way.
        report(SERVICE_STOP_PENDING, NO_ERROR, stopWaitHintMs);
        agentLog(control == SERVICE_CONTROL_STOP ? "service stop requested" : "system shutdown: stopping");
        // The handler must answer at once; the stop runs on a thread of its own.
        HANDLE t = ::CreateThread(nullptr, 0, stopThread, nullptr, 0, nullptr);
        if (t) {
          ::CloseHandle(t);
        } else {
          stopAndExit(NO_ERROR);
        }
      }
      return NO_ERROR;
    // A pause is a drain that waits: no more claims, the running job finishes, and the service is
    // paused once it has; a continue claims again.
    case SERVICE_CONTROL_PAUSE:
      if (state().stopping) return NO_ERROR;
      report(SERVICE_PAUSE_PENDING, NO_ERROR, stopWaitHintMs);
      requestDrain("SERVICE_CONTROL_PAUSE", drainMode::pause);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      if (state().stopping) return NO_ERROR;
      report(SERVICE_CONTINUE_PENDING, NO_ERROR, 3000);
      requestResume("SERVICE_CONTROL_CONTINUE");
      report(SERVICE_RUNNING, NO_ERROR, 0);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  serviceState& s = state();
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(L"", controlHandler, nullptr);
  if (!h) return;
  {
    std::lock_guard lock(s.mu);
    s.status = h;
    if (argc > 0 && argv && argv[0]) s.name = argv[0];
  }
  report(SERVICE_START_PENDING, NO_ERROR, 3000);
  setDrainFinishedListener([](const drainStatus& d) {
    if (d.mode == drainMode::pause && currentDrain().draining && !state().stopping) report(SERVICE_PAUSED, NO_ERROR, 0);
  });
  s.running = true;
  report(SERVICE_RUNNING, NO_ERROR, 0);
  s.body();
  // The agent's loop ends after a stop request (the stop thread then reports the service stopped)
  // or, without one, the service stops with it.
  if (!s.stopping.exchange(true)) stopAndExit(NO_ERROR);
}

// Whether the service control manager may have started this process: it gives a service no standard
// handles at all, while a program started from a console or with redirected output has some. The
// dispatcher then need not be asked: it refuses such a process anyway, but wine makes that refusal
// take 10 seconds.
bool mayBeService() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) return false;
  }
  return true;
}

}  // namespace

error runAsService(const std::function<void()>& body) {
  if (!mayBeService()) return noError();
  state().body = body;
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) {
    // The dispatcher returns once the service has stopped; stopAndExit ends the process before.
    ::ExitProcess(0);
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return noError();  // a console start
  return makeError("service dispatcher: " + winErrorText(e));
}

bool runningAsService() { return state().running; }

void setServiceStopAction(std::function<void(std::string_view)> action) {
  serviceState& s = state();
  std::lock_guard lock(s.mu);
  s.stopAction = std::move(action);
}

void reportServiceFailure(std::string_view msg, int status) {
  if (!runningAsService()) return;
  writeEvent(msg);
  report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, static_cast<DWORD>(status));
}

void reportServiceExit(int status) {
  serviceState& s = state();
  if (!s.running) return;
  bool asked = false;
  {
    std::lock_guard lock(s.mu);
    asked = s.stopControl != nullptr;
  }
  if (status == 0 || asked) {
    report(SERVICE_STOPPED, NO_ERROR, 0);
  } else {
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, static_cast<DWORD>(status));
  }
}

std::string stateDirWarning(const std::string& stateDir) {
  wchar_t dir[MAX_PATH + 1];
  const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "";
  return systemProfileWarning(stateDir, fromWide(std::wstring_view(dir, n)));
}

error logToFile(const std::string& path) { return openAgentLogFile(path); }

// No notify protocol on Windows: the service control manager learns the state through the service's
// own status reports (platform/service/service_win32.cc).
void takeSupervisorSocket() {}

bool supervised() { return false; }

error notifySupervisor(std::string_view) { return noError(); }

}  // namespace fx
