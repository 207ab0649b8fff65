// The one include of Python.h: the limited API at the 3.12 level, so one build loads into
// every CPython from 3.12 on.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030C0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
