// User and AsyncUser (being written).
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_user_classes;

namespace {

struct UserProbe {
  HostPtr host;
  std::optional<std::string> name;
};

using UserMethods = MethodTable<>;

UserProbe make_user(Face, const HostPtr& host, std::optional<std::string> name) {
  return {host, std::move(name)};
}

using UserFactory = Factory<g_user_classes, make_user, "user", "name">;

PyObject* user_repr(PyObject* self) { return PyUnicode_FromString(Py_TYPE(self)->tp_name); }

}  // namespace

bool create_user_classes() {
  return make_class_pair<UserProbe, UserMethods>(g_user_classes, "builtins.User",
                                                  "builtins.AsyncUser", user_repr, user_repr);
}

PyMethodDef user_factory(Face face) {
  return face == Face::Blocking ? UserFactory::def<Face::Blocking>()
                                : UserFactory::def<Face::Awaitable>();
}

}  // namespace quorvane
