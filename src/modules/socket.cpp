// Socket and AsyncSocket: a TCP, UDP or Unix socket address string, taken
// apart on every call, and whether something listens there (`ss -lnH`).
#include "modules/common.h"
#include "modules/socket_spec.h"
#include "probe.h"

namespace quorvane {

ClassPair g_socket_classes;

namespace {

struct SocketProbe {
  HostPtr host;
  std::string spec;
};

Op<bool> is_listening_impl(SocketProbe s) {
  auto spec = parse_socket_spec(s.spec);
  if (!spec.ok()) co_return std::move(spec.error());
  const char* kind_switch = spec->kind == SocketSpec::Kind::Tcp   ? "-t"
                            : spec->kind == SocketSpec::Kind::Udp ? "-u"
                                                                  : "-x";
  QV_TRY(output, co_await run_tool(s.host, "ss", "-lnH", kind_switch));
  co_return lists_socket(output->stdout(), spec->needle());
}

// The accessors run nothing and answer at once on both classes.
template <class Read>
PyObject* with_spec(PyObject* self, Read read) {
  const SocketProbe& probe = state_of<SocketProbe>(self);
  auto spec = parse_socket_spec(probe.spec);
  if (!spec.ok()) {
    raise_exception(backend_err_to_py(spec.error(), probe.host->connection_string()));
    return nullptr;
  }
  return read(spec.value());
}

PyObject* protocol(PyObject* self, PyObject*) {
  return with_spec(self, [](const SocketSpec& s) { return to_py(std::string_view(s.protocol())); });
}

PyObject* address(PyObject* self, PyObject*) {
  return with_spec(self, [](const SocketSpec& s) { return to_py(s.address); });
}

PyObject* port(PyObject* self, PyObject*) {
  return with_spec(self, [](const SocketSpec& s) -> PyObject* {
    if (s.kind == SocketSpec::Kind::Unix) Py_RETURN_NONE;
    return PyLong_FromLong(s.port);
  });
}

template <Face F>
PyMethodDef* socket_methods() {
  static PyMethodDef table[] = {
      Method<is_listening_impl, "is_listening",
             "Whether something listens at the address: `ss -lnH -t` (-u for udp, -x for\n"
             "unix) lists it.">::def<F>(),
      {"protocol", protocol, METH_NOARGS,
       "protocol($self)\n--\n\n'tcp', 'udp' or 'unix', from the address string; runs nothing."},
      {"address", address, METH_NOARGS,
       "address($self)\n--\n\n"
       "The address without its port, or the path of a unix socket; runs nothing."},
      {"port", port, METH_NOARGS,
       "port($self)\n--\n\nThe port (int), or None for a unix socket; runs nothing."},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

struct SocketMethods {
  template <Face F>
  static PyMethodDef* defs() {
    return socket_methods<F>();
  }
};

using SocketFactory =
    Factory<g_socket_classes, probe_state<SocketProbe, std::string>, "socket",
            "A probe of the socket address `spec` ('tcp://127.0.0.1:22', 'udp://[::1]:53',\n"
            "'unix:///run/x.sock'); making it runs nothing.",
            "spec">;

}  // namespace

bool create_socket_classes() {
  return make_class_pair<SocketProbe, SocketMethods>(
      g_socket_classes, "_quorvane.Socket", "_quorvane.AsyncSocket",
      field_repr<SocketProbe, &SocketProbe::spec>,
      "A TCP, UDP or Unix socket address and whether something listens there\n"
      "(`ss -lnH`). The address string is taken apart on every call; a malformed one\n"
      "raises OSError. Made by `host.socket(spec)`.");
}

PyMethodDef socket_factory(Face face) { return SocketFactory::def(face); }

}  // namespace quorvane
