// Service and AsyncService (being written).
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_service_classes;

namespace {

struct ServiceProbe {
  HostPtr host;
  std::string name;
};

using ServiceMethods = MethodTable<>;

ServiceProbe make_service(Face, const HostPtr& host, std::string name) {
  return {host, std::move(name)};
}

using ServiceFactory = Factory<g_service_classes, make_service, "service", "name">;

PyObject* service_repr(PyObject* self) { return PyUnicode_FromString(Py_TYPE(self)->tp_name); }

}  // namespace

bool create_service_classes() {
  return make_class_pair<ServiceProbe, ServiceMethods>(g_service_classes, "builtins.Service",
                                                  "builtins.AsyncService", service_repr, service_repr);
}

PyMethodDef service_factory(Face face) {
  return face == Face::Blocking ? ServiceFactory::def<Face::Blocking>()
                                : ServiceFactory::def<Face::Awaitable>();
}

}  // namespace quorvane
