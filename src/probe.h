// What a probe source needs to declare its class pair: the method table of
// both faces, the factory on both host classes, and the repr. A probe is a
// state struct (the host share plus its fields), one `*_impl` coroutine per
// method, and a few lines that list them.
#pragma once

#include <string>
#include <string_view>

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
// `Make(face, host, args...)` builds the probe's state. `Doc` serves both
// faces, each returning its own probe class at once.
template <const ClassPair& Pair, auto Make, FixedString Name, FixedString Doc,
          FixedString... Params>
struct Factory : BoundMethod<Factory<Pair, Make, Name, Doc, Params...>,
                             typename MakeTraits<decltype(Make)>::Args, Name, Doc, Params...> {
  static constexpr bool kAwaits = false;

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

// The bare class name of an object ("File", not "_quorvane.File").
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

// The class docstrings of a probe pair: `doc` says what the probe asks
// about, and each face adds how its methods answer and names its twin.
inline std::string blocking_class_doc(std::string_view doc, std::string_view awaitable_name) {
  return std::string(doc) +
         "\n\nEach method that runs a command blocks until it has the answer;\n" +
         std::string(unqualified(awaitable_name)) + " is the awaitable twin.";
}
inline std::string awaitable_class_doc(std::string_view doc, std::string_view blocking_name) {
  return std::string(doc) + "\n\nEach method that runs a command returns an awaitable;\n" +
         std::string(unqualified(blocking_name)) + " is the blocking twin.";
}

// Creates both classes of a probe from one method list and one docstring;
// the repr names the object's own class.
template <class State, class Table>
bool make_class_pair(ClassPair& pair, const char* blocking_name, const char* awaitable_name,
                     reprfunc repr, std::string_view doc) {
  if (!pair.blocking) {
    pair.blocking =
        make_box_class<State>(blocking_name, repr, Table::template defs<Face::Blocking>(), nullptr,
                              blocking_class_doc(doc, awaitable_name).c_str());
  }
  if (pair.blocking && !pair.awaitable) {
    pair.awaitable =
        make_box_class<State>(awaitable_name, repr, Table::template defs<Face::Awaitable>(),
                              nullptr, awaitable_class_doc(doc, blocking_name).c_str());
  }
  return pair.blocking && pair.awaitable;
}

}  // namespace quorvane
