// Scrambler and CRC throughput on 1500-byte buffers (MB/s per core).
#include <benchmark/benchmark.h>

#include <vector>

#include "wire.h"

// Fixed key shared by the three payload benchmarks.
static const uint8_t KEY[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

static void BM_Encode(benchmark::State &s) {
    std::vector<uint8_t> b(1504, 0x5a);
    // DoNotOptimize keeps the result alive so the call is not removed; the buffer holds 1504 bytes
    // while 1500 are processed.
    for (auto _ : s) benchmark::DoNotOptimize(payload_encode(b.data(), 1500, KEY));
    // Reporting 1500 bytes per iteration makes the library print throughput in bytes per second.
    s.SetBytesProcessed(int64_t(s.iterations()) * 1500);
}
static void BM_Decode(benchmark::State &s) {
    std::vector<uint8_t> b(1504, 0x5a);
    // Decode runs in place on the same buffer every iteration; ClobberMemory forces its writes to
    // count as observed.
    for (auto _ : s) {
        payload_decode(b.data(), 1500, KEY);
        benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * 1500);
}
static void BM_EncodePlain(benchmark::State &s) {
    std::vector<uint8_t> b(1504, 0x5a);
    for (auto _ : s) benchmark::DoNotOptimize(payload_encode_plain(b.data(), 1500, KEY));
    s.SetBytesProcessed(int64_t(s.iterations()) * 1500);
}
static void BM_Crc16(benchmark::State &s) {
    std::vector<uint8_t> b(1500, 0x5a);
    for (auto _ : s) benchmark::DoNotOptimize(crc16(b.data(), 1500));
    s.SetBytesProcessed(int64_t(s.iterations()) * 1500);
}
static void BM_Crc16Plain(benchmark::State &s) {
    std::vector<uint8_t> b(1500, 0x5a);
    for (auto _ : s) benchmark::DoNotOptimize(crc16_plain(b.data(), 1500));
    s.SetBytesProcessed(int64_t(s.iterations()) * 1500);
}
BENCHMARK(BM_Encode);
BENCHMARK(BM_Decode);
BENCHMARK(BM_EncodePlain);
BENCHMARK(BM_Crc16);
BENCHMARK(BM_Crc16Plain);
BENCHMARK_MAIN();
