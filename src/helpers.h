// The call bridge: every host operation is one coroutine yielding a value or
// a BackendError; this file gives it its blocking face (wrap_sync) and its
// awaitable face (wrap_async), binds and converts Python arguments, converts
// results, and is the one place where failures become Python exceptions.
#pragma once

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "backend/backend.h"
#include "command.h"
#include "command_log.h"
#include "host.h"
#include "pyref.h"
#include "runtime.h"

namespace quorvane {

// ---------------------------------------------------------------------------
// Module-wide Python objects, made once by the module's exec step.

// Creates the fault classes, interned names and helper callables.
bool init_bridge();

// Raised by a blocking call whose operation failed internally (derives from
// BaseException: it is a defect, not an answer about the host).
extern PyObject* g_sync_fault;
// Set on the future of an awaitable call whose operation failed internally.
extern PyObject* g_async_fault;

// ---------------------------------------------------------------------------
// Privilege.

// The ContextVar `_quorvane._become`: a dict {connection string: Become} of
// the `with host.sudo()` blocks around the running code (task-local on the
// awaitable face, thread-local on the blocking one). Read at each call.
extern PyObject* g_become_var;

// The host a call made now runs on: `host` itself, or a view of its
// connection taking the privileges the current context gives its connection
// string. Null, with an exception set, when that become is unusable.
HostPtr host_for_call(const HostPtr& host);

// A Become from a quorvane.Become (anything with `method`, `user` and
// `password`), or nothing from None; false with an exception set. su and
// doas with a password are refused: they read it from a terminal only.
bool convert_become(PyObject* value, std::optional<Become>& out);

// ---------------------------------------------------------------------------
// Errors.

// A new exception object: Command -> OSError, Connection -> ConnectionError,
// Privilege -> PermissionError,
// with the message as the only argument, and notes saying on which host
// (`host`, its connection string) and what ran: the command line, its exit
// status and the tail of its error output, as far as they are known.
PyObject* backend_err_to_py(const BackendError& error, std::string_view host);
// A new exception object of the given fault class describing `fault`.
PyObject* fault_to_py(PyObject* fault_class, const std::exception_ptr& fault);
// Raises `exception` (a new reference, consumed).
void raise_exception(PyObject* exception);

// ---------------------------------------------------------------------------
// Results to Python: a new object for every result, or null with an error.

PyObject* to_py(bool value);
PyObject* to_py(int32_t value);
PyObject* to_py(uint64_t value);
PyObject* to_py(std::string_view value);
inline PyObject* to_py(const std::string& value) { return to_py(std::string_view(value)); }
PyObject* to_py(const std::optional<std::string>& value);
PyObject* to_py(const std::vector<std::string>& value);
PyObject* to_py(const std::vector<int32_t>& value);
PyObject* to_py(const std::map<std::string, std::string>& value);
PyObject* to_py(const CommandResultValue& value);  // a new CommandResult

// ---------------------------------------------------------------------------
// Arguments.

struct ParamSpec {
  const char* name;
  bool optional;  // accepts None; may be omitted
};

// "File" for "_quorvane.File".
inline std::string_view unqualified(std::string_view name) {
  return name.substr(name.rfind('.') + 1);
}

// "File" for the type named "_quorvane.File".
inline std::string_view short_type_name(PyTypeObject* type) { return unqualified(type->tp_name); }

// "{Class}.{method}()", the class taken from the type's name.
std::string function_name(PyTypeObject* type, const char* method);

// Binds fastcall arguments to `params` the way the interpreter binds a
// Python function's, with its messages. `bound[i]` is a borrowed reference,
// or null when an optional parameter was omitted.
bool bind_arguments(PyTypeObject* type, const char* method, std::span<const ParamSpec> params,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);

// Converts one bound value; on failure the exception carries the note
// "while processing '{param}'".
bool convert_arg(PyObject* value, const char* param, std::string& out);
bool convert_arg(PyObject* value, const char* param, std::optional<std::string>& out);

// The texts of run(*args); the first item that is not a str raises TypeError
// (without a note).
bool extract_args(PyObject* const* args, Py_ssize_t nargs, std::vector<std::string>& out);

// ---------------------------------------------------------------------------
// The two faces.

// Runs the interpreter's signal handlers (on the main thread); true when one
// raised, with its exception set.
bool signal_handler_raised();

// Runs `op` to its end on the calling thread with the interpreter lock
// released, so that other Python threads run meanwhile (their blocking calls
// too, on this host or another). The lock is taken back every
// kInterruptPoll to run the signal handlers: one that raises cancels the
// operation, and its exception propagates. Call with the lock held; it is
// held again on return.
template <class T>
Outcome<T> block_on_interruptibly(HostRuntime& runtime, Op<T> op) {
  PyThreadState* released = PyEval_SaveThread();
  Outcome<T> outcome = runtime.block_on(std::move(op), [&released] {
    PyEval_RestoreThread(released);
    bool raised = signal_handler_raised();
    released = PyEval_SaveThread();
    return raised;
  });
  PyEval_RestoreThread(released);
  return outcome;
}

// The command log at the edges of a call, with the interpreter lock: before
// it, whether the "quorvane" logger takes DEBUG records (commands then keep
// theirs); after it, the records kept, handed to it ("quorvane.wire" gets the
// first bytes of each command's output). An exception pending survives.
void refresh_command_log();
void emit_command_log();

template <class T>
PyObject* wrap_sync(const HostInner& host, Op<T> op) {
  refresh_command_log();
  Outcome<T> outcome = block_on_interruptibly(host.runtime(), std::move(op));
  emit_command_log();
  if (outcome.interrupted) return nullptr;  // the handler's exception is set
  if (outcome.fault) {
    raise_exception(fault_to_py(g_sync_fault, outcome.fault));
    return nullptr;
  }
  if (!outcome.result.ok()) {
    raise_exception(backend_err_to_py(outcome.result.error(), host.connection_string()));
    return nullptr;
  }
  return to_py(outcome.result.value());
}

// One awaitable call in flight: what the loop's thread captured, the
// cancellation signal, and, once done, the outcome. Python references are
// released only under the interpreter lock, by deliver().
class AsyncCall : public Delivery, public std::enable_shared_from_this<AsyncCall> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit AsyncCall(HostPtr host) : host_(std::move(host)) {}

  // Steps at call time: the running loop (asyncio's RuntimeError when there
  // is none), the context, the future and its done callback.
  bool prepare();
  PyObject* future() const { return future_; }
  // The strand the operation runs on, on the process-wide runtime.
  const Strand& run_on(asio::io_context& ctx) { return strand_.emplace(asio::make_strand(ctx)); }
  asio::cancellation_slot slot() { return signal_.slot(); }

  // From the future's done callback: fire the one-shot cancellation. The
  // cancel counts as in flight (see cancels_in_flight.h) until the
  // operation has ended.
  void request_cancel();
  // From the operation's completion.
  void operation_ended();
  void deliver() final;

 protected:
  // A new value object, or null with the exception to set on the future
  // raised.
  virtual PyObject* make_value() = 0;
  const std::string& host_name() const { return host_->connection_string(); }

 private:
  HostPtr host_;
  std::optional<Strand> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> cancel_requested_{false};
  // Which of a counted cancel and the operation's end came: whichever comes
  // second ends the count (the cancel may come after the end).
  enum : unsigned { kCancelCounted = 1, kEnded = 2 };
  std::atomic<unsigned> progress_{0};
  unsigned cancel_ticket_ = 0;  // written before kCancelCounted is set
  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
  PyObject* context_ = nullptr;
};

template <class T>
class TypedAsyncCall final : public AsyncCall {
 public:
  using AsyncCall::AsyncCall;
  std::optional<Outcome<T>> outcome;

 private:
  PyObject* make_value() override {
    if (!outcome || outcome->fault) {
      raise_exception(fault_to_py(g_async_fault, outcome ? outcome->fault : nullptr));
      return nullptr;
    }
    if (!outcome->result.ok()) {
      raise_exception(backend_err_to_py(outcome->result.error(), host_name()));
      return nullptr;
    }
    return to_py(outcome->result.value());
  }
};

// Raises RuntimeError once the interpreter is shutting down.
AsyncRuntime* async_runtime_or_raise();

template <class T>
PyObject* wrap_async(const HostPtr& host, Op<T> op) {
  // The running loop is looked up first: outside one, asyncio's error is
  // raised and nothing is started, not even the runtime.
  auto call = std::make_shared<TypedAsyncCall<T>>(host);
  if (!call->prepare()) return nullptr;
  AsyncRuntime* runtime = AsyncRuntime::get();
  if (!runtime) return async_runtime_or_raise(), nullptr;
  asio::co_spawn(call->run_on(runtime->context()), std::move(op),
                 asio::bind_cancellation_slot(
                     call->slot(), [call, runtime](std::exception_ptr fault, Result<T> result) {
                       call->outcome.emplace(Outcome<T>{std::move(result), fault});
                       call->operation_ended();
                       runtime->hand_over(call);
                     }));
  return Py_NewRef(call->future());
}

// ---------------------------------------------------------------------------
// Python objects that box one C++ value, and the generator of methods.

template <class State>
struct Box {
  PyObject_HEAD State state;
};

template <class State>
State& state_of(PyObject* self) {
  return reinterpret_cast<Box<State>*>(self)->state;
}

template <class State>
PyObject* new_box(PyTypeObject* type, State state) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&reinterpret_cast<Box<State>*>(self)->state) State(std::move(state));
  return self;
}

template <class State>
void box_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&state_of<State>(self));
  type->tp_free(self);
  Py_DECREF(type);
}

// A heap type following the module's class conventions: "_quorvane.{name}"
// (so that its __module__ is the module and help() lists it), no
// constructor, not subclassable, no __dict__, no weak references.
PyTypeObject* make_class(const char* qualified_name, int basicsize, destructor dealloc,
                         reprfunc repr, PyMethodDef* methods, PyGetSetDef* getset,
                         const char* doc = nullptr);

template <class State>
PyTypeObject* make_box_class(const char* qualified_name, reprfunc repr, PyMethodDef* methods,
                             PyGetSetDef* getset = nullptr, const char* doc = nullptr) {
  return make_class(qualified_name, sizeof(Box<State>), box_dealloc<State>, repr, methods, getset,
                    doc);
}

template <size_t N>
struct FixedString {
  char text[N];
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

enum class Face { Blocking, Awaitable };

// "name($self, a, b=None)"
std::string text_signature(const char* name, std::span<const ParamSpec> params);

// "{signature}\n--\n\n{body}": the interpreter takes the first line for the
// method's __text_signature__ and the rest for its __doc__. A method whose
// awaitable face returns a future says so in a last line there, so that one
// text serves both faces.
std::string method_doc(std::string_view signature, std::string_view body, Face face, bool awaits);

inline const HostPtr& host_of(const HostPtr& host) { return host; }
// A copy of a probe's state bound to another view of its host.
inline HostPtr rehosted(const HostPtr&, const HostPtr& host) { return host; }
template <class State>
State rehosted(const State& state, const HostPtr& host) {
  State copy = state;
  copy.host = host;
  return copy;
}
template <class State>
const HostPtr& host_of(const State& state) {
  return state.host;
}

template <class T>
constexpr bool kOptionalParam = false;
template <>
inline constexpr bool kOptionalParam<std::optional<std::string>> = true;

template <class F>
struct ImplTraits;
template <class R, class S, class... A>
struct ImplTraits<Op<R> (*)(S, A...)> {
  using State = S;
  using Args = std::tuple<A...>;
};

// The parameter list of a method whose converted arguments are `Args`.
template <class Args, FixedString... Params>
std::span<const ParamSpec> param_specs() {
  static_assert(sizeof...(Params) == std::tuple_size_v<Args>, "one name per parameter");
  static const auto specs = []<size_t... I>(std::index_sequence<I...>) {
    const char* names[] = {Params.text..., nullptr};
    return std::array<ParamSpec, sizeof...(I)>{
        ParamSpec{names[I], kOptionalParam<std::tuple_element_t<I, Args>>}...};
  }
  (std::make_index_sequence<sizeof...(Params)>());
  return specs;
}

// Binds and converts fastcall arguments into `converted`; false with an
// exception set on failure.
template <class Args>
bool bind_and_convert(PyObject* self, const char* method, std::span<const ParamSpec> params,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& converted) {
  constexpr size_t n = std::tuple_size_v<Args>;
  PyObject* bound[n > 0 ? n : 1];
  if (!bind_arguments(Py_TYPE(self), method, params, args, nargs, kwnames, bound)) return false;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (convert_arg(bound[I], params[I].name, std::get<I>(converted)) && ...);
  }
  (std::make_index_sequence<n>());
}

template <class Function>
PyMethodDef fastcall_def(const char* name, Function function, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <Face F, class T>
PyObject* run_face(const HostPtr& host, Op<T> op) {
  if constexpr (F == Face::Blocking) {
    return wrap_sync(*host, std::move(op));
  } else {
    return wrap_async(host, std::move(op));
  }
}

// A Python method `Name(self, Params...)` on either face, documented by
// `Doc`: binds and converts the arguments into `Args`, then hands them to
// `Body::invoke<F>(self, ...)`. `Body::kAwaits` tells whether its awaitable
// face returns a future.
template <class Body, class Args, FixedString Name, FixedString Doc, FixedString... Params>
struct BoundMethod {
  static_assert(sizeof(Doc.text) > 1, "every method says what it answers");

  template <Face F>
  static PyObject* call_noargs(PyObject* self, PyObject*) {
    return Body::template invoke<F>(self);
  }

  template <Face F>
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    Args converted;
    if (!bind_and_convert(self, Name.text, param_specs<Args, Params...>(), args, nargs, kwnames,
                          converted)) {
      return nullptr;
    }
    return std::apply([&](auto&... a) { return Body::template invoke<F>(self, std::move(a)...); },
                      converted);
  }

  template <Face F>
  static PyMethodDef def() {
    static const std::string doc = method_doc(
        text_signature(Name.text, param_specs<Args, Params...>()), Doc.text, F, Body::kAwaits);
    if constexpr (std::tuple_size_v<Args> == 0) {
      return {Name.text, call_noargs<F>, METH_NOARGS, doc.c_str()};
    } else {
      return fastcall_def(Name.text, call<F>, doc.c_str());
    }
  }

  static PyMethodDef def(Face face) {
    return face == Face::Blocking ? def<Face::Blocking>() : def<Face::Awaitable>();
  }
};

// One host operation `Impl(state, args...)` and both its Python faces, with
// one docstring for both: `Doc` says what the method answers and which
// command it runs on the host.
// `Impl` takes everything by value, so the coroutine owns what it uses and
// serves the awaitable face as it is.
template <auto Impl, FixedString Name, FixedString Doc, FixedString... Params>
struct Method : BoundMethod<Method<Impl, Name, Doc, Params...>,
                            typename ImplTraits<decltype(Impl)>::Args, Name, Doc, Params...> {
  using State = typename ImplTraits<decltype(Impl)>::State;
  static constexpr bool kAwaits = true;

  // Privilege is looked up when the method is called, not when the probe
  // was made: a probe made outside a `with host.sudo()` and called inside
  // it runs under it.
  template <Face F, class... A>
  static PyObject* invoke(PyObject* self, A&&... args) {
    State& state = state_of<State>(self);
    HostPtr host = host_for_call(host_of(state));
    if (!host) return nullptr;
    if (host == host_of(state)) {
      return run_face<F>(host, Impl(state, std::forward<A>(args)...));
    }
    return run_face<F>(host, Impl(rehosted(state, host), std::forward<A>(args)...));
  }
};

}  // namespace quorvane
