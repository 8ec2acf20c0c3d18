// The embedded runtime's interpreter lock as the compiler's lock checks see it: state touched
// only under that lock is GUARDED_BY(pythonInterpreter), functions that run under it are
// REQUIRES(pythonInterpreter), and PythonInterpreterLock is the scope that holds it. The object
// holds nothing itself.
#pragma once

#include "global/common/helper/thread_annotations.h"

class CAPABILITY("python interpreter lock") PythonInterpreter {};
inline PythonInterpreter pythonInterpreter;
