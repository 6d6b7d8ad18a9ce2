// SystemInfo and AsyncSystemInfo (being written).
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_system_info_classes;

namespace {

struct SystemInfoProbe {
  HostPtr host;
};

using SystemInfoMethods = MethodTable<>;

SystemInfoProbe make_system_info(Face, const HostPtr& host) { return {host}; }

using SystemInfoFactory = Factory<g_system_info_classes, make_system_info, "system_info">;

PyObject* system_info_repr(PyObject* self) { return PyUnicode_FromString(Py_TYPE(self)->tp_name); }

}  // namespace

bool create_system_info_classes() {
  return make_class_pair<SystemInfoProbe, SystemInfoMethods>(g_system_info_classes, "builtins.SystemInfo",
                                                  "builtins.AsyncSystemInfo", system_info_repr, system_info_repr);
}

PyMethodDef system_info_factory(Face face) {
  return face == Face::Blocking ? SystemInfoFactory::def<Face::Blocking>()
                                : SystemInfoFactory::def<Face::Awaitable>();
}

}  // namespace quorvane
