// Host and AsyncHost, the process-wide host cache, and `run`.
#include "host.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "backend/container/container.h"
#include "backend/local/local.h"
#include "backend/ssh/ssh.h"
#include "classes.h"
#include "connection_string.h"
#include "fork.h"
#include "helpers.h"

namespace quorvane {

PyTypeObject* g_host_type = nullptr;
PyTypeObject* g_async_host_type = nullptr;
PyObject* g_become_var = nullptr;

namespace {

// The text attribute `name` of `value`, None allowed when `optional`.
bool become_field(PyObject* value, const char* name, bool optional,
                  std::optional<std::string>& out) {
  Ref field = Ref::steal(PyObject_GetAttrString(value, name));
  if (!field) return false;
  if (optional && field.get() == Py_None) return true;
  if (!PyUnicode_Check(field.get())) {
    PyErr_Format(PyExc_TypeError, "become %s must be str, not %s", name,
                 Py_TYPE(field.get())->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(field.get(), &size);
  if (!text) return false;
  out.emplace(text, static_cast<size_t>(size));
  return true;
}

}  // namespace

bool convert_become(PyObject* value, std::optional<Become>& out) {
  out.reset();
  if (value == Py_None) return true;
  std::optional<std::string> method, user, password;
  if (!become_field(value, "method", false, method) || !become_field(value, "user", false, user) ||
      !become_field(value, "password", true, password)) {
    return false;
  }
  Become become;
  auto named = become_method_named(*method);
  if (!named) {
    PyErr_Format(PyExc_ValueError, "become method must be one of sudo, su, doas, not '%s'",
                 method->c_str());
    return false;
  }
  become.method = *named;
  if (user->empty() || user->front() == '-') {
    PyErr_Format(PyExc_ValueError, "not a user name to become: '%s'", user->c_str());
    return false;
  }
  become.user = std::move(*user);
  if (password) {
    if (become.method != Become::Method::Sudo) {
      // Both read a password from a terminal only, which commands here
      // never have.
      PyErr_Format(PyExc_ValueError, "%s with a password needs a terminal; use sudo",
                   become_method_name(become.method));
      return false;
    }
    // sudo ends an answer at a carriage return or a newline (the rest
    // would be a second attempt), and cannot take a NUL; a longer answer
    // than it reads at once would be split into attempts too.
    if (password->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      PyErr_SetString(PyExc_ValueError,
                      "a become password cannot hold a carriage return, a newline or a NUL");
      return false;
    }
    if (password->size() > kMaxPasswordBytes) {
      PyErr_Format(PyExc_ValueError, "a become password cannot be longer than %zu bytes",
                   kMaxPasswordBytes);
      return false;
    }
    become.password = std::move(password);
  }
  out = std::move(become);
  return true;
}

HostPtr host_for_call(const HostPtr& host) {
  PyObject* current = nullptr;
  if (PyContextVar_Get(g_become_var, nullptr, &current) < 0) return nullptr;
  Ref owned = Ref::steal(current);
  // Outside every `with host.sudo()` (the common case) this is all it costs.
  if (!current || !PyDict_Check(current) || PyDict_GET_SIZE(current) == 0) return host;
  Ref key = Ref::steal(to_py(std::string_view(host->connection_string())));
  if (!key) return nullptr;
  PyObject* item = PyDict_GetItemWithError(current, key.get());
  if (!item) return PyErr_Occurred() ? nullptr : host;
  std::optional<Become> become;
  if (!convert_become(item, become)) return nullptr;
  return std::make_shared<HostInner>(*host, std::move(become));
}

namespace {

// HOST_CACHE: exact connection string -> shared host state. Entries are
// never removed, and neither the map nor its lock is ever destroyed, so no
// static destructor races with the runtimes at exit.
//
// Opens of different strings run in parallel: a connect runs without the
// interpreter lock or this one, and `opening` says which strings some thread
// is connecting now, so that a second open of one waits for it and shares its
// host. The lock is only ever held for map operations, never while waiting
// for the interpreter lock or running Python.
struct HostCache {
  struct Opener {
    std::thread::id thread;
    unsigned generation;  // of fork(): a parent's opener never finishes in a child
  };
  std::mutex lock;
  std::condition_variable opened;
  std::unordered_map<std::string, HostPtr> hosts;
  std::unordered_map<std::string, Opener> opening;
};

HostCache& host_cache() {
  static HostCache* cache = new HostCache();
  return *cache;
}

// "client" or "direct", as the `mux` argument of _from_config.
bool convert_mux(PyObject* value, MuxMode& mode) {
  if (!value) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "mux must be str, not %s", Py_TYPE(value)->tp_name);
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(value, "client") == 0) {
    mode = MuxMode::Client;
  } else if (PyUnicode_CompareWithASCIIString(value, "direct") == 0) {
    mode = MuxMode::Direct;
  } else {
    PyErr_Format(PyExc_ValueError, "mux must be 'client' or 'direct', not %R", value);
    return false;
  }
  return true;
}

// The backend for a parsed target; an SSH connect or a container's inspect
// runs to completion on the new host's runtime, without the interpreter lock
// (taken back only to run signal handlers), so that other threads open their
// hosts meanwhile.
Outcome<std::unique_ptr<Backend>> open_backend(const Target& target,
                                               const std::optional<std::string>& ssh_config,
                                               MuxMode mode, HostRuntime& runtime) {
  if (std::holds_alternative<LocalTarget>(target)) {
    return {std::unique_ptr<Backend>(std::make_unique<LocalBackend>()), nullptr};
  }
  if (const auto* container = std::get_if<ContainerTarget>(&target)) {
    return block_on_interruptibly(runtime, ContainerBackend::connect(*container));
  }
  const auto& ssh = std::get<SshTarget>(target);
  return block_on_interruptibly(
      runtime, SshBackend::connect(ssh.host, ssh.user, ssh.port, ssh_config, mode));
}

// None, or a positive finite number of seconds (not a bool).
bool convert_seconds(PyObject* value, const char* name, std::optional<double>& out) {
  if (!value || value == Py_None) return true;
  if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value))) {
    PyErr_Format(PyExc_TypeError, "%s must be a number of seconds or None, not %s", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    PyErr_Format(PyExc_ValueError, "%s must be a positive number of seconds, not %R", name, value);
    return false;
  }
  out = seconds;
  return true;
}

// Splits a keyword-only argument off a fastcall argument list, so that the
// rest binds as before. `kept_names` owns the remaining keywords' tuple.
void take_keyword(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject*& kwnames,
                  std::vector<PyObject*>& kept, Ref& kept_names, PyObject*& value) {
  kept.assign(args, args + nargs);
  if (!kwnames) return;
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  std::vector<PyObject*> names;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!value && PyUnicode_CompareWithASCIIString(key, name) == 0) {
      value = args[nargs + k];
      continue;
    }
    names.push_back(key);
    kept.push_back(args[nargs + k]);
  }
  if (static_cast<Py_ssize_t>(names.size()) == nkw) return;
  kept_names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  for (size_t i = 0; i < names.size(); ++i) {
    PyTuple_SET_ITEM(kept_names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
  }
  kwnames = names.empty() ? nullptr : kept_names.get();
}

// The cached host of `host_str`, waiting (without the interpreter lock) while
// another thread connects it. Nothing, and `claimed` said: this thread is to
// open it (it is marked as opening unless this very thread already was). An
// error is set when a signal handler raised while waiting.
std::optional<HostPtr> cached_or_claim(HostCache& cache, const std::string& host_str, bool& claimed,
                                       bool& failed) {
  std::unique_lock guard(cache.lock);
  for (;;) {
    if (auto hit = cache.hosts.find(host_str); hit != cache.hosts.end()) return hit->second;
    auto other = cache.opening.find(host_str);
    if (other == cache.opening.end() || other->second.generation != fork_generation()) {
      cache.opening.insert_or_assign(
          host_str, HostCache::Opener{std::this_thread::get_id(), fork_generation()});
      claimed = true;
      return std::nullopt;
    }
    // A signal handler of this thread's own connect opens the same string:
    // it connects too, and the first host stored wins.
    if (other->second.thread == std::this_thread::get_id()) return std::nullopt;
    PyThreadState* released = PyEval_SaveThread();
    cache.opened.wait_for(guard, kInterruptPoll);
    guard.unlock();
    PyEval_RestoreThread(released);
    if (signal_handler_raised()) {
      failed = true;
      return std::nullopt;
    }
    guard.lock();
  }
}

PyObject* from_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ParamSpec params[] = {{"host_str", false}, {"ssh_config", true}};
  std::vector<PyObject*> kept;
  Ref kept_names;
  PyObject* mux_value = nullptr;
  PyObject* timeout_value = nullptr;
  take_keyword("mux", args, nargs, kwnames, kept, kept_names, mux_value);
  std::vector<PyObject*> rest;
  Ref rest_names;
  take_keyword("command_timeout", kept.data(), nargs, kwnames, rest, rest_names, timeout_value);
  kept.swap(rest);
  PyObject* bound[2];
  if (!bind_arguments(g_host_type, "_from_config", params, kept.data(), nargs, kwnames, bound)) {
    return nullptr;
  }
  std::string host_str;
  std::optional<std::string> ssh_config;
  MuxMode mux = MuxMode::Client;
  std::optional<double> command_timeout;
  if (!convert_arg(bound[0], "host_str", host_str) ||
      !convert_arg(bound[1], "ssh_config", ssh_config) || !convert_mux(mux_value, mux) ||
      !convert_seconds(timeout_value, "command_timeout", command_timeout)) {
    return nullptr;
  }

  HostCache& cache = host_cache();
  bool claimed = false, failed = false;
  if (auto hit = cached_or_claim(cache, host_str, claimed, failed)) {
    return new_box(g_host_type, *hit);
  }
  if (failed) return nullptr;
  // Whatever happens below, the claim goes and the waiters look again.
  struct Release {
    HostCache& cache;
    const std::string& key;
    bool claimed;
    ~Release() {
      if (!claimed) return;
      {
        std::lock_guard guard(cache.lock);
        cache.opening.erase(key);
      }
      cache.opened.notify_all();
    }
  } release{cache, host_str, claimed};

  std::unique_ptr<HostRuntime> runtime;
  try {
    runtime = std::make_unique<HostRuntime>();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_ValueError, "failed to create the host runtime: %s", e.what());
    return nullptr;
  }

  auto parsed = parse_connection_string(host_str);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    std::string message = "bad URI: " + *reason;
    PyErr_SetObject(PyExc_ValueError, Ref::steal(to_py(std::string_view(message))).get());
    return nullptr;
  }
  auto [backend, fault, interrupted] =
      open_backend(std::get<Target>(parsed), ssh_config, mux, *runtime);
  if (interrupted || fault || !backend.ok()) {
    runtime->finish_pending();        // reaps a master killed by the cancel
    if (interrupted) return nullptr;  // the signal handler's exception is set
    if (fault) {
      raise_exception(fault_to_py(g_sync_fault, fault));
    } else {
      raise_exception(backend_err_to_py(backend.error(), host_str));
    }
    return nullptr;
  }

  auto host = std::make_shared<HostInner>(std::move(backend.value()), std::move(runtime), host_str,
                                          command_timeout);
  HostPtr stored;
  {
    // A signal handler that ran during the connect may have opened the
    // same string; the first one stored is the one everybody shares.
    std::lock_guard guard(cache.lock);
    stored = cache.hosts.emplace(host_str, std::move(host)).first->second;
  }
  return new_box(g_host_type, stored);
}

Op<CommandResultValue> run_impl(HostPtr host, std::vector<std::string> words,
                                std::optional<double> timeout) {
  std::string command;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) command += ' ';
    command += words[i];
  }
  std::string program = std::move(words.front());
  words.erase(words.begin());
  QV_TRY(output, co_await host->execute(std::move(program), std::move(words), timeout));
  co_return CommandResultValue::from_output(output.value(), std::move(command));
}

template <Face F>
PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<PyObject*> kept;
  Ref kept_names;
  PyObject* timeout_value = nullptr;
  take_keyword("timeout", args, nargs, kwnames, kept, kept_names, timeout_value);
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                 function_name(Py_TYPE(self), "run").c_str(), PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  std::optional<double> timeout;
  if (!convert_seconds(timeout_value, "timeout", timeout)) return nullptr;
  if (nargs == 0) {
    PyErr_SetString(PyExc_ValueError, "run() requires at least one argument (the program name)");
    return nullptr;
  }
  std::vector<std::string> words;
  if (!extract_args(args, nargs, words)) return nullptr;
  HostPtr host = host_for_call(state_of<HostPtr>(self));
  if (!host) return nullptr;
  return run_face<F>(host, run_impl(host, std::move(words), timeout));
}

constexpr char kRunDoc[] =
    "Runs the program named by the first argument with the others as its words,\n"
    "each passed as it is (no shell; str as UTF-8, bytes unchanged); returns its\n"
    "CommandResult whatever its exit status. `timeout`: seconds it may run (else\n"
    "the host's command timeout), after which it is ended and TimeoutError raised.";

template <Face F>
PyMethodDef run_def() {
  static const std::string doc = method_doc("run($self, *args, timeout=None)", kRunDoc, F, true);
  return {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
}

template <const char* Prefix>
PyObject* host_repr(PyObject* self) {
  std::string text = std::string(Prefix) + state_of<HostPtr>(self)->connection_string() + ">";
  return to_py(std::string_view(text));
}

constexpr char kHostPrefix[] = "<Host ";
constexpr char kAsyncHostPrefix[] = "<AsyncHost ";

PyObject* get_a(PyObject* self, void*) {
  return new_box(g_async_host_type, state_of<HostPtr>(self));
}

PyObject* get_connection(PyObject* self, void*) {
  return to_py(std::string_view(state_of<HostPtr>(self)->connection_string()));
}

// A host of the same class on the same connection whose commands take the
// privileges `value` (a quorvane.Become, or None for the connecting user's
// own) describes.
PyObject* with_become(PyObject* self, PyObject* value) {
  std::optional<Become> become;
  if (!convert_become(value, become)) return nullptr;
  return new_box(Py_TYPE(self),
                 std::make_shared<HostInner>(*state_of<HostPtr>(self), std::move(become)));
}

constexpr char kWithBecomeDoc[] =
    "_with_become($self, become, /)\n--\n\n"
    "A host on the same connection whose commands run with `become`'s privileges\n"
    "(a quorvane.Become: method 'sudo', 'su' or 'doas', user, password), or as the\n"
    "connecting user for None. su and doas with a password raise ValueError.";
constexpr char kConnectionDoc[] = "The connection string this host was opened with.";

PyMethodDef host_methods[] = {
    {"_from_config", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_config)),
     METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "_from_config(host_str, ssh_config=None, *, mux='client', command_timeout=None)\n--\n\n"
     "Opens the host `host_str`: 'local://' (or '') for this machine,\n"
     "'ssh://[user@]host[:port]' for one reached through an OpenSSH master started with\n"
     "`ssh -M -f -N [-F SSH_CONFIG] HOST`. Hosts are cached per exact string.\n"
     "mux='direct' runs its commands as sessions opened on the master's control socket\n"
     "itself rather than through one `ssh` client each. command_timeout: seconds any\n"
     "of its commands may run (probes' too) before it is ended and TimeoutError raised;\n"
     "the first open of a string decides."},
    run_def<Face::Blocking>(),
    {"_with_become", with_become, METH_O, kWithBecomeDoc},
    service_factory(Face::Blocking),
    file_factory(Face::Blocking),
    user_factory(Face::Blocking),
    system_info_factory(Face::Blocking),
    nix_package_factory(Face::Blocking),
    process_factory(Face::Blocking),
    socket_factory(Face::Blocking),
    mountpoint_factory(Face::Blocking),
    sysctl_factory(Face::Blocking),
    environment_factory(Face::Blocking),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef host_getset[] = {
    {"a", get_a, nullptr, "The AsyncHost sharing this host's connection.", nullptr},
    {"_connection", get_connection, nullptr, kConnectionDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef async_host_getset[] = {
    {"_connection", get_connection, nullptr, kConnectionDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef async_host_methods[] = {
    run_def<Face::Awaitable>(),           {"_with_become", with_become, METH_O, kWithBecomeDoc},
    service_factory(Face::Awaitable),     file_factory(Face::Awaitable),
    user_factory(Face::Awaitable),        system_info_factory(Face::Awaitable),
    nix_package_factory(Face::Awaitable), process_factory(Face::Awaitable),
    socket_factory(Face::Awaitable),      mountpoint_factory(Face::Awaitable),
    sysctl_factory(Face::Awaitable),      environment_factory(Face::Awaitable),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_host_type() {
  return g_host_type = make_box_class<HostPtr>(
             "_quorvane.Host", host_repr<kHostPrefix>, host_methods, host_getset,
             "A machine to inspect, opened with Host._from_config(host_str, ssh_config=None).\n"
             "run() runs a command; each factory (file(), user(), service(), ...) makes a\n"
             "probe and runs nothing; every call that runs a command blocks until it has\n"
             "the answer. `a` is the awaitable twin, sharing the connection.");
}

PyTypeObject* create_async_host_type() {
  return g_async_host_type = make_box_class<HostPtr>(
             "_quorvane.AsyncHost", host_repr<kAsyncHostPrefix>, async_host_methods,
             async_host_getset,
             "The awaitable twin of Host (`host.a`), sharing its connection: run() and the\n"
             "methods of the probes its factories make return awaitables (asyncio futures\n"
             "of the running loop).");
}

}  // namespace quorvane
