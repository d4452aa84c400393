// Child processes on Windows: CreateProcessW with the standard command-line quoting, only the intended
// handles inherited (an explicit handle list), standard input from NUL, output read ends that are
// overlapped named pipes so that a blocked read can be woken, a job object around a process tree, and
// termination with exit code 1 when the process's context ends.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/handle_win32_internal.h"
#include "platform/processes/process.h"
#include "platform/processes/process_internal.h"
#include "platform/runtime/env.h"
#include "platform/text/paths.h"
#include "platform/text/quoting.h"
#include "platform/text/text.h"
#include "platform/text/win32_text_internal.h"

namespace fx {

namespace {

// How long the destruction of a record waits for a terminated process to be gone.
constexpr DWORD kReapWaitMs = 10000;
constexpr DWORD kPipeBuffer = 64 * 1024;

error systemError(std::string_view what, DWORD code) {
  return makeError(std::string(what) + ": " + winErrorText(code));
}

// 0 when path names an existing file that is not a directory, else the Win32 error that says why not.
DWORD checkFile(const std::string& path) {
  DWORD a = ::GetFileAttributesW(toWide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  if (a & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
  return 0;
}

bool hasSeparator(std::string_view p) { return p.find_first_of("\\/:") != std::string_view::npos; }

// The executable extensions of the host in lower case (PATHEXT; the system's list when it is unset).
std::vector<std::string> executableExtensions() {
  std::vector<std::string> out;
  std::string v = getEnv("PATHEXT").value_or("");
  for (std::string_view part : split(v, ';')) {
    std::string e = toLowerAscii(trimSpace(part));
    if (e.empty()) continue;
    if (e[0] != '.') e.insert(e.begin(), '.');
    out.push_back(e);
  }
  if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
  return out;
}

// The extension of the last element of p ("" when it has none), in lower case.
std::string extensionOf(std::string_view p) {
  size_t sep = p.find_last_of("\\/:");
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return toLowerAscii(p.substr(dot));
}

bool hasExecutableExtension(std::string_view p, const std::vector<std::string>& exts) {
  std::string e = extensionOf(p);
  return !e.empty() && std::find(exts.begin(), exts.end(), e) != exts.end();
}

// The name as given when it already ends in an executable extension, then the name with each
// extension appended, in the order of the list.
bool findExecutable(const std::string& base, const std::vector<std::string>& exts, std::string& found) {
  if (hasExecutableExtension(base, exts) && checkFile(base) == 0) {
    found = base;
    return true;
  }
  for (const auto& e : exts) {
    if (checkFile(base + e) == 0) {
      found = base + e;
      return true;
    }
  }
  return false;
}

// A program given with a separator: the file as named, else (without an executable extension) the
// name with each extension appended. display is the name as the caller wrote it.
error findGiven(const std::string& display, const std::string& path, std::string& found) {
  DWORD e = checkFile(path);
  if (e == 0) {
    found = path;
    return noError();
  }
  auto exts = executableExtensions();
  if (!hasExecutableExtension(path, exts) && findExecutable(path, exts, found)) return noError();
  return makeError("exec: " + quote(display) + ": " + winErrorText(e));
}

// The elements of a PATH text; double quotes group (a quoted element may hold ";") and are removed.
std::vector<std::string> splitPathList(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : v) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

bool isBatchFile(std::string_view path) {
  std::string e = extensionOf(path);
  return e == ".bat" || e == ".cmd";
}

// cmd.exe reads a batch file's command line by rules of its own: "%" expands variables even inside
// double quotes, and "&", "|", "<", ">", "^" and parentheses act outside them. So a batch file is run
// through the system's cmd.exe explicitly, every argument holding one of its special characters is put
// in double quotes, and an argument that no quoting keeps literal (a double quote, "%", a line break)
// is refused: it would otherwise be able to change the command that runs.
error batchCommandLine(const std::string& display, const std::string& batchPath, const std::vector<std::string>& args,
                       std::wstring& appName, std::string& cmdline) {
  auto refused = [&](std::string_view what) {
    return makeError("exec: " + quote(display) + ": batch file " + std::string(what) +
                     " holds a character that cmd.exe cannot take literally");
  };
  if (batchPath.find_first_of("\"%\r\n") != std::string::npos) return refused("path");
  std::string line = "\"" + batchPath + "\"";
  for (const auto& a : args) {
    if (a.find_first_of("\"%\r\n") != std::string::npos) return refused("argument");
    line += ' ';
    if (!a.empty() && a.find_first_of(" \t&|<>^(),;=!'+`~[]{}") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    line += a;
    // A trailing backslash would escape the closing quote for a program the batch file passes it to.
    size_t trailing = a.size() - std::min(a.size(), a.find_last_not_of('\\') + 1);
    line.append(trailing, '\\');
    line += '"';
  }
  wchar_t sys[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return systemError("exec: " + quote(display) + ": system directory", ::GetLastError());
  appName.assign(sys, n);
  appName += L"\\cmd.exe";
  cmdline = "cmd.exe /d /e:ON /v:OFF /s /c \"" + line + "\"";
  return noError();
}

// The environment block of CreateProcessW: NAME=VALUE entries, each NUL-terminated, sorted by name
// without regard to case as the system keeps its own, and one more NUL at the end.
error environmentBlock(const std::vector<std::string>& env, std::wstring& block) {
  struct entry {
    std::wstring text;
    size_t nameLen;
  };
  std::vector<entry> entries;
  for (const auto& e : dedupEnv(env, true)) {
    if (e.find('\0') != std::string::npos) return makeError("environment entry holds a NUL character");
    size_t eq = e.find('=', 1);             // "=C:=C:\\work": the per-drive entries begin with "="
    if (eq == std::string::npos) continue;  // no "=": not an entry the system can hold
    std::wstring w = toWide(e);
    size_t wn = w.find(L'=', 1);
    entries.push_back({std::move(w), wn});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    return ::CompareStringOrdinal(a.text.data(), static_cast<int>(a.nameLen), b.text.data(),
                                  static_cast<int>(b.nameLen), TRUE) == CSTR_LESS_THAN;
  });
  block.clear();
  for (const auto& e : entries) {
    block += e.text;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return noError();
}

// An inheritable handle to the null device.
uniqueHandle openNul(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return uniqueHandle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &sa, OPEN_EXISTING, 0, nullptr));
}

std::atomic<unsigned long long> pipeSerial{0};

// An output pipe: the read end is ours (overlapped, not inheritable), the write end is the child's
// (synchronous, inheritable). A named pipe of one instance, created first by us and connected at
// once, so that no other process can take either end.
error makeOutputPipe(uniqueHandle& rd, uniqueHandle& wr) {
  LARGE_INTEGER tick;
  ::QueryPerformanceCounter(&tick);
  wchar_t name[128];
  std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\ferrolux-%lu-%llu-%llx",
                static_cast<unsigned long>(::GetCurrentProcessId()), ++pipeSerial,
                static_cast<unsigned long long>(tick.QuadPart));
  HANDLE r = ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) return systemError("pipe", ::GetLastError());
  rd = uniqueHandle(r);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The child may also ask about its end of the pipe: MSYS2 programs (Git for Windows' sh, hooks,
  // GIT_SSH_COMMAND) query the pipe's information and need FILE_READ_ATTRIBUTES for it.
  HANDLE w = ::CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    rd.reset();
    return systemError("pipe", e);
  }
  wr = uniqueHandle(w);
  return noError();
}

struct spawned {
  uniqueHandle process;
  uniqueHandle job;
  uniqueHandle outRead;
  uniqueHandle errRead;
};

struct attributeList {
  std::vector<char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~attributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
};

// The program to run: as given when it names a path (relative to the working directory, as the
// child will see it), else found on the search path; and the working directory must be a directory.
error resolveProgram(const processSpec& spec, std::string& execPath) {
  if (hasSeparator(spec.program)) {
    std::string path = spec.program;
    if (!spec.dir.empty() && volumeNameLength(pathStyle::windows, path) == 0 &&
        !isSeparator(pathStyle::windows, path[0]))
      path = joinPath(pathStyle::windows, spec.dir, path);
    if (error e = findGiven(spec.program, path, execPath)) return e;
  } else {
    auto path = getEnv("PATH");
    if (error e = lookPath(spec.program, path ? *path : std::string(), execPath)) return e;
  }
  if (!spec.dir.empty()) {
    DWORD a = ::GetFileAttributesW(toWide(spec.dir).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return systemError("chdir " + spec.dir, ::GetLastError());
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return systemError("chdir " + spec.dir, ERROR_DIRECTORY);
  }
  return noError();
}

// The application name and the command line of CreateProcessW.
error commandLineOf(const processSpec& spec, const std::string& execPath, std::wstring& appName,
                    std::wstring& cmdline) {
  // A NUL would cut the command line short and drop the arguments after it.
  for (const auto& a : spec.args)
    if (a.find('\0') != std::string::npos)
      return makeError("exec: " + quote(spec.program) + ": argument holds a NUL character");
  appName = toWide(execPath);
  std::string line;
  if (isBatchFile(execPath)) {
    if (error e = batchCommandLine(spec.program, execPath, spec.args, appName, line)) return e;
  } else {
    std::vector<std::string> argv;
    argv.reserve(spec.args.size() + 1);
    argv.push_back(spec.program);
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    line = windowsCommandLine(argv);
  }
  cmdline = toWide(line);
  return noError();
}

// The child's three standard handles (these are the only handles it inherits) and our read ends.
struct stdHandles {
  uniqueHandle in, outW, errW;
  HANDLE errTarget = nullptr;  // errW, or outW when both streams share the pipe
};

error openStdHandles(const spawnPlan& plan, stdHandles& h, spawned& out) {
  h.in = openNul(false);
  if (!h.in) return systemError("open NUL", ::GetLastError());
  if (plan.out == outputTo::pipe) {
    if (error e = makeOutputPipe(out.outRead, h.outW)) return e;
  } else {
    h.outW = openNul(true);
    if (!h.outW) return systemError("open NUL", ::GetLastError());
  }
  if (plan.err == outputTo::pipe) {
    if (error e = makeOutputPipe(out.errRead, h.errW)) return e;
    h.errTarget = h.errW.get();
  } else if (plan.err == outputTo::stdoutPipe) {
    h.errTarget = h.outW.get();
  } else {
    h.errW = openNul(true);
    if (!h.errW) return systemError("open NUL", ::GetLastError());
    h.errTarget = h.errW.get();
  }
  return noError();
}

// The attribute list that limits inheritance to the standard handles.
error inheritOnly(const stdHandles& h, attributeList& attrs, std::vector<HANDLE>& inherit) {
  inherit = {h.in.get(), h.outW.get()};
  if (h.errTarget != h.outW.get()) inherit.push_back(h.errTarget);  // a handle may be listed once only
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.buf.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.buf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return systemError("process attributes", ::GetLastError());
  attrs.list = list;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    return systemError("process attributes", ::GetLastError());
  return noError();
}

// The job object of a tree: everything in it ends when it is terminated or its last handle closes
// (the agent's end included). A process of the tree that crashes ends at once instead of waiting,
// unseen, for someone to close the system's crash report.
error treeJob(uniqueHandle& job) {
  job = uniqueHandle(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return systemError("job object", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return systemError("job object", ::GetLastError());
  return noError();
}

// No process the agent starts may stop at a dialog that nobody is there to close (a missing DLL, a
// crash, a drive without a disk): the agent's own error mode, which every child inherits, says so.
void quietErrorMode() {
  static const bool set = [] {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return true;
  }();
  (void)set;
}

error spawnChild(const processSpec& spec, const spawnPlan& plan, spawned& out) {
  if (spec.ctx && isDone(spec.ctx)) return contextError(spec.ctx);
  quietErrorMode();
  std::string execPath;
  if (error e = resolveProgram(spec, execPath)) return e;
  std::wstring appName, cmdline;
  if (error e = commandLineOf(spec, execPath, appName, cmdline)) return e;
  std::wstring envBlock;
  if (spec.replaceEnv)
    if (error e = environmentBlock(spec.env, envBlock)) return prefixError("exec: " + quote(spec.program) + ": ", e);

  stdHandles h;
  if (error e = openStdHandles(plan, h, out)) return e;
  attributeList attrs;
  std::vector<HANDLE> inherit;
  if (error e = inheritOnly(h, attrs, inherit)) return e;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = h.in.get();
  si.StartupInfo.hStdOutput = h.outW.get();
  si.StartupInfo.hStdError = h.errTarget;
  si.lpAttributeList = attrs.list;

  // A tree starts suspended and runs only once it is inside its job object, so that nothing it
  // starts can be outside the job.
  uniqueHandle job;
  if (spec.killTree)
    if (error e = treeJob(job)) return e;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | (spec.killTree ? CREATE_SUSPENDED : 0);
  std::wstring wdir = toWide(spec.dir);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(appName.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                             spec.replaceEnv ? envBlock.data() : nullptr, spec.dir.empty() ? nullptr : wdir.c_str(),
                             &si.StartupInfo, &pi);
  if (!ok) return systemError("fork/exec " + execPath, ::GetLastError());
  uniqueHandle process(pi.hProcess);
  uniqueHandle thread(pi.hThread);
  if (spec.killTree) {
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
      DWORD e = ::GetLastError();
      ::TerminateProcess(process.get(), 1);
      return systemError("fork/exec " + execPath + ": job object", e);
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      DWORD e = ::GetLastError();
      ::TerminateJobObject(job.get(), 1);
      return systemError("fork/exec " + execPath + ": resume", e);
    }
  }
  out.process = std::move(process);
  out.job = std::move(job);
  return noError();
}

}  // namespace

error lookPath(const std::string& program, const std::string& pathValue, std::string& found) {
  if (hasSeparator(program)) return findGiven(program, program, found);
  if (!program.empty()) {
    auto exts = executableExtensions();
    for (const auto& dir : splitPathList(pathValue)) {
      // Only absolute elements: an empty element, "." or any relative one would mean the current
      // directory.
      if (!isAbsolutePath(pathStyle::windows, dir)) continue;
      std::string base = dir;
      if (!isSeparator(pathStyle::windows, base.back())) base += '\\';
      base += program;
      if (findExecutable(base, exts, found)) return noError();
    }
  }
  return makeError(errorKind::notFound, "exec: " + quote(program) + ": executable file not found in %PATH%");
}

struct childProcess {
  uniqueHandle process;
  uniqueHandle job;  // set when the process leads a tree
  uniqueHandle outRead;
  uniqueHandle errRead;
  uniqueHandle outEvent;  // the overlapped reads' events, one per pipe (one reader each)
  uniqueHandle errEvent;
  uniqueHandle abortEvent;  // manual reset: set once by abortReads
  std::atomic<bool> aborted{false};
  // Set by finishReads (finishEvent too): from then on each pipe gives at most the bytes it held at
  // that moment.
  uniqueHandle finishEvent;
  std::atomic<bool> finishing{false};
  std::atomic<long long> outLeft{0};
  std::atomic<long long> errLeft{0};
  // The reading that throws away what arrives once the output is no longer wanted (discardOutput),
  // ended by drainStop; both belong to the thread that owns the record.
  std::thread drainer;
  uniqueHandle drainStop;

  std::unique_ptr<doneHook, void (*)(doneHook*)> hook{nullptr, nullptr};
};

long long childId(const childProcess& p) { return ::GetProcessId(p.process.get()); }

// A job object per tree already holds everything a tree starts: there are no orphans to adopt, and
// no guard: closing the agent's last handle of a job object ends what is left in it.
bool adoptOrphans() { return false; }
void endAdoptedOrphans() {}
void endProcessGuard() {}

bool fitsCommandLine(const processSpec& spec) {
  // CreateProcessW takes a command line of at most 32767 characters with its terminating NUL.
  std::vector<std::string> argv;
  argv.reserve(spec.args.size() + 1);
  argv.push_back(spec.program);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  return toWide(windowsCommandLine(argv)).size() < 32767;
}

namespace {

// Waits, a bounded time, until no process of the job is left. Terminating a job only starts the
// end of its processes: until they are gone they still hold their files open, and the tree they
// worked in could not be removed yet.
void waitJobEmpty(HANDLE job) {
  const ULONGLONG until = ::GetTickCount64() + kReapWaitMs;
  for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 50)) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return;
    if (info.ActiveProcesses == 0 || ::GetTickCount64() >= until) return;
    ::Sleep(pause);
  }
}

}  // namespace

void destroyChild(childProcess* p) {
  if (!p) return;
  p->hook.reset();              // from here on the context no longer reaches the process
  if (keepForScope(p)) return;  // what the tree left running lives until its scope closes
  if (p->process && ::WaitForSingleObject(p->process.get(), 0) == WAIT_TIMEOUT) {
    terminateProcess(*p);
    ::WaitForSingleObject(p->process.get(), kReapWaitMs);
  }
  // Closing the job ends whatever of the tree is still running.
  if (p->job) {
    ::TerminateJobObject(p->job.get(), 1);
    waitJobEmpty(p->job.get());
  }
  if (p->drainer.joinable()) {
    ::SetEvent(p->drainStop.get());
    p->drainer.join();
  }
  unregisterChild(p);
  delete p;
}

namespace {

enum class readEnd { data, eof, aborted, failed, signalled, timedOut };

// One read of at most n bytes from an overlapped pipe end. Also returns when abortReads is called,
// when also (if not null) is signalled, or after timeoutMs; the read is cancelled then, and data that
// arrived meanwhile is still returned.
readEnd readOnce(childProcess& p, HANDLE h, HANDLE ev, char* buf, size_t n, HANDLE also, DWORD timeoutMs, DWORD& got) {
  got = 0;
  for (;;) {
    if (p.aborted.load(std::memory_order_acquire)) return readEnd::aborted;
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD want = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    DWORD w = WAIT_OBJECT_0;
    if (!::ReadFile(h, buf, want, nullptr, &ov)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return readEnd::eof;
      if (e != ERROR_IO_PENDING) return readEnd::failed;
      HANDLE waits[3] = {ev, p.abortEvent.get(), also};
      w = ::WaitForMultipleObjects(also ? 3 : 2, waits, FALSE, timeoutMs);
      if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    }
    // Waits for the read to be complete or cancelled, so that ov and buf are no longer in use.
    BOOL ok = ::GetOverlappedResult(h, &ov, &got, TRUE);
    DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ok && got > 0) return readEnd::data;
    if (!ok && (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF)) return readEnd::eof;
    if (w == WAIT_OBJECT_0) {
      if (!ok) return readEnd::failed;
      continue;  // a zero-length write of the other end: not the end of the stream
    }
    if (w == WAIT_OBJECT_0 + 1) return readEnd::aborted;
    if (w == WAIT_OBJECT_0 + 2) return readEnd::signalled;
    if (w == WAIT_TIMEOUT) return readEnd::timedOut;
    return readEnd::failed;
  }
}

// One read for a reader of the pipe. Once the reads finish, left (what the pipe held then) bounds
// what is still read, and a read no longer waits.
long long readPipe(childProcess& p, const uniqueHandle& h, const uniqueHandle& ev, std::atomic<long long>& left,
                   char* buf, size_t n) {
  if (!h) return 0;
  for (;;) {
    const bool finishing = p.finishing.load(std::memory_order_acquire);
    size_t want = n;
    if (finishing) {
      const long long budget = left.load(std::memory_order_relaxed);
      if (budget <= 0) return 0;
      want = std::min<size_t>(n, static_cast<size_t>(budget));
    }
    DWORD got = 0;
    switch (readOnce(p, h.get(), ev.get(), buf, want, finishing ? nullptr : p.finishEvent.get(),
                     finishing ? 0 : INFINITE, got)) {
      case readEnd::data:
        if (finishing) left.fetch_sub(got, std::memory_order_relaxed);
        return got;
      case readEnd::failed:
        return -1;
      case readEnd::signalled:
        continue;  // the finish: the bound decides from here on
      default:
        return 0;
    }
  }
}

uniqueHandle makeEvent(bool manualReset) { return uniqueHandle(::CreateEventW(nullptr, manualReset, FALSE, nullptr)); }

DWORD exitCodeOf(const childProcess& p, bool& ok) {
  DWORD code = 0;
  ok = ::GetExitCodeProcess(p.process.get(), &code) != 0;
  return code;
}

}  // namespace

// Starts the process as planned and binds it to its context.
error startChild(const processSpec& spec, const spawnPlan& plan, childPtr& out) {
  childPtr p(new childProcess, destroyChild);
  p->outEvent = makeEvent(true);
  p->errEvent = makeEvent(true);
  p->abortEvent = makeEvent(true);
  p->finishEvent = makeEvent(true);
  if (!p->outEvent || !p->errEvent || !p->abortEvent || !p->finishEvent) return systemError("event", ::GetLastError());
  spawned s;
  if (error e = spawnChild(spec, plan, s)) return e;
  p->process = std::move(s.process);
  p->job = std::move(s.job);
  p->outRead = std::move(s.outRead);
  p->errRead = std::move(s.errRead);
  registerChild(p.get(), spec.killTree && spec.keepBackground);
  if (spec.ctx) {
    childProcess* raw = p.get();
    p->hook = onDone(spec.ctx, [raw] {
      terminateProcess(*raw);
      abortReads(*raw);
    });
  }
  out = std::move(p);
  return noError();
}

long long readOutput(childProcess& p, outputStream which, char* buf, size_t n) {
  if (which == outputStream::out) return readPipe(p, p.outRead, p.outEvent, p.outLeft, buf, n);
  return readPipe(p, p.errRead, p.errEvent, p.errLeft, buf, n);
}

void abortReads(childProcess& p) {
  p.aborted.store(true, std::memory_order_release);
  ::SetEvent(p.abortEvent.get());
}

namespace {

// The bytes that the pipe holds now; 0 when it cannot tell.
long long queuedBytes(const uniqueHandle& h) {
  DWORD n = 0;
  if (!h || !::PeekNamedPipe(h.get(), nullptr, 0, nullptr, &n, nullptr)) return 0;
  return n;
}

}  // namespace

void finishReads(childProcess& p) {
  if (p.finishing.load(std::memory_order_acquire)) return;
  p.outLeft.store(queuedBytes(p.outRead), std::memory_order_relaxed);
  p.errLeft.store(queuedBytes(p.errRead), std::memory_order_relaxed);
  p.finishing.store(true, std::memory_order_release);
  ::SetEvent(p.finishEvent.get());
}

namespace {

// Reads and throws away what arrives on the output pipes (either may be null) until both have ended
// or stop is set: one overlapped read in flight on each.
void drainLoop(HANDLE out, HANDLE err, HANDLE stop) {
  struct pipeEnd {
    HANDLE h = nullptr;
    uniqueHandle ev;
    OVERLAPPED ov{};
    bool busy = false;
    std::vector<char> buf = std::vector<char>(65536);
  };
  pipeEnd ends[2];
  ends[0].h = out;
  ends[1].h = err;
  for (auto& e : ends) {
    if (!e.h) continue;
    e.ev = makeEvent(true);
    if (!e.ev) e.h = nullptr;
  }
  for (;;) {
    HANDLE waits[3] = {stop, nullptr, nullptr};
    DWORD n = 1;
    pipeEnd* waiting[2] = {nullptr, nullptr};
    for (auto& e : ends) {
      // Reads that complete at once are thrown away at once; the next one may then wait.
      while (e.h && !e.busy) {
        if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
        e.ov = OVERLAPPED{};
        e.ov.hEvent = e.ev.get();
        if (::ReadFile(e.h, e.buf.data(), static_cast<DWORD>(e.buf.size()), nullptr, &e.ov)) continue;
        if (::GetLastError() == ERROR_IO_PENDING)
          e.busy = true;
        else
          e.h = nullptr;  // the end of the pipe, or it failed
      }
      if (e.busy) {
        waiting[n - 1] = &e;
        waits[n++] = e.ev.get();
      }
    }
    if (n == 1) return;
    DWORD w = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) {
      for (auto& e : ends) {
        if (!e.busy) continue;
        ::CancelIoEx(e.h, &e.ov);
        DWORD got = 0;
        ::GetOverlappedResult(e.h, &e.ov, &got, TRUE);  // the buffer is ours again
      }
      return;
    }
    pipeEnd& e = *waiting[w - WAIT_OBJECT_0 - 1];
    DWORD got = 0;
    e.busy = false;
    if (!::GetOverlappedResult(e.h, &e.ov, &got, TRUE)) e.h = nullptr;
  }
}

}  // namespace

void discardOutput(childProcess& p) {
  abortReads(p);
  if (p.drainer.joinable() || (!p.outRead && !p.errRead)) return;
  uniqueHandle stop = makeEvent(true);
  if (!stop) return;
  try {
    p.drainer = std::thread(drainLoop, p.outRead.get(), p.errRead.get(), stop.get());
  } catch (...) {
    return;  // then nothing drains: a writer that fills the pipe waits until its scope closes
  }
  p.drainStop = std::move(stop);
}

error waitProcess(childProcess& p) {
  if (::WaitForSingleObject(p.process.get(), INFINITE) != WAIT_OBJECT_0) return systemError("wait", ::GetLastError());
  bool ok;
  DWORD code = exitCodeOf(p, ok);
  if (!ok) return systemError("wait", ::GetLastError());
  return exitStatusError(code);
}

bool testProcessEnded(childProcess& p) { return ::WaitForSingleObject(p.process.get(), 0) != WAIT_TIMEOUT; }

void terminateProcess(childProcess& p) {
  // The handles stay open until the record is destroyed, so neither can name another process. A
  // tree's job is ended even after its leader, for what the leader left running.
  if (p.job)
    ::TerminateJobObject(p.job.get(), 1);
  else if (::WaitForSingleObject(p.process.get(), 0) == WAIT_TIMEOUT)
    ::TerminateProcess(p.process.get(), 1);
}

result<processOutput> runProcess(const processSpec& spec, captureMode mode) {
  result<processOutput> res;
  childPtr p(nullptr, destroyChild);
  if (error e = startChild(spec, capturePlan(mode), p)) {
    res.err = e;
    return res;
  }
  res.value.started = true;

  if (p->outRead) {
    // Read to the end of the output; once the process itself has ended, what it left running may
    // hold the pipe open, so the reading stops after a grace period then.
    bool exited = false;
    steadyTime graceEnd{};
    char buf[16384];
    for (bool more = true; more;) {
      DWORD timeout = INFINITE;
      if (exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<DWORD>(left.count()) + 1;
      }
      DWORD got = 0;
      switch (readOnce(*p, p->outRead.get(), p->outEvent.get(), buf, sizeof buf, exited ? nullptr : p->process.get(),
                       timeout, got)) {
        case readEnd::data:
          res.value.output.append(buf, got);
          break;
        case readEnd::signalled:
          exited = true;
          graceEnd = std::chrono::steady_clock::now() + kCaptureGrace;
          break;
        default:
          more = false;
          break;
      }
    }
    // What the pipe holds when the grace has ended was written within it, the process's own last
    // output among it should this thread have fallen behind: that is still taken.
    if (exited) {
      finishReads(*p);
      for (long long k; (k = readOutput(*p, outputStream::out, buf, sizeof buf)) > 0;)
        res.value.output.append(buf, static_cast<size_t>(k));
    }
  }
  res.err = waitProcess(*p);
  bool ok;
  DWORD code = exitCodeOf(*p, ok);
  res.value.exitCode = ok ? static_cast<int>(code) : -1;
  return res;
}

}  // namespace fx
