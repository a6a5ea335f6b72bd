// Fuzzes the resumable packet reader with a raw packet stream built from the fuzz input.
//
// The input is a short header and then a list of operations, each of which appends bytes to the
// raw stream: packets cut from one known frame stream (in order, ahead, behind, overlapping),
// repeats of earlier packets, packets with foreign bytes, probes, damaged packets, over-long
// runs, empty packets, bursts of hundreds of packets, and plain input bytes. An independent
// reading of the raw stream works out what the reader must deliver, which offsets it must
// acknowledge and how it must end; the reader is then read in arbitrary pieces and held to it:
// - the bytes delivered are exactly the payloads of the packets that are next in order, which
//   is a prefix of the frame stream the valid packets describe;
// - one read never returns bytes of two packets, and returns as much of the current one as fits;
// - acknowledgements never go backwards, and a packet is acknowledged before its first byte is
//   returned;
// - a read of zero bytes reads no input; a read with room returns bytes or an error;
// - the reader ends with the end of the input, a conflicting replay or the failed write of an
//   acknowledgement, exactly where the independent reading ends.
// Each delimited packet also goes through cobsDecode and parsePacket on its own, in a buffer of
// exactly its size, and must decode and pass the checks as the independent reading says.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "packet/cobs.h"
#include "packet/packet_format.h"
#include "packet/packet_reader.h"
#include "support/packet_builder.h"

namespace ptyrelay::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t rawLimit = 1 << 20;       // bytes of raw stream one input may build
constexpr int overlongLimit = 2;                // runs around the size cap (66 KB each)
constexpr std::size_t packetCap = 66048;        // encoded bytes plus delimiter, at most
constexpr std::size_t maxPayload = 65536;       // bytes of frame stream in one packet
constexpr std::size_t decodedOverhead = 16;     // magic, offset and CRC
constexpr std::size_t rememberedPackets = 256;  // accepted packets a replay is checked against
constexpr std::string_view writeFailure = "write /dev/stdout: input/output error";
constexpr std::string_view readFailure = "read /dev/stdin: input/output error";

std::uint64_t loadBe(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Byte i of the frame stream the sender means; zero bytes occur like any other.
std::uint8_t streamByte(std::uint64_t i, std::uint32_t seed) {
  std::uint64_t x = (i + seed) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> 32);
}

Bytes streamBytes(std::uint64_t from, std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = streamByte(from + i, seed);
  return out;
}

// --- what the reader must do, worked out from the raw stream alone ---

struct Delivery {
  Bytes payload;
  std::size_t acksSoFar;  // acknowledgements written once this packet has been accepted
};

struct Expected {
  std::vector<Delivery> deliveries;
  std::vector<std::uint64_t> acks;  // every acknowledgement attempted, the failing one included
  bool endsAtEof = false;
  std::string endMessage;  // when not at the end of the input
};

std::optional<Bytes> decodeCobs(std::span<const std::uint8_t> enc) {
  Bytes out;
  std::size_t i = 0;
  while (i < enc.size()) {
    const std::size_t code = enc[i];
    if (code == 0 || code > enc.size() - i) return std::nullopt;
    out.insert(out.end(), enc.begin() + static_cast<std::ptrdiff_t>(i + 1),
               enc.begin() + static_cast<std::ptrdiff_t>(i + code));
    i += code;
    if (code != 0xFF && i < enc.size()) out.push_back(0);
  }
  return out;
}

// The decoded packet, when it passes every check.
std::optional<Bytes> validPacket(std::span<const std::uint8_t> encoded) {
  if (encoded.empty() || encoded.size() + 1 > packetCap) return std::nullopt;
  std::optional<Bytes> d = decodeCobs(encoded);
  if (!d || d->size() < decodedOverhead || d->size() > maxPayload + decodedOverhead) {
    return std::nullopt;
  }
  if (!std::equal(d->begin(), d->begin() + 4, "JVQM")) return std::nullopt;
  const std::span<const std::uint8_t> all(*d);
  const std::size_t crcAt = d->size() - 4;
  if (testing::referenceCrc32(all.first(crcAt)) != loadBe(all.subspan(crcAt))) {
    return std::nullopt;
  }
  return d;
}

// The relay's decoder and packet checks on one delimited packet, held to the independent ones.
// The packet is copied to a buffer of exactly its size first, so that reading one byte past it
// is caught (inside the reader's buffers the byte after a packet is its delimiter).
void checkDecoding(std::span<const std::uint8_t> encoded, const std::optional<Bytes>& valid) {
  const auto exact = std::make_unique<std::uint8_t[]>(encoded.size());
  std::copy(encoded.begin(), encoded.end(), exact.get());
  const std::span<const std::uint8_t> copy(exact.get(), encoded.size());

  const CobsResult cobs = cobsDecode(copy);
  const std::optional<Bytes> want = decodeCobs(encoded);
  require(cobs.err.ok() == want.has_value(), "COBS decoding fails exactly on invalid encodings");
  if (want) {
    require(cobs.bytes == *want, "COBS decoding gives the encoded bytes");
  } else {
    require(cobs.err.message() == "invalid COBS packet" && cobs.bytes.empty(),
            "a COBS failure is \"invalid COBS packet\" with no bytes");
  }

  const std::optional<Packet> packet = parsePacket(copy);
  require(packet.has_value() == valid.has_value(), "a packet passes the checks exactly when valid");
  if (packet) require(packet->decoded == *valid, "a valid packet is decoded as sent");
}

Expected expect(std::span<const std::uint8_t> raw, bool endIsEof, std::size_t failingAck) {
  Expected e;
  std::uint64_t reached = 0;
  std::deque<std::pair<std::uint64_t, Bytes>> history;  // oldest first
  // False when this acknowledgement is the one whose write fails.
  const auto ack = [&](std::uint64_t offset) {
    e.acks.push_back(offset);
    if (e.acks.size() != failingAck) return true;
    e.endMessage = writeFailure;
    return false;
  };

  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != 0) continue;
    const auto encoded = raw.subspan(start, i - start);
    const std::optional<Bytes> d = validPacket(encoded);
    if (!encoded.empty() && encoded.size() < packetCap) checkDecoding(encoded, d);
    start = i + 1;
    if (!d) continue;
    const std::span<const std::uint8_t> decoded(*d);
    const auto payload = decoded.subspan(12, d->size() - decodedOverhead);
    if (payload.empty()) {
      if (!ack(reached)) return e;
      continue;
    }
    const std::uint64_t at = loadBe(decoded.subspan(4, 8));
    if (at > reached) {
      if (!ack(reached)) return e;
      continue;
    }
    if (at < reached) {
      const auto it = std::find_if(history.begin(), history.end(),
                                   [at](const auto& h) { return h.first == at; });
      if (it == history.end() || !std::ranges::equal(it->second, payload)) {
        e.endMessage = "conflicting tunnel packet replay";
        return e;
      }
      if (!ack(reached)) return e;
      continue;
    }
    history.emplace_back(at, Bytes(payload.begin(), payload.end()));
    if (history.size() > rememberedPackets) history.pop_front();
    reached += payload.size();
    // A failed acknowledgement ends the read before any of the payload is handed out.
    if (!ack(reached)) return e;
    e.deliveries.push_back({Bytes(payload.begin(), payload.end()), e.acks.size()});
  }
  // Bytes after the last delimiter belong to an unfinished packet and are lost.
  e.endsAtEof = endIsEof;
  if (!endIsEof) e.endMessage = readFailure;
  return e;
}

// --- the raw stream, built from the fuzz input ---

class StreamBuilder {
 public:
  StreamBuilder(FuzzInput& in, std::uint32_t seed) : in_(in), seed_(seed) {}

  Bytes build() {
    while (!in_.empty() && raw_.size() < rawLimit) step();
    return std::move(raw_);
  }

 private:
  // A payload length: mostly small, sometimes up to and just past the largest.
  std::size_t length() {
    const std::uint8_t b = in_.byte();
    switch (b >> 6) {
      case 0:
        return b & 63;
      case 1:
        return in_.u16() % 2048;
      case 2:
        return std::size_t{in_.u16()} + (b & 1);
      default:
        return maxPayload + (b & 1);
    }
  }

  // An offset near the sender's position: behind it (replays and overlaps) or ahead (gaps).
  std::uint64_t nearOffset() {
    const std::uint64_t d = in_.u16();
    if (in_.byte() & 1) return next_ + d;
    return d > next_ ? 0 : next_ - d;
  }

  Bytes packetAt(std::uint64_t offset, std::size_t len) {
    const Bytes payload = streamBytes(offset, len, seed_);
    return testing::wirePacket(offset, payload);
  }

  void emit(std::span<const std::uint8_t> bytes) {
    raw_.insert(raw_.end(), bytes.begin(), bytes.end());
  }

  void emitSent(Bytes wire) {
    emit(wire);
    sent_.push_back(std::move(wire));
  }

  void step() {
    switch (in_.byte() % 11) {
      case 0: {  // the next packet in order
        const std::size_t len = length();
        emitSent(packetAt(next_, len));
        next_ += len;
        break;
      }
      case 1: {  // stream bytes at another offset
        const std::uint64_t at = nearOffset();
        emitSent(packetAt(at, length()));
        break;
      }
      case 2:  // a packet sent before, sent again
        if (!sent_.empty()) emit(sent_[in_.u16() % sent_.size()]);
        break;
      case 3: {  // foreign bytes at an offset: a conflict where it repeats an accepted offset
        const std::uint64_t at = nearOffset();
        const auto payload = in_.bytes(in_.byte());
        emitSent(testing::wirePacket(at, payload));
        break;
      }
      case 4:  // a probe, with any offset field
        emit(testing::wireProbe(in_.u64()));
        break;
      case 5:  // input bytes as they are
        emit(in_.bytes(in_.byte()));
        break;
      case 6:
        damaged();
        break;
      case 7: {  // a run around the size cap, with or without a valid packet at its end
        if (overlong_ == overlongLimit) break;
        ++overlong_;
        const std::size_t n = packetCap - 8 + in_.byte() % 16;
        Bytes run(n);
        for (std::size_t i = 0; i < n; ++i) run[i] = static_cast<std::uint8_t>(1 + i % 251);
        if (in_.byte() & 1) {
          // The encoded bytes of a valid packet, without their delimiter, end the run.
          const Bytes tail = packetAt(next_, 8);
          std::copy(tail.begin(), tail.end() - 1,
                    run.end() - static_cast<std::ptrdiff_t>(tail.size() - 1));
        }
        emit(run);
        emit(std::array<std::uint8_t, 1>{0});
        break;
      }
      case 8: {  // empty packets
        const Bytes zeros(1 + in_.byte() % 4, 0);
        emit(zeros);
        break;
      }
      case 9: {  // a burst of small packets in order, enough to roll the replay history over
        const std::size_t count = 1 + in_.byte() + (in_.byte() & 1 ? 256 : 0);
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t len = 1 + i % 7;
          emitSent(packetAt(next_, len));
          next_ += len;
        }
        break;
      }
      default: {  // the next packet, encoded without a final 0x01 block after a full block
        const std::size_t len = length();
        const Bytes payload = streamBytes(next_, len, seed_);
        Bytes wire = testing::cobsEncode(testing::decodedPacket(next_, payload), false);
        wire.push_back(0);
        emitSent(std::move(wire));
        next_ += len;
        break;
      }
    }
  }

  // The next packet in order, damaged in one of several ways. The independent reading decides
  // whether it still passes the checks; nearly always it does not.
  void damaged() {
    const std::size_t len = length() % 512;
    const Bytes payload = streamBytes(next_, len, seed_);
    Bytes decoded = testing::decodedPacket(next_, payload);
    Bytes wire;
    switch (in_.byte() % 6) {
      case 0: {  // one byte changed on the wire
        wire = testing::onWire(decoded);
        wire[in_.u16() % (wire.size() - 1)] ^= static_cast<std::uint8_t>(in_.byte() | 1);
        break;
      }
      case 1:  // cut short
        wire = testing::onWire(decoded);
        wire.resize(in_.u16() % wire.size());
        wire.push_back(0);
        break;
      case 2:  // another magic, with a matching checksum
        wire = testing::onWire(testing::decodedPacket(next_, payload, "JVQN"));
        break;
      case 3:  // the checksum least significant byte first
        std::reverse(decoded.end() - 4, decoded.end());
        wire = testing::onWire(decoded);
        break;
      case 4:  // no delimiter: it runs into whatever follows
        wire = testing::onWire(decoded);
        wire.pop_back();
        break;
      default:  // shorter than the smallest packet
        decoded.resize(in_.byte() % decodedOverhead);
        wire = testing::onWire(decoded);
        break;
    }
    emit(wire);
  }

  FuzzInput& in_;
  std::uint32_t seed_;
  Bytes raw_;
  std::uint64_t next_ = 0;  // offset of the next packet in order, as the sender sees it
  std::vector<Bytes> sent_;
  int overlong_ = 0;
};

// Hands out the raw stream in pieces, then its end; optionally the end comes with the last
// bytes, as a real read may deliver them.
class PieceReader final : public Reader {
 public:
  PieceReader(std::span<const std::uint8_t> data, PieceSizes pieces, Error end, bool endWithLast)
      : data_(data), pieces_(pieces), end_(std::move(end)), endWithLast_(endWithLast) {}

  ReadResult read(std::span<std::uint8_t> buf) override {
    ++calls_;
    if (buf.empty()) return {};
    if (pos_ == data_.size()) return {0, end_};
    const std::size_t n = pieces_.next(std::min(buf.size(), data_.size() - pos_));
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    if (endWithLast_ && pos_ == data_.size()) return {n, end_};
    return {n, Error()};
  }

  [[nodiscard]] std::size_t calls() const { return calls_; }

 private:
  std::span<const std::uint8_t> data_;
  PieceSizes pieces_;
  Error end_;
  bool endWithLast_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

constexpr std::size_t rawPieces[] = {0, 1, 2, 7, 64, 1000, 8191, 8192, 8193, 30000};
constexpr std::size_t readSizes[] = {1, 3, 16, 300, 8192, 65536, 70000};

void run(std::span<const std::uint8_t> data) {
  FuzzInput in(data);
  const std::uint8_t pieceChoice = in.byte();
  const std::uint8_t readChoice = in.byte();
  const std::uint8_t endChoice = in.byte();
  const std::uint8_t ackChoice = in.byte();
  const std::uint32_t seed = in.byte();

  const bool endIsEof = (endChoice & 1) == 0;
  const bool endWithLast = (endChoice & 2) != 0;
  const std::size_t failingAck = ackChoice >= 200 ? ackChoice - 199 : 0;  // 0: none fails
  const bool zeroReads = (readChoice & 0x80) != 0;

  const Bytes raw = StreamBuilder(in, seed).build();
  const Expected e = expect(raw, endIsEof, failingAck);

  PieceReader source(raw, PieceSizes(rawPieces[pieceChoice % std::size(rawPieces)], pieceChoice),
                     endIsEof ? Error::eof() : Error::make(std::string(readFailure)), endWithLast);
  std::vector<std::uint64_t> acks;
  PacketReader reader(source, [&](std::uint64_t offset) {
    require(acks.empty() || offset >= acks.back(), "acknowledgements never go backwards");
    acks.push_back(offset);
    return acks.size() == failingAck ? Error::make(std::string(writeFailure)) : Error();
  });

  PieceSizes sizes(readSizes[readChoice % std::size(readSizes)], readChoice);
  Bytes buf(70000);
  std::size_t index = 0;   // delivery being read
  std::size_t within = 0;  // bytes of it already read
  Error end;
  for (std::size_t reads = 0;; ++reads) {
    if (zeroReads && reads % 4 == 3) {
      const std::size_t before = source.calls();
      const ReadResult r = reader.read({});
      require(r.count == 0 && !r.err, "a read of zero bytes returns nothing");
      require(source.calls() == before, "a read of zero bytes reads no input");
      continue;
    }
    const std::size_t want = sizes.next(buf.size());
    const ReadResult r = reader.read(std::span(buf).first(want));
    if (r.err) {
      require(r.count == 0, "a failed read returns no bytes");
      end = r.err;
      break;
    }
    require(r.count > 0, "a read with room returns bytes or an error");
    require(index < e.deliveries.size(), "no bytes beyond the payloads of packets in order");
    const Delivery& d = e.deliveries[index];
    if (within == 0) {
      require(acks.size() == d.acksSoFar,
              "a packet is acknowledged before its bytes, and no later packet is read yet");
    }
    require(r.count == std::min(want, d.payload.size() - within),
            "a read returns as much of the current payload as fits, and nothing of the next");
    require(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count),
                       d.payload.begin() + static_cast<std::ptrdiff_t>(within)),
            "delivered bytes are the frame stream of the packets in order");
    within += r.count;
    if (within == d.payload.size()) {
      ++index;
      within = 0;
    }
  }

  if (showOutcomes()) {
    std::fprintf(stderr,
                 "packets: %zu raw bytes, %zu packets delivered, %zu acks (last %llu), "
                 "ended with \"%s\"\n",
                 raw.size(), index, acks.size(),
                 acks.empty() ? 0ull : static_cast<unsigned long long>(acks.back()),
                 end.message().c_str());
  }
  require(index == e.deliveries.size() && within == 0,
          "every payload in order is delivered before the reader fails");
  require(acks == e.acks, "the acknowledgements are the expected ones");
  if (e.endsAtEof) {
    require(end.isEof(), "the end of the input ends the reader as the end of input");
  } else {
    require(end.message() == e.endMessage, "the reader fails with the expected error");
  }
}

}  // namespace
}  // namespace ptyrelay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ptyrelay::fuzz::run({data, size});
  return 0;
}
