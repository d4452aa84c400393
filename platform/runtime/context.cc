// Cancellation contexts. Each context keeps its own state under its own lock; no lock is ever held
// while another context's lock is taken or while a hook runs. Deadlines are read against the clock
// when asked; hooks of contexts with a deadline are fired at that time by one shared watcher thread.
#include "platform/runtime/context.h"

#include "platform/runtime/locks.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fx {

namespace {

// The state of one registered onDone function.
struct hookCore {
  enum class phase { pending, running, finished, removed };
  mutex mu;
  std::condition_variable cv;
  std::function<void()> fn FX_GUARDED_BY(mu);
  phase ph FX_GUARDED_BY(mu) = phase::pending;
  std::thread::id runner FX_GUARDED_BY(mu);
};

// Runs the hook unless it has run, is running or was removed.
void fireHook(const std::shared_ptr<hookCore>& h) {
  std::function<void()> fn;
  {
    lockGuard lk(h->mu);
    if (h->ph != hookCore::phase::pending) return;
    h->ph = hookCore::phase::running;
    h->runner = std::this_thread::get_id();
    fn = std::move(h->fn);
  }
  fn();
  fn = nullptr;
  lockGuard lk(h->mu);
  h->ph = hookCore::phase::finished;
  h->cv.notify_all();
}

using watchKey = std::pair<steadyTime, uint64_t>;

}  // namespace

struct contextState {
  mutex mu;
  std::condition_variable cv;
  bool never = false;  // the background context: never ends, tracks no children; set before it is shared
  context parent;      // set before it is shared
  endReason reason FX_GUARDED_BY(mu) = endReason::none;
  bool hasDeadline FX_GUARDED_BY(mu) = false;  // effective deadline: the earliest along the chain of parents
  steadyTime deadline FX_GUARDED_BY(mu){};
  std::unordered_map<contextState*, std::weak_ptr<contextState>> children FX_GUARDED_BY(mu);
  std::unordered_map<uint64_t, std::shared_ptr<hookCore>> hooks FX_GUARDED_BY(mu);
  uint64_t nextHook FX_GUARDED_BY(mu) = 1;
  bool watched FX_GUARDED_BY(mu) = false;  // registered with the deadline watcher
  watchKey key FX_GUARDED_BY(mu){};

  ~contextState();
};

namespace {

void endContext(const context& c, endReason why);

// One thread for all deadlines that have hooks waiting on them. It is made once and never torn
// down, so that it outlives every static object that might still cancel a context at exit.
struct deadlineWatcher {
  mutex mu;
  std::condition_variable cv;
  std::map<watchKey, std::weak_ptr<contextState>> entries FX_GUARDED_BY(mu);
  uint64_t seq FX_GUARDED_BY(mu) = 0;
  bool started FX_GUARDED_BY(mu) = false;

  void run() {
    uniqueLock lk(mu);
    for (;;) {
      if (entries.empty()) {
        lk.wait(cv);
        continue;
      }
      auto first = entries.begin();
      const steadyTime due = first->first.first;  // a copy: the entry may go while this waits
      if (std::chrono::steady_clock::now() < due) {
        lk.waitUntil(cv, due);
        continue;
      }
      std::weak_ptr<contextState> w = std::move(first->second);
      entries.erase(first);
      lk.unlock();
      if (context c = w.lock()) endContext(c, endReason::deadlineExceeded);
      lk.lock();
    }
  }
};

deadlineWatcher& watcher() {
  static deadlineWatcher* w = new deadlineWatcher;
  return *w;
}

void watchDeadline(const context& c) {
  watchKey key;
  {
    lockGuard lk(c->mu);
    if (c->watched || !c->hasDeadline || c->reason != endReason::none) return;
    c->watched = true;
    key.first = c->deadline;
  }
  deadlineWatcher& w = watcher();
  lockGuard lk(w.mu);
  key.second = ++w.seq;
  {
    lockGuard ck(c->mu);
    c->key = key;
  }
  bool earliest = w.entries.empty() || key < w.entries.begin()->first;
  w.entries.emplace(key, c);
  if (!w.started) {
    w.started = true;
    std::thread([&w] { w.run(); }).detach();
  } else if (earliest) {
    w.cv.notify_all();
  }
}

endReason currentReason(contextState& c, steadyTime now) FX_REQUIRES(c.mu) {
  if (c.reason != endReason::none) return c.reason;
  if (c.hasDeadline && now >= c.deadline) return endReason::deadlineExceeded;
  return endReason::none;
}

// Ends c (unless it has ended) and everything below it. why applies unless the deadline had passed
// already, which then is the reason that came first.
void endContext(const context& c, endReason why) {
  if (!c || c->never) return;
  std::vector<std::shared_ptr<hookCore>> hooks;
  std::vector<context> kids;
  endReason r;
  {
    lockGuard lk(c->mu);
    if (c->reason != endReason::none) return;
    r = currentReason(*c, std::chrono::steady_clock::now());
    if (r == endReason::none) r = why;
    c->reason = r;
    for (auto& [id, h] : c->hooks) hooks.push_back(std::move(h));
    c->hooks.clear();
    for (auto& [p, w] : c->children)
      if (context k = w.lock()) kids.push_back(std::move(k));
    c->children.clear();
    c->cv.notify_all();
  }
  if (c->parent && !c->parent->never) {
    lockGuard lk(c->parent->mu);
    c->parent->children.erase(c.get());
  }
  for (auto& h : hooks) fireHook(h);
  for (auto& k : kids) endContext(k, r);
}

// The time point d from now, clamped so that a huge d does not overflow the clock's range.
steadyTime afterNow(duration d) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = steadyTime::max() - now;
  return d >= room ? steadyTime::max() : now + std::chrono::duration_cast<steadyTime::duration>(d);
}

cancelPair makeChild(const context& parentIn, bool withDl, steadyTime dl) {
  context parent = parentIn ? parentIn : backgroundContext();
  auto c = std::make_shared<contextState>();
  c->parent = parent;
  // The deadline is whole before the parent lists the child: from then on the parent's end may reach
  // it from another thread.
  bool hasDeadline;
  steadyTime deadline;
  {
    lockGuard lk(parent->mu);
    hasDeadline = parent->hasDeadline;
    deadline = parent->deadline;
  }
  if (withDl && (!hasDeadline || dl < deadline)) {
    hasDeadline = true;
    deadline = dl;
  }
  {
    lockGuard lk(c->mu);
    c->hasDeadline = hasDeadline;
    c->deadline = deadline;
  }
  endReason parentEnded = endReason::none;
  if (!parent->never) {
    lockGuard lk(parent->mu);
    parentEnded = parent->reason;
    if (parentEnded == endReason::none) parent->children.emplace(c.get(), c);
  }
  if (parentEnded != endReason::none) endContext(c, parentEnded);
  return {c, [c] { endContext(c, endReason::canceled); }};
}

}  // namespace

contextState::~contextState() {
  // The last owner is going: nothing else reaches this state any more.
  if (watched) {
    deadlineWatcher& w = watcher();
    lockGuard lk(w.mu);
    w.entries.erase(key);
  }
  if (parent && !parent->never) {
    lockGuard lk(parent->mu);
    parent->children.erase(this);
  }
}

context backgroundContext() {
  static context bg = [] {
    auto c = std::make_shared<contextState>();
    c->never = true;
    return c;
  }();
  return bg;
}

cancelPair withCancel(const context& parent) { return makeChild(parent, false, {}); }

cancelPair withDeadline(const context& parent, steadyTime deadline) { return makeChild(parent, true, deadline); }

cancelPair withTimeout(const context& parent, duration d) { return makeChild(parent, true, afterNow(d)); }

endReason ended(const context& ctx) {
  if (!ctx || ctx->never) return endReason::none;
  lockGuard lk(ctx->mu);
  return currentReason(*ctx, std::chrono::steady_clock::now());
}

bool isDone(const context& ctx) { return ended(ctx) != endReason::none; }

error contextError(const context& ctx) {
  switch (ended(ctx)) {
    case endReason::canceled:
      return makeError(errorKind::cancelled, "context canceled");
    case endReason::deadlineExceeded:
      return makeError(errorKind::timedOut, "context deadline exceeded");
    case endReason::none:
      break;
  }
  return noError();
}

bool waitDoneUntil(const context& ctxIn, steadyTime until) {
  context ctx = ctxIn ? ctxIn : backgroundContext();
  uniqueLock lk(ctx->mu);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!ctx->never && currentReason(*ctx, now) != endReason::none) return true;
    if (now >= until) return false;
    steadyTime t = until;
    if (ctx->hasDeadline && ctx->deadline < t) t = ctx->deadline;
    lk.waitUntil(ctx->cv, t);
  }
}

bool waitDone(const context& ctx, duration d) { return waitDoneUntil(ctx, afterNow(d)); }

struct doneHook {
  std::weak_ptr<contextState> ctx;
  uint64_t id = 0;
  std::shared_ptr<hookCore> core;
};

namespace {

void releaseHook(doneHook* h) {
  if (!h) return;
  if (h->core) {
    hookCore& core = *h->core;
    std::function<void()> drop;  // released outside the lock
    uniqueLock lk(core.mu);
    if (core.ph == hookCore::phase::pending) {
      core.ph = hookCore::phase::removed;
      drop = std::move(core.fn);
    } else if (core.ph == hookCore::phase::running && core.runner != std::this_thread::get_id()) {
      while (core.ph != hookCore::phase::finished) lk.wait(core.cv);
    }
  }
  if (context c = h->ctx.lock()) {
    std::shared_ptr<hookCore> drop;  // released outside the lock
    lockGuard lk(c->mu);
    auto it = c->hooks.find(h->id);
    if (it != c->hooks.end()) {
      drop = std::move(it->second);
      c->hooks.erase(it);
    }
  }
  delete h;
}

}  // namespace

std::unique_ptr<doneHook, void (*)(doneHook*)> onDone(const context& ctx, std::function<void()> fn) {
  std::unique_ptr<doneHook, void (*)(doneHook*)> handle(new doneHook, releaseHook);
  if (!ctx || ctx->never) return handle;
  auto core = std::make_shared<hookCore>();
  {
    lockGuard lk(core->mu);
    core->fn = std::move(fn);
  }
  handle->core = core;
  bool endedAlready;
  {
    lockGuard lk(ctx->mu);
    endedAlready = currentReason(*ctx, std::chrono::steady_clock::now()) != endReason::none;
    if (!endedAlready) {
      handle->ctx = ctx;
      handle->id = ctx->nextHook++;
      ctx->hooks.emplace(handle->id, core);
    }
  }
  if (endedAlready) {
    // A deadline that passed unobserved ends the context now, so its other hooks run as well.
    endContext(ctx, endReason::deadlineExceeded);
    fireHook(core);
    return handle;
  }
  watchDeadline(ctx);
  return handle;
}

}  // namespace fx
