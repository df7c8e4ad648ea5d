// A typical bus message (four header fields, five elements) built,
// serialised, decoded and read, beside plain msgpack-cxx packing and
// unpacking of the same objects.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
#include <string>

#include "messaging/message-deserialiser.h"
#include "messaging/message-interpreter.h"
#include "messaging/message-serialiser.h"
#include "messaging/message.h"

namespace {

using kv::utils::message::Message;
using kv::utils::message::MessageDeserialiser;
using kv::utils::message::MessageInterpreter;
using kv::utils::message::MessageSerialiser;

const std::string kSource = "lmd-triductor";
const std::string kDestination = "Interface";
const std::string kRequest = "RegisterEthernet";
const std::string kTitle = "VDSLBase";
const std::string kDevice = "eth1";

// The order of the appends is a contract with DecodeAndRead, which reads a string, a number, two
// strings and a flag in turn.
Message Typical() {
  Message message;
  message.Header().SetHeader(kSource, kDestination, 1234, 0);
  message.AppendElement(kRequest);
  message.AppendElement(3);
  message.AppendElement(kTitle);
  message.AppendElement(kDevice);
  message.AppendElement(true);
  return message;
}

// Packs the objects back to back with no array around them, so PlainUnpack has to call next once
// per object. The first four take the place of the header fields. With these values the result is
// 61 bytes: 1234 takes three, and each short string its length plus one.
void PlainPack(msgpack::sbuffer& buffer) {
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack(kSource);
  packer.pack(kDestination);
  packer.pack_uint32(1234);
  packer.pack_uint32(0);
  packer.pack(kRequest);
  packer.pack_int(3);
  packer.pack(kTitle);
  packer.pack(kDevice);
  packer.pack_true();
}

void BM_MessageBuild(benchmark::State& state) {
  for (auto _ : state) {
    Message message = Typical();
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_MessageBuild);

void BM_MessageSerialise(benchmark::State& state) {
  // Built before the loop, so that only serialising is timed.
  const Message message = Typical();
  for (auto _ : state) {
    MessageSerialiser serialiser(message);
    benchmark::DoNotOptimize(serialiser.Data());
  }
}
BENCHMARK(BM_MessageSerialise);

void BM_PlainMsgpackPack(benchmark::State& state) {
  for (auto _ : state) {
    // Made afresh in each pass with the serialiser's starting capacity, so setting up the buffer
    // counts here too.
    msgpack::sbuffer buffer(MessageSerialiser::kInitialCapacity);
    PlainPack(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_PlainMsgpackPack);

void BM_MessageDecode(benchmark::State& state) {
  const MessageSerialiser body(Typical());
  for (auto _ : state) {
    Message message;
    MessageDeserialiser decoder(message);
    // The body has to be in the decoder's buffer before DecodeBuffer is told its length; the copy
    // is timed, as it is in PlainUnpack.
    std::memcpy(decoder.Buffer(), body.Data(), body.Size());
    benchmark::DoNotOptimize(decoder.DecodeBuffer(static_cast<int>(body.Size())));
  }
}
BENCHMARK(BM_MessageDecode);

// A received body decoded into a message and its five elements read.
void DecodeAndRead(const MessageSerialiser& body) {
  Message message;
  MessageDeserialiser decoder(message);
  std::memcpy(decoder.Buffer(), body.Data(), body.Size());
  decoder.DecodeBuffer(static_cast<int>(body.Size()));
  // The reader works on the message the decoder has just filled, so it is made after the decoding.
  MessageInterpreter reader(message);
  std::string request, title, device;
  int id = 0;
  bool flag = false;
  reader.Read(request);
  reader.Read(id);
  reader.Read(title);
  reader.Read(device);
  reader.Read(flag);
  benchmark::DoNotOptimize(reader.IsValid());
}

void BM_MessageDecodeAndRead(benchmark::State& state) {
  const MessageSerialiser body(Typical());
  for (auto _ : state) DecodeAndRead(body);
}
BENCHMARK(BM_MessageDecodeAndRead);

// The same nine objects unpacked with msgpack-cxx's own unpacker and
// converted to their values.
void PlainUnpack(const msgpack::sbuffer& body) {
  {
    msgpack::unpacker unpacker;
    // The unpacker's default initial buffer far exceeds the 61-byte body, so no reserve_buffer
    // call comes first.
    std::memcpy(unpacker.buffer(), body.data(), body.size());
    // Tells the unpacker how many bytes were written; without it next would find no object.
    unpacker.buffer_consumed(body.size());
    msgpack::object_handle handle;
    std::string source, destination, request, title, device;
    unsigned int correlator = 0, replyOf = 0;
    int id = 0;
    bool flag = false;
    // One handle serves all the objects: each next replaces what it held, so a value must be
    // converted before the following call.
    unpacker.next(handle);
    handle.get().convert(source);
    unpacker.next(handle);
    handle.get().convert(destination);
    unpacker.next(handle);
    handle.get().convert(correlator);
    unpacker.next(handle);
    handle.get().convert(replyOf);
    unpacker.next(handle);
    handle.get().convert(request);
    unpacker.next(handle);
    handle.get().convert(id);
    unpacker.next(handle);
    handle.get().convert(title);
    unpacker.next(handle);
    handle.get().convert(device);
    unpacker.next(handle);
    handle.get().convert(flag);
    benchmark::DoNotOptimize(flag);
  }
}

void BM_PlainMsgpackUnpack(benchmark::State& state) {
  msgpack::sbuffer body;
  PlainPack(body);
  for (auto _ : state) PlainUnpack(body);
}
BENCHMARK(BM_PlainMsgpackUnpack);

// The two above in alternating batches of 20,000, five of each: the
// medians and their ratio (decode-and-read over plain unpacking), so that
// a busy machine weighs on both alike.
void BM_DecodeAndReadVsPlainUnpack(benchmark::State& state) {
  const MessageSerialiser body(Typical());
  msgpack::sbuffer plain;
  PlainPack(plain);
  constexpr int kBatch = 20000;
  // Times a whole batch with two clock readings and divides by its size, so the clock's own cost
  // is spread over 20,000 calls and hardly shows in the result.
  auto perCall = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) work();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBatch;
  };
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < 5; ++round) {
      ours.push_back(perCall([&] { DecodeAndRead(body); }));
      theirs.push_back(perCall([&] { PlainUnpack(plain); }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // After sorting, index 2 of five is the median, so one or two slowed rounds do not become the
    // figure; the index has to follow the number of rounds. Medians of 600 and 400 ns would give a
    // ratio of 1.5.
    state.counters["decode_read_ns"] = ours[2];
    state.counters["plain_unpack_ns"] = theirs[2];
    state.counters["ratio"] = ours[2] / theirs[2];
  }
}
// One pass already makes 200,000 calls, and a further pass would overwrite the counters.
BENCHMARK(BM_DecodeAndReadVsPlainUnpack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
