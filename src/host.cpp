// Host and AsyncHost, the process-wide host cache, and `run`.
#include "host.h"

#include <mutex>
#include <unordered_map>

#include "backend/container.h"
#include "backend/local.h"
#include "backend/ssh.h"
#include "classes.h"
#include "connection_string.h"
#include "helpers.h"

namespace quorvane {

PyTypeObject* g_host_type = nullptr;
PyTypeObject* g_async_host_type = nullptr;

namespace {

// HOST_CACHE: exact connection string -> shared host state. Entries are
// never removed, and neither the map nor its lock is ever destroyed, so no
// static destructor races with the runtimes at exit.
struct HostCache {
  // Recursive: a signal handler run while an open waits may open a host too,
  // on the same thread.
  std::recursive_mutex lock;
  std::unordered_map<std::string, HostPtr> hosts;
};

HostCache& host_cache() {
  static HostCache* cache = new HostCache();
  return *cache;
}

// The backend for a parsed target; an SSH connect or a container's inspect
// runs to completion on the new host's runtime.
Outcome<std::unique_ptr<Backend>> open_backend(const Target& target,
                                               const std::optional<std::string>& ssh_config,
                                               HostRuntime& runtime) {
  if (std::holds_alternative<LocalTarget>(target)) {
    return {std::unique_ptr<Backend>(std::make_unique<LocalBackend>()), nullptr};
  }
  if (const auto* container = std::get_if<ContainerTarget>(&target)) {
    return block_on_interruptibly(runtime, ContainerBackend::connect(*container));
  }
  const auto& ssh = std::get<SshTarget>(target);
  return block_on_interruptibly(runtime,
                                SshBackend::connect(ssh.host, ssh.user, ssh.port, ssh_config));
}

PyObject* from_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ParamSpec params[] = {{"host_str", false}, {"ssh_config", true}};
  PyObject* bound[2];
  if (!bind_arguments(g_host_type, "_from_config", params, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  std::string host_str;
  std::optional<std::string> ssh_config;
  if (!convert_arg(bound[0], "host_str", host_str) ||
      !convert_arg(bound[1], "ssh_config", ssh_config)) {
    return nullptr;
  }

  // Held from the lookup to the insertion, so one string never connects
  // twice. A connect runs signal handlers and so other threads' Python, which
  // may open hosts too: whoever waits for the lock waits without the
  // interpreter lock, or the two would wait for each other.
  HostCache& cache = host_cache();
  std::unique_lock guard(cache.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS guard.lock();
    Py_END_ALLOW_THREADS
  }
  if (auto hit = cache.hosts.find(host_str); hit != cache.hosts.end()) {
    return new_box(g_host_type, hit->second);
  }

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
  auto [backend, fault, interrupted] = open_backend(std::get<Target>(parsed), ssh_config, *runtime);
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

  auto host = std::make_shared<HostInner>(std::move(backend.value()), std::move(runtime), host_str);
  // A signal handler that ran during the connect may have opened the same
  // string; the first one stored is the one everybody shares.
  auto stored = cache.hosts.emplace(host_str, std::move(host)).first;
  return new_box(g_host_type, stored->second);
}

Op<CommandResultValue> run_impl(HostPtr host, std::vector<std::string> words) {
  std::string command;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) command += ' ';
    command += words[i];
  }
  std::string program = std::move(words.front());
  words.erase(words.begin());
  QV_TRY(output, co_await host->execute(std::move(program), std::move(words)));
  co_return CommandResultValue::from_output(output.value(), std::move(command));
}

template <Face F>
PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                 function_name(Py_TYPE(self), "run").c_str(), PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  if (nargs == 0) {
    PyErr_SetString(PyExc_ValueError, "run() requires at least one argument (the program name)");
    return nullptr;
  }
  std::vector<std::string> words;
  if (!extract_args(args, nargs, words)) return nullptr;
  const HostPtr& host = state_of<HostPtr>(self);
  return run_face<F>(host, run_impl(host, std::move(words)));
}

constexpr char kRunDoc[] =
    "Runs the program named by the first argument with the others as its words,\n"
    "each passed as it is (no shell); returns its CommandResult whatever its exit\n"
    "status.";

template <Face F>
PyMethodDef run_def() {
  static const std::string doc = method_doc("run($self, *args)", kRunDoc, F, true);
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

PyMethodDef host_methods[] = {
    {"_from_config", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_config)),
     METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "_from_config(host_str, ssh_config=None)\n--\n\n"
     "Opens the host `host_str`: 'local://' (or '') for this machine,\n"
     "'ssh://[user@]host[:port]' for one reached through an OpenSSH master started with\n"
     "`ssh -M -f -N [-F SSH_CONFIG] HOST`. Hosts are cached per exact string."},
    run_def<Face::Blocking>(),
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
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef async_host_methods[] = {
    run_def<Face::Awaitable>(),           service_factory(Face::Awaitable),
    file_factory(Face::Awaitable),        user_factory(Face::Awaitable),
    system_info_factory(Face::Awaitable), nix_package_factory(Face::Awaitable),
    process_factory(Face::Awaitable),     socket_factory(Face::Awaitable),
    mountpoint_factory(Face::Awaitable),  sysctl_factory(Face::Awaitable),
    environment_factory(Face::Awaitable), {nullptr, nullptr, 0, nullptr},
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
             "_quorvane.AsyncHost", host_repr<kAsyncHostPrefix>, async_host_methods, nullptr,
             "The awaitable twin of Host (`host.a`), sharing its connection: run() and the\n"
             "methods of the probes its factories make return awaitables (asyncio futures\n"
             "of the running loop).");
}

}  // namespace quorvane
