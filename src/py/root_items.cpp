// Python faces of the shared runtime: LogLevel, set_log_level, ThreadConfig, JointType,
// JointFormat and JointTemplate.
#include "py/root_items.hpp"

#include "py/args.hpp"
#include "py/module_fill.hpp"

namespace kelvane::py {

namespace {

// ---- LogLevel / set_log_level ----

PyObject* set_log_level_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    // given[0] is used below without a null check, because the parameter is marked required.
    static const Param params[] = {{"level", true}};
    PyObject* given[1];
    if (!bind_args("set_log_level()", params, args, kwargs, given)) return nullptr;
    log::Level level;
    // A failed conversion carries the note "while processing 'level'" on top of the conversion's
    // own error.
    if (!take<log::Level>(given[0], "level", level)) return nullptr;
    return to_py(log::set_log_level(level));
}

// The function takes keyword arguments, but the table field is typed PyCFunction. The cast passes
// through void*, and METH_KEYWORDS tells the interpreter the real signature.
PyMethodDef g_set_log_level = method(
    "set_log_level", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&set_log_level_fn)),
    METH_VARARGS | METH_KEYWORDS, "set_log_level(level)",
    "Sets the library's run-time log level.\n\nThe effective level is the more verbose of the current "
    "and the requested level: the call only ever raises verbosity, never below what the log-level "
    "environment variable set at import. Returns the effective level after the call.");

// ---- ThreadConfig ----

PyObject* thread_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Both parameters are optional, and a field that is not given keeps its value from the
    // default-constructed ThreadConfig.
    static const Param params[] = {{"priority", false}, {"cpu_affinity", false}};
    PyObject* given[2];
    if (!bind_args("ThreadConfig.__new__()", params, args, kwargs, given)) return nullptr;
    ThreadConfig cfg;
    if (given[0] != nullptr && !take<int32_t>(given[0], "priority", cfg.priority)) return nullptr;
    // None gives an empty optional. Any other object goes through PyNumber_Index, and a negative
    // int fails with OverflowError from PyLong_AsUnsignedLongLong.
    if (given[1] != nullptr && !take<std::optional<uint64_t>>(given[1], "cpu_affinity", cfg.cpu_affinity))
        return nullptr;
    // `type` may be a subclass of ThreadConfig, and the new object is made with that type.
    return wrap_value(type, std::move(cfg));
}

// ---- JointTemplate ----

PyObject* joint_template_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The checks follow the list conversion, with the same texts, but each failure here carries
    // the note for 'axis'. For example, JointTemplate("ab") raises TypeError "Can't extract `str`
    // to `Vec`" with that note.
    static const Param params[] = {{"axis", true}};
    PyObject* given[1];
    if (!bind_args("JointTemplate.__new__()", params, args, kwargs, given)) return nullptr;
    PyObject* axis = given[0];
    if (PyUnicode_Check(axis)) {
        raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
        note_argument("axis");
        return nullptr;
    }
    if (!PySequence_Check(axis)) {
        raise_not_instance(axis, "Sequence");
        note_argument("axis");
        return nullptr;
    }
    Ref it = Ref::steal(PyObject_GetIter(axis));
    if (!it) {
        note_argument("axis");
        return nullptr;
    }
    JointTemplate tpl;
    // PyIter_Next returns null both at the end and on an error, so the PyErr_Occurred check after
    // the loop tells the two apart.
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        JointType jt;
        // Each item must be a real JointType instance. The first item that is not ends the call,
        // with take adding the 'axis' note.
        if (!take<JointType>(item.get(), "axis", jt)) return nullptr;
        tpl.joints.push_back(jt);
    }
    if (PyErr_Occurred()) {
        note_argument("axis");
        return nullptr;
    }
    return wrap_value(type, std::move(tpl));
}

PyObject* joint_template_str(PyObject* self) {
    return new_str(value_of<JointTemplate>(self).display());
}

// Class attributes that hand out a new template object on every access.
struct PresetDescriptor {
    const JointTemplate& (*make)();
};

// The descriptor protocol passes the instance and the owner class, and both are ignored here.
// JointTemplate.SIX and some_template.SIX therefore give the same result.
PyObject* preset_get(PyObject* self, PyObject*, PyObject*) {
    return to_py(value_of<PresetDescriptor>(self).make());
}

PyTypeObject* preset_descriptor_type() {
    // The lambda runs once, on the first call, and its result, null included, is kept for every
    // later call.
    static PyTypeObject* type = [] {
        TypeSpec ts;
        ts.name = "JointTemplatePreset";
        ts.basicsize = sizeof(Object<PresetDescriptor>);
        ts.doc_none = true;
        ts.slots = {{Py_tp_descr_get, reinterpret_cast<void*>(&preset_get)},
                    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PresetDescriptor>)}};
        return build_type(std::move(ts));
    }();
    return type;
}

// ---- JointFormat.convert_from ----

PyObject* joint_format_convert_from(PyObject* self, PyObject* args, PyObject* kwargs) {
    // `self` is the target format, and `format` is the format the values are in now.
    static const Param params[] = {{"format", true}, {"template", true}, {"joints", true}};
    PyObject* given[3];
    if (!bind_args("JointFormat.convert_from()", params, args, kwargs, given)) return nullptr;
    JointFormat from;
    if (!take<JointFormat>(given[0], "format", from)) return nullptr;
    JointTemplate tpl;
    if (!take<JointTemplate>(given[1], "template", tpl)) return nullptr;
    PyObject* joints = given[2];
    // Lists and tuples pass without importing collections.abc. Any other object is tested with
    // isinstance against collections.abc.Sequence, so registered sequences pass too. A str passes
    // this test and then fails on its first item.
    bool sequence = PyList_Check(joints) || PyTuple_Check(joints);
    if (!sequence) {
        Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
        Ref seq = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence")) : Ref();
        // Errors from the import, the attribute lookup or isinstance propagate without the
        // 'joints' note, as do errors from the iteration and the items below.
        if (!seq) return nullptr;
        int r = PyObject_IsInstance(joints, seq.get());
        if (r < 0) return nullptr;
        sequence = r == 1;
    }
    if (!sequence) {
        raise_not_instance(joints, "Sequence");
        note_argument("joints");
        return nullptr;
    }
    Ref it = Ref::steal(PyObject_GetIter(joints));
    if (!it) return nullptr;
    std::vector<double> values;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        // PyFloat_AsDouble accepts floats and any object with __float__ or __index__, such as
        // ints. The -1.0 result is an error only when an exception is set.
        double d = PyFloat_AsDouble(item.get());
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        values.push_back(d);
    }
    if (PyErr_Occurred()) return nullptr;
    // Extra values are allowed, but fewer are not. With a six-joint template and five values, this
    // raises ValueError "joints list must have at least 6 elements".
    if (values.size() < tpl.size()) {
        return raise(PyExc_ValueError, "joints list must have at least " + std::to_string(tpl.size()) + " elements");
    }
    // The conversion works on `values` in place, and the returned list has exactly as many items
    // as were given.
    convert_from(value_of<JointFormat>(self), from, tpl, values);
    // PyList_SET_ITEM steals each float. If a later float cannot be made, the Ref releases the
    // list together with the items already stored.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (f == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    return list.release();
}

}  // namespace

PyTypeObject* ClassDef<ThreadConfig>::build() {
    TypeSpec ts;
    ts.name = "ThreadConfig";
    ts.signature = "ThreadConfig(priority=0, cpu_affinity=None)";
    ts.doc = "Configuration for thread scheduling and CPU affinity.";
    ts.basicsize = sizeof(Object<ThreadConfig>);
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&thread_config_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<ThreadConfig>)}};
    return build_type(std::move(ts));
}

PyTypeObject* ClassDef<JointTemplate>::build() {
    TypeSpec ts;
    ts.name = "JointTemplate";
    ts.signature = "JointTemplate(axis)";
    ts.doc =
        "The kind (JointType) of each joint of a robot, in order; used to convert joint values "
        "between formats and units.\n\nReady-made templates cover common robots; build a custom one "
        "from a list of JointType.\n\nPresets:\n"
        "- SIX: six axes, all rotary\n"
        "- SIX_LINEAR_TRACK: seven axes, six rotary and a linear track\n"
        "- FOUR: four axes, all rotary\n"
        "- FOUR_LINEAR_TRACK: five axes, four rotary and a linear track\n"
        "- FIVE: five axes, all rotary\n"
        "- FIVE_LINEAR_TRACK: six axes, five rotary and a linear track";
    ts.basicsize = sizeof(Object<JointTemplate>);
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&joint_template_new)},
                {Py_tp_str, reinterpret_cast<void*>(&joint_template_str)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<JointTemplate>)}};
    PyTypeObject* type = build_type(std::move(ts));
    if (type == nullptr) return nullptr;
    PyTypeObject* desc = preset_descriptor_type();
    if (desc == nullptr) return nullptr;
    const std::pair<const char*, const JointTemplate& (*)()> presets[] = {
        {"SIX", &JointTemplate::SIX},
        {"SIX_LINEAR_TRACK", &JointTemplate::SIX_LINEAR_TRACK},
        {"FOUR", &JointTemplate::FOUR},
        {"FOUR_LINEAR_TRACK", &JointTemplate::FOUR_LINEAR_TRACK},
        {"FIVE", &JointTemplate::FIVE},
        {"FIVE_LINEAR_TRACK", &JointTemplate::FIVE_LINEAR_TRACK},
    };
    for (const auto& [name, make] : presets) {
        // Each preset is a descriptor instance stored as a class attribute. On a failure the new
        // type is released before returning null.
        Ref d = Ref::steal(wrap_value(desc, PresetDescriptor{make}));
        if (!d || !set_class_attr(type, name, d.get())) {
            Py_DECREF(type);
            return nullptr;
        }
    }
    return type;
}

// JointFormat needs its method on top of the generic enumeration class.
PyTypeObject* ClassDef<JointFormat>::build() {
    // The generic enumeration class is built first. convert_from is then attached as a method
    // descriptor, so members call it with themselves as `self`.
    PyTypeObject* type = build_enum<JointFormat>(EnumPy<JointFormat>::options());
    if (type == nullptr) return nullptr;
    // The descriptor keeps a pointer to `def`, so it is static and lives for the process.
    static PyMethodDef def = method(
        "convert_from", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&joint_format_convert_from)),
        METH_VARARGS | METH_KEYWORDS, "convert_from($self, format, template, joints)",
        "Converts `joints` from `format` into this format under `template` and returns a new list.");
    Ref descr = Ref::steal(PyDescr_NewMethod(type, &def));
    if (!descr || !set_class_attr(type, "convert_from", descr.get())) {
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

// Each class_of must give a built class. A null class becomes a null Ref through borrow, and
// add_item then returns false.
bool add_root_items(PyObject* root) {
    if (!add_class(root, "ThreadConfig", class_of<ThreadConfig>())) return false;
    if (!add_class(root, "JointTemplate", class_of<JointTemplate>())) return false;
    if (!add_class(root, "JointFormat", class_of<JointFormat>())) return false;
    if (!add_class(root, "JointType", class_of<JointType>())) return false;
    if (!add_class(root, "LogLevel", class_of<log::Level>())) return false;
    Ref module_name = Ref::steal(PyModule_GetNameObject(root));
    if (!module_name) return false;
    // The module's name becomes the function's __module__, and the null self is ignored by
    // set_log_level_fn.
    Ref fn = Ref::steal(PyCFunction_NewEx(&g_set_log_level, nullptr, module_name.get()));
    return add_item(root, "set_log_level", fn);
}

}  // namespace kelvane::py
