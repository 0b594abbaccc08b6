// The OSC codec on the sizes the server sees: a controller's bundle of 20 messages, and the
// feedback of 16 perspectives (64 messages) packed into datagrams of at most 1400 bytes. The
// encoding of one message stands beside them as the baseline.

#include "osc/OscCodec.h"

#include <benchmark/benchmark.h>

namespace {

using namespace lumastra;

std::vector<OscMessage> feedbackMessages(int perspectives) {
    std::vector<OscMessage> list;
    for (int n = 1; n <= perspectives; ++n) {
        const std::string base = "/perspective/" + std::to_string(n);
        list.push_back({base + "/name", {makeOscString("Speaker " + std::to_string(n))}});
        list.push_back({base + "/tally", {makeOscInt(n == 1)}});
        list.push_back({base + "/cued", {makeOscInt(n == 2)}});
        list.push_back({base + "/speaking", {makeOscInt(n % 3 == 0)}});
    }
    return list;
}

void EncodeOneMessage(benchmark::State& state) {
    const OscMessage message{"/perspective/12/level/db", {makeOscFloat(-23.5f)}};
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeOscMessage(message));
}
BENCHMARK(EncodeOneMessage);

void ParseBundleOf20Messages(benchmark::State& state) {
    std::vector<OscMessage> controller;
    for (int i = 0; i < 20; ++i)
        controller.push_back(
            {"/perspective/" + std::to_string(i + 1) + "/take", {makeOscInt(1), makeOscFloat(0.5f)}});
    const auto datagrams = packOscDatagrams(controller, 1400);
    if (datagrams.size() != 1) state.SkipWithError("the 20 messages must fit one datagram");
    const std::string& bytes = datagrams.front();
    std::vector<OscMessage> parsed;
    for (auto _ : state) {
        parsed.clear();
        benchmark::DoNotOptimize(
            parseOscPacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), parsed));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(ParseBundleOf20Messages);

void Pack64FeedbackMessages(benchmark::State& state) {
    const auto list = feedbackMessages(16);
    for (auto _ : state)
        benchmark::DoNotOptimize(packOscDatagrams(list, 1400));
}
BENCHMARK(Pack64FeedbackMessages);

}  // namespace
