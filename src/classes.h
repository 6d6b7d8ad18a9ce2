// The module's classes, each made once per process by its source file; the
// module's exec step registers them in the order of its table.
#pragma once

#include "probe.h"

namespace quorvane {

extern PyTypeObject* g_command_result_type;
extern PyTypeObject* g_host_type;
extern PyTypeObject* g_async_host_type;

PyTypeObject* create_command_result_type();
PyTypeObject* create_host_type();
PyTypeObject* create_async_host_type();

// Each probe: its class pair, the function that makes it, and its factory
// on the host classes.
#define QV_PROBE(name)                 \
  extern ClassPair g_##name##_classes; \
  bool create_##name##_classes();      \
  PyMethodDef name##_factory(Face face);

QV_PROBE(service)
QV_PROBE(file)
QV_PROBE(user)
QV_PROBE(system_info)
QV_PROBE(nix_package)
QV_PROBE(process)
QV_PROBE(socket)
QV_PROBE(mountpoint)
QV_PROBE(sysctl)
QV_PROBE(environment)

#undef QV_PROBE

}  // namespace quorvane
