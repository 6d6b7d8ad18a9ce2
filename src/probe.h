// What a probe source needs to declare its class pair: the method table of
// both faces, the factory on both host classes, and the repr. A probe is a
// state struct (the host share plus its fields), one `*_impl` coroutine per
// method, and a few lines that list them.
#pragma once

#include "helpers.h"

namespace quorvane {

// The methods of one probe; both faces' tables come from the same list.
template <class... Methods>
struct MethodTable {
  template <Face F>
  static PyMethodDef* defs() {
    static PyMethodDef table[] = {Methods::template def<F>()..., {nullptr, nullptr, 0, nullptr}};
    return table;
  }
};

// The blocking and the awaitable class of one probe.
struct ClassPair {
  PyTypeObject* blocking = nullptr;
  PyTypeObject* awaitable = nullptr;

  PyTypeObject* of(Face face) const { return face == Face::Blocking ? blocking : awaitable; }
};

template <class F>
struct MakeTraits;
template <class S, class... A>
struct MakeTraits<S (*)(Face, const HostPtr&, A...)> {
  using Args = std::tuple<A...>;
};

// `name(self, params...)` on both host classes: stores the converted
// arguments with a share of the host in a new probe object and runs nothing.
// `Make(face, host, args...)` builds the probe's state.
template <const ClassPair& Pair, auto Make, FixedString Name, FixedString... Params>
struct Factory : BoundMethod<Factory<Pair, Make, Name, Params...>,
                             typename MakeTraits<decltype(Make)>::Args, Name, Params...> {
  template <Face F, class... A>
  static PyObject* invoke(PyObject* self, A&&... args) {
    return new_box(Pair.of(F), Make(F, state_of<HostPtr>(self), std::forward<A>(args)...));
  }
};

// The state of a probe that stores its factory's arguments as they are.
template <class State, class... Args>
State probe_state(Face, const HostPtr& host, Args... args) {
  return State{host, std::move(args)...};
}

// The bare class name of an object ("File", not "builtins.File").
inline std::string_view class_name(PyObject* self) { return short_type_name(Py_TYPE(self)); }

// "<{Class}>".
inline PyObject* name_repr(PyObject* self) {
  return to_py("<" + std::string(class_name(self)) + ">");
}

// "<{Class} {field}>".
template <class State, auto Field>
PyObject* field_repr(PyObject* self) {
  return to_py("<" + std::string(class_name(self)) + " " + (state_of<State>(self).*Field) + ">");
}

// Creates both classes of a probe from one method list; the repr names the
// object's own class.
template <class State, class Table>
bool make_class_pair(ClassPair& pair, const char* blocking_name, const char* awaitable_name,
                     reprfunc repr) {
  if (!pair.blocking) {
    pair.blocking =
        make_box_class<State>(blocking_name, repr, Table::template defs<Face::Blocking>());
  }
  if (pair.blocking && !pair.awaitable) {
    pair.awaitable =
        make_box_class<State>(awaitable_name, repr, Table::template defs<Face::Awaitable>());
  }
  return pair.blocking && pair.awaitable;
}

}  // namespace quorvane
