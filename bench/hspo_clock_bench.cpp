// What a packet costs in its stream's clock (the copy check, the receive-time record), with as many
// streams as a broker with one receiver per controller sees: a joint stream per controller, fed in
// turn, each index one up on the last, as controllers send. Prints ns per packet; asserts nothing.
//
//   hspo_clock_bench [STREAMS=250] [ROUNDS=20000]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hspo/stream_clock.hpp"

using kelvane::hspo::StreamClock;

int main(int argc, char** argv) {
    const int streams = argc > 1 ? std::atoi(argv[1]) : 250;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
    if (streams < 1 || rounds < 4000) {
        std::fprintf(stderr, "usage: hspo_clock_bench [STREAMS >= 1] [ROUNDS >= 4000]\n");
        return 2;
    }
    // Three streams a receiver (pose, joints, variables) with the queue's default of 128, and some
    // memory between receivers, as the broker allocates them.
    std::vector<std::unique_ptr<StreamClock>> clocks;
    std::vector<std::unique_ptr<char[]>> between;
    for (int i = 0; i < 3 * streams; ++i) {
        clocks.push_back(std::make_unique<StreamClock>(128));
        between.emplace_back(new char[4096]);
    }
    const uint64_t host = 1'700'000'000'000'000ULL;
    const uint32_t step = 4000;  // µs of a controller's clock a packet
    uint64_t taken = 0;
    auto begin = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        // The first rounds fill every stream's memory: timed from then on.
        if (r == 2000) {
            begin = std::chrono::steady_clock::now();
            taken = 0;
        }
        const auto index = static_cast<uint32_t>(r + 1);
        for (int s = 0; s < streams; ++s)
            taken += clocks[3 * s + 1]->accept_stamped(index, index * step, host + uint64_t{index} * step, 1).has_value();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%d streams: %.1f ns a packet (%llu packets)\n", streams, ns / static_cast<double>(taken),
                static_cast<unsigned long long>(taken));
}
