// Scoped hold on the embedded runtime's interpreter lock for the calling thread (any thread,
// started by the runtime or not). On release any Python error still set is cleared, so the
// next holder starts clean. Only valid once the runtime has started.
// For the compiler's lock checks it holds pythonInterpreter (PythonInterpreter.h).
#pragma once

#include <Python.h>

#include "extractor/PythonInterpreter.h"

class SCOPED_CAPABILITY PythonInterpreterLock {
public:
    PythonInterpreterLock() ACQUIRE(pythonInterpreter) : state_(PyGILState_Ensure()) {}
    ~PythonInterpreterLock() RELEASE() {
        if (PyErr_Occurred()) PyErr_Clear();
        PyGILState_Release(state_);
    }
    PythonInterpreterLock(const PythonInterpreterLock&) = delete;
    PythonInterpreterLock& operator=(const PythonInterpreterLock&) = delete;

private:
    PyGILState_STATE state_;
};
