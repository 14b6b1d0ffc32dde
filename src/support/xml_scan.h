// Streams XML through the expat parser that Python's own XML readers run (pyexpat's C interface,
// the one xml.etree uses), with handlers in C++.  A document is seen exactly as those readers will
// see it (encodings, namespaces, entities), at the speed of the parser alone: fast enough to look
// at every element of a large document before a Python reader builds objects from it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace vm::xml {

class Scan {
public:
    // Names come as "uri}local" (namespaced) or "local"; attributes as name, value, ..., nullptr.
    // What a handler throws stops the parse and comes out of feed().
    struct Events {
        virtual ~Events() = default;
        virtual void start(std::string_view name, const char** attributes) = 0;
        virtual void end() = 0;
        virtual void doctype() = 0;  // a document type declaration begins
    };

    explicit Scan(Events& events);  // imports pyexpat; ImportError/RuntimeError if it has no C interface
    ~Scan();
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // Feeds the next bytes (`last` for the end of the document).  False once the text is not
    // well-formed XML; nothing more is parsed after that or after stop().
    bool feed(std::string_view bytes, bool last);
    // From a handler: no further events, and no more input is parsed.
    void stop();
    bool stopped() const { return stopped_; }
    bool failed() const { return failed_; }

    struct Api;

private:
    // Runs a handler inside the C parser, which no exception may cross.
    template <class F>
    void guarded(F&& handler) {
        if (stopped_) return;
        try {
            handler(events_);
        } catch (...) {
            thrown_ = std::current_exception();
            stop();
        }
    }

    const Api* api_;
    void* parser_;
    Events& events_;
    std::exception_ptr thrown_;
    bool stopped_ = false, failed_ = false;
};

// Reads a stream (an object with read(n) answering bytes) through `scan` in chunks, until its end,
// a failure or a stop.
void scan_stream(Scan& scan, py::handle stream);

// Whether the document in `stream` declares a document type (<!DOCTYPE ...>, where entities are
// declared).  A declaration can only stand before the first element, so the stream is read no
// further than that: the cost is the document's prolog, however large the rest.
bool declares_doctype(py::handle stream);

}  // namespace vm::xml
