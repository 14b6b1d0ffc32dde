// Looks at an XML document's prolog through the expat parser that Python's own XML readers run
// (pyexpat's C interface, the one xml.etree uses), so a document is seen exactly as those readers
// will see it (encodings, entities), at the speed of the parser alone.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vm::xml {

// Whether the document in `stream` (an object with read(n) answering bytes) declares a document
// type (<!DOCTYPE ...>, where entities are declared).  A declaration can only stand before the
// first element, so the stream is read no further than that: the cost is the document's prolog,
// however large the rest.  A document that is not well-formed XML before that point declares
// none here; its reader reports it.  Imports pyexpat; ImportError/RuntimeError if it has no C
// interface.
bool declares_doctype(py::handle stream);

}  // namespace vm::xml
