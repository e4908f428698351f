// Prints how long the JSON engine takes for a typical reply line and a typical request:
// parse, record read, compact and pretty writes, and the whole reading of reply lines by the
// tree reader and by the line reader (which reads plain replies without a tree). Figures only;
// nothing is asserted.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "common/record_json.hpp"
#include "rmi/packets.hpp"
#include "rmi/proto/member_structs.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
void run(const char* name, int iterations, F&& body) {
    size_t sink = 0;
    for (int i = 0; i < iterations / 10; ++i) sink += body();  // warm-up
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) sink += body();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
    std::printf("%-40s %10.1f ns/op   (%zu)\n", name, ns, sink % 10);
}

}  // namespace

int main() {
    using namespace kelvane;
    const std::string reply =
        R"({"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":123456,)"
        R"("Configuration":{"UToolNumber":1,"UFrameNumber":1,"Front":1,"Up":1,"Left":0,"Flip":0,)"
        R"("Turn4":0,"Turn5":0,"Turn6":0},"Position":{"X":500.25,"Y":-120.5,"Z":300.0,"W":180.0,)"
        R"("P":0.0,"R":-90.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},"Group":1})";
    const int n = 200000;
    run("parse reply line", n, [&] { return json::parse_complete(reply)->get_object().size(); });
    const json::Value parsed = *json::parse_complete(reply);
    run("read Position record", n, [&] {
        return static_cast<size_t>(record_json::read_record<rmi::Position>(*parsed.find("Position"))->x);
    });
    // The benchmark controller's reply to every request.
    const std::string status =
        R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,)"
        R"("ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9})";
    run("read status reply line (tree)", n,
        [&] { return static_cast<size_t>(rmi::ResponsePacket::from_json_tree(status)->v.index()); });
    run("read status reply line (line reader)", n,
        [&] { return static_cast<size_t>(rmi::ResponsePacket::from_json(status)->v.index()); });
    run("read position reply line (tree)", n,
        [&] { return static_cast<size_t>(rmi::ResponsePacket::from_json_tree(reply)->v.index()); });
    run("read position reply line (line reader)", n,
        [&] { return static_cast<size_t>(rmi::ResponsePacket::from_json(reply)->v.index()); });
    rmi::Position pos{500.25f, -120.5f, 300.1f, 180.0f, 0.1f, -90.0f, 0, 0, 0};
    run("write Position compact (wire)", n, [&] {
        return json::write_compact(record_json::Codec<rmi::Position>::write(pos)).size();
    });
    run("write Position pretty (str)", n, [&] { return record_json::pretty_text(pos).size(); });
    return 0;
}
