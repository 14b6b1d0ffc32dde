// `call_interface`: the one routine that runs a template module.  The call's keywords become the
// template's module variables, then its `calibrate()` runs and the record id it answers is
// returned.  Values are stored as given: templates read their variables as they stand.
#include "support/module.h"

namespace vm::mod::task::orbel::base {

// `_, rid = answer`, with the errors and messages of Python's unpacking.
py::object second_of_pair(py::handle answer) {
    PyTypeObject* type = Py_TYPE(answer.ptr());
    if (type->tp_iter == nullptr && !PySequence_Check(answer.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", type->tp_name);
        throw py::error_already_set();
    }
    py::iterator it = py::reinterpret_steal<py::iterator>(PyObject_GetIter(answer.ptr()));
    if (!it) throw py::error_already_set();
    py::object items[2];
    for (int got = 0; got < 2; ++got) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            throw py::error_already_set();
        }
        items[got] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items[1];
}

void exec(py::module_& m) {
    def(m, {"call_interface", {p("workflow"), var_args("args"), var_kwargs("kwargs")}}, [](const Args& a) {
        py::object workflow = a[0];
        // Positional extras (a[1]) are accepted and ignored; keywords are set in the order given.
        for (auto item : py::reinterpret_borrow<py::dict>(a[2]))
            if (PyObject_SetAttr(workflow.ptr(), item.first.ptr(), item.second.ptr()) < 0)
                throw py::error_already_set();
        py::object answer = workflow.attr("calibrate")();
        return second_of_pair(answer);
    });
}

}  // namespace vm::mod::task::orbel::base
