/*
 * Runs saveCache and restoreCache on real temporary folders and checks both the trees they leave
 * and the exact text they log. A test fills a source tree or plants entries straight in the cache
 * folder, sets the job's cache paths, then saves or restores through the fixture and compares.
 * Entries sit in the state folder under cache, then the pipeline id, then the cleaned cache path,
 * so they can be planted and read without the code under test. All streams of a test post to one
 * recording plane, so each stream must be closed, read and cleared before the next one is read. A
 * table of shell-built trees covers links that lead out of the trees, and the last test uses a
 * loopback HTTP store to see a stop end a download.
 */
#include "workspace/cache.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/files/files.h"
#include "platform/service/stop.h"
#include "platform/text/paths.h"
#include "support/recording_plane.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"

namespace fx {
namespace {

using test::getFile;
using test::putFile;
using test::recordingPlane;
using test::tempDir;
namespace stdfs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so the plane, the state folder and the
// source tree are never shared between tests.
struct CacheTest : ::testing::Test {
  recordingPlane plane;
  tempDir state;
  tempDir src;
  // Tests change its cache paths and pipeline id between calls; save() and restore() use whatever
  // it holds at the time of the call.
  job j;

  CacheTest() {
    // The pipeline id must stay equal to the one written out in entry(), or tests would look for
    // entries in the wrong folder.
    j.buildId = "b1";
    j.pipelineId = "pipe-1";
  }
  // Returns a new config by value on each call, so a test can change its own copy, as the stop
  // test does with the store settings.
  config cfg() { return plane.cfg(state.path); }
  // With rel "dep/a.txt" this is cache/pipe-1/dep/a.txt below the state folder. The id is fixed
  // here and does not follow changes to j.pipelineId.
  std::string entry(const std::string& rel) { return joinPath(state.path, "cache", joinPath("pipe-1", rel)); }

  // Returns the log text of this one save, so a test can compare it whole; an empty string means
  // that nothing was logged. The empty first argument carries no stop, unlike in the last test.
  std::string save(const std::string& from) {
    auto ls = test::streamFor(plane, j);
    saveCache({}, cfg(), j, from, *ls);
    return closeStream(*ls);
  }
  std::string restore(const std::string& into) {
    auto ls = test::streamFor(plane, j);
    restoreCache({}, cfg(), j, into, *ls);
    return closeStream(*ls);
  }
  // The lines of this stream only: the plane keeps every chunk, numbered per stream.
  std::string closeStream(logStream& ls) {
    // The text has to be read before the chunks are cleared. Without the clearing, a second stream
    // for the same job would be read together with the chunks of the first, whose numbers start at
    // the same place.
    std::string text = test::closeAndRead(plane, ls);
    // The lock guards the chunk list, which belongs to the plane and not to this thread alone.
    std::lock_guard<std::mutex> g(plane.mu);
    plane.chunks.clear();
    return text;
  }
};

TEST_F(CacheTest, SavesAndRestoresATreeUnderTheCleanedName) {
  putFile(src / "node_modules/a/b.txt", "b");
  putFile(src / "node_modules/c.txt", "c");
  // Saved with a trailing slash and restored below with a leading "./": both clean to node_modules
  // and so meet at the same entry, while the log repeats the path as the job wrote it.
  j.cachePaths = {"node_modules/"};
  EXPECT_EQ(save(src.path), "[Cache] Saved node_modules/\n");
  EXPECT_EQ(getFile(entry("node_modules/a/b.txt")), "b");
  EXPECT_EQ(getFile(entry("node_modules/c.txt")), "c");

  // An empty folder as the target, so the files found in it can only have come from the cache.
  tempDir fresh;
  j.cachePaths = {"./node_modules"};
  EXPECT_EQ(restore(fresh.path), "[Cache] Restored ./node_modules\n");
  EXPECT_EQ(getFile(fresh / "node_modules/a/b.txt"), "b");
  EXPECT_EQ(getFile(fresh / "node_modules/c.txt"), "c");
}

TEST_F(CacheTest, NoOrUnsafePipelineIdDisablesTheCache) {
  putFile(src / "dep/x.txt", "x");
  // An entry where "." would put it, to see that restore does not read it either.
  putFile(state / "cache/dep/x.txt", "planted");
  j.cachePaths = {"dep"};
  // Covers an empty id, the two dot names, ids with a slash, one with a blank, and one of 129
  // letters, which differs from an accepted id by its length alone.
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"),
                         std::string("a b"), std::string(129, 'p')}) {
    j.pipelineId = id;
    tempDir fresh;
    // The source does hold dep, so the empty log shows that the id was the reason for saving
    // nothing, not a missing source.
    EXPECT_EQ(save(src.path), "") << id;
    EXPECT_EQ(restore(fresh.path), "") << id;
    EXPECT_FALSE(pathExists(fresh / "dep")) << id;
  }
  EXPECT_EQ(stdfs::directory_iterator(state / "cache")->path().filename(), "dep");
  // Where the ids ".." and "../x" would lead if they were joined unchecked: cache/../dep is dep in
  // the state folder, and cache/../x is x beside it.
  EXPECT_FALSE(pathExists(state / "dep"));
  EXPECT_FALSE(pathExists(state / "x"));
}

TEST_F(CacheTest, RefusedCachePathsPassSilently) {
  tempDir outside;
  putFile(outside / "x", "outside");
  putFile(src / "b/kept.txt", "b");
  putFile(src / "..cache/y", "y");
  // Only the last path is accepted, as a/../b cleans to b. a/../../x cleans to ../x and leaves the
  // tree, two others are absolute, and ..cache is refused although the source has a folder of that
  // name. The file outside exists too, so its refusal is not for want of a source.
  j.cachePaths = {"", ".", "..", "..cache", "a/../../x", "/node_modules", outside / "x", "a/../b"};
  EXPECT_EQ(save(src.path), "[Cache] Saved a/../b\n");
  std::vector<std::string> entries;
  // Listing the whole pipeline folder also shows that a first save leaves nothing beside the
  // entry, such as a spares' folder.
  for (const auto& e : stdfs::directory_iterator(state / "cache/pipe-1")) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, (std::vector<std::string>{"b"}));

  tempDir fresh;
  EXPECT_EQ(restore(fresh.path), "[Cache] Restored a/../b\n");
  EXPECT_EQ(getFile(fresh / "b/kept.txt"), "b");
}

TEST_F(CacheTest, SingleFileAndEmptyDirectory) {
  putFile(src / "build/out.bin", "payload");
  stdfs::create_directories(src / "empty");
  // A file below a folder and a folder without content: the first needs its parent folder made on
  // both sides, and the second must not be taken for missing.
  j.cachePaths = {"build/out.bin", "empty"};
  EXPECT_EQ(save(src.path), "[Cache] Saved build/out.bin\n[Cache] Saved empty\n");
  EXPECT_TRUE(stdfs::is_regular_file(entry("build/out.bin")));
  EXPECT_TRUE(stdfs::is_directory(entry("empty")));
  EXPECT_TRUE(stdfs::is_empty(entry("empty")));

  tempDir fresh;
  EXPECT_EQ(restore(fresh.path), "[Cache] Restored build/out.bin\n[Cache] Restored empty\n");
  EXPECT_EQ(getFile(fresh / "build/out.bin"), "payload");
  EXPECT_TRUE(stdfs::is_directory(fresh / "empty"));
}

TEST_F(CacheTest, MissingSourceKeepsTheEntryAndMissingEntryIsPassedOver) {
  putFile(entry("dep/old.txt"), "old");
  j.cachePaths = {"dep", "never-saved"};
  // The source has no dep, so the save neither logs nor removes the entry; a job that failed to
  // produce the folder does not lose the earlier one.
  EXPECT_EQ(save(src.path), "");
  EXPECT_EQ(getFile(entry("dep/old.txt")), "old");
  // The restore brings dep back from the kept entry, while never-saved has no entry and gets
  // neither a log line nor a folder.
  EXPECT_EQ(restore(src.path), "[Cache] Restored dep\n");
  EXPECT_FALSE(pathExists(src / "never-saved"));
}

TEST_F(CacheTest, SaveReplacesTheWholeEntryAndLeavesOthersAlone) {
  // The stale file is not in the source, so it must vanish from the entry: a save makes the entry
  // equal to the source and does not merge the two.
  putFile(entry("dep/stale.txt"), "stale");
  putFile(entry("other/keep.txt"), "keep");
  putFile(src / "dep/new.txt", "new");
  j.cachePaths = {"dep"};
  EXPECT_EQ(save(src.path), "[Cache] Saved dep\n");
  EXPECT_FALSE(pathExists(entry("dep/stale.txt")));
  EXPECT_EQ(getFile(entry("dep/new.txt")), "new");
  EXPECT_EQ(getFile(entry("other/keep.txt")), "keep");
}

TEST_F(CacheTest, RestoreOverwritesCachedFilesAndKeepsTheOthers) {
  putFile(entry("dep/a.txt"), "cached");
  // 16 bytes here against 6 in the entry: a restore that wrote over the start of the file without
  // cutting it would leave a tail that the comparison finds.
  putFile(src / "dep/a.txt", "fresh but longer");
  putFile(src / "dep/mine.txt", "mine");
  j.cachePaths = {"dep"};
  EXPECT_EQ(restore(src.path), "[Cache] Restored dep\n");
  EXPECT_EQ(getFile(src / "dep/a.txt"), "cached");
  EXPECT_EQ(getFile(src / "dep/mine.txt"), "mine");
}

TEST_F(CacheTest, LinksAreKeptAsLinksWhereverTheyLead) {
  tempDir outside;
  putFile(outside / "secret.txt", "agent's secret");
  putFile(outside / "dir/f.txt", "outside dir");
  putFile(src / "dep/inside.txt", "inside");
  putFile(src / "other.txt", "linked inside");
  // The target is relative to dep and leads to other.txt, which no cache path covers. The link is
  // stored as its text, so after the restore into the fresh folder it points at a file that is not
  // there.
  stdfs::create_symlink("../other.txt", src / "dep/link-in");
  stdfs::create_symlink(outside / "secret.txt", src / "dep/link-out");
  j.cachePaths = {"dep"};
  EXPECT_EQ(save(src.path), "[Cache] Saved dep\n");
  EXPECT_EQ(getFile(entry("dep/inside.txt")), "inside");
  // read_symlink returns the link's own text and fails on a regular file, so it tells a kept link
  // from a copy of its target.
  EXPECT_EQ(stdfs::read_symlink(entry("dep/link-in")), "../other.txt");
  EXPECT_EQ(stdfs::read_symlink(entry("dep/link-out")), outside / "secret.txt");
  EXPECT_EQ(getFile(outside / "secret.txt"), "agent's secret");

  tempDir fresh;
  EXPECT_EQ(restore(fresh.path), "[Cache] Restored dep\n");
  EXPECT_EQ(stdfs::read_symlink(fresh / "dep/link-in"), "../other.txt");
  EXPECT_EQ(stdfs::read_symlink(fresh / "dep/link-out"), outside / "secret.txt");
  EXPECT_EQ(getFile(fresh / "dep/inside.txt"), "inside");

  // A cache path that is itself a link out of the tree: not saved, and the old entry stays.
  putFile(entry("ext/old.txt"), "old");
  stdfs::create_directory_symlink(outside / "dir", src / "ext");
  j.cachePaths = {"ext"};
  EXPECT_EQ(save(src.path), "");
  EXPECT_EQ(getFile(entry("ext/old.txt")), "old");
  EXPECT_FALSE(pathExists(entry("ext/f.txt")));

  // Restoring into a link that leads out of the tree writes nothing there.
  EXPECT_EQ(restore(src.path), "");
  EXPECT_FALSE(pathExists(outside / "dir/old.txt"));
}

// Trees that lead elsewhere through links, in the cache (an entry, the spare a save left, the spares'
// folder) or in the source tree: a restore or save reads and writes inside its two trees only.
struct hostileCase {
  std::string name;
  bool save;  // a save of the source tree, else a restore into it
  // Their order matters: in several cases a later path lies inside the tree that an earlier one
  // has just put in place.
  std::vector<std::string> cachePaths;
  std::string cache;  // shell commands run in the pipeline's cache folder first ($OUT: a folder outside)
  std::string tree;   // and in the source tree
  std::string check;  // then in the cache folder (a save) or the source tree (a restore); must succeed
};

// The cases plant the spares' folder, ..spare, by hand to set up states that an ordinary save
// would not leave. The checks tell a real folder from a link with "test -L", because "test -f"
// follows links on the way and would also succeed through one.
const std::vector<hostileCase> hostileCases = {
    {"restore: the spare holds a link out where the entry has a folder",
     false,
     {"dep"},
     "mkdir -p dep/x ..spare/dep && echo f > dep/x/f && ln -s \"$OUT\" ..spare/dep/x",
     "",
     "test -f dep/x/f && test ! -L dep/x"},
    {"restore: the spare holds a folder where the entry has a link out",
     false,
     {"dep"},
     "mkdir -p dep ..spare/dep/x && ln -s \"$OUT\" dep/x && echo junk > ..spare/dep/x/junk",
     "",
     "test \"$(readlink dep/x)\" = \"$OUT\""},
    {"restore: the spare itself is a link out",
     false,
     {"dep"},
     "mkdir -p dep ..spare && echo e > dep/e && ln -s \"$OUT\" ..spare/dep",
     "",
     "test -f dep/e && test ! -e dep/outside.txt"},
    {"restore: the spares' folder is a link out",
     false,
     {"dep"},
     "mkdir -p dep \"$OUT/dep\" && echo e > dep/e && echo theirs > \"$OUT/dep/s\" && ln -s \"$OUT\" ..spare",
     "",
     "test -f dep/e && test ! -e dep/s"},
    {"restore: the checkout holds a link out where the entry has a folder",
     false,
     {"dep"},
     "mkdir -p dep/x && echo f > dep/x/f",
     "mkdir dep && ln -s \"$OUT\" dep/x",
     "test -L dep/x"},
    {"restore: a cache path through an entry's link out",
     false,
     {"dep", "dep/x/outside.txt"},
     "mkdir dep && ln -s \"$OUT\" dep/x",
     "",
     "test -L dep/x"},
    {"save: the spare holds a link out where the tree has a folder",
     true,
     {"dep", "dep/x"},
     "mkdir -p dep ..spare/dep && ln -s \"$OUT\" ..spare/dep/x",
     "mkdir -p dep/x && echo new > dep/x/new",
     "test -f dep/x/new && test ! -L dep/x"},
    {"save: the tree holds a link out where the spare has a folder",
     true,
     {"dep", "dep/y"},
     "mkdir -p ..spare/dep/x && echo old > ..spare/dep/x/old",
     "mkdir -p dep/y && ln -s \"$OUT\" dep/x",
     "test \"$(readlink dep/x)\" = \"$OUT\""},
    {"save: the old entry holds a link out on the way to a cache path",
     true,
     {"a/l/outside.txt"},
     "mkdir a && ln -s \"$OUT\" a/l",
     "mkdir -p a/l && echo mine > a/l/outside.txt",
     "test -L a/l"},
    {"save: the old entry is a link out",
     true,
     {"dep"},
     "ln -s \"$OUT\" dep",
     "mkdir dep && echo d > dep/d",
     "test -f dep/d && test ! -L dep"},
    {"save: the spares' folder is a link out",
     true,
     {"dep"},
     "ln -s \"$OUT\" ..spare && mkdir dep",
     "mkdir dep && echo d > dep/d",
     "test -f dep/d && test ! -L ..spare"},
};

TEST_F(CacheTest, NoRestoreOrSaveGoesThroughALinkOutOfItsTrees) {
  for (const auto& c : hostileCases) {
    // Each case gets its own three folders, so nothing planted for one case reaches the next.
    tempDir st, tree, out;
    putFile(out / "outside.txt", "outside");
    const std::string cache = joinPath(st.path, "cache/pipe-1");
    // Ends in "&&" so that it can stand before the set-up and check commands alike; each of them
    // runs in a new shell and needs OUT set again.
    const std::string env = "OUT='" + out.path + "' && ";
    test::shellOutput("mkdir -p '" + cache + "' && cd '" + cache + "' && " + env + c.cache);
    // An empty command is skipped, since the trailing "&&" with nothing after it would be a syntax
    // error in the shell.
    if (!c.tree.empty()) test::shellOutput("cd '" + tree.path + "' && " + env + c.tree);
    // Path, kind, mode and link target of everything outside, then a checksum over all file
    // contents. It is taken after the set-up, because a case may itself put files into the outside
    // folder.
    const std::string outsideBefore = test::shellOutput(
        "cd '" + out.path + "' && find . -printf '%P|%y|%m|%l\\n' | sort && cat $(find . -type f | sort) | cksum");
    j.cachePaths = c.cachePaths;
    auto ls = test::streamFor(plane, j);
    if (c.save) {
      saveCache({}, plane.cfg(st.path), j, tree.path, *ls);
    } else {
      restoreCache({}, plane.cfg(st.path), j, tree.path, *ls);
    }
    // The log text is not compared here; the call ends the stream and clears the plane for the
    // next case.
    closeStream(*ls);
    EXPECT_EQ(test::shellOutput("cd '" + out.path +
                                "' && find . -printf '%P|%y|%m|%l\\n' | sort && cat $(find . -type f | sort) | cksum"),
              outsideBefore)
        << c.name << ": something outside changed";
    // The word is printed only if the folder could be entered and the check succeeded, so a failed
    // check shows up as missing output.
    EXPECT_EQ(test::shellOutput("cd '" + (c.save ? cache : tree.path) + "' && " + env + "(" + c.check +
                                ") && echo checked"),
              "checked")
        << c.name;
  }
}

// A stop while the shared tier's download waits on a store that does not answer gives the download
// up, and no later cache path is restored: the store, holding each request for up to 10 s, never
// gets to the end of the one it holds.
TEST_F(CacheTest, AStopGivesUpTheSharedTiersDownloadUnderWay) {
  httplib::Server store;
  std::mutex mu;
  std::condition_variable cv;
  int gets = 0;
  bool released = false, heldToTheEnd = false;
  // Answers every GET: it counts the request, wakes the stopper, then holds the answer until the
  // test releases it.
  store.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> g(mu);
    ++gets;
    cv.notify_all();
    // wait_for returns the predicate's value, so false means that the 10 s ran out before the
    // release.
    if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return released; })) heldToTheEnd = true;
    res.status = 503;
  });
  // Binding comes before the serving thread starts, so the port is known when the endpoint is put
  // together.
  const int port = store.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { store.listen_after_bind(); });

  config c = cfg();
  c.cacheStore.endpoint = "http://127.0.0.1:" + std::to_string(port);
  c.cacheStore.bucket = "cache";
  c.cacheStore.region = "us-east-1";
  c.cacheStore.accessKey = "key";
  c.cacheStore.secretKey = "secret";
  // The first path is the one held by the store; the second is there to show that no further
  // request follows the stop.
  j.cachePaths = {"deps", "more"};
  tempDir work;
  const std::string srcDir = joinPath(work.path, "src");
  ASSERT_FALSE(makeDirs(srcDir, 0700));

  const stopHandle stop = newStopSource();
  std::thread stopper([&] {
    {
      std::unique_lock<std::mutex> g(mu);
      // Waiting for the first request makes the stop arrive in the middle of a download; an
      // earlier one could end the restore before it asked the store at all.
      cv.wait(g, [&] { return gets > 0; });
    }
    triggerStop(stop, "SIGTERM");
  });
  auto ls = test::streamFor(plane, j);
  restoreCache({stop, stopContext(stop)}, c, j, srcDir, *ls);
  stopper.join();
  int asked;
  bool held;
  {
    // The results are copied in the same locked step that releases the handler, so they show the
    // state right after the restore returned.
    std::lock_guard<std::mutex> g(mu);
    released = true;
    asked = gets;
    held = heldToTheEnd;
  }
  // The handler may still be waiting; waking it lets the server shut down without sitting out the
  // rest of the 10 s.
  cv.notify_all();
  store.stop();
  serving.join();
  EXPECT_FALSE(held);
  // One request in all: the download was not tried again and "more" was never asked for.
  EXPECT_EQ(asked, 1);
  const std::string object = "/cache/pipe-1/deps.tar.zst";
  EXPECT_EQ(closeStream(*ls), "[Cache] Shared cache: download of deps failed: GET pipe-1/deps.tar.zst: Get \"" +
                                  c.cacheStore.endpoint + object + "\": context canceled\n");
  EXPECT_FALSE(pathExists(joinPath(srcDir, "deps")));
}

}  // namespace
}  // namespace fx
