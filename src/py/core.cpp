// House binding layer, part 1: error and note helpers.
#include "py/core.hpp"

namespace kelvane::py {

// Takes the pending exception out of the interpreter, and returns at once when none is set. It
// then calls the exception instance's own add_note method with the text and puts the exception
// back, so its type, message and traceback are kept.
void add_note(std::string_view note) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    // The fetched value may still be a bare type or message. Normalizing turns it into an
    // exception instance, the only object that has add_note.
    PyErr_NormalizeException(&type, &value, &tb);
    // PyErr_Fetch keeps the traceback apart from the value, so it is set back on the instance
    // before the instance is touched.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (value != nullptr) {
        Ref text = Ref::steal(new_str(note));
        Ref res;
        if (text) res = Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
        // A failure to attach the note must not replace the original error.
        if (!res) PyErr_Clear();
    }
    // PyErr_Restore takes over all three fetched references, so none is released here.
    PyErr_Restore(type, value, tb);
}

void note_argument(std::string_view name) {
    std::string note = "while processing '";
    note.append(name);
    note.push_back('\'');
    add_note(note);
}

// If the message string cannot be built, the error from building it stays set in place of `type`;
// nullptr is returned either way.
std::nullptr_t raise(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(new_str(message));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

// Falls back to tp_name when __qualname__ is missing, is not a str or cannot be encoded, and
// clears that lookup's error first.
std::string qualname_of(PyTypeObject* type) {
    Ref q = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
    std::string out;
    if (q && PyUnicode_Check(q.get()) && utf8_of(q.get(), out)) return out;
    PyErr_Clear();
    return type->tp_name;
}

std::nullptr_t raise_not_instance(PyObject* obj, std::string_view cls) {
    std::string msg;
    if (obj == Py_None) {
        msg = "'None' is not an instance of '";
    } else {
        msg = "'" + qualname_of(Py_TYPE(obj)) + "' object is not an instance of '";
    }
    msg.append(cls);
    msg.push_back('\'');
    return raise(PyExc_TypeError, msg);
}

// Copies by the returned size, so embedded NUL characters are kept. On failure `out` is left
// untouched and the encoding error stays set.
bool utf8_of(PyObject* str, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (p == nullptr) return false;
    out.assign(p, static_cast<size_t>(n));
    return true;
}

}  // namespace kelvane::py
