// CommandResult: the value `run` returns. Attributes are rebuilt as new
// Python objects on every read from the stored native value.
#include "classes.h"
#include "helpers.h"

namespace quorvane {

// Stays null until create_command_result_type runs; to_py(const CommandResultValue&) makes its
// boxes of this class, so no result can be made before that.
PyTypeObject* g_command_result_type = nullptr;

namespace {

using ResultBox = Box<CommandResultValue>;

// Every getter reads the native value stored in the object; nothing is cached on the Python side.
const CommandResultValue& value_of(PyObject* self) { return state_of<CommandResultValue>(self); }

PyObject* get_rc(PyObject* self, void*) { return to_py(value_of(self).rc); }
PyObject* get_stdout(PyObject* self, void*) {
  // Each read makes a new str from the stored decoded text, so two reads give equal but distinct
  // objects.
  return to_py(std::string_view(value_of(self).stdout_text));
}
PyObject* get_stderr(PyObject* self, void*) {
  return to_py(std::string_view(value_of(self).stderr_text));
}
// Copies the bytes into a new bytes object; on a failed allocation this returns null with the
// exception set.
PyObject* bytes_of(const std::string& bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}
PyObject* get_stdout_bytes(PyObject* self, void*) {
  // When the output was valid UTF-8, no raw copy is kept and the text itself is returned, since
  // the two are then the same bytes.
  return bytes_of(value_of(self).stdout_bytes());
}
PyObject* get_stderr_bytes(PyObject* self, void*) {
  return bytes_of(value_of(self).stderr_bytes());
}
PyObject* get_command(PyObject* self, void*) {
  return to_py(std::string_view(value_of(self).command));
}

// Both test only rc, so an rc of -1 (no exit status) counts as failed.
PyObject* succeeded(PyObject* self, PyObject*) { return to_py(value_of(self).rc == 0); }
PyObject* failed(PyObject* self, PyObject*) { return to_py(value_of(self).rc != 0); }

PyObject* repr(PyObject* self) {
  const auto& value = value_of(self);
  // For rc 0 and command "ls -l", the text is <CommandResult rc=0 command='ls -l'>; the command
  // goes in as stored, unescaped.
  std::string text =
      "<CommandResult rc=" + std::to_string(value.rc) + " command='" + value.command + "'>";
  return to_py(std::string_view(text));
}

// The "name($self)\n--\n\n" head of each docstring becomes the method's text signature for inspect
// and help().
PyMethodDef methods[] = {
    {"succeeded", succeeded, METH_NOARGS, "succeeded($self)\n--\n\nWhether rc is 0."},
    {"failed", failed, METH_NOARGS, "failed($self)\n--\n\nWhether rc is not 0."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter for any entry, so every attribute is read-only.
PyGetSetDef getset[] = {
    {"rc", get_rc, nullptr, "The exit status (int).", nullptr},
    {"stdout", get_stdout, nullptr, "The whole standard output as text (invalid UTF-8 replaced).",
     nullptr},
    {"stderr", get_stderr, nullptr, "The whole error output as text (invalid UTF-8 replaced).",
     nullptr},
    {"stdout_bytes", get_stdout_bytes, nullptr,
     "The whole standard output as the program wrote it (bytes).", nullptr},
    {"stderr_bytes", get_stderr_bytes, nullptr,
     "The whole error output as the program wrote it (bytes).", nullptr},
    {"command", get_command, nullptr, "The words that ran, joined by blanks.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* create_command_result_type() {
  // The class is stored in the global as well as returned, so to_py can find it later.
  return g_command_result_type = make_box_class<CommandResultValue>(
             "_quorvane.CommandResult", repr, methods, getset,
             "Result of a command execution, exposed to Python: its exit status, its\n"
             "output and error output as text and as bytes, and the command that ran.");
}

// Needs g_command_result_type to have been made by create_command_result_type.
PyObject* to_py(const CommandResultValue& value) { return new_box(g_command_result_type, value); }

}  // namespace quorvane
