// The system's proxy on Windows with real exchanges: WinHTTP's default configuration names a proxy
// (a recording one on loopback), and a request to a control plane elsewhere goes through it, while
// one to loopback does not. The environment's proxy variables, when set, keep the last word.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http.h"
#include "platform/net/http_proxy.h"
#include "platform/text/win32_text_internal.h"
#include "support/scoped_env.h"

namespace fx {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers every request with 200 "ok" and keeps the request heads it got.
struct recordingProxy {
  SOCKET listener = INVALID_SOCKET;
  int port = 0;
  std::thread th;
  std::mutex mu;
  std::vector<std::string> heads;
  std::string pac;  // the answer to GET /proxy.pac
  std::atomic<bool> stopping{false};

  recordingProxy() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 16);
    int len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] { serve(); });
  }
  ~recordingProxy() {
    stopping = true;
    ::closesocket(listener);
    th.join();
  }
  void serve() {
    while (!stopping) {
      SOCKET c = ::accept(listener, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string got;
      char buf[4096];
      for (int n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      std::string body = "ok", type = "text/plain";
      {
        std::lock_guard lk(mu);
        heads.push_back(got.substr(0, got.find("\r\n\r\n")));
        if (got.rfind("GET /proxy.pac ", 0) == 0) {
          body = pac;
          type = "application/x-ns-proxy-autoconfig";
        }
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
      ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return heads;
  }
};

// WinHTTP's default configuration for the length of a test (netsh winhttp set proxy writes the same).
struct defaultProxyConfig {
  bool set = false;
  defaultProxyConfig(const std::wstring& proxy, const std::wstring& bypass) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = const_cast<LPWSTR>(proxy.c_str());
    info.lpszProxyBypass = const_cast<LPWSTR>(bypass.c_str());
    set = ::WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
  }
  ~defaultProxyConfig() {
    WINHTTP_PROXY_INFO none{};
    none.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (set) ::WinHttpSetDefaultProxyConfiguration(&none);
  }
};

result<httpResponse> post(const std::string& url) {
  httpRequest req;
  req.url = url;
  req.body = "{}";
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 20s;
  return httpSend(req);
}

TEST(WinSystemProxyTest, WinHttpsDefaultProxyCarriesTheExchange) {
  test::scopedEnv noEnvProxy[] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                                  {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  recordingProxy proxy;
  defaultProxyConfig config(L"127.0.0.1:" + std::to_wstring(proxy.port), L"<local>;*.bypassed.example");
  if (!config.set) GTEST_SKIP() << "WinHTTP's default configuration cannot be set here (it needs an administrator)";
  EXPECT_EQ(systemProxyFor("http://ci.example.test/").proxy, "127.0.0.1:" + std::to_string(proxy.port));

  result<httpResponse> r = post("http://ci.example.test/api/agents/heartbeat");
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.body, "ok");
  auto heads = proxy.seen();
  ASSERT_EQ(heads.size(), 1u);
  // A proxy gets the whole URL in the request line.
  EXPECT_EQ(heads[0].rfind("POST http://ci.example.test/api/agents/heartbeat HTTP/1.1\r\n", 0), 0u) << heads[0];

  // Loopback goes direct (nothing answers at port 1 there); so does what the bypass list covers.
  r = post("http://127.0.0.1:1/");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(proxy.seen().size(), 1u);
  const auto env = [](const char*) { return std::string(); };
  EXPECT_EQ(chooseProxy("http://buildhost/", env, systemProxyFor), "");
  EXPECT_EQ(chooseProxy("https://a.bypassed.example/", env, systemProxyFor), "");
  EXPECT_EQ(chooseProxy("https://ci.example.test/", env, systemProxyFor),
            "http://127.0.0.1:" + std::to_string(proxy.port));
}

// The account's Internet settings with a PAC script (the automatic configuration of the Internet
// Options), as WinHTTP fetches and runs it.
struct internetSettings {
  HKEY key = nullptr;
  std::vector<BYTE> before;
  bool had = false;
  // The Connections value as the Internet Options write it: a header (version, counter, flags),
  // then the proxy, the bypass list and the script's URL, each as a length and its bytes.
  explicit internetSettings(const std::string& scriptUrl) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER,
                          L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0, nullptr,
                          0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    DWORD size = 0, type = 0;
    if (::RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      before.resize(size);
      had = ::RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, &type, before.data(), &size) ==
            ERROR_SUCCESS;
    }
    std::vector<BYTE> v;
    auto dword = [&](DWORD d) { v.insert(v.end(), reinterpret_cast<BYTE*>(&d), reinterpret_cast<BYTE*>(&d) + 4); };
    auto text = [&](const std::string& t) {
      dword(static_cast<DWORD>(t.size()));
      v.insert(v.end(), t.begin(), t.end());
    };
    dword(0x46);
    dword(1);
    dword(0x1 | 0x4);  // direct, else the script
    text("");
    text("");
    text(scriptUrl);
    for (int i = 0; i < 8; ++i) dword(0);
    ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size()));
  }
  ~internetSettings() {
    if (!key) return;
    if (had) {
      ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, before.data(),
                       static_cast<DWORD>(before.size()));
    } else {
      ::RegDeleteValueW(key, L"DefaultConnectionSettings");
    }
    ::RegCloseKey(key);
  }
};

TEST(WinSystemProxyTest, APacScriptOfTheInternetSettings) {
  test::scopedEnv noEnvProxy[] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                                  {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  recordingProxy proxy;
  proxy.pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"ci.example.test\") return \"PROXY 127.0.0.1:" +
      std::to_string(proxy.port) +
      "\";\n"
      "  return \"DIRECT\";\n}\n";
  internetSettings settings("http://127.0.0.1:" + std::to_string(proxy.port) + "/proxy.pac");
  WINHTTP_PROXY_INFO def{};
  ASSERT_TRUE(::WinHttpGetDefaultProxyConfiguration(&def));
  ASSERT_NE(def.dwAccessType, static_cast<DWORD>(WINHTTP_ACCESS_TYPE_NAMED_PROXY)) << "a default proxy is configured";
  const auto env = [](const char*) { return std::string(); };
  // Wine runs a script slowly (seconds each time): two answers, the second one kept for the exchange.
  EXPECT_EQ(chooseProxy("http://elsewhere.example.test/", env, systemProxyFor), "");
  EXPECT_EQ(chooseProxy("http://ci.example.test/", env, systemProxyFor),
            "http://127.0.0.1:" + std::to_string(proxy.port));
  result<httpResponse> r = post("http://ci.example.test/api/agents/claim");
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.value.body, "ok");
  bool proxied = false;
  for (const auto& h : proxy.seen())
    proxied = proxied || h.rfind("POST http://ci.example.test/api/agents/claim ", 0) == 0;
  EXPECT_TRUE(proxied);
}

}  // namespace
}  // namespace fx
