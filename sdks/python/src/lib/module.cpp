// Module entry point (placeholder until the module core lands).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot vesnar_slots[] = {{0, nullptr}};
static PyModuleDef vesnar_module = {PyModuleDef_HEAD_INIT, "_vesnar", "", 0, nullptr, vesnar_slots, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__vesnar(void) { return PyModuleDef_Init(&vesnar_module); }
