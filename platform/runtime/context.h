// Cancellation contexts with optional deadlines. Cancel actions are safe from any thread, any number
// of times. A context ends when it is cancelled, when its deadline passes, or when its parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/text/duration.h"
#include "platform/text/error.h"

namespace fx {

struct contextState;  // shared, internally locked
using context = std::shared_ptr<contextState>;
using cancelFunc = std::function<void()>;
using steadyTime = std::chrono::steady_clock::time_point;

enum class endReason { none, canceled, deadlineExceeded };

context backgroundContext();  // never ends

struct cancelPair {
  context ctx;
  cancelFunc cancel;
};
// Calls cancel when it goes out of scope: ends a child context on every way out of a block.
struct cancelOnExit {
  cancelFunc cancel;
  ~cancelOnExit() {
    if (cancel) cancel();
  }
};
// A child that ends when cancel() is called or when the parent ends.
cancelPair withCancel(const context& parent);
// A child that also ends at the deadline (reason deadlineExceeded).
cancelPair withDeadline(const context& parent, steadyTime deadline);
cancelPair withTimeout(const context& parent, duration d);

// Why the context has ended, or none while it has not. Reads the deadline lazily against the clock.
endReason ended(const context& ctx);
bool isDone(const context& ctx);
// "context canceled", "context deadline exceeded", or no error while the context has not ended.
error contextError(const context& ctx);

// Blocks until the context ends or d has passed; true when it ended. Used for interruptible sleeps.
bool waitDone(const context& ctx, duration d);
// Blocks until the context ends or the time point; true when it ended.
bool waitDoneUntil(const context& ctx, steadyTime until);

// Calls fn once (on the cancelling thread, or on a watcher thread at a deadline) when ctx ends, or at
// once on this thread when it has already ended. The returned handle unregisters it when reset; after
// the handle is gone fn is never called and any call under way has returned.
struct doneHook;
std::unique_ptr<doneHook, void (*)(doneHook*)> onDone(const context& ctx, std::function<void()> fn);

}  // namespace fx
