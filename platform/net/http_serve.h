// A small HTTP/1.1 responder for the agent's own read-only endpoints: GET (and HEAD) of a path,
// answered whole with Connection: close. A request is read up to 8 KB and for at most 5 s; anything
// else is refused with 400, 405 or 431. A few connections are served at once, each on a thread of
// its own; beyond that a connection is closed unanswered.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/net/tcp.h"
#include "platform/text/error.h"

namespace fx {

struct httpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};
// Answers the path of a GET (the request target without its query); runs on a connection's thread.
using httpHandler = std::function<httpAnswer(std::string_view path)>;

// The request target of a request head ("GET /metrics HTTP/1.1\r\n..."), or the status that refuses
// it: 400 for a malformed request line, 405 for a method other than GET and HEAD. head holds the
// bytes up to the blank line.
struct parsedRequest {
  int refuse = 0;  // 0: answer it
  bool head = false;
  std::string path;
};
parsedRequest parseRequestHead(std::string_view head);

// Serves listener on a thread of its own for the life of the process.
void serveHttp(socketHandle listener, httpHandler handler);

}  // namespace fx
