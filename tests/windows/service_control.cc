// service_control.exe pause|continue NAME: sends the control to the service and prints the state it
// answers with, in sc.exe's form ("STATE : 6 PAUSE_PENDING"). Wine's sc.exe has no pause or continue.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

// Turns one command line into one service control request and reports the result through output
// and exit code. wmain checks the arguments, connects to the service manager, opens the named
// service, sends the control and prints the returned state through stateName. Exit code 2 means
// wrong usage, 1 a failed Windows call with its error on stderr, and 0 that the control was sent.
const char* stateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return "1 STOPPED";
    case SERVICE_START_PENDING:
      return "2 START_PENDING";
    case SERVICE_STOP_PENDING:
      return "3 STOP_PENDING";
    case SERVICE_RUNNING:
      return "4 RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "5 CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "6 PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "7 PAUSED";
  }
  return "0 UNKNOWN";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_control pause|continue NAME\n");
    return 2;
  }
  DWORD control = 0;
  if (std::wcscmp(argv[1], L"pause") == 0) {
    control = SERVICE_CONTROL_PAUSE;
  } else if (std::wcscmp(argv[1], L"continue") == 0) {
    control = SERVICE_CONTROL_CONTINUE;
  } else {
    std::fprintf(stderr, "usage: service_control pause|continue NAME\n");
    return 2;
  }
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) {
    std::fprintf(stderr, "OpenSCManager: %lu\n", ::GetLastError());
    return 1;
  }
  // Only the rights needed here are requested: one for pause and continue, the other to query
  // status.
  SC_HANDLE svc = ::OpenServiceW(scm, argv[2], SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  if (!svc) {
    std::fprintf(stderr, "OpenService: %lu\n", ::GetLastError());
    return 1;
  }
  SERVICE_STATUS st{};
  if (!::ControlService(svc, control, &st)) {
    std::fprintf(stderr, "ControlService: %lu\n", ::GetLastError());
    return 1;
  }
  // This is the state at the time of the reply; nothing waits for a pending change to finish, so a
  // pause may print 6 PAUSE_PENDING rather than 7 PAUSED.
  std::printf("        STATE              : %s\n", stateName(st.dwCurrentState));
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  return 0;
}
