// Python.h for every source that uses the C API, with the calls newer than
// the oldest Python we build for (3.11) given their older equivalents. This
// is the one place that gives a missing call a stand-in; on newer
// versions the interpreter's own definitions are used unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
// 3.12 holds the raised exception as one object; 3.11 holds the triple,
// possibly unnormalised. Fetch it normalised, with its traceback attached,
// so that the value alone carries everything PyErr_SetRaisedException
// needs to raise it again.
static inline PyObject* PyErr_GetRaisedException(void) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_DECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// Steals `exception` (which may be NULL: the error indicator is cleared).
static inline void PyErr_SetRaisedException(PyObject* exception) {
  if (exception == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}
#endif
