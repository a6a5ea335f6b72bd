// Throughput of the packet input path, per 64 KiB packet.
#include <benchmark/benchmark.h>

#include <vector>

#include "packet/checksum.h"
#include "packet/cobs.h"
#include "packet/packet_reader.h"
#include "support/packet_builder.h"

namespace ptyrelay {
namespace {

// Payload bytes per packet; every benchmark here counts its work in these 64 KiB units.
constexpr std::size_t kPayload = 65536;

void BM_CobsDecode(benchmark::State& state) {
  // The encoded packet is built once, outside the timed loop, so only decoding is measured;
  // throughput counts encoded bytes.
  const std::vector<std::uint8_t> encoded =
      testing::cobsEncode(testing::decodedPacket(0, testing::payloadBytes(kPayload)));
  for (auto _ : state) {
    CobsResult res = cobsDecode(encoded);
    benchmark::DoNotOptimize(res.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_CobsDecode);

void BM_Crc32(benchmark::State& state) {
  // Checksum and hash run over the same 64 KiB payload, with the result kept alive so the call is
  // not optimised away.
  const std::vector<std::uint8_t> data = testing::payloadBytes(kPayload);
  for (auto _ : state) benchmark::DoNotOptimize(crc32Ieee(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc32);

void BM_Sha256(benchmark::State& state) {
  const std::vector<std::uint8_t> data = testing::payloadBytes(kPayload);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256);

// An in-memory raw input that can be rewound.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  ReadResult read(std::span<std::uint8_t> buf) override {
    // An empty buffer reads nothing and reports no error.
    if (buf.empty()) return {};
    // Once everything has been handed out, each later read returns 0 with end of file.
    if (pos_ == data_.size()) return {0, Error::eof()};
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, Error()};
  }
  void rewind() { pos_ = 0; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Gathering, decoding, checking, hashing, acknowledging and copying out one 64 KiB packet.
void BM_PacketReader(benchmark::State& state) {
  // Sixty-four packets at consecutive stream offsets i * 65536, each with a payload chosen by i.
  constexpr std::size_t kPackets = 64;
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < kPackets; ++i) {
    const auto p = testing::wirePacket(
        i * kPayload, testing::payloadBytes(kPayload, static_cast<std::uint32_t>(i)));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  MemoryReader raw(std::move(wire));
  std::vector<std::uint8_t> buf(kPayload);
  // The acknowledgement does nothing besides keeping the offset alive.
  auto ack = [](std::uint64_t offset) {
    benchmark::DoNotOptimize(offset);
    return Error();
  };
  auto reader = std::make_unique<PacketReader>(raw, ack);
  std::size_t read = 0;
  for (auto _ : state) {
    // After all 64 packets, the input is rewound and the reader rebuilt with timing paused, so
    // set-up is not measured.
    if (read == kPackets) {
      state.PauseTiming();
      raw.rewind();
      reader = std::make_unique<PacketReader>(raw, ack);
      read = 0;
      state.ResumeTiming();
    }
    ReadResult res = reader->read(buf);
    // Each read must yield exactly one full packet payload; anything else stops the benchmark with
    // an error.
    if (res.err || res.count != kPayload) {
      state.SkipWithError("packet reader failed");
      break;
    }
    ++read;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_PacketReader);

}  // namespace
}  // namespace ptyrelay
