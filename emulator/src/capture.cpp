// Stream capture: while a stream captures, the work enqueued on it is kept, in order, as
// closures that hold copies of everything they need (kernel parameters, matmul descriptions
// and scalars), and replay runs them. A recorded piece names the device it was enqueued on;
// it does not depend on the objects (handles, descriptors) that described it.
//
// A MODEL of CUDA stream capture as the CUDA programming guide ("CUDA Graphs", "Stream
// Capture", cross-stream dependencies and prohibited operations) and the runtime API
// reference (cudaStreamBeginCapture, cudaStreamCaptureMode) document it.
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
//
// Every capture is in the global mode, CUDA's default: a call that capture forbids fails
// while any stream captures, and every capture in progress is invalidated (CUDA invalidates
// the captures that the offending thread takes part in; one global flag is the conservative
// model of that).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <hostgpu/control.h>

#include "internal.h"

namespace hostgpu {

class Graph {
 public:
  struct Work {
    int device;
    std::function<void()> run;
  };
  std::vector<Work> work;
};

namespace {

struct Capture {
  std::shared_ptr<Graph> graph = std::make_shared<Graph>();
  bool invalidated = false;
};

struct Captures {
  std::mutex mutex;
  std::map<std::pair<int, std::int64_t>, Capture> by_stream;  // (device, stream id)
};

// Never destroyed: stand-ins may be called from other libraries' exit handlers.
Captures& captures() {
  static Captures* c = new Captures();
  return *c;
}

// Set while this thread replays a graph: the replayed work runs even on a capturing stream.
thread_local bool tls_replaying = false;

}  // namespace

cudaError_t begin_capture(std::int64_t stream, int device) {
  if (device < 0 || device >= device_count()) return cudaErrorInvalidDevice;
  if (stream == 0) return cudaErrorStreamCaptureUnsupported;  // the legacy default stream
  Captures& c = captures();
  const internal::InvisibleLock lock(c.mutex);
  if (!c.by_stream.try_emplace({device, stream}).second) return cudaErrorIllegalState;
  return cudaSuccess;
}

cudaError_t end_capture(std::int64_t stream, int device, std::shared_ptr<const Graph>* graph) {
  Captures& c = captures();
  const internal::InvisibleLock lock(c.mutex);
  const auto found = c.by_stream.find({device, stream});
  if (found == c.by_stream.end()) return cudaErrorIllegalState;
  Capture capture = std::move(found->second);
  c.by_stream.erase(found);
  if (capture.invalidated) return cudaErrorStreamCaptureInvalidated;
  *graph = std::move(capture.graph);
  return cudaSuccess;
}

void replay(const Graph& graph) {
  const int previous = current_device();
  struct Replaying {
    int previous;
    Replaying(int previous) : previous(previous) { tls_replaying = true; }
    ~Replaying() {
      tls_replaying = false;
      (void)set_current_device(previous);
    }
  } replaying(previous);
  for (const Graph::Work& work : graph.work) {
    (void)set_current_device(work.device);
    work.run();
  }
}

std::size_t graph_size(const Graph& graph) { return graph.work.size(); }

namespace internal {

bool record_if_capturing(int device, cudaStream_t stream, std::function<void()> work) {
  if (tls_replaying) return false;
  Captures& c = captures();
  const internal::InvisibleLock lock(c.mutex);
  if (c.by_stream.empty()) return false;
  const auto found =
      c.by_stream.find({device, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(stream))});
  if (found == c.by_stream.end()) return false;
  found->second.graph->work.push_back({device, std::move(work)});
  return true;
}

bool capture_forbids() {
  Captures& c = captures();
  const internal::InvisibleLock lock(c.mutex);
  for (auto& [stream, capture] : c.by_stream) capture.invalidated = true;
  return !c.by_stream.empty();
}

void reset_captures() {
  Captures& c = captures();
  const internal::InvisibleLock lock(c.mutex);
  c.by_stream.clear();
}

}  // namespace internal
}  // namespace hostgpu
