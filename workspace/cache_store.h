// The shared tier of the build cache, on S3-compatible object storage, behind the local cache: a
// cache path missing locally is fetched from the store and unpacked into the local cache before it
// is restored; a cache path saved locally is packed and uploaded. Each cache path is one object,
// "<prefix>/<pipelineId>/<cleaned cache path>.tar.zst". Best-effort like the local cache: a failure
// writes one "[Cache]" line and never fails the build.
#pragma once

#include <string>

#include "logstream/log_stream.h"
#include "plane/records.h"
#include "platform/service/stop.h"

namespace fx {

// Whether the agent has a shared tier (an endpoint is set).
bool storeEnabled(const config& cfg);

// The object key of one cache path; top is the cleaned cache path in '/' form.
std::string storeKey(const storeSettings& st, const std::string& pipelineId, const std::string& top);

// Fetches the object of cache path rel, whose local entry entryPath (inside cacheRoot) is missing,
// and unpacks it there. The download and the unpack go through a folder of the job's work folder
// (the parent of srcDir), so that a failure at any point leaves neither a partial entry nor a
// partial tree; the unpack reads the object while it is still coming. True when the entry is now
// in place. A missing object writes nothing. Both transfers are given up at the stop, as a failure.
bool fetchFromStore(const stopToken& stop, const config& cfg, const job& j, const std::string& rel,
                    const std::string& cacheRoot, const std::string& entryPath, const std::string& srcDir,
                    logStream& ls);

// Packs the local entry of cache path rel and uploads it, replacing the object as a whole; the
// upload sends the object's parts while the pack still writes it.
void sendToStore(const stopToken& stop, const config& cfg, const job& j, const std::string& rel,
                 const std::string& cacheRoot, const std::string& entryPath, const std::string& srcDir, logStream& ls);

}  // namespace fx
