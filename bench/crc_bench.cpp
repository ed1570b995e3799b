// CalcCRC32 over one entry array, against zlib's crc32 on the same buffer.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "workers/CRC32.h"

namespace {

// Fills one entry array with a fixed pattern, so both benchmarks hash the same bytes in every run.
std::vector<std::uint8_t> Buffer() {
    std::vector<std::uint8_t> bytes(gptmend::EntryArraySize);
    // The product is formed before the shift, and the cast keeps the low eight bits: i = 0 gives
    // 0, i = 1 gives 324027, stored as 187.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return bytes;
}

void BM_CalcCRC32(benchmark::State& state) {
    const auto bytes = Buffer();
    // DoNotOptimize counts as a use of the checksum; without it the compiler could drop the call
    // being timed.
    for (auto _ : state) benchmark::DoNotOptimize(gptmend::CalcCRC32(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto bytes = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_CalcCRC32);
BENCHMARK(BM_ZlibCrc32);
BENCHMARK_MAIN();
