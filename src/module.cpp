// The module entry: multi-phase initialisation, the classes in their fixed
// order, and the process hooks (interpreter exit, fork) the runtimes need.
#include <algorithm>
#include <chrono>

#include "backend/ssh/ssh.h"
#include "cancels_in_flight.h"
#include "classes.h"
#include "helpers.h"

namespace quorvane {
namespace {

// How long the interpreter's exit may be held up, all told: by cancelled
// operations still stopping what they started, and then by closing masters,
// which get at least the second share.
constexpr std::chrono::milliseconds kExitBudget{2000};
constexpr std::chrono::milliseconds kMastersShare{500};

// At interpreter exit: no runtime thread may take the interpreter lock once
// finalisation begins (3.13 ends such threads, which aborts a C++ runtime).
// Cancelled operations that are still stopping their programs (through the
// masters, or the engine) are given time to finish first: a program
// cancelled just before the exit would otherwise run on. Then hand-overs
// and in-flight awaitable work stop, while the interpreter is whole, and the
// threads are joined with the lock released. Then the SSH masters this
// process opened are closed: nothing could reuse them after us, and left
// running they would pile up, one per process, for ever.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  AsyncRuntime* runtime = AsyncRuntime::begin_shutdown();
  std::vector<std::shared_ptr<SshSession>> masters = SshSession::begin_exit();
  Py_BEGIN_ALLOW_THREADS;
  const auto deadline = std::chrono::steady_clock::now() + kExitBudget;
  if (runtime) {
    cancels_in_flight::wait_until(deadline - kMastersShare);
    runtime->stop_and_join();
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  SshSession::close(masters, std::max(left, kMastersShare));
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_quorvane_exit", on_interpreter_exit, METH_NOARGS, nullptr};

bool register_process_hooks() {
  static bool registered = false;
  if (registered) return true;
  install_fork_handler();
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  if (!hook) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  registered = true;
  return true;
}

bool create_classes() {
  static bool created = false;  // once per process; a re-import reuses them
  created = created ||
            (create_command_result_type() && create_host_type() && create_async_host_type() &&
             create_service_classes() && create_file_classes() && create_user_classes() &&
             create_system_info_classes() && create_nix_package_classes() &&
             create_process_classes() && create_socket_classes() && create_mountpoint_classes() &&
             create_sysctl_classes() && create_environment_classes());
  return created;
}

// The registration order is part of the module's surface.
struct ClassEntry {
  const char* name;
  PyTypeObject* const* type;
};

const ClassEntry g_classes[] = {
    {"CommandResult", &g_command_result_type},
    {"Host", &g_host_type},
    {"AsyncHost", &g_async_host_type},
    {"Service", &g_service_classes.blocking},
    {"AsyncService", &g_service_classes.awaitable},
    {"File", &g_file_classes.blocking},
    {"AsyncFile", &g_file_classes.awaitable},
    {"User", &g_user_classes.blocking},
    {"AsyncUser", &g_user_classes.awaitable},
    {"SystemInfo", &g_system_info_classes.blocking},
    {"AsyncSystemInfo", &g_system_info_classes.awaitable},
    {"NixPackage", &g_nix_package_classes.blocking},
    {"AsyncNixPackage", &g_nix_package_classes.awaitable},
    {"Process", &g_process_classes.blocking},
    {"AsyncProcess", &g_process_classes.awaitable},
    {"Socket", &g_socket_classes.blocking},
    {"AsyncSocket", &g_socket_classes.awaitable},
    {"MountPoint", &g_mountpoint_classes.blocking},
    {"AsyncMountPoint", &g_mountpoint_classes.awaitable},
    {"Sysctl", &g_sysctl_classes.blocking},
    {"AsyncSysctl", &g_sysctl_classes.awaitable},
    {"Environment", &g_environment_classes.blocking},
    {"AsyncEnvironment", &g_environment_classes.awaitable},
};

int exec_module(PyObject* module) {
  if (!init_bridge() || !register_process_hooks() || !create_classes()) return -1;
  for (const auto& entry : g_classes) {
    if (PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(*entry.type)) < 0) {
      return -1;
    }
  }
  // One variable for the process, as the classes are.
  if (!g_become_var && !(g_become_var = PyContextVar_New("quorvane_become", nullptr))) return -1;
  if (PyModule_AddObjectRef(module, "_become", g_become_var) < 0) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
// Slots older versions do not know are left out there: before 3.12 every
// interpreter shares one lock and before 3.13 no build runs without it.
#if PY_VERSION_HEX >= 0x030C0000
    // The classes are process-wide objects, so one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

constexpr char kModuleDoc[] =
    "The native core of quorvane: inspect a machine, this one or one reached over SSH,\n"
    "by running ordinary tools there and reading their output.\n"
    "\n"
    "Open a host with Host._from_config(host_str, ssh_config=None): 'local://' (or '')\n"
    "for this machine, 'ssh://[user@]host[:port]' for a remote one, through one OpenSSH\n"
    "master per host (quorvane.connect() wraps this with a connect timeout). Hosts are\n"
    "cached per exact string. host.run(program, *args) returns a CommandResult; each\n"
    "factory (host.file(path), ...) makes a probe whose methods each run one command.\n"
    "host.a is the AsyncHost twin, whose calls return asyncio futures. A failed command\n"
    "or connection raises OSError or ConnectionError, with notes naming the host and\n"
    "the command; bad input raises ValueError.\n"
    "\n"
    "Classes: CommandResult; Host and AsyncHost; the probes, each with its Async twin:\n"
    "Service, File, User, SystemInfo, NixPackage, Process, Socket, MountPoint, Sysctl,\n"
    "Environment.";

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_quorvane", kModuleDoc, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvane

PyMODINIT_FUNC PyInit__quorvane() { return PyModuleDef_Init(&quorvane::g_module); }
