// The non-template half of the call bridge: argument binding with the
// interpreter's messages, conversions, exceptions, and the hand-over of
// awaitable outcomes to the event loop.
#include "helpers.h"

#include <asio/post.hpp>
#include <cstring>
#include <typeinfo>

#include "cancels_in_flight.h"

namespace quorvane {

// Made by init_bridge. The blocking one derives from BaseException, so an `except Exception` in
// user code does not catch it; the awaitable one derives from Exception.
PyObject* g_sync_fault = nullptr;
PyObject* g_async_fault = nullptr;

namespace {

// Interned attribute names, made once and kept for the life of the process.
struct Names {
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* call_soon_threadsafe;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* add_note;
  // Passed as the kwnames of a vectorcall, so the last argument of that call goes in as context=.
  PyObject* context_kwnames;  // ("context",)
} g_names;

// Looked up from asyncio at the first AsyncCall::prepare and kept for the life of the process.
PyObject* g_get_running_loop = nullptr;
// Made last in init_bridge, so its being set also shows that the whole bridge is ready.
PyObject* g_completer = nullptr;

// Returns 1, 0, or -1 with an exception set.
int future_cancelled(PyObject* future) {
  // PyObject_IsTrue also gives -1 on failure, so both failure paths keep the promised -1 with an
  // exception set.
  Ref result = Ref::steal(PyObject_CallMethodNoArgs(future, g_names.cancelled));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

// Runs in the loop's thread through call_soon_threadsafe: a future cancelled
// since the hand-over never receives the outcome.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The three arguments are the future, its setter (set_result or set_exception) and the value;
  // the context= given to call_soon_threadsafe is taken by the loop, not passed here.
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "completer takes 3 arguments");
    return nullptr;
  }
  int cancelled = future_cancelled(args[0]);
  if (cancelled < 0) return nullptr;
  // Skipping the setter matters: asyncio raises InvalidStateError when a result or exception is
  // set on a cancelled future.
  if (cancelled) Py_RETURN_NONE;
  return PyObject_CallOneArg(args[1], args[2]);
}

PyMethodDef g_completer_def = {"_complete", reinterpret_cast<PyCFunction>(complete), METH_FASTCALL,
                               nullptr};

// The future's done callback; `self` is a capsule holding the call.
const char* const kCallCapsule = "quorvane.AsyncCall";

// Called by the loop on every completion of the future; only a cancellation acts, anything else
// returns None.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  int cancelled = future_cancelled(future);
  if (cancelled < 0) return nullptr;
  if (cancelled) {
    // The capsule holds a heap shared_ptr, so the AsyncCall lives at least as long as this
    // callback does.
    auto* call =
        static_cast<std::shared_ptr<AsyncCall>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
    if (!call) return nullptr;
    (*call)->request_cancel();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_done_def = {"_on_done", on_future_done, METH_O, nullptr};

void free_call_capsule(PyObject* capsule) {
  // Runs when the capsule is freed, dropping the reference it held on the call.
  delete static_cast<std::shared_ptr<AsyncCall>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
}

// Joins names as the interpreter does: ['a'] gives 'a', ['a', 'b'] gives 'a' and 'b', ['a', 'b',
// 'c'] gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

void add_note(const std::string& note) {
  // The raised exception is taken out so the calls below run with none set, and it is put back
  // unchanged at the end.
  PyObject* exc = PyErr_GetRaisedException();
  // A note may quote a command word given as bytes that are not UTF-8.
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
  if (text) {
    Ref ignored = Ref::steal(PyObject_CallMethodOneArg(exc, g_names.add_note, text.get()));
    // A failure to add the note is dropped; the original exception still goes back.
    if (!ignored) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

bool raise_not_str(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    return false;
  }
  // The message names the type as the interpreter would: for 5 it reads 'int' object is not an
  // instance of 'str'. Both paths return false.
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", name.get());
  return false;
}

// A str's UTF-8 text; lone surrogates fail with the interpreter's
// UnicodeEncodeError. A NUL would cut the text short in a program's argument
// vector, and over SSH cut the closing quote off a quoted word, so it is
// refused as the os module refuses it.
bool utf8_of(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return raise_not_str(value);
  Py_ssize_t size = 0;
  // text points into the str's own UTF-8 buffer; it is copied into out before returning.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) return false;
  // size counts every byte, so a NUL anywhere, not only at the end, is found.
  if (std::memchr(text, '\0', static_cast<size_t>(size))) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out.assign(text, static_cast<size_t>(size));
  return true;
}

}  // namespace

// -- The command log ----------------------------------------------------------

namespace {

// logging.getLogger("quorvane") and ("quorvane.wire"), looked up at the first
// call (importing logging at our own import would cost every user).
PyObject* g_logger = nullptr;
PyObject* g_wire_logger = nullptr;
constexpr int kDebug = 10;  // logging.DEBUG

// Once both loggers are found they are kept and this returns true at once; on failure nothing is
// stored and the error is left for the caller to clear.
bool find_loggers() {
  if (g_logger) return true;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "quorvane"));
  Ref wire = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "quorvane.wire"));
  if (!logger || !wire) return false;
  g_logger = logger.release();
  g_wire_logger = wire.release();
  return true;
}

// logger.isEnabledFor(DEBUG); false when anything goes wrong asking. Every
// blocking call asks, so the name and the level are made once and the method
// is called without an argument tuple.
bool debug_enabled(PyObject* logger) {
  // Made once per process; if making either failed it stays null, and every later call answers
  // false.
  static PyObject* is_enabled_for = PyUnicode_InternFromString("isEnabledFor");
  static PyObject* debug = PyLong_FromLong(kDebug);
  if (!is_enabled_for || !debug) {
    PyErr_Clear();
    return false;
  }
  // With a vectorcall method call the receiver is the first argument, so the count of 2 is the
  // logger and DEBUG.
  PyObject* call[] = {logger, debug};
  Ref answer = Ref::steal(PyObject_VectorcallMethod(is_enabled_for, call, 2, nullptr));
  // A failed call and a failed truth test both give -1; the error is cleared and the answer is
  // false.
  int enabled = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (enabled < 0) PyErr_Clear();
  return enabled == 1;
}

// logger.debug(format, *args); a failure to log is dropped.
void log_debug(PyObject* logger, const char* format, std::initializer_list<PyObject*> args) {
  // A null argument means its conversion failed; the line is skipped and that error cleared rather
  // than logging a partial line.
  for (PyObject* arg : args) {
    if (!arg) return PyErr_Clear();
  }
  static PyObject* debug = PyUnicode_InternFromString("debug");
  Ref text = Ref::steal(PyUnicode_FromString(format));
  if (!debug || !text) return PyErr_Clear();
  std::vector<PyObject*> call{logger, text.get()};
  call.insert(call.end(), args);
  // The arguments are logger, format, then each argument; logging formats them with % only if a
  // handler takes the record.
  Ref done = Ref::steal(PyObject_VectorcallMethod(debug, call.data(), call.size(), nullptr));
  if (!done) PyErr_Clear();
}

// Invalid UTF-8 in host or command line becomes U+FFFD rather than failing.
Ref py_text(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace

// Called at each call, so a change of the logger's level takes effect at the next call; any
// failure to find the loggers means records are not wanted.
void refresh_command_log() {
  bool wanted = false;
  if (find_loggers()) {
    wanted = debug_enabled(g_logger);
  } else {
    PyErr_Clear();
  }
  // Relaxed is enough: the flag only tells commands whether to make records, and a record made or
  // missed around the change does no harm.
  g_command_log_wanted.store(wanted, std::memory_order_relaxed);
}

void emit_command_log() {
  // Takes the records of every command finished so far, whichever call ran them, and empties the
  // store.
  std::vector<CommandRecord> records = take_command_records();
  if (records.empty()) return;
  // An exception pending here (a signal handler's) must survive the logging.
  PyObject* pending = PyErr_GetRaisedException();
  if (!find_loggers()) {
    PyErr_Clear();
    return PyErr_SetRaisedException(pending);
  }
  const bool wire = debug_enabled(g_wire_logger);
  for (const CommandRecord& record : records) {
    // An exit status of 2 gives "exit 2", a failure to reach the host gives "failed: " and its
    // reason; a record with neither gives "exit -1".
    std::string outcome = record.failure.empty()
                              ? "exit " + std::to_string(record.exit_status.value_or(-1))
                              : "failed: " + record.failure;
    Ref host = py_text(record.host.empty() ? "local://" : record.host);
    Ref line = py_text(record.command_line);
    Ref result = py_text(outcome);
    Ref seconds = Ref::steal(PyFloat_FromDouble(record.duration.count()));
    log_debug(g_logger, "%s: %s -> %s in %.3f s",
              {host.get(), line.get(), result.get(), seconds.get()});
    // The wire logger's level is asked once per batch, not once per record.
    if (!wire) continue;
    for (auto [stream, head] :
         {std::pair{"stdout", &record.stdout_head}, std::pair{"stderr", &record.stderr_head}}) {
      if (head->empty()) continue;
      Ref name = py_text(stream);
      // Passed as bytes so that %r shows them escaped, whether or not they are valid UTF-8.
      Ref bytes = Ref::steal(PyBytes_FromStringAndSize(head->data(), head->size()));
      log_debug(g_wire_logger, "%s: %s %s: %r", {host.get(), line.get(), name.get(), bytes.get()});
    }
  }
  // Restored after every record is logged, whatever the logging did to the error state.
  PyErr_SetRaisedException(pending);
}

bool init_bridge() {
  // Every earlier step has succeeded when g_completer is set, so a second import skips them all.
  if (g_completer) return true;  // a second import of the module
  auto intern = [](const char* text) { return PyUnicode_InternFromString(text); };
  g_names.cancelled = intern("cancelled");
  g_names.set_result = intern("set_result");
  g_names.set_exception = intern("set_exception");
  g_names.call_soon_threadsafe = intern("call_soon_threadsafe");
  g_names.create_future = intern("create_future");
  g_names.add_done_callback = intern("add_done_callback");
  g_names.add_note = intern("add_note");
  g_names.context_kwnames = Py_BuildValue("(s)", "context");
  if (!g_names.cancelled || !g_names.set_result || !g_names.set_exception ||
      !g_names.call_soon_threadsafe || !g_names.create_future || !g_names.add_done_callback ||
      !g_names.add_note || !g_names.context_kwnames) {
    return false;
  }
  // Returns false with the exception set if a class cannot be made; the interned names made so far
  // are kept.
  g_sync_fault = PyErr_NewExceptionWithDoc(
      "_quorvane.InternalFault",
      "A defect inside the extension ended a blocking call (not an answer about the host).",
      PyExc_BaseException, nullptr);
  g_async_fault = PyErr_NewExceptionWithDoc(
      "_quorvane.AsyncInternalFault",
      "A defect inside the extension ended an awaitable call (not an answer about the host).",
      PyExc_Exception, nullptr);
  if (!g_sync_fault || !g_async_fault) return false;
  g_completer = PyCFunction_New(&g_completer_def, nullptr);
  return g_completer != nullptr;
}

// ---------------------------------------------------------------------------

namespace {

// The notes of a BackendError, in the order a reader wants them.
std::vector<std::string> error_notes(const BackendError& error, std::string_view host) {
  std::vector<std::string> notes;
  // Notes go in this order: host, command, exit status, stderr tail, detail, context; only the
  // host note is always there.
  notes.push_back("host: " + std::string(host.empty() ? "local://" : host));
  if (!error.command_line.empty()) notes.push_back("command: " + error.command_line);
  if (error.exit_status) {
    // A negative status is RawOutput's -1, a process that ended without an exit status.
    notes.push_back(*error.exit_status < 0 ? std::string("exit status: none (ended by a signal)")
                                           : "exit status: " + std::to_string(*error.exit_status));
  }
  if (!error.stderr_tail.empty()) notes.push_back("stderr: " + error.stderr_tail);
  if (!error.detail.empty()) notes.push_back(error.detail);
  if (!error.context.empty()) notes.push_back(error.context);
  return notes;
}

}  // namespace

PyObject* backend_err_to_py(const BackendError& error, std::string_view host) {
  // Connection, Timeout and Privilege map to their built-in classes; any other kind becomes a
  // plain OSError.
  PyObject* type = error.kind == BackendError::Kind::Connection  ? PyExc_ConnectionError
                   : error.kind == BackendError::Kind::Timeout   ? PyExc_TimeoutError
                   : error.kind == BackendError::Kind::Privilege ? PyExc_PermissionError
                                                                 : PyExc_OSError;
  Ref message = Ref::steal(to_py(error.message));
  if (!message) return nullptr;
  // Built from the message alone, so the OSError's errno and strerror stay None.
  PyObject* exception = PyObject_CallOneArg(type, message.get());
  if (!exception) return nullptr;
  for (const std::string& text : error_notes(error, host)) {
    Ref note = Ref::steal(to_py(text));
    Ref added = note
                    ? Ref::steal(PyObject_CallMethodOneArg(exception, g_names.add_note, note.get()))
                    : Ref();
    // A note that cannot be added is dropped; the exception is still returned.
    if (!added) PyErr_Clear();
  }
  return exception;
}

// True when a signal handler raised; its exception is then set for the caller to propagate.
bool signal_handler_raised() { return PyErr_CheckSignals() < 0; }

PyObject* fault_to_py(PyObject* fault_class, const std::exception_ptr& fault) {
  std::string text = "internal fault: ";
  try {
    // A null fault skips the rethrow and reaches the "without an outcome" text instead.
    if (fault) std::rethrow_exception(fault);
    text += "the operation ended without an outcome";
  } catch (const std::exception& e) {
    text += e.what();
  } catch (...) {
    text += "unknown exception";
  }
  // what() may hold any bytes, so invalid UTF-8 is replaced rather than failing the message.
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), text.size(), "replace"));
  if (!message) return nullptr;
  return PyObject_CallOneArg(fault_class, message.get());
}

void raise_exception(PyObject* exception) {
  if (!exception) return;  // making it failed; that error is set
  // Raising the instance with its own type sets it as is; the DECREF drops the reference the
  // caller handed over.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
}

// ---------------------------------------------------------------------------

PyObject* to_py(bool value) { return PyBool_FromLong(value); }
PyObject* to_py(int32_t value) { return PyLong_FromLong(value); }
PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* to_py(std::string_view value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}
PyObject* to_py(const std::optional<std::string>& value) {
  if (!value) Py_RETURN_NONE;
  return to_py(std::string_view(*value));
}

template <class Item>
static PyObject* list_to_py(const std::vector<Item>& items) {
  // Slots start null; if a conversion fails midway the Ref frees the list, whose unset slots are
  // skipped.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the item's reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* to_py(const std::vector<std::string>& value) { return list_to_py(value); }
PyObject* to_py(const std::vector<int32_t>& value) { return list_to_py(value); }
PyObject* to_py(const std::map<std::string, std::string>& value) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, item] : value) {
    Ref k = Ref::steal(to_py(std::string_view(key)));
    Ref v = Ref::steal(to_py(std::string_view(item)));
    // PyDict_SetItem adds its own references, so k and v are released when the iteration ends.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// ---------------------------------------------------------------------------

std::string function_name(PyTypeObject* type, const char* method) {
  return std::string(short_type_name(type)) + "." + method + "()";
}

bool bind_arguments(PyTypeObject* type, const char* method, std::span<const ParamSpec> params,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
  const auto n = static_cast<Py_ssize_t>(params.size());
  // bound needs params.size() slots; positional arguments beyond them are not copied, and that
  // case is reported below.
  for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;

  // Keywords first, then the positional count, then what is missing: the
  // order in which the interpreter reports a call that is wrong twice.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) index = i;
    }
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                   function_name(type, method).c_str(), key);
      return false;
    }
    if (bound[index]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'",
                   function_name(type, method).c_str(), key);
      return false;
    }
    // In a vectorcall the keyword values follow the positional ones, in the order of kwnames.
    bound[index] = args[nargs + k];
  }

  // With parameters (a, b=None) and 3 positional arguments, required is 1 and the message reads
  // "takes from 1 to 2 positional arguments but 3 were given".
  if (nargs > n) {
    Py_ssize_t required = 0;
    for (const auto& p : params) required += p.optional ? 0 : 1;
    std::string func = function_name(type, method);
    const char* verb = nargs == 1 ? "was" : "were";
    if (required == n) {
      PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                   func.c_str(), n, nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zd to %zd positional arguments but %zd %s given", func.c_str(),
                   required, n, nargs, verb);
    }
    return false;
  }

  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // With path and mode both missing, the message ends "missing 2 required positional arguments:
    // 'path' and 'mode'".
    if (!bound[i] && !params[i].optional) missing.push_back(params[i].name);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s",
                 function_name(type, method).c_str(), missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str());
    return false;
  }
  return true;
}

bool convert_arg(PyObject* value, const char* param, std::string& out) {
  if (utf8_of(value, out)) return true;
  // The note names the parameter, such as "while processing 'path'", under the TypeError or
  // UnicodeEncodeError already set.
  add_note(std::string("while processing '") + param + "'");
  return false;
}

bool convert_arg(PyObject* value, const char* param, std::optional<std::string>& out) {
  // An absent argument (null in bound) and an explicit None both give no value.
  if (!value || value == Py_None) {
    out.reset();
    return true;
  }
  return convert_arg(value, param, out.emplace());
}

bool extract_args(PyObject* const* args, Py_ssize_t nargs, std::vector<std::string>& out) {
  // Sized up front; on failure the words converted so far stay in out.
  out.resize(static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    auto& word = out[static_cast<size_t>(i)];
    // Anything not bytes must be a str, or utf8_of raises the TypeError.
    if (!PyBytes_Check(args[i])) {
      if (!utf8_of(args[i], word)) return false;
      continue;
    }
    // Bytes go as they are: a word in the target's own encoding, which need
    // not be UTF-8.
    word.assign(PyBytes_AS_STRING(args[i]), static_cast<size_t>(PyBytes_GET_SIZE(args[i])));
    if (word.find('\0') != std::string::npos) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return false;
    }
  }
  return true;
}

std::string text_signature(const char* name, std::span<const ParamSpec> params) {
  // For "run" with parameters command and optional timeout: run($self, command, timeout=None).
  std::string signature = std::string(name) + "($self";
  for (const auto& p : params) {
    signature += ", ";
    signature += p.name;
    if (p.optional) signature += "=None";
  }
  return signature + ")";
}

std::string method_doc(std::string_view signature, std::string_view body, Face face, bool awaits) {
  std::string doc = std::string(signature) + "\n--\n\n" + std::string(body);
  // Only an awaitable class's methods that really await say so; the blocking face keeps the body
  // alone.
  if (face == Face::Awaitable && awaits) doc += "\nReturns an awaitable.";
  return doc;
}

PyTypeObject* make_class(const char* qualified_name, int basicsize, destructor dealloc,
                         reprfunc repr, PyMethodDef* methods, PyGetSetDef* getset,
                         const char* doc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  if (getset) slots.push_back({Py_tp_getset, getset});
  if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});
  // Python code cannot make instances of these classes, only native code can, and the classes' own
  // attributes cannot be changed.
  PyType_Spec spec = {
      qualified_name, basicsize, 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// ---------------------------------------------------------------------------

AsyncRuntime* async_runtime_or_raise() {
  // Raises every time and returns null, so callers only need to check for null.
  PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
  return nullptr;
}

bool AsyncCall::prepare() {
  // Refreshed before the loop lookup so that this call's commands follow the logger's level of
  // now.
  refresh_command_log();
  if (!g_get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!g_get_running_loop) return false;
  }
  // asyncio.get_running_loop raises RuntimeError when no loop runs in this thread, so a call made
  // outside a coroutine fails here.
  Ref loop = Ref::steal(PyObject_CallNoArgs(g_get_running_loop));
  if (!loop) return false;
  // The caller's contextvars are copied now so the completer later runs in that context.
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return false;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), g_names.create_future));
  if (!future) return false;

  // shared_from_this needs the call to be owned by a shared_ptr already; this heap copy is what
  // the capsule owns.
  auto* share = new std::shared_ptr<AsyncCall>(shared_from_this());
  Ref capsule = Ref::steal(PyCapsule_New(share, kCallCapsule, free_call_capsule));
  if (!capsule) {
    // The capsule was never made, so its destructor will not free the shared_ptr; it is freed
    // here.
    delete share;
    return false;
  }
  Ref callback = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
  if (!callback) return false;
  Ref added = Ref::steal(
      PyObject_CallMethodOneArg(future.get(), g_names.add_done_callback, callback.get()));
  if (!added) return false;

  // The members are set only after every step succeeded; on an earlier failure the Refs drop what
  // was made and the call holds nothing.
  loop_ = loop.release();
  context_ = context.release();
  future_ = future.release();
  return true;
}

void AsyncCall::request_cancel() {
  // Only the first request acts, and none does before the operation has its strand.
  if (!strand_ || cancel_requested_.exchange(true)) return;
  // The ticket is the fork generation the cancel was counted in, so end() ignores it in a forked
  // child.
  cancel_ticket_ = cancels_in_flight::begin();
  // progress_ is shared with operation_ended: each sets its bit with one fetch_or, and whichever
  // comes second sees the other's bit and ends the count, so end() runs exactly once per counted
  // cancel.
  if (progress_.fetch_or(kCancelCounted, std::memory_order_acq_rel) & kEnded) {
    cancels_in_flight::end(cancel_ticket_);  // it ended before the cancel came
  }
  // The signal belongs to the operation's strand; emit it there.
  asio::post(*strand_, [self = shared_from_this()] {
    // A terminal cancellation asks the operation to stop outright, with no partial result
    // expected.
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void AsyncCall::operation_ended() {
  // The mirror of request_cancel: the count is ended here only if the cancel was counted first.
  if (progress_.fetch_or(kEnded, std::memory_order_acq_rel) & kCancelCounted) {
    cancels_in_flight::end(cancel_ticket_);
  }
}

void AsyncCall::deliver() {
  // Records from commands of this call, and any others finished, are logged before the outcome is
  // handed on.
  emit_command_log();
  // The references are taken out and left null, so a second deliver finds no future and does
  // nothing.
  Ref loop = Ref::steal(std::exchange(loop_, nullptr));
  Ref future = Ref::steal(std::exchange(future_, nullptr));
  Ref context = Ref::steal(std::exchange(context_, nullptr));
  if (!future) return;

  int cancelled = future_cancelled(future.get());
  // A future already cancelled gets nothing; an error asking is printed, since deliver has no
  // caller to raise to.
  if (cancelled != 0) {
    if (cancelled < 0) PyErr_PrintEx(0);
    return;
  }
  PyObject* setter_name = g_names.set_result;
  // A null value means make_value left an exception set, which becomes the future's exception
  // instead.
  Ref value = Ref::steal(make_value());
  if (!value) {
    // The exception to deliver is the one just raised.
    setter_name = g_names.set_exception;
    value = Ref::steal(PyErr_GetRaisedException());
  }
  Ref setter = Ref::steal(PyObject_GetAttr(future.get(), setter_name));
  if (!setter) {
    PyErr_PrintEx(0);
    return;
  }
  // args[0] is the loop as receiver, so nargs 5 counts it; the sixth item, context, is matched by
  // kwnames as context=.
  PyObject* args[] = {loop.get(),   g_completer, future.get(),
                      setter.get(), value.get(), context.get()};
  // loop.call_soon_threadsafe(completer, future, setter, value, context=context)
  Ref scheduled = Ref::steal(
      PyObject_VectorcallMethod(g_names.call_soon_threadsafe, args, 5, g_names.context_kwnames));
  // A failure to schedule, such as a closed loop, is printed and not raised; the future then never
  // receives the outcome.
  if (!scheduled) PyErr_PrintEx(0);
}

}  // namespace quorvane
