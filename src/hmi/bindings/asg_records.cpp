// Python classes of the ASG records and their enumerations; none has a constructor, objects come from reads.
#include "hmi/bindings/asg_records.hpp"

#include "py/module_fill.hpp"

namespace kelvane::py {

namespace {

// Takes a shared borrow on the record object's flag before reading its value, so the text is built
// while no exclusive holder can change the record. If the borrow cannot be taken, it returns
// nullptr without calling Text.
template <class R, std::string (*Text)(const R&)>
PyObject* record_str(PyObject* self) {
    SharedBorrow b(borrow_flag<R>(self));
    if (!b) return nullptr;
    return new_str(Text(value_of<R>(self)));
}

// Fills one RecordSpec and hands it to build_record_class. The str slot is the record_str
// instantiation for the same record type and text function, so str() of each class goes through
// its matching *_text function.
template <class R, std::string (*Text)(const R&)>
PyTypeObject* build_asg_record(const char* name, const char* doc, bool writable) {
    RecordSpec<R> spec;
    spec.name = name;
    spec.doc = doc;
    spec.writable = writable;
    spec.str = &record_str<R, Text>;
    return build_record_class(std::move(spec));
}

}  // namespace

using namespace hmi::asg;

// The position record and its three parts are built with writable set to true. TimeData, AlarmData
// and ProgramStatus below pass false.
PyTypeObject* ClassDef<CartesianData>::build() {
    return build_asg_record<CartesianData, &cartesian_text>(
        "CartesianData", "The Cartesian part of a position: location, orientation, extended axes and configuration.",
        true);
}
PyTypeObject* ClassDef<JointData>::build() {
    return build_asg_record<JointData, &joint_text>("JointData", "The joint part of a position: joints 1 to 9.",
                                                    true);
}
PyTypeObject* ClassDef<FrameData>::build() {
    return build_asg_record<FrameData, &frame_text>("FrameData",
                                                    "The frame part of a position: user frame and user tool.", true);
}
PyTypeObject* ClassDef<PositionData>::build() {
    return build_asg_record<PositionData, &position_text>(
        "PositionData", "A position read from the controller; its parts are copies, assign them back to change it.",
        true);
}
// Built with writable false, like the alarm and program status records that follow.
PyTypeObject* ClassDef<TimeData>::build() {
    return build_asg_record<TimeData, &time_text>("TimeData", "The time stamp of an alarm.", false);
}
PyTypeObject* ClassDef<AlarmData>::build() {
    return build_asg_record<AlarmData, &alarm_text>("AlarmData", "One entry of a controller alarm list.", false);
}
PyTypeObject* ClassDef<ProgramStatus>::build() {
    return build_asg_record<ProgramStatus, &program_text>("ProgramStatus",
                                                          "The execution state of one program task.", false);
}

}  // namespace kelvane::py

namespace kelvane::hmi::py {

using kelvane::py::add_class;
using kelvane::py::class_of;

// The add_class calls are chained with &&, so the first one that fails stops the rest and the
// function returns false. In that case, the classes added before it stay in the module. The order
// matches the list on the header declaration.
bool register_asg_record_classes(PyObject* module) {
    using namespace hmi::asg;
    return add_class(module, "PositionData", class_of<PositionData>()) &&
           add_class(module, "CartesianData", class_of<CartesianData>()) &&
           add_class(module, "JointData", class_of<JointData>()) &&
           add_class(module, "FrameData", class_of<FrameData>()) &&
           add_class(module, "FlipState", class_of<FlipState>()) &&
           add_class(module, "FrontBack", class_of<FrontBack>()) &&
           add_class(module, "LeftRight", class_of<LeftRight>()) && add_class(module, "UpDown", class_of<UpDown>()) &&
           add_class(module, "AlarmData", class_of<AlarmData>()) &&
           add_class(module, "AlarmSeverity", class_of<AlarmSeverity>()) &&
           add_class(module, "AlarmSource", class_of<AlarmSource>()) &&
           add_class(module, "TimeData", class_of<TimeData>()) &&
           add_class(module, "ProgramStatus", class_of<ProgramStatus>()) &&
           add_class(module, "ProgramStatusKind", class_of<ProgramStatusKind>()) &&
           add_class(module, "ProgramState", class_of<ProgramState>()) &&
           add_class(module, "BoolIoSignal", class_of<BoolIoSignal>()) &&
           add_class(module, "IntIoSignal", class_of<IntIoSignal>());
}

}  // namespace kelvane::hmi::py
