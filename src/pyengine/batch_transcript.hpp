// `with_batch_totals`: the transcript of a batch simulated in pieces.
#pragma once

#include <Python.h>

namespace kovarine::pyengine {

extern PyMethodDef with_batch_totals_method;

}  // namespace kovarine::pyengine
