// The control plane's replies as the agent decodes them: a claimed job, the logs reply, the register
// reply and the pipeline-file reply. Hostile bodies must give an error or a record, never a crash.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "plane/control_plane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fx::fuzz::asText(data, size);

  fx::job j;
  fx::error e = fx::decodeJob(body, j);
  if (!e) {
    // A decoded job is used as it is: its identifiers become paths and URL segments later.
    (void)fx::isSafeIdentifier(j.buildId);
    (void)fx::jobPath(j.buildId, "/logs");
  }

  bool cancel = false;
  fx::ignoreError(fx::decodeLogsReply(body, cancel));

  std::string token;
  fx::ignoreError(fx::decodeRegisterReply(body, token));

  fx::parsedPipeline p;
  fx::ignoreError(fx::decodePipelineReply(body, p));
  return 0;
}
