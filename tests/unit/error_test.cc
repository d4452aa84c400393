// Errors: the kind each source gives its failures, kept through prefixing, and the check that no
// error goes unlooked-at in a build with assertions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/http.h"
#include "platform/processes/process.h"
#include "platform/runtime/context.h"
#include "platform/text/error.h"
#include "platform/text/json.h"
#include "platform/text/paths.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using test::tempDir;

const char* kindName(errorKind k) {
  switch (k) {
    case errorKind::other:
      return "other";
    case errorKind::notFound:
      return "notFound";
    case errorKind::permission:
      return "permission";
    case errorKind::cancelled:
      return "cancelled";
    case errorKind::timedOut:
      return "timedOut";
    case errorKind::invalid:
      return "invalid";
  }
  // Reached only by a value outside the enumerators. Without a default label, a compiler that
  // checks switches can point out a kind added later.
  return "?";
}

TEST(ErrorTest, EachSourceGivesItsKindAndPrefixingKeepsIt) {
  tempDir t;
  std::string text;
  jsonDoc doc;
  cancelPair cancelled = withCancel(nullptr);
  cancelled.cancel();
  // A zero timeout has run out by the time contextError asks, so the row below needs no sleep to
  // see timedOut.
  cancelPair expired = withTimeout(nullptr, duration(0));
  std::string found;
  std::string s;
  // The rows run their operations while the array is being built, in order, so both contexts must
  // already be in their final state here. The outputs text, doc, found and s are only places to
  // write; the loop judges the errors alone.
  const struct {
    const char* what;
    error err;
    errorKind kind;
  } cases[] = {
      {"a file that is not there", readFile(joinPath(t.path, "missing"), text), errorKind::notFound},
      {"a file in a folder that is not there", readFile(joinPath(t.path, "missing/below"), text), errorKind::notFound},
      {"a program not on the search path", lookPath("fx-no-such-program", t.path, found), errorKind::notFound},
      {"a cancelled context", contextError(cancelled.ctx), errorKind::cancelled},
      {"a context past its deadline", contextError(expired.ctx), errorKind::timedOut},
      {"an exchange given up with its context",
       [&] {
         httpRequest req;
         req.url = "http://127.0.0.1:9/";
         req.ctx = cancelled.ctx;
         return httpSend(req).err;
       }(),
       errorKind::cancelled},
      {"text that is not JSON", parseJsonPrefix("{", doc), errorKind::invalid},
      {"a JSON value of the wrong type", decodeString(jsonDoc(12), s), errorKind::invalid},
      {"a field of the wrong type",
       decodeObject(jsonDoc::parse(R"({"a":{"b":1}})"),
                    {{"a",
                      [&](const jsonDoc& v) {
                        // The failure arises two objects deep, so its kind has to survive being
                        // passed up through both decodeObject calls.
                        return decodeObject(v, {{"b", [&](const jsonDoc& b) { return decodeString(b, s); }}});
                      }}}),
       errorKind::invalid},
      {"an error of no kind of its own", makeError("something"), errorKind::other},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.what;
    EXPECT_STREQ(kindName(c.err.kind), kindName(c.kind)) << c.what << ": " << c.err.text;
    const error prefixed = prefixError("stage: ", c.err);
    ASSERT_TRUE(prefixed) << c.what;
    EXPECT_EQ(prefixed.text, "stage: " + c.err.text) << c.what;
    EXPECT_STREQ(kindName(prefixed.kind), kindName(c.kind)) << c.what;
    EXPECT_TRUE(isKind(prefixed, c.kind)) << c.what;
  }
  // Success has no kind, so isKind must say no even for other, which errors made without a kind
  // receive.
  EXPECT_FALSE(isKind(noError(), errorKind::other));
}

// A field's failure that is not the reader's own keeps its text and its kind under the field's name.
TEST(ErrorTest, AFieldsOwnFailureKeepsItsKindUnderTheFieldsName) {
  // timedOut is chosen because the decoder's own failures are invalid: a kind replaced on the way
  // up would show.
  const error e = decodeObject(jsonDoc::parse(R"({"when":"soon"})"),
                               {{"when", [](const jsonDoc&) { return makeError(errorKind::timedOut, "too late"); }}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text, "json: field when: too late");
  EXPECT_STREQ(kindName(e.kind), "timedOut");
}

// Under the check (a build with assertions), each way of leaving an error unlooked-at ends the
// process with the error's text; each way of looking at one, or of handing it on, does not.
TEST(ErrorTest, AnErrorNeverLookedAtEndsTheProcess) {
  // Unchecked builds let dropped errors pass, so the rows that expect death could not succeed
  // there.
  if constexpr (!checkingErrors) GTEST_SKIP() << "built without assertions: errors are not checked";
  // This style starts the test binary afresh for each death check instead of carrying on from a
  // bare fork, which matters if threads are running. It must be set before the first check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    void (*body)();
    const char* dies;  // the text on stderr, or nullptr when it lives
  } cases[] = {
      {"a failure dropped", [] { error e = makeError("lost failure"); }, "never looked at: lost failure"},
      {"a success dropped", [] { error e = noError(); }, "never looked at: \\(none: the operation succeeded\\)"},
      {"a failure overwritten",
       [] {
         error e = makeError("overwritten failure");
         e = makeError("second");
         // Settles the second error, so only the overwritten one can end the process.
         ignoreError(e);
       },
       "never looked at: overwritten failure"},
      {"a failure handed on by a copy that nobody looks at",
       [] {
         const error e = makeError("copied failure");
         error copy = e;
       },
       "never looked at: copied failure"},
      {"a result whose error is not looked at",
       [] {
         result<int> r{1, makeError("result failure")};
       },
       "never looked at: result failure"},
      {"a failure tested", [] { EXPECT_TRUE(makeError("x")); }, nullptr},
      {"a success tested", [] { EXPECT_FALSE(noError()); }, nullptr},
      {"a failure moved on and tested there",
       [] {
         error e = makeError("moved");
         error there = std::move(e);
         EXPECT_TRUE(there);
       },
       nullptr},
      {"a failure copied on and tested there",
       [] {
         // Copying r.err passes the duty on: the original is never tested itself, yet the process
         // has to live because the copy is.
         result<int> r{1, makeError("copied")};
         error there = r.err;
         EXPECT_TRUE(there);
       },
       nullptr},
      {"a success overwritten",
       [] {
         // An overwritten success is let off, unlike a dropped one, so a variable may start as
         // noError() and take a real result later.
         error e = noError();
         e = makeError("then a failure");
         EXPECT_TRUE(e);
       },
       nullptr},
      {"a default-constructed error", [] { error e; }, nullptr},
      {"a failure ignored on purpose", [] { ignoreError(makeError("best effort")); }, nullptr},
  };
  for (const auto& c : cases) {
    if (c.dies != nullptr) {
      EXPECT_DEATH(c.body(), c.dies) << c.what;
    } else {
      // The body's errors are destroyed when it returns, before exit runs, so a check that fires
      // still stops the process ahead of the zero exit code.
      EXPECT_EXIT((c.body(), std::exit(0)), ::testing::ExitedWithCode(0), "") << c.what;
    }
  }
}

}  // namespace
}  // namespace fx
