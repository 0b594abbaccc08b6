// The bus's cost for its producers: with nobody listening a publish must cost no more than one
// atomic read, and with the full set of readers it copies the text into each queue.

#include "core/EventBus.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using lumastra::EventBus;

const std::string kTelemetry(1500, 'x');  // about the size of a telemetry text

void PublishWithoutSubscribers(benchmark::State& state) {
    EventBus bus;
    for (auto _ : state)
        bus.publish(kTelemetry);
}
BENCHMARK(PublishWithoutSubscribers);

void PublishToSubscribers(benchmark::State& state) {
    EventBus bus;
    std::vector<std::shared_ptr<EventBus::Sub>> subs;
    for (int i = 0; i < state.range(0); ++i)
        subs.push_back(bus.subscribe());
    for (auto _ : state)
        bus.publish(kTelemetry);  // queues stay full: the oldest text is dropped each time
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PublishToSubscribers)->Arg(1)->Arg(16);

}  // namespace
