// The two figures the ledger's latency floors rest on, measured on the GPU: the DRAM latency
// of one dependent load (one thread chasing pointers through a buffer many times the L2, in
// random order, a node per 128 bytes so that no two loads share a line) and the gap between
// back-to-back launches (a chain of empty kernels in a CUDA graph; eager launches beside it).
// Prints one JSON object; exits 2 when there is no CUDA device.
//
//   latency_probe [--chase-mib 512] [--steps 200000] [--kernels 1000] [--repeats 20]
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#define CHECK(call)                                                                        \
  do {                                                                                     \
    const cudaError_t e_ = (call);                                                         \
    if (e_ != cudaSuccess) {                                                               \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call, cudaGetErrorString(e_)); \
      std::exit(1);                                                                        \
    }                                                                                      \
  } while (0)

constexpr unsigned NODE_WORDS = 32;  // 128 bytes a node

// Each load needs the previous one's value: `steps` dependent trips to memory. .cg keeps the
// loads out of L1, so that a revisited node cannot come from there.
__global__ void chase(const unsigned* __restrict__ next, unsigned start, long steps, unsigned* out) {
  unsigned p = start;
  for (long i = 0; i < steps; ++i) p = __ldcg(next + static_cast<size_t>(p) * NODE_WORDS);
  *out = p;  // keeps the chain
}

__global__ void empty() {}

static long option(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  return fallback;
}

int main(int argc, char** argv) {
  const long chase_mib = option(argc, argv, "--chase-mib", 512);
  const long steps = option(argc, argv, "--steps", 200000);
  const long kernels = option(argc, argv, "--kernels", 1000);
  const long repeats = option(argc, argv, "--repeats", 20);
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::fprintf(stderr, "no CUDA device\n");
    return 2;
  }
  cudaDeviceProp prop{};
  CHECK(cudaGetDeviceProperties(&prop, 0));

  // One random cycle through every node (Sattolo's shuffle), built on the host.
  const size_t nodes = static_cast<size_t>(chase_mib) * 1024 * 1024 / (NODE_WORDS * sizeof(unsigned));
  std::vector<unsigned> order(nodes);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 random(12345);
  for (size_t i = nodes - 1; i > 0; --i) std::swap(order[i], order[random() % i]);
  std::vector<unsigned> host(nodes * NODE_WORDS, 0);
  for (size_t i = 0; i < nodes; ++i) host[static_cast<size_t>(order[i]) * NODE_WORDS] = order[(i + 1) % nodes];
  unsigned *next = nullptr, *out = nullptr;
  CHECK(cudaMalloc(&next, host.size() * sizeof(unsigned)));
  CHECK(cudaMalloc(&out, sizeof(unsigned)));
  CHECK(cudaMemcpy(next, host.data(), host.size() * sizeof(unsigned), cudaMemcpyHostToDevice));

  cudaEvent_t begin, end;
  CHECK(cudaEventCreate(&begin));
  CHECK(cudaEventCreate(&end));
  float ms = 0;
  chase<<<1, 1>>>(next, order[0], steps / 10, out);  // warm-up: the TLB, the clocks
  CHECK(cudaEventRecord(begin));
  chase<<<1, 1>>>(next, order[0], steps, out);
  CHECK(cudaEventRecord(end));
  CHECK(cudaEventSynchronize(end));
  CHECK(cudaEventElapsedTime(&ms, begin, end));
  const double latency_ns = ms * 1e6 / static_cast<double>(steps);

  // A chain of empty kernels captured in a graph, replayed: the device-side gap per launch.
  cudaStream_t stream;
  CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  cudaGraph_t graph;
  cudaGraphExec_t exec;
  CHECK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
  for (long i = 0; i < kernels; ++i) empty<<<1, 1, 0, stream>>>();
  CHECK(cudaStreamEndCapture(stream, &graph));
  CHECK(cudaGraphInstantiate(&exec, graph, 0));
  CHECK(cudaGraphLaunch(exec, stream));  // warm-up
  CHECK(cudaStreamSynchronize(stream));
  CHECK(cudaEventRecord(begin, stream));
  for (long r = 0; r < repeats; ++r) CHECK(cudaGraphLaunch(exec, stream));
  CHECK(cudaEventRecord(end, stream));
  CHECK(cudaEventSynchronize(end));
  CHECK(cudaEventElapsedTime(&ms, begin, end));
  const double graph_gap_ns = ms * 1e6 / static_cast<double>(kernels * repeats);

  // The same chain launched eagerly, one call a kernel.
  CHECK(cudaEventRecord(begin, stream));
  for (long i = 0; i < kernels; ++i) empty<<<1, 1, 0, stream>>>();
  CHECK(cudaEventRecord(end, stream));
  CHECK(cudaEventSynchronize(end));
  CHECK(cudaEventElapsedTime(&ms, begin, end));
  const double eager_gap_ns = ms * 1e6 / static_cast<double>(kernels);
  CHECK(cudaGetLastError());

  std::printf("{\"device\": \"%s\", \"capability\": \"%d.%d\", \"chase_mib\": %ld, \"steps\": %ld, "
              "\"dram_latency_ns\": %.1f, \"graph_launch_gap_ns\": %.1f, \"eager_launch_gap_ns\": %.1f}\n",
              prop.name, prop.major, prop.minor, chase_mib, steps, latency_ns, graph_gap_ns, eager_gap_ns);
  CHECK(cudaGraphExecDestroy(exec));
  CHECK(cudaGraphDestroy(graph));
  CHECK(cudaStreamDestroy(stream));
  CHECK(cudaFree(next));
  CHECK(cudaFree(out));
  return 0;
}
