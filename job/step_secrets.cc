// Which secrets a docker step can take. The docker client gets each secret's value from its own
// environment ("-e NAME"), so every secret is a variable of a process on the host: one whose name
// the host's loader, the docker client, ssh (which the client runs for an ssh:// engine), a
// credential helper or an interpreter reads would change which program runs there or what it does.
// Such names are refused before anything starts; every other secret reaches the container as it is.
#include <string_view>

#include "job/step.h"
#include "platform/text/text.h"

namespace fx {
namespace {

struct refusedName {
  std::string_view name;  // in upper case; with a trailing "*", every name that begins so
  std::string_view why;
};

constexpr std::string_view loader = "the host's dynamic loader reads that name";
constexpr std::string_view lookup = "it decides which programs run on the host";
constexpr std::string_view client = "the host's docker client reads that name";
constexpr std::string_view sshUse = "ssh, which the host's docker client can run, reads that name";
constexpr std::string_view helper = "a credential helper of the host's docker client reads that name";
constexpr std::string_view interp = "a shell or interpreter on the host reads that name";

// A table, filled line by line (not one entry per line).
// clang-format off
constexpr refusedName refusedNames[] = {
    // The dynamic loader and the C library (the names that it ignores for set-user-ID programs).
    {"LD_*", loader}, {"DYLD_*", loader}, {"GCONV_PATH", loader}, {"GETCONF_DIR", loader},
    {"GLIBC_TUNABLES", loader}, {"HOSTALIASES", loader}, {"LOCALDOMAIN", loader}, {"LOCPATH", loader},
    {"MALLOC_*", loader}, {"NIS_PATH", loader}, {"NLSPATH", loader}, {"RESOLV_HOST_CONF", loader},
    {"RES_OPTIONS", loader}, {"TZDIR", loader}, {"OPENSSL_*", loader},
    // Where programs are looked up and what runs them.
    {"PATH", lookup}, {"PATHEXT", lookup}, {"COMSPEC", lookup}, {"SHELL", lookup}, {"SYSTEMROOT", lookup},
    {"WINDIR", lookup},
    // The docker client: its own settings, its configuration folder, its Go runtime, TLS and proxies.
    {"DOCKER_*", client}, {"BUILDKIT_*", client}, {"BUILDX_*", client}, {"NOTARY_*", client}, {"OTEL_*", client},
    {"HOME", client}, {"USERPROFILE", client}, {"HOMEDRIVE", client}, {"HOMEPATH", client}, {"APPDATA", client},
    {"LOCALAPPDATA", client}, {"PROGRAMDATA", client}, {"XDG_*", client}, {"TMPDIR", client}, {"TMP", client},
    {"TEMP", client}, {"GODEBUG", client}, {"GOGC", client}, {"GOMAXPROCS", client}, {"GOMEMLIMIT", client},
    {"GOTRACEBACK", client}, {"SSL_CERT_FILE", client}, {"SSL_CERT_DIR", client}, {"HTTP_PROXY", client},
    {"HTTPS_PROXY", client}, {"ALL_PROXY", client}, {"NO_PROXY", client}, {"REQUEST_METHOD", client},
    // ssh.
    {"SSH_AUTH_SOCK", sshUse}, {"SSH_ASKPASS", sshUse}, {"SSH_ASKPASS_REQUIRE", sshUse}, {"SSH_SK_HELPER", sshUse},
    {"SSH_SK_PROVIDER", sshUse}, {"SSH_PKCS11_HELPER", sshUse}, {"DISPLAY", sshUse}, {"XAUTHORITY", sshUse},
    {"KRB5*", sshUse},
    // Credential helpers: their stores and the files that can name a program to run.
    {"PASSWORD_STORE_*", helper}, {"GNUPGHOME", helper}, {"GPG_AGENT_INFO", helper},
    {"DBUS_SESSION_BUS_ADDRESS", helper}, {"DBUS_SYSTEM_BUS_ADDRESS", helper}, {"WAYLAND_DISPLAY", helper},
    {"CLOUDSDK_*", helper}, {"AWS_CONFIG_FILE", helper}, {"AWS_SHARED_CREDENTIALS_FILE", helper},
    {"AZURE_CONFIG_DIR", helper}, {"GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", helper},
    // Shells and interpreters that a helper may be written in: start-up files, functions, module paths.
    {"ENV", interp}, {"BASH_ENV", interp}, {"BASH_FUNC_*", interp}, {"SHELLOPTS", interp}, {"BASHOPTS", interp},
    {"PS4", interp}, {"PYTHONPATH", interp}, {"PYTHONHOME", interp}, {"PYTHONSTARTUP", interp},
    {"PYTHONUSERBASE", interp}, {"PYTHONWARNINGS", interp}, {"PERL5LIB", interp}, {"PERL5OPT", interp},
    {"PERLLIB", interp}, {"RUBYLIB", interp}, {"RUBYOPT", interp}, {"NODE_OPTIONS", interp}, {"NODE_PATH", interp},
    {"JAVA_TOOL_OPTIONS", interp}, {"_JAVA_OPTIONS", interp}, {"JDK_JAVA_OPTIONS", interp},
};
// clang-format on

bool matches(std::string_view pattern, const std::string& upperName) {
  if (hasSuffix(pattern, "*")) return hasPrefix(upperName, pattern.substr(0, pattern.size() - 1));
  return upperName == pattern;
}

}  // namespace

std::string_view refusedDockerSecretName(const std::string& name) {
  // Windows compares names without regard to letter case; the rule is the same on every host.
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const refusedName& r : refusedNames) {
    if (matches(r.name, upper)) return r.why;
  }
  return {};
}

error checkDockerSecrets(const job& j) {
  for (const auto& [name, value] : j.secrets) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      return errorf("secret %q cannot be passed to a docker step: not a name an environment variable can have", name);
    }
    if (std::string_view why = refusedDockerSecretName(name); !why.empty()) {
      return errorf("secret %q cannot be passed to a docker step: %s (rename the secret)", name, why);
    }
    if (value.find('\0') != std::string::npos) {
      return errorf("secret %q cannot be passed to a docker step: its value holds a NUL byte", name);
    }
  }
  return noError();
}

}  // namespace fx
