// Scoped hold on the embedded runtime's interpreter lock for the calling thread (any thread,
// started by the runtime or not). On release any Python error still set is cleared, so the
// next holder starts clean. Only valid once the runtime has started.
#pragma once

#include <Python.h>

class PythonInterpreterLock {
public:
    PythonInterpreterLock() : state_(PyGILState_Ensure()) {}
    ~PythonInterpreterLock() {
        if (PyErr_Occurred()) PyErr_Clear();
        PyGILState_Release(state_);
    }
    PythonInterpreterLock(const PythonInterpreterLock&) = delete;
    PythonInterpreterLock& operator=(const PythonInterpreterLock&) = delete;

private:
    PyGILState_STATE state_;
};
